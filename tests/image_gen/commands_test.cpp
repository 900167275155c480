// The image commands over a real database and fake gateways on loopback: the
// save dialog and the approved save, workspace policy, the gateway connection,
// the model list and generation with OpenAI-style and Gemini replies (inline
// base64 and an https download the test trusts).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/support/base64.hpp"
#include "base/support/json_text.hpp"
#include "database/database.hpp"
#include "image_gen/feature.hpp"
#include "image_gen/save_paths.hpp"
#include "net/outbound_proxy/global_client.hpp"
#include "settings/accessors.hpp"
#include "support/loopback_proxies.hpp"
#include "support/mock_upstream.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/test_certificate.hpp"

namespace larkspan::image_gen {
namespace {

namespace json = boost::json;
using testing::MockReply;
using testing::SeenRequest;

/// The first bytes of a PNG image of the given size (enough for its header).
std::string png(std::uint32_t width, std::uint32_t height) {
  // 16 bytes: the 8-byte signature, the chunk length 0x0d and the type IHDR. The explicit count is
  // needed because the text holds NULs, at the first of which a plain literal would end.
  std::string out("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (const auto v : {width, height}) {
    // PNG stores numbers with the high byte first: a width of 1024 is 0x400 and gives the bytes 00
    // 00 04 00.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  }
  // Five more bytes complete the header: 4 for the width, 4 for the height and these 5 make the 13
  // announced above. No checksum or pixels follow, so this serves code that reads the header, not
  // a decoder.
  out += std::string("\x08\x06\0\0\0", 5);
  return out;
}

// Each test gets its own fixture, and so its own home, database, command table and gateway.
// Commands are called by name through the table, as the program's callers would, and the results
// are read as JSON. Members are destroyed in reverse order: context goes before the table it
// points to, and home goes last.
class ImageCommandsTest : public ::testing::Test {
 protected:
  // The language is fixed first because the tests compare English messages word for word. A failed
  // ASSERT in here keeps the test body from running. The context has to hold the table and the
  // database before register_commands receives it.
  void SetUp() override {
    ASSERT_TRUE(settings::set_language("en"));
    auto opened = database::open_database_at(home.data_dir() / "lk-dev.db");
    ASSERT_TRUE(opened) << opened.error().display();
    context.table = &table;
    context.database = *opened;
    ASSERT_TRUE(feature().register_commands(table, context));
  }
  // The save-path clock is shared by the whole process, and one test installs a lambda that refers
  // to a local variable. Clearing it here keeps later tests from calling into a dead stack frame.
  void TearDown() override { set_save_path_clock_for_tests({}); }

  // Waits for the command to end, so a test can look at files and request counts right after it.
  // On failure the outcome's value is the error object with kind and message.
  commands::CommandOutcome call(std::string_view name, const json::value& args) {
    return commands::invoke_and_wait(table, name, commands::Payload(args));
  }
  // Wraps the request under the key the command expects and drops the ok flag, so it suits tests
  // that compare the whole error object.
  json::value generate(const json::value& request) {
    return call("image_gen_generate", {{"request", request}}).value;
  }
  // The state is otherwise an ordinary configured workspace; imageGenerationEnabled is the one
  // setting the tests are after. It can be called in the middle of a test, since a later command
  // sees the new file.
  void use_policy_off() {
    testing::write_file(
        home.data_dir() / "workspace-state.json",
        R"({"configured":true,"workspace":true,"channelCount":0,"projectCount":0,"pendingDeliveries":0,"pendingReclaim":false,"voiceEnabled":false,"imageGenerationEnabled":false})");
  }

  testing::TempHome home;
  commands::CommandTable table;
  commands::FeatureContext context;
  testing::MockUpstream gateway;
};

TEST_F(ImageCommandsTest, SaveWritesOnlyToAPathTheDialogApproved) {
  const auto target = (home.path() / "pictures" / "cat.png").string();
  // The content is not a picture, and the save still succeeds below: image_gen_save writes the
  // decoded bytes as they are.
  const json::value save_args{{"path", target}, {"imageBase64", base64::encode("png-bytes")}};
  {
    // Without a value the dialog counts as cancelled: the command succeeds with null and approves
    // nothing, so the save that follows has no approval to use.
    testing::ScopedEnv cancelled("LARKSPAN_SAVE_DIALOG_PATH", std::nullopt);
    const auto dialog = call("image_gen_save_dialog", {{"defaultName", "cat.png"}});
    ASSERT_TRUE(dialog.ok);
    EXPECT_TRUE(dialog.value.is_null());
  }
  const auto refused = call("image_gen_save", save_args);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(json_text::compact(refused.value),
            R"({"kind":"bad_config","message":"Please choose a save path in the save dialog."})");
  // The refusal has to come before the file is created, not just be reported.
  EXPECT_FALSE(std::filesystem::exists(target));

  testing::ScopedEnv chosen("LARKSPAN_SAVE_DIALOG_PATH", target);
  const auto dialog = call("image_gen_save_dialog", {{"defaultName", "cat.png"}});
  ASSERT_TRUE(dialog.ok);
  // The dialog returns the chosen path and records it as approved. The save must then name the
  // same path.
  EXPECT_EQ(dialog.value, json::value(target));
  const auto saved = call("image_gen_save", save_args);
  ASSERT_TRUE(saved.ok) << saved.error_text();
  EXPECT_EQ(testing::read_file(target), "png-bytes");
  // The first save consumed the approval, so repeating the very same call is refused.
  EXPECT_FALSE(call("image_gen_save", save_args).ok) << "an approval is used once";

  // A new approval is needed here; without it the next call would fail for the path and never show
  // what bad base64 does. The variable decides the path, so the default name plays no part.
  ASSERT_TRUE(call("image_gen_save_dialog", {{"defaultName", "x"}}).ok);
  const auto bad = call("image_gen_save", {{"path", target}, {"imageBase64", "%%%"}});
  EXPECT_FALSE(bad.ok);
  // internal instead of bad_config shows that the path was accepted and the decoding failed.
  EXPECT_EQ(bad.value.at("kind"), "internal");
  EXPECT_EQ(testing::read_file(target), "png-bytes") << "nothing written for bad base64";
}

TEST_F(ImageCommandsTest, ApprovalsLapseAfter600SecondsAndNeedAPlainAbsolutePath) {
  auto now = std::chrono::steady_clock::now();
  // The lambda holds now by reference, so adding to now moves the clock the approvals are measured
  // by, with no real waiting.
  set_save_path_clock_for_tests([&] { return now; });
  const auto target = (home.path() / "a.png").string();
  // The limit is exclusive: 599 seconds still pass and exactly 600 do not. The last two rows don't
  // wait at all, so they fail for the form of the path and not for its age.
  const struct {
    const char* label;
    std::string path;
    std::chrono::seconds wait;
    bool ok;
  } cases[] = {
      {"599 s old", target, std::chrono::seconds(599), true},
      {"600 s old", target, std::chrono::seconds(600), false},
      {"relative", "a.png", std::chrono::seconds(0), false},
      {"dot dot", (home.path() / "x" / ".." / "a.png").string(), std::chrono::seconds(0), false},
  };
  for (const auto& c : cases) {
    // Approving directly skips the dialog, which lets a path of the wrong form be tried with a
    // fresh approval.
    approve_save_path(c.path);
    // now is never set back, so each row's approval is stamped with the time the rows before it
    // have reached.
    now += c.wait;
    const auto saved = call("image_gen_save", {{"path", c.path}, {"imageBase64", base64::encode("x")}});
    EXPECT_EQ(saved.ok, c.ok) << c.label << ": " << saved.error_text();
  }
  approve_save_path(target);
  now += std::chrono::seconds(500);
  approve_save_path(target);  // chosen again: the later time counts
  // 1000 seconds have passed since the first approval but 500 since the second. The save succeeds
  // only because the second one renewed the time.
  now += std::chrono::seconds(500);
  EXPECT_TRUE(call("image_gen_save", {{"path", target}, {"imageBase64", base64::encode("y")}}).ok);
}

TEST_F(ImageCommandsTest, WorkspacePolicyStopsGenerationOnly) {
  use_policy_off();
  // Both requests have faults of their own: an unknown channel with an empty prompt, and a gateway
  // without a base URL. The policy message comes back for both, so the policy is checked ahead of
  // them.
  for (const auto& request :
       {json::value{{"channel", "nope"}, {"prompt", ""}},
        json::value{{"channel", "relay"}, {"prompt", "cat"}, {"useCustomRelay", true}}}) {
    EXPECT_EQ(
        json_text::compact(generate(request)),
        R"({"kind":"bad_config","message":"Image generation is disabled by workspace policy. If needed, please contact your workspace administrator."})");
  }
  // Listing models is not stopped by the policy: the call gets as far as its own check, where a
  // base URL of blanks counts as missing.
  const auto models = call("image_gen_fetch_models", {{"useCustomRelay", true}, {"baseUrl", "  "}});
  EXPECT_EQ(models.value.at("message"),
            "Please enter the Base URL of the image generation AI gateway first.");
}

TEST_F(ImageCommandsTest, StatusShowsLoginRelayAndPolicy) {
  // Without a login the accountId key is left out altogether, not sent as null.
  EXPECT_EQ(json_text::compact(call("image_gen_status", json::object{}).value),
            R"({"personalAuth":false,"appRelay":{"name":"","configured":false},"allowed":true})");
  testing::write_file(
      home.path() / ".codex" / "auth.json",
      R"({"auth_mode":"chatgpt","tokens":{"access_token":"tok-status","account_id":"acct-s"}})");
  // Leaves read and write for the owner only, whatever the umask gave the new file.
  std::filesystem::permissions(home.path() / ".codex" / "auth.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace);
  // Policy and login are independent: allowed turns false while personalAuth stays true. The
  // command has already run once in this test, so this also shows that the state is read anew.
  use_policy_off();
  const auto status = json_text::compact(call("image_gen_status", json::object{}).value);
  EXPECT_EQ(
      status,
      R"({"personalAuth":true,"accountId":"acct-s","appRelay":{"name":"","configured":false},"allowed":false})");
  // The account id may be shown, but the access token from the same file must not appear anywhere
  // in the reply.
  EXPECT_EQ(status.find("tok-status"), std::string::npos);
}

TEST_F(ImageCommandsTest, TheConnectionIsResolvedOnlyForRelay) {
  // The rows follow the order of the checks: base URL and key come first, then prompt, then model,
  // and each later row supplies what the earlier ones lacked. Without useCustomRelay the typed URL
  // and key are ignored. The personal row lacks a base URL too, yet reports the missing login,
  // because that channel needs no gateway. Channel names are case-sensitive, and port 84314 is
  // above the largest port, 65535.
  const struct {
    const char* label;
    json::value request;
    std::string expected;
  } cases[] = {
      {"blank base URL",
       {{"channel", "relay"}, {"prompt", "cat"}, {"useCustomRelay", true}, {"baseUrl", "   "}},
       R"({"kind":"bad_config","message":"Please enter the Base URL of the image generation AI gateway first."})"},
      {"no key",
       {{"channel", "relay"}, {"prompt", "cat"}, {"useCustomRelay", true}, {"baseUrl", gateway.base_url()}},
       R"({"kind":"bad_config","message":"Please enter the API key of the image generation AI gateway first."})"},
      {"no current connection",
       {{"channel", "relay"}, {"prompt", "cat"}, {"baseUrl", gateway.base_url()}, {"apiKey", "sk-x"}},
       R"({"kind":"bad_config","message":"No AI gateway is connected yet. Please connect one on the Home page first."})"},
      {"personal without a login",
       {{"channel", "personal"}, {"prompt", "cat"}, {"useCustomRelay", true}},
       R"({"kind":"auth_missing","message":"There is no ChatGPT login on this computer. Please sign in to ChatGPT on the Home page first."})"},
      {"Relay is not relay",
       {{"channel", "Relay"}, {"prompt", "cat"}, {"useCustomRelay", true}},
       R"({"kind":"bad_config","message":"Unknown image generation channel: Relay"})"},
      {"empty prompt",
       {{"channel", "relay"},
        {"prompt", "  "},
        {"useCustomRelay", true},
        {"baseUrl", "http://127.0.0.1:1"},
        {"apiKey", "k"}},
       R"({"kind":"bad_config","message":"The prompt is empty. Please describe the image you want first."})"},
      {"no model",
       {{"channel", "relay"},
        {"prompt", "cat"},
        {"useCustomRelay", true},
        {"baseUrl", "http://127.0.0.1:1"},
        {"apiKey", "k"}},
       R"({"kind":"bad_config","message":"Please select an image model first."})"},
      // The gateway's address passes the provider address rules before anything is sent.
      {"a port past the range",
       {{"channel", "relay"},
        {"prompt", "cat"},
        {"model", "gpt-image-1"},
        {"useCustomRelay", true},
        {"baseUrl", "http://127.0.0.1:84314"},
        {"apiKey", "k"}},
       R"({"kind":"bad_config","message":"Upstream URL is invalid"})"},
      {"a link-local address",
       {{"channel", "relay"},
        {"prompt", "cat"},
        {"model", "gpt-image-1"},
        {"useCustomRelay", true},
        {"baseUrl", "http://169.254.169.254/v1"},
        {"apiKey", "k"}},
       R"({"kind":"bad_config","message":"Upstream URL cannot target a link-local or metadata address"})"},
  };
  // Points at a directory this test does not create, so the personal row finds no login, not even
  // one belonging to the user who runs the tests.
  testing::ScopedEnv codex_home("CODEX_HOME", (home.path() / "no-codex").string());
  for (const auto& c : cases) EXPECT_EQ(json_text::compact(generate(c.request)), c.expected) << c.label;
  // With useCustomRelay false the listing ignores the typed URL and key as well and asks for a
  // current connection.
  const auto listing = call("image_gen_fetch_models",
                            {{"useCustomRelay", false}, {"baseUrl", gateway.base_url()}, {"apiKey", "k"}});
  EXPECT_EQ(listing.value.at("message"),
            "No AI gateway is connected yet. Please connect one on the Home page first.");
  // Some of the calls above do carry the fake's address, so a count of zero shows that they were
  // refused before any request.
  EXPECT_EQ(gateway.request_count(), 0u) << "nothing was sent";
}

TEST_F(ImageCommandsTest, ListsTheGatewaysModels) {
  gateway.set_reply(MockReply::json(
      200, R"({"object":"list","data":[{"id":"gpt-image-1","owned_by":"openai"},{"id":"flux-dev"}]})"));
  // The blanks around the base URL and the key are deliberate: both are trimmed, as the request's
  // arrival and the bare key in its header show.
  const auto listing = call(
      "image_gen_fetch_models",
      {{"useCustomRelay", true}, {"baseUrl", " " + gateway.base_url() + "/v1 "}, {"apiKey", " sk-list "}});
  ASSERT_TRUE(listing.ok) << listing.error_text();
  // Fields the gateway leaves out still appear: a missing owned_by becomes null and the endpoint
  // types an empty list.
  EXPECT_EQ(
      json_text::compact(listing.value),
      R"([{"id":"gpt-image-1","ownedBy":"openai","supportedEndpointTypes":[]},{"id":"flux-dev","ownedBy":null,"supportedEndpointTypes":[]}])");
  // Stops the test if nothing arrived, since front() on an empty list is undefined.
  ASSERT_GE(gateway.request_count(), 1u);
  EXPECT_EQ(gateway.requests().front().header("authorization"), "Bearer sk-list");

  // The gateway repeats the key in its error text. The message built from that reply must not
  // carry it on to the user.
  gateway.set_reply(MockReply::json(401, R"({"error":"bad key wrong-key-echo-42"})"));
  const auto refused = call(
      "image_gen_fetch_models",
      {{"useCustomRelay", true}, {"baseUrl", gateway.base_url() + "/v1"}, {"apiKey", "wrong-key-echo-42"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.at("kind"), "auth_rejected");
  EXPECT_EQ(refused.value.at("status"), 401);
  EXPECT_EQ(refused.value.as_object().at("message").as_string().find("wrong-key-echo-42"), json::string::npos)
      << "a key the gateway echoes is masked";
}

/// The outbound proxy every client of the program uses while it lives: here the one road
/// from this machine to an image host on a public address, which the proxy maps to a
/// loopback fake.
struct GlobalProxy {
  testing::LoopbackProxy proxy{testing::LoopbackProxy::Kind::HttpConnect};
  // The member proxy is already built and listening when this body runs, so its URL can be given
  // to the program's clients. The alias is set before they can use it.
  explicit GlobalProxy(std::string public_host) {
    proxy.alias_to_loopback(std::move(public_host));
    EXPECT_TRUE(net::outbound_proxy::init_or_update(proxy.url()));
  }
  // Runs before the member proxy is destroyed, so the global setting is withdrawn while the proxy
  // still exists and later tests don't inherit it.
  ~GlobalProxy() { EXPECT_TRUE(net::outbound_proxy::init_or_update(std::nullopt)); }
};

// The certificate, the proxy's alias and the image URL must agree on this value, so they all take
// it from here.
constexpr const char* kPublicImageHost = "93.184.215.14";

TEST_F(ImageCommandsTest, GeneratesThroughAGateway) {
  const auto tls_dir = home.path() / "tls";
  // The certificate names the IP address because the download URL does, and a TLS client compares
  // the two.
  const auto cert = testing::make_test_certificate(tls_dir, fmt::format("IP:{}", kPublicImageHost));
  testing::MockUpstream image_host(cert);
  const std::string public_image_url = fmt::format("https://{}:{}", kPublicImageHost, image_host.port());
  // Declared after image_host, so it is destroyed first and the proxy is gone before the host it
  // leads to.
  GlobalProxy proxied(kPublicImageHost);
  image_host.set_reply(MockReply{200, {{"content-type", "image/png"}}, {png(64, 32)}});
  // Adds the test certificate to what the client trusts. This has to be in place before the first
  // download, or the TLS handshake would fail.
  settings::CatalogHostsSettings hosts;
  hosts.extra_ca_file = cert.cert_pem.string();
  ASSERT_TRUE(settings::set_catalog_hosts(hosts));

  // fmt turns doubled braces into single ones, so only the lone {} takes the base64 text.
  const std::string inline_reply =
      fmt::format(R"({{"data":[{{"b64_json":"{}","revised_prompt":"a fine cat"}}],"size":"1024x1024"}})",
                  base64::encode(png(1024, 1024)));
  const std::string gemini_reply = fmt::format(
      R"({{"candidates":[{{"content":{{"parts":[{{"text":"here"}},{{"inlineData":{{"mimeType":"image/png","data":"{}"}}}}]}}}}]}})",
      base64::encode(png(10, 20)));
  // Each row has its own image size. The row with a URL gets 64 by 32 although its reply states no
  // size, so the numbers there come from the downloaded bytes.
  const struct {
    const char* label;
    std::string model;
    std::string reply;
    std::string path;
    std::uint32_t width, height;
  } cases[] = {
      {"OpenAI-style, inline", "gpt-image-1", inline_reply, "/v1/images/generations", 1024, 1024},
      {"OpenAI-style, https url", "gpt-image-1",
       fmt::format(R"({{"data":[{{"url":"{}/files/cat.png?sig=abc"}}]}})", public_image_url),
       "/v1/images/generations", 64, 32},
      {"Gemini by model name", "gemini-2.5-flash-image", gemini_reply,
       "/v1beta/models/gemini-2.5-flash-image:generateContent", 10, 20},
  };
  for (const auto& c : cases) {
    gateway.set_reply(MockReply::json(200, c.reply));
    // The gateway's count runs on over the rows, so each row compares with its own starting value.
    const auto before = gateway.request_count();
    // One request serves all rows; the model name alone decides between the OpenAI-style and the
    // Gemini call. The prompt's outer blanks are trimmed, and for Gemini the /v1 at the end of the
    // base URL gives way to /v1beta.
    const auto out = call("image_gen_generate", {{"request",
                                                  {{"channel", "relay"},
                                                   {"prompt", "  a cat  "},
                                                   {"model", c.model},
                                                   {"size", "auto"},
                                                   {"quality", "high"},
                                                   {"useCustomRelay", true},
                                                   {"baseUrl", gateway.base_url() + "/v1"},
                                                   {"apiKey", "sk-gw"}}}});
    ASSERT_TRUE(out.ok) << c.label << ": " << out.error_text();
    EXPECT_EQ(out.value.at("mime"), "image/png") << c.label;
    EXPECT_EQ(out.value.at("width"), c.width) << c.label;
    EXPECT_EQ(out.value.at("height"), c.height) << c.label;
    EXPECT_EQ(out.value.at("channel"), "relay");
    EXPECT_EQ(out.value.at("effectivePrompt"), "a cat");
    ASSERT_EQ(gateway.request_count(), before + 1) << c.label;
    const auto seen = gateway.requests().back();
    EXPECT_EQ(seen.target, c.path) << c.label;
    const auto body = json::parse(seen.body);
    // The two styles differ in where the key travels, a bearer header or x-goog-api-key, and in
    // where the prompt sits in the body.
    if (c.path.find("gemini") == std::string::npos) {
      EXPECT_EQ(seen.header("authorization"), "Bearer sk-gw");
      EXPECT_EQ(body.at("prompt"), "a cat");
      EXPECT_FALSE(body.as_object().contains("size")) << "auto is left out";
      EXPECT_EQ(body.at("quality"), "high");
    } else {
      EXPECT_EQ(seen.header("x-goog-api-key"), "sk-gw");
      EXPECT_EQ(body.at("contents").at(0).at("parts").at(0).at("text"), "a cat");
    }
  }
  gateway.set_reply(MockReply::json(200, inline_reply));
  const auto first = call("image_gen_generate", {{"request",
                                                  {{"channel", "relay"},
                                                   {"prompt", "x"},
                                                   {"model", "gpt-image-1"},
                                                   {"useCustomRelay", true},
                                                   {"baseUrl", gateway.base_url() + "/v1"},
                                                   {"apiKey", "k"}}}});
  ASSERT_TRUE(first.ok);
  // The relay channel has no usage figure to give, so the key is absent and not null or zero.
  EXPECT_FALSE(first.value.as_object().contains("usedPercent"));
  // Of the four generations so far one had a URL in its reply; the inline ones must not cause a
  // download.
  EXPECT_EQ(image_host.request_count(), 1u);
  EXPECT_EQ(image_host.requests().front().target, "/files/cat.png?sig=abc");

  // The image host also answers on loopback: no form of a loopback, link-local or private
  // address reaches it, neither as the address the gateway hands out nor as a redirect.
  const auto port = image_host.port();
  // The first six forms mean loopback. The last two are a link-local and a private address written
  // as decimal numbers: 167772161 is 0x0a000001, which starts with 10.
  std::vector<std::string> local_forms{"127.0.0.1",  "2130706433", "0x7f000001", "127.1",
                                       "0177.0.0.1", "localhost",  "2852039166", "167772161"};
  char machine[256] = {};
  // The machine's own name leads back to itself, so it belongs in the list. It is added only if
  // the system can supply it.
  if (::gethostname(machine, sizeof machine - 1) == 0) local_forms.emplace_back(machine);
  // Replaces the fixed reply set earlier. A path such as /go/127.1 redirects to the host after the
  // first four characters, /page answers with HTML, /nowhere is a redirect without a location, and
  // any other path gives a real image. A local address that was let through would therefore
  // succeed and be noticed.
  image_host.set_handler([port](const SeenRequest& seen) {
    if (seen.target.starts_with("/go/"))
      return MockReply{
          302, {{"location", fmt::format("https://{}:{}/x.png", seen.target.substr(4), port)}}, {""}};
    if (seen.target == "/page") return MockReply::html(200, "<html>login</html>");
    if (seen.target == "/nowhere") return MockReply{302, {}, {""}};
    return MockReply{200, {{"content-type", "image/png"}}, {png(8, 8)}};
  });
  struct Download {
    std::string url;
    std::string message;
  };
  std::vector<Download> downloads{
      {public_image_url + "/page", "Could not download the image: the response is not an image"},
      {public_image_url + "/nowhere", "Could not download the image: HTTP 302"}};
  // Each form is tried twice: directly, as the URL in the gateway's reply, and as the target of a
  // redirect from the public host. The messages differ, so a check missing from one of the two
  // ways shows up.
  for (const auto& form : local_forms) {
    downloads.push_back({fmt::format("https://{}:{}/x.png", form, port),
                         "Could not download the image: the download address is a local address"});
    downloads.push_back({public_image_url + "/go/" + form,
                         "Could not download the image: the download redirects to a local address"});
  }
  for (const auto& d : downloads) {
    const auto before = image_host.request_count();
    gateway.set_reply(MockReply::json(200, fmt::format(R"({{"data":[{{"url":"{}"}}]}})", d.url)));
    const auto out = call("image_gen_generate", {{"request",
                                                  {{"channel", "relay"},
                                                   {"prompt", "x"},
                                                   {"model", "gpt-image-1"},
                                                   {"useCustomRelay", true},
                                                   {"baseUrl", gateway.base_url() + "/v1"},
                                                   {"apiKey", "k"}}}});
    ASSERT_FALSE(out.ok) << d.url;
    EXPECT_EQ(out.value.at("message"), json::value(d.message)) << d.url;
    // Only the public address was asked (once for a redirect or the page), never the local one.
    EXPECT_EQ(image_host.request_count(), before + (d.url.starts_with(public_image_url) ? 1 : 0)) << d.url;
  }
}

TEST_F(ImageCommandsTest, GatewayRepliesWithoutAUsableImage) {
  const auto request = json::value{{"request",
                                    {{"channel", "relay"},
                                     {"prompt", "cat"},
                                     {"model", "gpt-image-1"},
                                     {"useCustomRelay", true},
                                     {"baseUrl", gateway.base_url() + "/v1"},
                                     {"apiKey", "k"}}}};
  const struct {
    const char* label;
    MockReply reply;
    std::string kind;
    std::string message;  // prefix
  } cases[] = {
      {"no entry", MockReply::json(200, R"({"data":[]})"), "internal",
       R"(The response has no image: {"data":[]})"},
      {"neither", MockReply::json(200, R"({"data":[{"b64_json":""}]})"), "internal",
       "The response has neither b64_json nor url."},
      {"http url", MockReply::json(200, R"({"data":[{"url":"http://127.0.0.1:9/a.png"}]})"), "http",
       "Could not download the image: the download address must use https"},
      {"bad url", MockReply::json(200, R"({"data":[{"url":"https://"}]})"), "http",
       "Could not download the image: the download address is invalid"},
      {"rate limited", MockReply::json(429, R"({"error":"slow down"})"), "http",
       "The AI gateway answered HTTP 429: "},
  };
  // The request stays the same throughout; only the gateway's reply changes between rows.
  for (const auto& c : cases) {
    gateway.set_reply(c.reply);
    const auto out = call("image_gen_generate", request);
    ASSERT_FALSE(out.ok) << c.label;
    EXPECT_EQ(out.value.at("kind"), json::value(c.kind)) << c.label;
    const std::string message(out.value.at("message").as_string());
    // Compares the start only, because some messages go on with text from the reply, as the 429
    // row does after its colon.
    EXPECT_TRUE(message.starts_with(c.message)) << c.label << ": " << message;
  }
}

}  // namespace
}  // namespace larkspan::image_gen
