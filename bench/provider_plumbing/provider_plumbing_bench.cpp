// The provider's way through one proxied Codex request, without the network: the router picks
// the failover chain from a settings snapshot, the handler context and the forward take it, one
// attempt takes the first provider and the server's services, the attempt's adapter reads run
// (dialect, base URL, API key, Codex settings, catalogue model, prompt cache key, xAI check) and
// the outcome hands the provider back to the context. Two Codex providers whose settings hold a
// config.toml text, as saved connections do. Reports time and heap allocations per request.
//
// The file compiles against the shared provider pointers and against the provider copies they
// replaced (AttemptServices with per-attempt members, chains of records), so one source gives
// the figures of both.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <new>

#include "proxy/forward/forward_request.hpp"
#include "proxy/forward/provider_router.hpp"
#include "proxy/server/handler_context.hpp"
#include "proxy/upstream/attempt.hpp"
#include "proxy/upstream/provider_adapter.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// The replacements below pair malloc with free; once g++ 12 inlines this free into a caller that
// got its memory from operator new, it takes them for a mismatched pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace larkspan;
using namespace larkspan::proxy;
namespace json = boost::json;

app_config::Provider codex_provider(int n) {
  app_config::Provider p;
  p.id = fmt::format("custom-{}", n);
  p.name = fmt::format("Gateway {}", n);
  const std::string config = fmt::format(
      "model_provider = \"gw{0}\"\nmodel = \"gpt-5.1-codex\"\nmodel_reasoning_effort = \"high\"\n"
      "disable_response_storage = true\n\n[model_providers.gw{0}]\nname = \"Gateway {0}\"\n"
      "base_url = \"https://gw{0}.example.com/v1\"\nwire_api = \"responses\"\n"
      "requires_openai_auth = true\n\n[profiles.fast]\nmodel = \"gpt-5.1-codex-mini\"\n",
      n);
  p.settings_config = json::object{{"auth", json::object{{"OPENAI_API_KEY", fmt::format("sk-bench-{}", n)}}},
                                   {"config", config}};
  p.category = "custom";
  p.sort_index = static_cast<std::uint64_t>(n);
  p.notes = "a saved connection";
  app_config::ProviderMeta meta;
  meta.api_format = "openai_responses";
  meta.prompt_cache_routing = "auto";
  meta.cost_multiplier.emplace("1");
  p.meta = std::move(meta);
  p.in_failover_queue = true;
  return p;
}

std::shared_ptr<const request_snapshot::RequestSnapshot> snapshot_of_two() {
  auto snapshot = std::make_shared<request_snapshot::RequestSnapshot>();
  request_snapshot::AppSnapshot app;
  database::dao::proxy::AppProxyConfig config;
  config.auto_failover_enabled = true;
  app.config = config;
  database::dao::providers::ProviderList providers;
  std::vector<database::dao::providers::FailoverQueueItem> queue;
  for (int n = 1; n <= 2; ++n) {
    auto p = codex_provider(n);
    queue.push_back({p.id, p.name, p.sort_index, std::nullopt});
    const std::string id = p.id;
    providers.insert_or_assign(id, std::move(p));
  }
  app.providers = std::move(providers);
  app.failover_queue = std::move(queue);
  app.current_provider_id = std::optional<std::string>("custom-1");
  snapshot->apps.emplace("codex", std::move(app));
  return snapshot;
}

/// A record either way: the shared pointer's target or the record itself.
template <typename P>
const auto& record_of(const P& p) {
  if constexpr (requires { *p; }) {
    return *p;
  } else {
    return p;
  }
}

