// The checks of a share-create request and the project index that groups threads.
#include "sharing/share_create.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "sharing/thread_listing.hpp"

namespace larkspan::sharing {
namespace {

namespace json = boost::json;

// Checks the parts of share creation that work on plain values: reading a create request, writing
// a share message, and finding the project of a thread. The request reader either returns the
// first failed check's message or a request with its defaults filled in. The project index looks
// at a thread's own assignment first and then at its folder, so the folder texts used as keys must
// be normalized the same way as the one looked up.
TEST(SharingCreateRequest, ChecksInOrderAndDefaults) {
  const std::string thread = "thread-0123456789ab";
  // Voice counts as not running unless a case says so, which is why a plain voiceEnabled of true
  // is refused below.
  auto read = [&](json::object input, bool voice_running = false) {
    return read_create_request(input, voice_running);
  };
  struct Refused {
    json::object input;
    std::string_view error;
  };
  // The expected message tells which check fired first. A confirmation of "yes" is refused because
  // only the boolean true confirms.
  const Refused refused[] = {
      {{}, "Invalid thread ID"},
      {{{"threadId", "short"}}, "Invalid thread ID"},
      {{{"threadId", thread + "/x"}}, "Invalid thread ID"},
      {{{"threadId", thread}, {"mode", "Shared"}}, "Invalid sharing mode"},
      {{{"threadId", thread}, {"mode", 1}}, "Invalid sharing mode"},
      {{{"threadId", thread}, {"voiceEnabled", true}}, "请先到语音设置开启本机接口。"},
      {{{"threadId", thread}, {"fullAccess", true}, {"confirmFullAccess", "yes"}},
       "Full access requires explicit confirmation in the desktop."},
      // The mode is checked before full access.
      {{{"threadId", thread}, {"mode", "x"}, {"fullAccess", true}}, "Invalid sharing mode"},
  };
  for (const auto& c : refused) {
    auto checked = read(c.input);
    ASSERT_FALSE(checked) << json::serialize(c.input);
    EXPECT_EQ(checked.error().message, c.error) << json::serialize(c.input);
  }

  // Null mode and maxTurns mean the defaults, "individual" and 30. The string "true" does not turn
  // voice on, so this passes although voice is not running. An empty title counts as none.
  auto plain = read({{"threadId", thread},
                     {"mode", nullptr},
                     {"voiceEnabled", "true"},
                     {"maxTurns", nullptr},
                     {"expiresHours", "48"},
                     {"title", ""},
                     {"realtimeEnabled", true}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->mode, "individual");
  EXPECT_FALSE(plain->voice_enabled);
  EXPECT_EQ(plain->max_turns, 30);
  EXPECT_EQ(plain->expires_hours, "48");
  EXPECT_FALSE(plain->title);

  // A maxTurns of 0 is a real value and is not replaced by 30, while the absent expiresHours
  // becomes 24.
  auto full = read({{"threadId", thread},
                    {"mode", "shared"},
                    {"voiceEnabled", true},
                    {"fullAccess", true},
                    {"confirmFullAccess", true},
                    {"maxTurns", 0},
                    {"title", "T"}},
                   true);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->mode, "shared");
  EXPECT_TRUE(full->voice_enabled && full->full_access);
  EXPECT_EQ(full->max_turns, 0);
  EXPECT_EQ(full->expires_hours, 24);
  EXPECT_EQ(full->title, "T");
}

TEST(SharingShareMessage, IdLeftOutWhenNull) {
  EXPECT_EQ(json::serialize(write_share_message({"user", "hi", nullptr})), R"({"role":"user","text":"hi"})");
  EXPECT_EQ(json::serialize(write_share_message({"assistant", "yo", "item-1"})),
            R"({"id":"item-1","role":"assistant","text":"yo"})");
}

TEST(SharingProjectIndex, FolderFormsAndAssignments) {
  EXPECT_EQ(normalize_folder_text("/work/a/"), "/work/a");
  EXPECT_EQ(normalize_folder_text("/work/./a"), "/work/a");
  EXPECT_EQ(normalize_folder_text("/work/b/../a"), "/work/a");
  // Case is kept, so folders that differ only in case are different keys.
  EXPECT_NE(normalize_folder_text("/work/A"), "/work/a");
  // The roots are normalized, sorted and joined by line breaks, and the number 3 is skipped: "/z/"
  // comes first here but last in the result.
  const json::value roots = json::array{"/z/", "/a/./b", 3};
  EXPECT_EQ(joined_roots(&roots), "/a/b\n/z");
  EXPECT_EQ(joined_roots(nullptr), "");

  ProjectIndex index;
  index.paths[normalize_folder_text("/work/one")] = {json::value("p1")};
  index.paths[normalize_folder_text("/work/shared")] = {json::value("p1"), json::value("p2")};
  // An assigned id is translated through this map when it is listed, and used as it stands when it
  // is not, as with local-3.
  index.id_map["local-9"] = "app-9";
  index.assignments = json::object{{"thread-assigned", {{"projectKind", "local"}, {"projectId", "local-9"}}},
                                   {"thread-plain", {{"projectKind", "local"}, {"projectId", "local-3"}}},
                                   {"thread-remote", {{"projectKind", "remote"}, {"projectId", "p1"}}}};
  EXPECT_EQ(project_for_thread(index, "thread-assigned", std::nullopt), json::value("app-9"));
  EXPECT_EQ(project_for_thread(index, "thread-plain", std::nullopt), json::value("local-3"));
  // An assignment of another kind wins over the folder, giving nothing.
  EXPECT_FALSE(project_for_thread(index, "thread-remote", std::string("/work/one")));
  // The trailing slash is removed before the lookup, so this finds the key stored for /work/one.
  EXPECT_EQ(project_for_thread(index, "thread-free", std::string("/work/one/")), json::value("p1"));
  // Two projects claim this folder, so neither is chosen.
  EXPECT_FALSE(project_for_thread(index, "thread-free", std::string("/work/shared")));
  EXPECT_FALSE(project_for_thread(index, "thread-free", std::string("")));
}

}  // namespace
}  // namespace larkspan::sharing
