// The hook product registry: the format rules, and the fetch, cache and back-off against
// a loopback mirror.
#include "doctor/hook_registry.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "doctor/doctor_fixture.hpp"
#include "support/mock_upstream.hpp"
#include "support/run_on_runtime.hpp"

namespace larkspan::doctor::hook_registry {
namespace {

namespace fs = std::filesystem;
using larkspan::testing::MockReply;
using larkspan::testing::MockUpstream;
using larkspan::testing::run_on_runtime;

constexpr std::string_view kValid =
    R"({"dataset":"codex-hook-products","schema_version":1,"extra":true,"products":[
  {"id":"acme-guard","name":"Acme Guard","reviewed_at":"2026-01-01","evidence":"observed",
   "path_suffixes":["/ACME-GUARD/hook.sh"],
   "i18n":{"en":{"summary":"s","removal":"r"},"zh":{"summary":"s","removal":"r"}},
   "references":[{"note":"n","kind":"official","url":"https://acme.example/docs"},{"note":"n","kind":"local-observation"}]}]})";

/// The valid document with one change made at a JSON pointer.
std::string changed(std::string_view pointer, const boost::json::value& value) {
  auto doc = boost::json::parse(kValid);
  if (pointer == "/products/1") {
    doc.at("products").as_array().push_back(value);  // a second product
  } else {
    doc.at_pointer(pointer) = value;
  }
  return boost::json::serialize(doc);
}

TEST(HookRegistryFormat, RefusedDocuments) {
  EXPECT_TRUE(validate_registry(boost::json::parse(kValid)));
  auto doc = boost::json::parse(kValid);
  auto product = doc.at("products").at(0);
  boost::json::array many(501, product);
  for (std::size_t i = 0; i < many.size(); ++i) {
    many[i].as_object()["id"] = "acme-guard" + std::to_string(i);
    many[i].as_object()["path_suffixes"] = boost::json::array{"/acme-guard" + std::to_string(i) + "/x"};
  }
  auto second = product;
  second.as_object()["id"] = "other-acme-guard";
  const std::vector<std::string> refused = {
      changed("/schema_version", 2),
      changed("/schema_version", 1.0),
      changed("/products", boost::json::array{}),
      changed("/products", many),
      changed("/products/1", product),
      changed("/products/0/id", "Acme-Guard"),
      changed("/products/0/id", "acme_guard"),
      changed("/products/0/path_suffixes/0", "/acme-g"),
      changed("/products/0/path_suffixes/0", "acme-guard/hook.sh"),
      changed("/products/0/path_suffixes/0", "/other/hook.sh"),
      changed("/products/0/path_suffixes/0", "/acme-guard/../x"),
      changed("/products/0/path_suffixes/0", "/acme-guard\\hook"),
      changed("/products/1", second),  // same suffix under two products
      changed(
          "/products/0/i18n",
          boost::json::parse(R"({"en":{"summary":"s","removal":"r"},"ja":{"summary":"s","removal":"r"}})")),
      changed("/products/0/references/0/url", "http://acme.example/docs"),
      changed("/products/0/references/0/url", "https://user@acme.example/docs"),
      changed("/products/0/references/0/kind", "blog"),
      changed("/products/0/evidence", "guessed"),
      changed("/products/0/name", "   "),
  };
  for (const auto& text : refused) EXPECT_FALSE(validate_registry(boost::json::parse(text))) << text;
}

TEST(HookRegistryFormat, RegistryUrlKeepsOnlyTheOrigin) {
  EXPECT_EQ(registry_url("http://u:p@127.0.0.1:9/models.json?x=1#frag"),
            "http://127.0.0.1:9/v1/hooks/codex/latest.json");
  EXPECT_FALSE(registry_url("not a url"));
}

class HookRegistryFetch : public testing::DoctorHome {
 protected:
  std::int64_t now = 1'800'000'000;
  fs::path cache_file() const { return home.path() / "data" / "codex-hook-products.json"; }
  std::unique_ptr<RegistryState> state() {
    return std::make_unique<RegistryState>([this] { return cache_file(); }, [this] { return now; });
  }
  std::string url() const { return mirror.base_url() + "/v1/hooks/codex/latest.json"; }
  MockUpstream mirror;
};

TEST_F(HookRegistryFetch, FetchCacheAndRevalidate) {
  mirror.set_reply([] {
    auto reply = MockReply::json(200, std::string(kValid));
    reply.headers.emplace_back("ETag", "\"v1\"");
    return reply;
  }());
  auto registry = state();
  auto first = run_on_runtime(registry->lookup(url()));
  EXPECT_EQ(first, boost::json::parse(kValid));
  ASSERT_EQ(mirror.request_count(), 1u);
  EXPECT_EQ(mirror.requests()[0].target, "/v1/hooks/codex/latest.json");
  EXPECT_EQ(mirror.requests()[0].header("Accept"), "application/json");
  const auto cached = boost::json::parse(larkspan::testing::read_file(cache_file()));
  std::vector<std::string> keys;
  for (const auto& m : cached.as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "fetched_at", "etag", "registry"}));
  EXPECT_EQ(cached.at("etag"), boost::json::value("\"v1\""));

  now += 3599;
  run_on_runtime(registry->lookup(url()));
  EXPECT_EQ(mirror.request_count(), 1u);

  // A new process state reads the cache file; an hour later it revalidates.
  now += 1;
  mirror.set_reply(MockReply::json(304, ""));
  auto reloaded = state();
  EXPECT_EQ(run_on_runtime(reloaded->lookup(url())), boost::json::parse(kValid));
  ASSERT_EQ(mirror.request_count(), 2u);
  EXPECT_EQ(mirror.requests()[1].header("If-None-Match"), "\"v1\"");
}

TEST_F(HookRegistryFetch, FailuresGiveNullAndBackOff) {
  mirror.set_reply(MockReply::json(500, "{}"));
  auto registry = state();
  EXPECT_TRUE(run_on_runtime(registry->lookup(url())).is_null());
  now += 599;
  EXPECT_TRUE(run_on_runtime(registry->lookup(url())).is_null());
  EXPECT_EQ(mirror.request_count(), 1u);
  now += 1;
  mirror.set_reply(MockReply::json(200, changed("/schema_version", 2)));
  EXPECT_TRUE(run_on_runtime(registry->lookup(url())).is_null());
  EXPECT_EQ(mirror.request_count(), 2u);
  EXPECT_FALSE(fs::exists(cache_file()));
  mirror.set_reply(MockReply::json(304, ""));
  now += 600;
  EXPECT_TRUE(run_on_runtime(registry->lookup(url())).is_null());  // 304 without a cached registry
}

}  // namespace
}  // namespace larkspan::doctor::hook_registry