/// The attempt's services: the server's borrowed and three steps bound to the attempt (now), or
/// the server's copied with those steps set on the copy (before); captures as the forwarder's.
template <typename S, typename A>
void take_services(const S& server, A& attempt, const int& rectifier, const int& extensions,
                   const std::shared_ptr<const json::value>& body) {
  if constexpr (requires(S s) { s.take_send; }) {
    S copy = server;
    copy.sanitize_media = [&rectifier](json::value&, const app_config::Provider&) {
      benchmark::DoNotOptimize(rectifier);
    };
    copy.take_send = [&extensions] {
      benchmark::DoNotOptimize(extensions);
      return ProxyResult<void>{};
    };
    const auto& provider = attempt.provider;
    copy.record_outbound_target = [&extensions, &provider, &body](std::string_view,
                                                                  const std::optional<std::string>&) {
      benchmark::DoNotOptimize(extensions);
      benchmark::DoNotOptimize(provider);
      benchmark::DoNotOptimize(body);
    };
    benchmark::DoNotOptimize(copy);
  } else {
    attempt.hooks.sanitize_media = [&rectifier](upstream::ShapedBody&, const app_config::Provider&) {
      benchmark::DoNotOptimize(rectifier);
    };
    attempt.hooks.take_send = [&extensions] {
      benchmark::DoNotOptimize(extensions);
      return ProxyResult<void>{};
    };
    attempt.hooks.record_outbound_target = [&extensions, &attempt](std::string_view,
                                                                   const std::optional<std::string>&) {
      benchmark::DoNotOptimize(extensions);
      benchmark::DoNotOptimize(attempt);
    };
    benchmark::DoNotOptimize(&server);
  }
}

upstream::AttemptServices server_services() {
  upstream::AttemptServices s;
  s.to_chat = [](json::value body, const upstream::ChatConversion&) -> ProxyResult<json::value> {
    return body;
  };
  s.resolve_picker_model = [](upstream::ShapedBody&, const app_config::Provider&, std::string_view) {};
  s.pool_wants_anthropic = [](const app_config::Provider&, std::string_view, const upstream::ShapedBody&) {
    return false;
  };
  s.pool_wants_chat = [](const app_config::Provider&, std::string_view, const upstream::ShapedBody&) {
    return false;
  };
  s.expand_compaction_items = [](upstream::ShapedBody&) -> std::size_t { return 0; };
  s.repair_tool_outputs = [](upstream::ShapedBody&) -> boost::asio::awaitable<ProxyResult<void>> {
    co_return ProxyResult<void>{};
  };
  s.load_official_auth = [](const ::larkspan::http_client::Headers&) -> std::optional<std::string> {
    return std::nullopt;
  };
  s.preflight_check_request = [](const json::value&) { return false; };
  return s;
}

void BM_ProviderPerRequest(benchmark::State& state) {
  const auto snapshot = snapshot_of_two();
  forward::ProviderRouter router(nullptr);
  const auto services = server_services();
  const std::string path = "/v1/responses";
  json::value body = json::parse(R"({"model":"gpt-5.1-codex","input":"hi","stream":true})");
  const auto shared_body = std::make_shared<const json::value>(body);
  const int rectifier = 0;
  const int extensions = 0;
  // The first selection prepares the providers of a new snapshot; requests then find them.
  benchmark::DoNotOptimize(router.select_providers(*snapshot, "codex"));

  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const auto before = g_allocations.load(std::memory_order_relaxed);
    auto chain = router.select_providers(*snapshot, "codex");
    handler_context::HandlerContext context;
    context.failover_chain = std::move(*chain);
    context.provider = context.failover_chain.front();
    forward::ForwardRequest forward;
    forward.providers = context.failover_chain;
    upstream::AttemptRequest attempt;
    attempt.provider = forward.providers.front();
    attempt.body = shared_body;
    take_services(services, attempt, rectifier, extensions, shared_body);

    const auto& provider = record_of(attempt.provider);
    bool facts = upstream::is_chat_conversion_path(provider, path);
    facts |= upstream::is_anthropic_conversion_path(provider, path);
    auto base = upstream::provider_base_url(provider);
    auto key = upstream::provider_api_key(provider);
    facts |= upstream::provider_codex_settings(provider);
    auto model = upstream::substitute_catalog_model(provider, body);
    facts |= upstream::prompt_cache_key_mode(provider, body, std::nullopt, std::nullopt);
    facts |= upstream::is_xai_provider(provider);
    benchmark::DoNotOptimize(facts);
    benchmark::DoNotOptimize(base);
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(model);

    forward::ForwardSuccess success{upstream::UpstreamReply{}, forward.providers.front()};
    context.provider = success.provider;
    benchmark::DoNotOptimize(context);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  state.counters["allocs/request"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ProviderPerRequest);

}  // namespace

BENCHMARK_MAIN();
