// The sharing helpers, the state-file records and the origin rule, as tables.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "sharing/connection.hpp"
#include "sharing/control.hpp"
#include "sharing/dns.hpp"
#include "sharing/errors.hpp"
#include "sharing/job_requests.hpp"
#include "sharing/jobs.hpp"
#include "sharing/state_files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace larkspan::sharing {
namespace {

namespace json = boost::json;

// Both bounds are inclusive, and each pair of cases sits on either side of one. Letters, digits
// and the underscore pass; a dot, a space and a character outside ASCII do not, even when the
// length fits.
TEST(SharingHelpers, IdChecks) {
  struct Case {
    std::string id;
    std::size_t min, max;
    bool valid;
  } cases[] = {
      {std::string(8, 'a'), 8, 101, true},    {std::string(101, 'Z'), 8, 101, true},
      {std::string(7, 'a'), 8, 101, false},   {std::string(102, 'a'), 8, 101, false},
      {std::string(15, '1'), 16, 100, false}, {std::string(16, '1'), 16, 100, true},
      {std::string(100, '_'), 16, 100, true}, {"abc.defgh", 8, 101, false},
      {"abc defgh", 8, 101, false},           {"abcdefg\xC3\xA9", 8, 101, false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_id(c.id, c.min, c.max), c.valid) << c.id;
  // Only the length of 36 and the characters are checked, not the position of the hyphens, so a
  // row of hyphens passes.
  EXPECT_TRUE(uuid_like(std::string(36, '-')));
  EXPECT_TRUE(uuid_like("ABCDEF01-2345-6789-abcd-ef0123456789"));
  EXPECT_FALSE(uuid_like("gbcdef01-2345-6789-abcd-ef0123456789"));
  // The accented letter takes two bytes, which with 34 others makes 36. The length is right and
  // the refusal comes from the characters.
  EXPECT_FALSE(uuid_like("\xC3\xA9" + std::string(34, 'a')));
  // A share ID may have 8 to 101 characters. A number is refused even if its digits would make a
  // valid ID, because it is not converted to text.
  EXPECT_EQ(parse_share_id(json::object{{"shareId", std::string(101, 'a')}}), std::string(101, 'a'));
  EXPECT_EQ(parse_share_id(json::object{{"shareId", "abcdefg"}}).error(), "Invalid share ID");
  EXPECT_EQ(parse_share_id(json::object{{"shareId", 12345678}}).error(), "Invalid share ID");
}

TEST(SharingHelpers, TextHelpers) {
  // Every byte outside the unreserved set is escaped on its own, so the two bytes of é become
  // %C3%A9, and a slash cannot split the segment.
  EXPECT_EQ(encode_path_segment("a b/c\xC3\xA9-_.~x"), "a%20b%2Fc%C3%A9-_.~x");
  // The emoji counts as two UTF-16 units. A limit of 3 leaves room for half of it, and that half
  // turns into the replacement character; a limit of 4 keeps it whole.
  EXPECT_EQ(truncate_utf16("ab\xF0\x9F\x98\x80", 3), "ab\xEF\xBF\xBD");
  EXPECT_EQ(truncate_utf16("ab\xF0\x9F\x98\x80", 4), "ab\xF0\x9F\x98\x80");
  // Only a non-empty string in an object is returned. A number, an empty string and a value that
  // is no object all look the same to the caller: absent.
  EXPECT_FALSE(value_str(json::object{{"k", 1}}, "k"));
  EXPECT_FALSE(value_str(json::object{{"k", ""}}, "k"));
  EXPECT_FALSE(value_str(json::array{"k"}, "k"));
  EXPECT_EQ(value_str(json::object{{"k", "v"}}, "k"), "v");
  // The kind selects the text. For a busy branch the raw message is replaced, while an archived
  // one keeps its own message.
  SharingError busy = error("raw");
  busy.kind = SharingErrorKind::BranchBusy;
  EXPECT_EQ(error_message(busy),
            "此分支仍在 Codex 中使用或生成回答。\n请稍后重试。\n恢复访客提问前，请先关闭此分支。");
  SharingError archived = error("archived text");
  archived.kind = SharingErrorKind::Archived;
  EXPECT_EQ(user_error(archived), "archived text");
}

TEST(SharingHelpers, ClipText) {
  const std::string exact(60'000, 'x');
  EXPECT_EQ(clip_text(exact, 60'000), exact);
  // The ellipsis counts towards the limit: 60,001 characters are cut to 59,999 plus one, which
  // makes 60,000 again. Text of exactly the limit is left alone.
  const auto clipped = clip_text(exact + "y", 60'000);
  EXPECT_EQ(clipped, std::string(59'999, 'x') + "\xE2\x80\xA6");
  // A character above U+FFFF that would straddle the cut is dropped whole.
  const auto straddle = clip_text(std::string(59'998, 'x') + "\xF0\x9F\x98\x80" + "z", 60'000);
  EXPECT_EQ(straddle, std::string(59'998, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(clip_text(std::string(2'500, 'e'), 2'000), std::string(1'999, 'e') + "\xE2\x80\xA6");
}

TEST(SharingHelpers, OriginRule) {
  // An absent origin means refusal. Accepted text comes back in one normal form: lower-case host,
  // default port removed, no trailing slash. Two spellings of the same origin therefore compare
  // equal, for example port 0443 and no port at all.
  struct Case {
    std::string text;
    std::optional<std::string> origin;
  } cases[] = {
      {"https://Share.Example.COM:443/", "https://share.example.com"},
      {"https://share.example.com", "https://share.example.com"},
      {"http://localhost:8787", "http://localhost:8787"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://[0:0::1]:65535", "http://[::1]:65535"},
      // Read as a browser reads it: a special scheme needs no slashes, takes back slashes,
      // and its host is percent-decoded, written in ASCII and read as IPv4 when numeric.
      {"https:share.example.com", "https://share.example.com"},
      {"https:\\\\share.example.com\\", "https://share.example.com"},
      {"https://sh%61re.example.com:0443", "https://share.example.com"},
      {"https://B\u00FCcher.example/", "https://xn--bcher-kva.example"},
      {"https://\u4F8B\u3048.\u30C6\u30B9\u30C8", "https://xn--r8jz45g.xn--zckzah"},
      {"https://share.example.com/a/..", "https://share.example.com"},
      {"http://0x7f.1:9", "http://127.0.0.1:9"},
      {"https://share.example.com:", "https://share.example.com"},
      // A port past 65535 is refused, never wrapped onto another port.
      {"https://example.com:99999", std::nullopt},
      {"https://example.com:65536", std::nullopt},
      {"https://example.com:443x", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"https://xn--a.example", std::nullopt},
      {"https://256.0.0.1", std::nullopt},
      {"http://127.0.0.2:9", std::nullopt},
      {"http://share.example.com", std::nullopt},
      {"https://share.example.com/api", std::nullopt},
      {"https://user@share.example.com", std::nullopt},
      {"https://share.example.com/?q=1", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto checked = check_sharing_origin(c.text);
    if (c.origin) {
      ASSERT_TRUE(checked) << c.text;
      EXPECT_EQ(*checked, *c.origin);
    } else {
      ASSERT_FALSE(checked) << c.text;
      EXPECT_EQ(checked.error().message, "Sharing origin must be an HTTPS origin");
    }
  }
}

TEST(SharingHelpers, BranchBindings) {
  // A binding may be a bare string, which is then the thread ID.
  EXPECT_EQ(read_branch_binding(json::value("t1"))->thread_id, "t1");
  // The spelling thread_id is read as well, and blanks around the value are trimmed. A share_id of
  // the wrong type becomes empty instead of failing the record.
  auto lenient = read_branch_binding(json::parse(R"({"thread_id":"  t2  ","share_id":5})"));
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->thread_id, "t2");
  EXPECT_EQ(lenient->share_id, "");
  EXPECT_EQ(read_branch_binding(json::value(3)).error().message, "branch binding must be a string or object");
  EXPECT_EQ(read_branch_binding(json::parse(R"({"threadId":"  "})")).error().message, "missing threadId");
  // The other spelling is used only when threadId is absent. Here threadId is present with the
  // wrong type, so the good thread_id beside it does not help.
  EXPECT_EQ(read_branch_binding(json::parse(R"({"threadId":1,"thread_id":"t"})")).error().message,
            "missing threadId");
  HostState state;
  // An empty share is not written out, so a binding without one stays without one after a save.
  // Writing always uses the spelling threadId.
  state.branches["b"] = {"t", ""};
  EXPECT_EQ(json::serialize(write_host_state_value(state)),
            R"({"jobs":{},"branches":{"b":{"threadId":"t"}}})");
  // A job result without "status" makes the whole state unreadable; an unknown key is dropped.
  EXPECT_FALSE(read_host_state(json::parse(R"({"jobs":{"j":{"job":{}}}})")));
  auto kept =
      read_host_state(json::parse(R"({"jobs":{"j":{"job":{"id":"j"},"status":"claimed","extra":1}}})"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(json::serialize(write_job_result(kept->jobs.at("j"))),
            R"({"job":{"id":"j"},"status":"claimed"})");
  // The reset epoch cannot be negative, and a bad value fails the whole state just as a missing
  // status does.
  EXPECT_FALSE(read_host_state(json::parse(R"({"jobs":{"j":{"job":{},"status":"x","nativeReset":-1}}})")));
}

// `state.json` as the host reads it at its start: a key given twice within one object (a
// record's own key, a job id, a branch id) makes the state unreadable and leaves the file as it is.
TEST(SharingHelpers, HostStateFileRefusesRepeatedKeys) {
  testing::TempHome home;
  const auto file = home.path() / "state.json";
  // A file that does not exist is a normal first start and gives an empty state, unlike a file
  // that exists but cannot be read.
  auto missing = read_host_state_file(file);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->jobs.empty() && missing->branches.empty());
  // A complete, valid record. Cases built from it can fail only because of the repeated key, not
  // because of a missing field.
  const std::string job = R"({"job":{"id":"j"},"status":"claimed"})";
  const struct {
    std::string text;
    bool readable;
  } cases[] = {
      {R"({"jobs":{"j":)" + job + R"(},"branches":{"b":"t1"}})", true},
      {R"({"jobs":{},"jobs":{"j":)" + job + "}}", false},
      {R"({"jobs":{"j":)" + job + R"(,"j":)" + job + "}}", false},
      {R"({"jobs":{"j":{"job":{"id":"j"},"status":"claimed","status":"failed"}}})", false},
      {R"({"jobs":{"j":{"job":{"id":"j"},"status":"claimed","usage":{"inputTokens":1,"inputTokens":2,"outputTokens":3}}}})",
       false},
      {R"({"branches":{"b":"t1","b":"t2"}})", false},
      {R"({"branches":{"b":{"threadId":"t1","threadId":"t2"}}})", false},
      {"{", false},
  };
  for (const auto& c : cases) {
    testing::write_file(file, c.text);
    // A new capture for each case, so that a log line from an earlier case cannot satisfy the
    // check below.
    testing::LogCapture log;
    auto state = read_host_state_file(file);
    EXPECT_EQ(state.has_value(), c.readable) << c.text;
    if (!state) {
      // The caller gets one general message for broken JSON and for a repeated key alike; the log
      // line is where the parse failure is reported.
      EXPECT_EQ(state.error().message, "Cannot read local sharing state") << c.text;
      EXPECT_TRUE(log.contains("[sharing] could not parse the file")) << log.text();
    }
    // This runs for readable files too: reading never writes the file, whatever the outcome.
    EXPECT_EQ(testing::read_file(file), c.text);
  }
}

TEST(SharingHelpers, CompletionBodyAndCodedErrors) {
  // The smallest result shows which members are always sent: a missing lease token goes out as
  // null, missing text and thread as empty strings. The optional members are left out.
  JobResult bare;
  bare.job = json::object{{"id", "j1"}};
  bare.status = "projected";
  EXPECT_EQ(json::serialize(completion_body(bare.job, bare)),
            R"({"leaseToken":null,"text":"","threadId":""})");
  JobResult full = bare;
  full.text = "answer";
  full.thread_id = "t";
  full.usage = Usage{3, 4};
  full.error = "e";
  full.error_kind = "refused";
  full.native_reset = 2;
  // The lease token is taken from the job passed as the first argument. The job stored inside the
  // result has none, so the expected "L" proves which of the two is read.
  json::value job = json::object{{"id", "j1"}, {"leaseToken", "L"}};
  EXPECT_EQ(
      json::serialize(completion_body(job, full)),
      R"({"leaseToken":"L","text":"answer","threadId":"t","usage":{"inputTokens":3,"outputTokens":4},"error":"e","errorKind":"refused","nativeReset":2})");

  // The code is followed by the blocked entries joined with commas. The number in the list is
  // skipped, giving "a,b", and an empty list leaves no trailing colon.
  SharingError blocked = error("Sharing service returned HTTP 403");
  blocked.status = 403;
  blocked.details =
      SharingErrorDetails{"moderation_blocked", json::object{{"blocked", json::array{"a", 1, "b"}}}};
  EXPECT_EQ(coded_error(blocked).message, "sharing:moderation_blocked:a,b");
  blocked.details->body = json::object{{"blocked", json::array{}}};
  EXPECT_EQ(coded_error(blocked).message, "sharing:moderation_blocked");
  // A 404 that carries no code of its own is read as a service that does not know the route, and
  // for moderation commands that becomes "unsupported" instead of a plain failure.
  SharingError unknown = error("Sharing service returned HTTP 404");
  unknown.status = 404;
  unknown.details = SharingErrorDetails{std::nullopt, json::object{{"error", "Not found"}}};
  EXPECT_TRUE(is_unknown_route(unknown));
  EXPECT_EQ(moderation_error(unknown).message, "sharing:moderation_unsupported");
}

TEST(SharingHelpers, GuardThresholdAndGuestTexts) {
  // The threshold itself is refused: 0.69 passes, 0.7 does not. A missing score is refused too, so
  // a guard that gives no answer does not let the request through.
  EXPECT_TRUE(guard_allows(0.69));
  EXPECT_FALSE(guard_allows(0.7));
  EXPECT_FALSE(guard_allows(std::nullopt));
  // Some messages are meant for guests and pass unchanged. Others, such as a service that cannot
  // be reached, are replaced by a general sentence that tells the guest nothing about the host.
  EXPECT_EQ(guest_error_text(error("Invalid guest: this branch belongs to a different share.")),
            "Invalid guest: this branch belongs to a different share.");
  EXPECT_EQ(guest_error_text(error("Sharing service is unreachable")),
            "The host could not complete this task.");
  EXPECT_EQ(guest_error_text(error("Host stopped")), "The host could not complete this task.");
  EXPECT_EQ(guest_error_text(error("Native turn stopped")), "Native turn stopped");
}

TEST(SharingHelpers, BranchTitlesAndHistory) {
  // The title is cut to 120 characters before the suffix is added, so a long title cannot push out
  // the branch number and the name. In shared mode a fixed label replaces both.
  json::value job = json::object{{"title", std::string(130, 't')}, {"branchNumber", 3}, {"nickname", "Ann"}};
  EXPECT_EQ(branch_title(job), std::string(120, 't') + " · 分支 3 · Ann");
  job.as_object()["mode"] = "shared";
  EXPECT_EQ(branch_title(job), std::string(120, 't') + " · 共同讨论");
  // An empty nickname is treated like a missing one and gets the default name.
  json::value shared = json::object{{"mode", "shared"}, {"nickname", ""}, {"message", "hi"}};
  EXPECT_EQ(guest_message(shared), "访客：\nhi");
  // History is made of question and answer pairs. Of two user messages in a row only the later one
  // is paired, so "a" is dropped and "b" goes with "c".
  json::value talk = json::parse(
      R"({"messages":[{"role":"user","text":"a"},{"role":"user","text":"b"},{"role":"assistant","text":"c"}]})");
  auto pairs = guest_history(talk);
  ASSERT_EQ(pairs.size(), 1U);
  EXPECT_EQ(pairs[0], std::make_pair(std::string("b"), std::string("c")));
  // 31 pairs are given and the first one returned is number 1, so the oldest, number 0, was
  // dropped and the latest 30 remain.
  json::array many;
  for (int i = 0; i < 31; ++i) {
    many.push_back(json::object{{"role", "user"}, {"text", std::to_string(i)}});
    many.push_back(json::object{{"role", "assistant"}, {"text", "r"}});
  }
  EXPECT_EQ(guest_history(json::object{{"messages", many}}).front().first, "1");
}

// The kind in the body is considered before the status: a 401 with auth_rejected keeps that kind,
// and one without a kind is an unauthorized API call. For the kind "internal" the message text
// decides. An unreadable body gives an invalid response, except that 413 always means an invalid
// request. An array is read by position, with the kind first.
TEST(SharingHelpers, VoiceKinds) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string kind;
  } cases[] = {
      {413, "not json", "voice_invalid_request"},
      {500, "not json", "voice_invalid_response"},
      {500, R"({"kind":"internal","message":"转写结果为空（可能没有采集到语音）"})", "voice_no_speech"},
      {500, R"({"kind":"internal","message":"响应不是 JSON: <html>"})", "voice_invalid_response"},
      {500, R"({"kind":"internal"})", "voice_invalid_request"},
      {401, R"({"error":"unauthorized"})", "voice_api_unauthorized"},
      {401, R"({"kind":"auth_rejected","error":"unauthorized"})", "voice_auth_rejected"},
      {502, R"({"kind":"http","status":503})", "voice_upstream_http"},
      {502, R"({"kind":"network"})", "voice_network"},
      {403, R"({"kind":"cloudflare"})", "voice_cloudflare"},
      {413, R"({"kind":"other"})", "voice_invalid_request"},
      {500, R"(["attestation_expired",null,null,null])", "voice_attestation_expired"},
      {500, R"({})", "voice_failed"},
      {500, R"({"kind":null,"extra":[1]})", "voice_failed"},
      // A key given twice, or a field of the wrong type, makes the body unreadable.
      {500, R"({"kind":"cloudflare","kind":"network"})", "voice_invalid_response"},
      {413, R"({"error":"a","error":"b"})", "voice_invalid_request"},
      {500, R"({"kind":7})", "voice_invalid_response"},
      {401, R"({"error":["unauthorized"]})", "voice_invalid_response"},
      {502, R"({"kind":"http","status":"503"})", "voice_invalid_response"},
      {502, R"({"kind":"http","status":70000})", "voice_invalid_response"},
  };
  for (const auto& c : cases) EXPECT_EQ(voice_failure_kind(c.status, c.body), c.kind) << c.body;
  EXPECT_EQ(voice_failure_text("voice_api_stopped"), "The host's local voice HTTP API is stopped.");
  EXPECT_EQ(voice_failure_text("voice_attestation_missing"),
            "The host needs to refresh realtime voice authorization.");
  // A kind without a text of its own gets the general sentence, so the caller always has something
  // to show.
  EXPECT_EQ(voice_failure_text("anything"), "Voice request failed. Ask the host to check Voice settings.");

  // Voice must be switched on with the boolean true. The string "true" does not count, and neither
  // does a share that has no link.
  json::value links =
      json::parse(R"({"share-0001":{"voiceEnabled":true},"share-0002":{"voiceEnabled":"true"}})");
  auto job = [](std::string share, std::size_t audio) {
    return json::value(json::object{{"shareId", share}, {"audioBase64", std::string(audio, 'A')}});
  };
  // The limit applies to the base64 text, not to the decoded audio: 8,388,608 characters are
  // allowed, which decode to 6 MiB, and one more is refused.
  EXPECT_TRUE(voice_job(job("share-0001", 8'388'608), links));
  EXPECT_EQ(voice_job(job("share-0001", 8'388'609), links).error().message, "Invalid or oversized audio.");
  EXPECT_EQ(voice_job(job("share-0002", 10), links).error().message, "Voice is not enabled for this share.");
  EXPECT_EQ(voice_job(job("share-0003", 10), links).error().message, "Voice is not enabled for this share.");
}

TEST(SharingHelpers, DnsReplies) {
  // An empty result covers two failures, a reply that cannot be read and a readable reply that
  // yields no usable addresses, so the checks below do not tell them apart.
  auto addresses = [](std::string_view reply,
                      int type) -> std::optional<std::pair<std::vector<std::string>, std::chrono::seconds>> {
    auto read = dns::read_dns_reply(reply);
    if (!read) return std::nullopt;
    return dns::reply_addresses(*read, type);
  };
  // The share host of the built-in origin is "share.larkspan.app".
  EXPECT_FALSE(addresses(R"({"Status":3})", 1));
  EXPECT_FALSE(addresses(
      R"({"Status":0,"TC":true,"Answer":[{"name":"share.larkspan.app","type":1,"TTL":5,"data":"1.2.3.4"}]})",
      1));
  // Type 5 is an alias, and the address is found by following it to its target. Names match
  // regardless of case and of a final dot. The address given twice is listed once, and the
  // lifetime is the smallest of 120, 60 and 90 seconds.
  auto aliased = addresses(
      R"({"Status":0,"Answer":[{"name":"share.larkspan.app.","type":5,"TTL":120,"data":"edge.example.net."},
          {"name":"EDGE.example.net.","type":1,"TTL":60,"data":"1.2.3.4"},
          {"name":"edge.example.net","type":1,"TTL":90,"data":"1.2.3.4"}]})",
      1);
  ASSERT_TRUE(aliased);
  EXPECT_EQ(aliased->first, std::vector<std::string>{"1.2.3.4"});
  EXPECT_EQ(aliased->second, std::chrono::seconds(60));
  // An IPv6 address in an answer of type 1 does not fit the type and is not returned.
  EXPECT_FALSE(
      addresses(R"({"Status":0,"Answer":[{"name":"share.larkspan.app","type":1,"TTL":5,"data":"::1"}]})", 1));
  // A key given twice makes the reply unreadable, at the top or in an answer; so does a
  // member of the wrong type. Unknown keys are ignored.
  const std::string_view one = R"({"name":"share.larkspan.app","type":1,"TTL":5,"data":"1.2.3.4"})";
  EXPECT_TRUE(addresses(fmt::format(R"({{"Status":0,"AD":true,"Answer":[{}]}})", one), 1));
  EXPECT_FALSE(addresses(fmt::format(R"({{"Status":2,"Status":0,"Answer":[{}]}})", one), 1));
  EXPECT_FALSE(addresses(fmt::format(R"({{"Status":0,"Answer":[],"Answer":[{}]}})", one), 1));
  EXPECT_FALSE(addresses(
      R"({"Status":0,"Answer":[{"name":"share.larkspan.app","type":1,"TTL":5,"data":"9.9.9.9","data":"1.2.3.4"}]})",
      1));
  EXPECT_FALSE(addresses(fmt::format(R"({{"Status":0,"TC":"no","Answer":[{}]}})", one), 1));
  // A negative lifetime makes the answer unusable; it is not treated as zero.
  EXPECT_FALSE(addresses(
      R"({"Status":0,"Answer":[{"name":"share.larkspan.app","type":1,"TTL":-5,"data":"1.2.3.4"}]})", 1));
}

}  // namespace
}  // namespace larkspan::sharing
