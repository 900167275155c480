#include "official_quota/official_first.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <map>
#include <mutex>

#include "base/runtime/blocking.hpp"
#include "base/support/guarded.hpp"
#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "proxy/endpoints/official_auth.hpp"
#include "proxy/model_routing/delegation_requests.hpp"
#include "proxy/model_routing/model_routing.hpp"
#include "proxy/model_routing/official_readers.hpp"
#include "settings/accessors.hpp"

namespace larkspan::proxy::official_first {

namespace json = boost::json;
namespace asio = boost::asio;
namespace oq = official_quota;
namespace mr = model_routing;

namespace {

constexpr std::int64_t kThreadTtl = 86'400;
constexpr std::size_t kThreadCap = 4'096;
constexpr std::string_view kDelegatedText = "the model is chosen by smart delegation";

/// Thread id -> (last use, decision).
using ThreadMap = std::map<std::string, std::pair<std::int64_t, ThreadDecision>, std::less<>>;

Guarded<ThreadMap>& thread_cache() { return process_wide<struct OfficialThreadsTag, ThreadMap>(); }

void prune_for_insert(ThreadMap& threads, std::int64_t now) {
  if (threads.size() < kThreadCap) return;
  std::erase_if(threads, [&](const auto& item) { return now - item.second.first >= kThreadTtl; });
  if (threads.size() < kThreadCap) return;
  auto oldest = std::min_element(threads.begin(), threads.end(), [](const auto& a, const auto& b) {
    return a.second.first < b.second.first;
  });
  threads.erase(oldest);
}

std::optional<ThreadDecision> cached_decision(const std::string& thread_id, std::int64_t now) {
  return thread_cache().update([&](ThreadMap& threads) -> std::optional<ThreadDecision> {
    auto it = threads.find(thread_id);
    if (it == threads.end()) return std::nullopt;
    if (now - it->second.first >= kThreadTtl) {
      threads.erase(it);
      return std::nullopt;
    }
    it->second.first = now;
    return it->second.second;
  });
}

struct LogHistory {
  std::optional<std::string> last_provider;
  bool had_official = false;
};

std::expected<LogHistory, std::string> query_history(database::Database& db, const std::string& thread_id) {
  auto lock = db.lock("lk_dev_lib::proxy::official_first");
  auto statement = lock->prepare(
      "SELECT (SELECT provider_id FROM proxy_request_logs WHERE thread_id = ?1 AND status_code BETWEEN 200 "
      "AND 299 "
      "ORDER BY created_at DESC LIMIT 1), EXISTS(SELECT 1 FROM proxy_request_logs WHERE thread_id = ?1 AND "
      "status_code BETWEEN 200 AND 299 AND provider_id = 'codex-official')");
  if (!statement) return std::unexpected(statement.error().display());
  if (auto bound = statement->bind(1, thread_id); !bound) return std::unexpected(bound.error().display());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error().display());
  LogHistory history;
  if (!*row) return history;
  auto provider = statement->column_opt_text(0);
  if (!provider) return std::unexpected(provider.error().display());
  auto official = statement->column_bool(1);
  if (!official) return std::unexpected(official.error().display());
  history.last_provider = std::move(*provider);
  history.had_official = *official;
  return history;
}

std::string verdict_text(const Verdict& v) { return oq::quota_reading_state_text(v); }

std::string reason_text(const std::variant<Verdict, std::string>& reason) {
  if (const auto* v = std::get_if<Verdict>(&reason)) return verdict_text(*v);
  return std::get<std::string>(reason);
}

std::string body_model(const json::value& body) {
  const auto* o = body.if_object();
  const auto* m = o ? o->if_contains("model") : nullptr;
  return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

/// The model gate; none when the model may go to the official account.
std::optional<std::string> model_gate(const std::string& provider_id, std::string_view model,
                                      std::int64_t now) {
  const std::string trimmed(text::trim(model));
  if (trimmed.empty() || !mr::is_official_model_name(trimmed)) return std::string("not an official model");
  {
    auto state = oq::lock_state();
    auto it = state->rejected_models.find(trimmed);
    if (it != state->rejected_models.end()) {
      if (now - it->second < kThreadTtl) return std::string("the official account rejected this model");
      state->rejected_models.erase(it);
    }
  }
  if (mr::contains_ignore_case(trimmed, model_routing::official_slug_set(provider_id)) ||
      mr::contains_ignore_case(trimmed, model_routing::official_slug_set(mr::kOfficialProviderId))) {
    return std::nullopt;
  }
  return std::string("the model is not in the official catalog");
}

std::string lower_ascii(std::string_view s) { return text::ascii_lower(s); }

/// Tab and visible ASCII only.
bool is_header_value(std::string_view value) {
  if (value.empty()) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

bool contains_any(const std::string& haystack, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return haystack.find(n) != std::string::npos; });
}

}  // namespace

