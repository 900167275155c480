/*
 * Checks the parts of the sync client that need no server: reading the revision header, turning
 * error answers into JSON texts, choosing and checking the server address, and reading and writing
 * the stored records. The tests compare exact compact JSON, so a changed key order or a newly
 * written default shows up as a failure.
 */
#include "skills/sync_api.hpp"

#include <gtest/gtest.h>

namespace larkspan::skills::api {
namespace {

TEST(SyncApi, RevisionHeader) {
  // A revision is an optional plus sign followed by digits that fit 64 bits. Everything else reads
  // as 0, the same as no header: 18446744073709551616 is one past the largest value, so it gives 0
  // and does not wrap or clamp.
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t rev;
  } cases[] = {{"42", 42},
               {"+42", 42},
               {"", 0},
               {"-1", 0},
               {"4a", 0},
               {"+", 0},
               {"18446744073709551616", 0},
               {"18446744073709551615", 18446744073709551615ull},
               {std::nullopt, 0}};
  for (const auto& c : cases) EXPECT_EQ(parse_revision(c.header), c.rev) << c.header.value_or("(absent)");
}

TEST(SyncApi, ErrorMapping) {
  // A known error name becomes the code. An unknown or unreadable one falls back on the status:
  // 401 gives bad_signature, 413 gives object_too_large, and the others give "server" with the
  // status and whatever name was sent, which is why "not json" leaves a trailing space.
  struct Case {
    std::uint16_t status;
    std::string_view body;
    std::string_view text;
  } cases[] = {
      {401, R"({"error":"clock_skew"})", R"({"code":"clock_skew"})"},
      {401, "", R"({"code":"bad_signature"})"},
      {403, R"({"error":"vault_owner_mismatch"})", R"({"code":"vault_owner_mismatch"})"},
      {403, R"({"error":"nope"})", R"({"code":"server","detail":"HTTP 403 nope"})"},
      {404, R"({"error":"vault_not_found"})", R"({"code":"vault_not_found"})"},
      {404, R"({"error":"object_not_found"})", R"({"code":"object_not_found"})"},
      {404, "not json", R"({"code":"server","detail":"HTTP 404 "})"},
      {413, R"({"error":"vault_full"})", R"({"code":"vault_full"})"},
      {413, R"({"error":5})", R"({"code":"object_too_large"})"},
      {204, "", R"({"code":"server","detail":"HTTP 204 "})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(read_error(c.status, c.body)), c.text) << c.status << c.body;
  // A network failure has no HTTP status, so only the detail is written.
  EXPECT_EQ(error_text(ApiError{ApiError::Kind::Network, 0, "refused"}),
            R"({"code":"network","detail":"refused"})");
  EXPECT_EQ(skills::error_text("io"), R"({"code":"io"})");
}

TEST(SyncApi, OriginChoice) {
  Stored stored;
  EXPECT_EQ(chosen_origin(stored), kDefaultSyncOrigin);
  // A blank endpoint counts as not set; a real one is trimmed but keeps its path at this stage.
  stored.endpoint = "   ";
  EXPECT_EQ(chosen_origin(stored), kDefaultSyncOrigin);
  stored.endpoint = " https://sync.example.com/some/path ";
  EXPECT_EQ(chosen_origin(stored), "https://sync.example.com/some/path");
  crypto::Bytes32 bytes{};
  auto keys = vault::derive_vault_keys(vault::Secret(bytes));
  for (std::string_view bad : {"ftp://127.0.0.1", "http://sync.example.com", "https://", "not a url",
                               "https://sync.example.com:65536", "http://127.0.0.1:80800",
                               "http://[::ffff:10.0.0.1]:8080", "http://localhost.example.com:8080"}) {
    auto built = build_client(bad, keys);
    ASSERT_FALSE(built) << bad;
    EXPECT_EQ(error_text(built.error()),
              R"({"code":"network","detail":"the sync server address is invalid"})");
  }
  // The request path replaces the origin's own path.
  auto built = build_client("https://sync.example.com/some/path", keys);
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)->origin(), "https://sync.example.com");
  EXPECT_TRUE(build_client("http://localhost:8080", keys));
  EXPECT_TRUE(build_client("http://127.0.0.1:1", keys));
  // Plain http to any other form of this machine.
  for (std::string_view own : {"http://[::ffff:127.0.0.1]:8080", "http://localhost.:8080",
                               "http://LOCALHOST:8080", "http://127.1:8080", "http://[::]:8080"})
    EXPECT_TRUE(build_client(own, keys)) << own;
}

TEST(SyncRecords, StoredDefaultsAndOrder) {
  auto empty = record::from_text<Stored>("{}");
  ASSERT_TRUE(empty);
  // An empty object is a valid store: syncing is on by default, and the optional fields that are
  // not set are left out.
  EXPECT_EQ(record::to_compact(*empty), R"({"v":1,"key":"","autoSync":true,"objects":{}})");
  auto objects = record::from_text<Stored>(
      R"({"objects":{"b":{"root":"codex","name":"b","rev":1,"seq":1},"a":{"root":"codex","name":"a","digest":"d","rev":2,"seq":3,"exec":["x"]}}})");
  ASSERT_TRUE(objects);
  // Entries come out sorted by key, "a" before "b", though they were read the other way round. The
  // second entry has no digest or exec, and none is written for it.
  EXPECT_EQ(
      record::to_compact(objects->objects),
      R"({"a":{"root":"codex","name":"a","digest":"d","rev":2,"seq":3,"exec":["x"]},"b":{"root":"codex","name":"b","rev":1,"seq":1}})");
  // Missing required fields are refused, not filled with defaults.
  EXPECT_FALSE(record::from_text<Base>(R"({"root":"codex","name":"a","rev":1})"));
  EXPECT_FALSE(
      record::from_text<SyncReport>(R"({"uploaded":0,"downloaded":0,"removed":0,"conflicts":0,"items":[]})"));
  // The choice's spelling is matched exactly, capitals included.
  EXPECT_FALSE(record::from_value<Choice>(boost::json::value("Local")));
  // A listed object's stamp is the server's: a text or an integer, written back as it came.
  for (const char* text : {R"({"id":"o","rev":1,"size":2,"updatedAt":"2026-12-28T07:00:00Z"})",
                           R"({"id":"o","rev":1,"size":2,"updatedAt":1766905200})",
                           R"({"id":"o","rev":1,"size":2,"updatedAt":-5})"}) {
    auto object = record::from_text<ObjectBody>(text);
    ASSERT_TRUE(object) << text << ": " << object.error().text();
    EXPECT_EQ(record::to_compact(*object), text);
  }
  // A boolean is neither of the two accepted stamp forms.
  EXPECT_FALSE(record::from_text<ObjectBody>(R"({"id":"o","rev":1,"size":2,"updatedAt":true})"));
  auto header = record::from_text<PackageHeader>(
      R"({"v":1,"root":"codex","name":"a","seq":1,"deleted":false,"device":"d","updatedAt":"t","digest":"x","files":[]})");
  ASSERT_TRUE(header);
  // Unlike the optional fields of the store, an absent link is written out as null.
  EXPECT_NE(record::to_compact(*header).find(R"("link":null)"), std::string::npos);
}

}  // namespace
}  // namespace larkspan::skills::api
