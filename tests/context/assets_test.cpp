// The embedded front end: every file decompresses to its bytes in dist/, paths
// resolve with their fallbacks and are typed by the requested path, HTML pages
// get their policy completed with fresh nonces, and the perfect-hash layout
// places any key set.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "app/context/asset_protocol.hpp"
#include "app/context/asset_table.hpp"
#include "app/context/generated_context.hpp"

namespace larkspan::context {
namespace {

const std::filesystem::path kDist = std::filesystem::path(LK_SOURCE_DIR) / "dist";

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const EmbeddedAssetTable& table() {
  static const EmbeddedAssetTable t(embedded::assets());
  return t;
}

const std::string& release_csp() {
  static const std::string csp(embedded::config().csp);
  return csp;
}

TEST(EmbeddedAssets, EveryFileDecompressesToItsDistBytes) {
  std::set<std::string> on_disk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kDist)) {
    if (entry.is_regular_file())
      on_disk.insert("/" + std::filesystem::relative(entry.path(), kDist).generic_string());
  }
  std::set<std::string> embedded_paths;
  table().for_each([&](std::string_view path, std::string_view stored) {
    embedded_paths.emplace(path);
    const auto bytes = table().get(path);
    ASSERT_TRUE(bytes) << path;
    EXPECT_EQ(*bytes, read(kDist / std::string(path.substr(1)))) << path;
    EXPECT_NE(stored, *bytes) << path;
  });
  EXPECT_EQ(embedded_paths, on_disk);
  EXPECT_FALSE(table().get("/index.htm"));
  EXPECT_FALSE(table().get("index.html"));
  EXPECT_FALSE(table().get("/INDEX.HTML"));
}

TEST(EmbeddedAssets, CorruptOrTruncatedStreamsCountAsMissing) {
  const auto stored = *table().stored("/index.html");
  EXPECT_FALSE(brotli_decompress(stored.substr(0, stored.size() / 2)));
  EXPECT_FALSE(brotli_decompress(std::string(stored) + "x"));
  EXPECT_FALSE(brotli_decompress("not brotli at all"));
}

TEST(EmbeddedAssets, PathsResolveWithTheirFallbacksAndTypes) {
  struct Case {
    std::string requested;
    std::string key;
    std::string type;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/settings/general", "/index.html", "text/html"},
      {"/nope.png", "/index.html", "text/html"},
      {"/egg/", "/egg/index.html", "text/html"},
      {"egg/index.html?embed=1", "/egg/index.html", "text/html"},
      {"/egg/index", "/egg/index.html", "text/html"},
      {"/third-party-licenses.json", "/third-party-licenses.json", "application/json"},
      {"egg/gateway-runner.js", "/egg/gateway-runner.js", "text/javascript"},
      {"/egg%2Fgateway-runner.js", "/egg/gateway-runner.js", "text/javascript"},
      {"\\egg\\\\gateway-runner.js", "/egg/gateway-runner.js", "text/javascript"},
      {"/assets/favicon-Lk4pX2Qa.svg", "/assets/favicon-Lk4pX2Qa.svg", "image/svg+xml"},
      {"/assets/index-Hw5nC7eK.css", "/assets/index-Hw5nC7eK.css", "text/css"},
  };
  for (const auto& c : cases) {
    const auto served = serve_asset(table(), c.requested, release_csp());
    ASSERT_TRUE(served) << c.requested;
    EXPECT_EQ(served->key, c.key) << c.requested;
    EXPECT_EQ(served->content_type, c.type) << c.requested;
    EXPECT_EQ(served->csp.has_value(), c.key.ends_with(".html")) << c.requested;
  }
}

TEST(EmbeddedAssets, BinarySignaturesDecideTheTypeExceptForSvg) {
  EXPECT_EQ(asset_content_type("/a.js", std::string("\x89PNG\r\n\x1a\n....", 12)), "image/png");
  EXPECT_EQ(asset_content_type("/a.svg", std::string("\x89PNG\r\n\x1a\n....", 12)), "image/svg+xml");
  EXPECT_EQ(asset_content_type("/noext", "plain text"), "text/html");
  EXPECT_EQ(asset_content_type("/a.ico", "plain"), "image/vnd.microsoft.icon");
  EXPECT_EQ(asset_content_type("/a.mjs", "x"), "text/javascript");
  EXPECT_EQ(asset_content_type("/a.unknown", "x"), "text/html");
}

TEST(EmbeddedAssets, TheIndexPolicyGetsThePageScriptHashes) {
  const auto served = serve_asset(table(), "/", release_csp());
  ASSERT_TRUE(served);
  const auto hashes = table().page_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 3u);
  std::string script_src = "script-src 'self'";
  for (const auto& h : hashes) {
    EXPECT_TRUE(h.script);
    EXPECT_EQ(h.source.size(), 53u);
    EXPECT_TRUE(h.source.starts_with("'sha256-")) << h.source;
    script_src += " " + h.source;
  }
  std::string expected = release_csp();
  expected.replace(expected.find("script-src 'self'"), 17, script_src);
  EXPECT_EQ(*served->csp, expected);
  EXPECT_EQ(served->body.find("nonce"), std::string::npos);
}

TEST(EmbeddedAssets, EveryArcadeResponseCarriesAFreshStyleNonce) {
  const std::regex header_nonce("style-src 'self' 'unsafe-inline' 'nonce-([0-9]+)'");
  const std::regex page_nonce("<style nonce=\"([0-9]+)\">");
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    const auto served = serve_asset(table(), "egg/index.html?embed=1", release_csp());
    ASSERT_TRUE(served);
    std::smatch in_header, in_page;
    ASSERT_TRUE(std::regex_search(*served->csp, in_header, header_nonce)) << *served->csp;
    ASSERT_TRUE(std::regex_search(served->body, in_page, page_nonce)) << served->body;
    EXPECT_EQ(in_header[1], in_page[1]);
    EXPECT_EQ(served->body.find(kStyleNoncePlaceholder), std::string::npos);
    seen.insert(in_header[1]);
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST(EmbeddedAssets, NothingFoundWithoutAnIndexPage) {
  // A table without "/index.html": an unknown path has no fallback left.
  static constexpr perfect_hash::Displacement kNone[] = {{0, 0}};
  const embedded::Assets empty{{0, kNone}, {}, {}, {0, kNone}, {}};
  const EmbeddedAssetTable none(empty);
  const auto served = serve_asset(none, "/nope.png", release_csp());
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().display(), "Asset not found: /nope.png");
}

TEST(PerfectHash, PlacesEveryKeyOfLargeAndSmallSets) {
  for (const std::size_t n : {1u, 2u, 10u, 101u, 1000u}) {
    std::vector<std::string> owned;
    for (std::size_t i = 0; i < n; ++i) owned.push_back("/assets/file-" + std::to_string(i * 7919) + ".js");
    std::vector<std::string_view> keys(owned.begin(), owned.end());
    const auto layout = perfect_hash::build(keys);
    ASSERT_TRUE(layout) << n;
    std::set<std::size_t> slots;
    for (std::size_t i = 0; i < n; ++i) {
      const auto slot = perfect_hash::find_slot(layout->seed, layout->displacements, n, keys[i]);
      ASSERT_TRUE(slot);
      EXPECT_EQ(layout->slot_keys[*slot], i);
      slots.insert(*slot);
    }
    EXPECT_EQ(slots.size(), n);
  }
  const std::string_view repeated[] = {"/a", "/a"};
  EXPECT_FALSE(perfect_hash::build(repeated));
}

}  // namespace
}  // namespace larkspan::context