std::string_view fallback_reason_name(FallbackReason reason) {
  switch (reason) {
    case FallbackReason::UsageLimit:
      return "UsageLimit";
    case FallbackReason::Auth:
      return "Auth";
    case FallbackReason::UnsupportedModel:
      return "UnsupportedModel";
    case FallbackReason::ForeignHistory:
      return "ForeignHistory";
    case FallbackReason::ForeignClient:
      return "ForeignClient";
    case FallbackReason::Other:
      return "Other";
  }
  return "Other";
}

app_config::Provider official_provider_record() {
  app_config::Provider p;
  p.id = std::string(mr::kOfficialProviderId);
  p.name = "OpenAI Official";
  p.settings_config = json::object{{"config", ""}};
  p.website_url = "https://chatgpt.com/codex";
  p.category = "official";
  return p;
}

void record_thread_decision(const std::string& thread_id, ThreadDecision decision) {
  const auto now = oq::now_unix_secs();
  thread_cache().update([&](ThreadMap& threads) {
    if (!threads.contains(thread_id)) prune_for_insert(threads, now);
    threads[thread_id] = {now, decision};
  });
}

ThreadDecision decision_from_body(const json::value& body) {
  const auto* o = body.if_object();
  if (!o) return ThreadDecision::New;
  if (const auto* prev = o->if_contains("previous_response_id");
      prev && prev->is_string() && !prev->get_string().empty()) {
    return ThreadDecision::Elsewhere;
  }
  const auto* input = o->if_contains("input");
  if (!input || !input->is_array()) return ThreadDecision::New;
  for (const auto& item : input->get_array()) {
    const auto* io = item.if_object();
    if (!io) continue;
    if (const auto* role = io->if_contains("role");
        role && role->is_string() && role->get_string() == "assistant") {
      return ThreadDecision::Elsewhere;
    }
    if (const auto* type = io->if_contains("type"); type && type->is_string()) {
      const std::string_view t = type->get_string();
      for (std::string_view foreign :
           {"reasoning", "compaction", "function_call", "custom_tool_call", "local_shell_call",
            "function_call_output", "custom_tool_call_output"}) {
        if (t == foreign) return ThreadDecision::Elsewhere;
      }
    }
  }
  return ThreadDecision::New;
}

std::optional<std::string> exempt_reason(std::string_view asked_model, std::string_view body_model_text,
                                         const json::value& body) {
  const std::string_view asked = text::trim(asked_model);
  if (asked == "quorvel-auto" || asked == "auto-delegation" || mr::is_quorvel_model(asked)) {
    return std::string(kDelegatedText);
  }
  if (text::trim(body_model_text) != asked) return std::string(kDelegatedText);
  if (mr::skips_model_routing(body)) return std::string("request made by Larkspan itself");
  if (proxy::delegation::request_role(body)) {
    if (settings::get_auto_delegation().enabled)
      return std::string("sub-agent model is chosen by smart delegation");
  }
  return std::nullopt;
}

namespace {

/// The account-switch check reads Codex's login file: it runs on the blocking pool, off the network threads.
asio::awaitable<void> check_account_switch_off_thread(std::int64_t now) {
  auto check = [now] {
    oq::check_account_switch(now);
    return 0;
  };
  co_await runtime::on_blocking_pool(std::move(check));
}

}  // namespace

asio::awaitable<OfficialRoute> route_official_first(std::shared_ptr<database::Database> db,
                                                    const RequestFacts& facts, std::string_view path,
                                                    std::string_view asked_model, const json::value& tree) {
  const auto body = proxy::ClientBody::of_tree(std::make_shared<const json::value>(tree));
  auto route = route_official_first(std::move(db), facts, path, asked_model, *body);
  co_return co_await std::move(route);
}

