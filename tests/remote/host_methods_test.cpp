#include "remote/host_methods.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/support/base64.hpp"
#include "support/temp_home.hpp"

namespace larkspan::remote {
namespace {

std::string listed(std::string_view state) {
  return boost::json::serialize(projects::list_projects(boost::json::parse(state)));
}

TEST(RemoteProjects, ListsSortsAndKeepsOnlyAssignmentsOfListedProjects) {
  struct Case {
    std::string state;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"null", R"({"projects":[],"assignments":{}})"},
      {"[]", R"({"projects":[],"assignments":{}})"},
      {R"({"local-projects":{"a":{"name":"Alpha"},"b":{"name":"beta"},"c":{"name":"Gamma"}},
           "project-order":["b",5,"a"],"pinned-project-ids":["c"]})",
       R"({"projects":[{"id":"c","name":"Gamma","rootPaths":[],"pinned":true,"order":-1},)"
       R"({"id":"b","name":"beta","rootPaths":[],"pinned":false,"order":0},)"
       R"({"id":"a","name":"Alpha","rootPaths":[],"pinned":false,"order":1}],"assignments":{}})"},
      {R"({"local-projects":{"a":{},"b":{}},"project-order":["a","b","a"]})",
       R"({"projects":[{"id":"b","name":"b","rootPaths":[],"pinned":false,"order":1},)"
       R"({"id":"a","name":"a","rootPaths":[],"pinned":false,"order":2}],"assignments":{}})"},
      // names compare in full Unicode lower case: capital sigma sorts with small sigma
      {R"({"local-projects":{"s":{"name":"Σb"},"t":{"name":"σa"}}})",
       R"({"projects":[{"id":"t","name":"σa","rootPaths":[],"pinned":false,"order":-1},)"
       R"({"id":"s","name":"Σb","rootPaths":[],"pinned":false,"order":-1}],"assignments":{}})"},
      {R"({"local-projects":{"x":{"name":"Same"},"y":{"name":"same"},"z":{"name":"apple"}}})",
       R"({"projects":[{"id":"z","name":"apple","rootPaths":[],"pinned":false,"order":-1},)"
       R"({"id":"x","name":"Same","rootPaths":[],"pinned":false,"order":-1},)"
       R"({"id":"y","name":"same","rootPaths":[],"pinned":false,"order":-1}],"assignments":{}})"},
      {R"({"local-projects":{"k":{"rootPaths":["C:\\work\\demo",3]},"r":{"rootPaths":["/srv/app/"]},"d":{"rootPaths":["C:\\"]}}})",
       R"({"projects":[{"id":"r","name":"app","rootPaths":["/srv/app/"],"pinned":false,"order":-1},)"
       R"({"id":"d","name":"C:\\","rootPaths":["C:\\"],"pinned":false,"order":-1},)"
       R"({"id":"k","name":"demo","rootPaths":["C:\\work\\demo"],"pinned":false,"order":-1}],"assignments":{}})"},
      {R"({"local-projects":{"p":{"name":"P"},"n":{"id":7,"name":"N"}},
           "thread-project-assignments":{"t1":{"projectId":"p"},"t2":{"projectId":"gone"},"t3":{"projectId":1},
                                         "t4":"p","t5":{"projectId":"n"},"t6":{"projectId":"7"}}})",
       R"({"projects":[{"id":"n","name":"N","rootPaths":[],"pinned":false,"order":-1},)"
       R"({"id":"p","name":"P","rootPaths":[],"pinned":false,"order":-1}],"assignments":{"t1":"p","t5":"n"}})"},
      {R"({"thread-project-assignments":{"t1":{"projectId":"p"}}})", R"({"projects":[],"assignments":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(c.state), c.want) << c.state;
}

TEST(RemoteAttachments, StagesImagesUnderSafeNames) {
  larkspan::testing::TempHome home;
  relay::ClientId client{};
  client[0] = 0xab;
  const std::string png = base64::encode("\x89PNG data");
  struct Case {
    std::string params;
    std::string want;  // the stored name, or the error
  };
  const std::vector<Case> cases = {
      {R"({"mime":"image/png","data":")" + png + R"(","name":"../../etc/photo.final.png"})",
       "photo.final.png"},
      {R"({"mime":"image/png","data":")" + png + R"(","name":"../../etc/photo.final.png"})",
       "photo.final-2.png"},
      {R"({"mime":"image/png","data":")" + png + R"(","name":"photo"})", "image.png"},
      {R"({"mime":"image/gif","data":")" + png + R"(","name":"résumé.gif"})", "rsum.gif"},
      {R"({"mime":"image/jpeg","data":")" + png + R"("})", "image.jpg"},
      {R"({"mime":"image/webp","data":")" + png + R"(","name":"C:\\pics\\cat.webp"})", "cat.webp"},
      {R"({"mime":"image/JPEG","data":")" + png + R"("})",
       "only png, jpeg, webp and gif images are accepted"},
      {R"([1])", "only png, jpeg, webp and gif images are accepted"},
      {R"({"mime":"image/png"})", "missing image data"},
      {R"({"mime":"image/png","data":"iVBORw"})", "image data is not base64"},
      {R"({"mime":"image/png","data":"data:image/png;base64,AAAA"})", "image data is not base64"},
      {R"({"mime":"image/png","data":""})", "image is empty"},
  };
  for (const auto& c : cases) {
    auto staged = attachments::stage_image(client, boost::json::parse(c.params));
    if (staged) {
      EXPECT_EQ(staged->at("name"), boost::json::value(c.want)) << c.params;
      const std::string path(staged->at("path").as_string());
      EXPECT_EQ(std::filesystem::path(path).parent_path(), attachments::session_dir(client));
      EXPECT_EQ(larkspan::testing::read_file(path), "\x89PNG data");
    } else {
      EXPECT_EQ(staged.error(), c.want) << c.params;
    }
  }
  EXPECT_EQ(attachments::session_dir(client).filename(), "ab00000000000000");
  const std::string exact = base64::encode(std::string(attachments::kMaxImageBytes, 'x'));
  EXPECT_TRUE(attachments::stage_image(client, boost::json::object{{"mime", "image/png"}, {"data", exact}}));
  const std::string over = base64::encode(std::string(attachments::kMaxImageBytes + 1, 'x'));
  EXPECT_EQ(
      attachments::stage_image(client, boost::json::object{{"mime", "image/png"}, {"data", over}}).error(),
      "image exceeds 6 MB");
  attachments::remove_session_dir(client);
  EXPECT_FALSE(std::filesystem::exists(attachments::session_dir(client)));
  attachments::remove_session_dir(client);  // a missing folder is no error
}

}  // namespace
}  // namespace larkspan::remote