asio::awaitable<OfficialRoute> route_official_first(std::shared_ptr<database::Database> db,
                                                    const RequestFacts& facts, std::string_view path,
                                                    std::string_view asked_model,
                                                    const proxy::ClientBody& client) {
  const auto now = oq::now_unix_secs();
  if (!mr::is_responses_path(path)) co_return NotApplicable{};
  oq::last_official_request_at().store(now);
  if (mr::is_official_provider(facts.provider)) {
    const auto settings = oq::settings_snapshot();
    if (!settings.hard_stop) co_return NotApplicable{};
    co_await check_account_switch_off_thread(now);
    oq::needs_refresh(now, 300);
    const auto verdict = oq::evaluate_now(now, settings);
    if (verdict.allowed()) co_return NotApplicable{};
    spdlog::info("[QuotaHardStop] request on the official connection rejected: {} (in flight {})",
                 verdict_text(verdict), oq::inflight_official().load());
    co_return HardStop{verdict};
  }
  if (!oq::official_first_flag().load() || !facts.thread_id || facts.thread_id->empty())
    co_return NotApplicable{};
  const std::string& thread = *facts.thread_id;

  auto decision = cached_decision(thread, now);
  if (!decision) {
    std::expected<LogHistory, std::string> history = std::unexpected(std::string("no database"));
    if (db) {
      auto query = [db, thread] { return query_history(*db, thread); };
      history = co_await runtime::on_blocking_pool(std::move(query));
    }
    if (!history) {
      spdlog::debug("[OfficialFirst] 读取线程上游失败: {}", history.error());
      decision = ThreadDecision::Elsewhere;
    } else if (history->last_provider && *history->last_provider == mr::kOfficialProviderId) {
      decision = ThreadDecision::OnOfficial;
    } else if (history->last_provider) {
      decision = history->had_official ? ThreadDecision::WasOfficial : ThreadDecision::Elsewhere;
    } else {
      decision = decision_from_body(client.tree());
    }
  }
  if (*decision == ThreadDecision::Elsewhere) {
    record_thread_decision(thread, ThreadDecision::Elsewhere);
    co_return NotApplicable{};
  }
  const auto& body = client.tree();
  const std::string model = body_model(body);
  co_await check_account_switch_off_thread(now);
  std::optional<std::variant<Verdict, std::string>> objection;
  if (auto exempt = exempt_reason(asked_model, model, body)) {
    objection = *exempt;
  } else {
    oq::needs_refresh(now, 300);
    const auto verdict = oq::evaluate_now(now, oq::settings_snapshot());
    if (!verdict.allowed()) {
      objection = verdict;
    } else if (auto gate = model_gate(facts.provider.id, model, now)) {
      objection = *gate;
    }
  }
  if (!objection) {
    record_thread_decision(thread, ThreadDecision::OnOfficial);
    if (*decision == ThreadDecision::New)
      spdlog::info("[OfficialFirst] thread {} starts on the official account", thread);
    if (*decision == ThreadDecision::WasOfficial)
      spdlog::info("[OfficialFirst] thread {} goes back to the official account", thread);
    co_return UseOfficial{*decision != ThreadDecision::OnOfficial, thread};
  }
  if (*decision != ThreadDecision::WasOfficial) {
    spdlog::info("[OfficialFirst] thread {} uses {}: {}", thread, facts.provider.name,
                 reason_text(*objection));
  }
  record_thread_decision(thread, ThreadDecision::WasOfficial);
  co_return Stay{*decision == ThreadDecision::OnOfficial, std::move(*objection)};
}

bool is_model_not_found(std::string_view error_body, std::string_view model) {
  const std::string body = lower_ascii(error_body);
  if (body.find("model_not_found") != std::string::npos) return true;
  const std::string m = lower_ascii(text::trim(model));
  if (m.empty()) return false;
  if (body.find("does not exist") != std::string::npos && body.find(m) != std::string::npos) return true;
  return body.find(m + " model is not supported") != std::string::npos ||
         body.find("model " + m + " is not supported") != std::string::npos;
}

std::variant<ProxyError, Fallback> official_fallback(const std::string& thread_id, bool force,
                                                     std::string_view model, ProxyError error) {
  std::optional<FallbackReason> reason;
  bool falls_back = false;
  bool never = false;  // a refusal the official account itself decided on
  const std::string body = lower_ascii(error.body.value_or(std::string()));
  if (error.kind == ProxyErrorKind::AuthError) {
    reason = FallbackReason::Auth;
    falls_back = true;
  } else if (error.kind == ProxyErrorKind::UpstreamError) {
    const auto status = error.status;
    if (status == 401) {
      reason = FallbackReason::Auth;
      falls_back = true;
    } else if (status == 403 && contains_any(body, {"misalignment_policy_violation", "cloudflare"})) {
      never = true;
    } else if (status == 403 &&
               contains_any(body, {"authentication_error", "invalid_api_key", "invalid api key",
                                   "unauthorized", "token_expired", "token_invalidated", "token_revoked",
                                   "invalid_token", "authentication token"})) {
      reason = FallbackReason::Auth;
      falls_back = true;
    } else if ((status == 400 || status == 404) && is_model_not_found(error.body.value_or(""), model)) {
      reason = FallbackReason::UnsupportedModel;
      falls_back = true;
    } else if (status == 400 && (body.find("invalid_encrypted_content") != std::string::npos ||
                                 (body.find("encrypted content") != std::string::npos &&
                                  body.find("could not be") != std::string::npos))) {
      reason = FallbackReason::ForeignHistory;
      falls_back = true;
    } else if (status == 429) {
      boost::system::error_code ec;
      auto parsed = json_read::parse(error.body.value_or(""), ec);
      const json::value* type = ec ? nullptr : parsed.find_pointer("/error/type", ec);
      if (type && type->is_string() &&
          (type->get_string() == "usage_limit_reached" || type->get_string() == "usage_not_included")) {
        reason = FallbackReason::UsageLimit;
        falls_back = true;
      }
    }
  }
  const FallbackReason named = reason.value_or(FallbackReason::Other);
  if (!reason && !never && force) falls_back = true;
  if (named == FallbackReason::UnsupportedModel) {
    auto state = oq::lock_state();
    state->rejected_models[std::string(text::trim(model))] = oq::now_unix_secs();
  }
  spdlog::info("[OfficialFirst] thread {} official request failed ({}): {}{}", thread_id,
               fallback_reason_name(named), error::error_log_summary(error),
               falls_back ? "; using the current connection" : "");
  if (!falls_back) return error;
  record_thread_decision(thread_id, named == FallbackReason::ForeignHistory ? ThreadDecision::Elsewhere
                                                                            : ThreadDecision::WasOfficial);
  const std::uint8_t kind = named == FallbackReason::UsageLimit ? 1 : named == FallbackReason::Auth ? 0 : 4;
  return Fallback{kind, named};
}

AuthOutcome apply_official_auth(core::Headers& headers) {
  // A credential the client sent must be this computer's login. A request without one
  // came with the route token, which already authenticates every caller of the proxy.
  if (headers.contains("authorization")) {
    auto checked = endpoints::load_official_auth(headers);
    if (std::holds_alternative<endpoints::OfficialAuthRefusedClient>(checked))
      return AuthOutcome::NotAppliedClient;
    if (std::holds_alternative<endpoints::OfficialAuthRefusedLocal>(checked))
      return AuthOutcome::NotAppliedLocal;
  }
  auto login = codex_login_cache::read_chatgpt_auth_cache();
  if (!login || !*login || !is_header_value((*login)->access_token)) return AuthOutcome::NotAppliedLocal;
  headers.set("Authorization", "Bearer " + (*login)->access_token);
  if ((*login)->account_id && is_header_value(*(*login)->account_id)) {
    headers.set("chatgpt-account-id", *(*login)->account_id);
  }
  return AuthOutcome::Applied;
}

Verdict hard_stop_verdict() {
  const auto settings = oq::settings_snapshot();
  if (!settings.hard_stop) return Verdict{Verdict::Kind::Allowed};
  return oq::evaluate_now(oq::now_unix_secs(), settings);
}

Verdict official_quota_allows() {
  const auto settings = oq::settings_snapshot();
  if (!settings.official_first && !settings.hard_stop) return Verdict{Verdict::Kind::Allowed};
  const auto verdict = oq::evaluate_now(oq::now_unix_secs(), settings);
  using K = Verdict::Kind;
  if (verdict.kind == K::UsedUp || verdict.kind == K::StopLine) return verdict;
  if (verdict.kind == K::AuthRejected || verdict.kind == K::NoReading) {
    return settings.hard_stop ? verdict : Verdict{K::Allowed};
  }
  return verdict;
}

relay::OfficialFirstReason reason_of(const Verdict& verdict) {
  using K = Verdict::Kind;
  relay::OfficialFirstReason r;
  switch (verdict.kind) {
    case K::AuthRejected:
      r.kind = relay::OfficialFirstReason::SignInRejected;
      break;
    case K::UsedUp:
      r.kind = relay::OfficialFirstReason::QuotaUsedUp;
      break;
    case K::NoReading:
      r.kind = relay::OfficialFirstReason::QuotaNotRead;
      break;
    case K::StopLine:
    case K::Allowed:
      r.kind = relay::OfficialFirstReason::BelowReserve;
      break;
  }
  r.window = static_cast<std::uint8_t>(verdict.window);
  r.remaining_percent = verdict.remaining;
  r.reserve_percent = verdict.reserve;
  return r;
}

namespace {

/// Waits (at most 8 s) for a quota refresh when the reading is near its reserve and due.
asio::awaitable<void> hard_stop_wait(const app_config::Provider& provider) {
  auto settings = oq::settings_snapshot();
  if (!settings.hard_stop || !(mr::is_official_provider(provider) || settings.official_first)) co_return;
  const auto now = oq::now_unix_secs();
  settings = oq::settings_snapshot();
  if (!settings.hard_stop) co_return;
  bool near = false;
  std::optional<std::int64_t> next;
  {
    auto state = oq::lock_state();
    near = oq::near_reserve_line(*state, now, settings, oq::inflight_official().load());
    next = oq::next_refresh_at(*state);
  }
  if (!near || (next && now - *next < 60)) co_return;
  const auto generation = oq::refresh_generation().load();
  oq::needs_refresh(now, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  auto executor = co_await asio::this_coro::executor;
  while (oq::refresh_generation().load() == generation) {
    if (std::chrono::steady_clock::now() >= deadline) {
      spdlog::info(
          "[QuotaHardStop] quota refresh did not finish within 8 s; deciding on the current reading");
      break;
    }
    asio::steady_timer timer(executor, std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

std::shared_ptr<const endpoints::OfficialFirstHooks> hooks(std::shared_ptr<database::Database> db) {
  auto out = std::make_shared<endpoints::OfficialFirstHooks>();
  out->official_provider = proxy::upstream::prepare_provider(official_provider_record());
  out->hard_stop_wait = &hard_stop_wait;
  out->route = [db](const app_config::Provider& provider, std::optional<std::string> thread_id,
                    std::string path, std::string asked_model,
                    const proxy::ClientBody& body) -> asio::awaitable<endpoints::OfficialDecision> {
    RequestFacts facts{provider, std::move(thread_id)};
    auto route = co_await route_official_first(db, facts, path, asked_model, body);
    if (auto* stop = std::get_if<HardStop>(&route))
      co_return endpoints::OfficialHardStop{reason_of(stop->verdict)};
    if (auto* use = std::get_if<UseOfficial>(&route))
      co_return endpoints::OfficialUse{use->switching, use->thread_id};
    if (auto* stay = std::get_if<Stay>(&route)) {
      endpoints::OfficialStay out_stay{stay->was_on_official, std::nullopt};
      if (const auto* verdict = std::get_if<Verdict>(&stay->reason)) out_stay.reason = reason_of(*verdict);
      co_return out_stay;
    }
    co_return endpoints::OfficialNotApplicable{};
  };
  out->apply_auth = [](core::Headers& headers) {
    return static_cast<endpoints::OfficialAuthOutcome>(apply_official_auth(headers));
  };
  out->fallback = [](const std::string& thread_id, bool force, std::string_view model,
                     ProxyError error) -> std::variant<ProxyError, endpoints::OfficialFallback> {
    auto decided = official_fallback(thread_id, force, model, std::move(error));
    if (auto* kept = std::get_if<ProxyError>(&decided)) return std::move(*kept);
    const auto& fb = std::get<Fallback>(decided);
    endpoints::OfficialFallback out_fb;
    if (fb.reason == FallbackReason::Auth) out_fb.reason = relay::OfficialFirstReason{};
    return out_fb;
  };
  out->remember_skip = [](const std::string& thread_id, bool foreign_client) {
    record_thread_decision(thread_id,
                           foreign_client ? ThreadDecision::Elsewhere : ThreadDecision::WasOfficial);
  };
  out->mark_sign_in_rejected = [] { oq::lock_state()->auth_blocked = true; };
  out->observe_rate_limit_headers =
      [](const std::function<std::optional<std::string>(std::string_view)>& header) {
        oq::observe_rate_limit_headers(header);
      };
  out->count_in_flight = [](int delta) {
    if (delta > 0) {
      oq::inflight_official().fetch_add(1);
    } else {
      oq::inflight_official().fetch_sub(1);
    }
  };
  return out;
}

void reset_for_tests() {
  thread_cache().update([](ThreadMap& threads) { threads.clear(); });
}

}  // namespace larkspan::proxy::official_first
