/*
 * Turns a written request-log row into a cost notice when that row ends a user's own turn. Gates
 * on the turn end, the metadata and the setting come first, then the thread and turn totals are
 * read and built into an event, which is dropped when the turn's cost is under the floor. The
 * totals arrive either at once or through a closure run later, and both ways end in the same
 * event_of. Sending then fills in the thread name, emits the interface event and, with the main
 * window unfocused, tries a toast.
 */
#include "proxy/usage/turn_notify/turn_notify.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <charconv>
#include <cstdlib>

#include "base/support/event_bus.hpp"
#include "base/support/text.hpp"
#include "base/support/text_utf8_sequence.hpp"
#include "codex/config_write/codex_config_write.hpp"
#include "database/dao/settings.hpp"
#include "platform/notifications.hpp"
#include "proxy/usage/cost.hpp"
#include "proxy/usage/usage_stats/usage_totals.hpp"

namespace larkspan::proxy::usage::turn_notify {

namespace json = boost::json;

namespace {

// In dollars; a turn costing exactly 0.005 is still announced, one at 0.0049 is not.
constexpr double kFloor = 0.005;

struct Labels {
  std::string_view turn, session, cache_hit, official;
};

// Tags are compared whole, so "en-US" does not count as "en" and gets the last set. toast_texts
// puts the percentage straight after cache_hit, hence the trailing space in some of them.
Labels labels_for(std::string_view language) {
  if (language == "en")
    return {"This turn", "Session", "Cache hit ", "Official account, list-price estimate"};
  if (language == "ja") return {"今回", "累計", "キャッシュヒット ", "公式アカウント、表示価格換算"};
  if (language == "zh-TW") return {"本輪", "累計", "快取命中", "官方帳號，按牌價折算"};
  return {"本轮", "累计", "缓存命中", "官方账号，按表价折算"};
}

// The whole trimmed text must be a number: "0.01x" and empty text give none, which event_of treats
// like a cost under the floor.
std::optional<double> as_number(std::string_view text) {
  std::string t(text::trim(text));
  if (t.empty()) return std::nullopt;
  double v = 0.0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// Counts bytes other than UTF-8 continuation bytes (10xxxxxx): "本轮" has 6 bytes and counts 2.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

bool is_uuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

// Absent fields pass: a row with no request kind, agent name, source or trigger counts as a user
// turn, and only a present value can reject it.
bool is_user_turn(const logger::TurnMetadata& turn) {
  if (turn.request_kind && *turn.request_kind != "turn") return false;
  if (turn.agent_name && *turn.agent_name != "/root") return false;
  auto background = [](const std::optional<std::string>& v) {
    return v && (*v == "thread_title" || *v == "ambient_suggestions" || *v == "memory_consolidation");
  };
  return !background(turn.thread_source) && !background(turn.turn_trigger);
}

// Costs go out as decimal text, not JSON numbers, so no digits are lost in a double. Missing
// optionals become null, which keeps the set of keys constant.
json::value turn_cost_payload(const TurnCostEvent& e) {
  json::object o;
  o["threadId"] = e.thread_id;
  o["threadName"] = e.thread_name ? json::value(*e.thread_name) : json::value(nullptr);
  o["projectDir"] = e.project_dir ? json::value(*e.project_dir) : json::value(nullptr);
  o["model"] = e.model;
  o["turnCostUsd"] = e.turn_cost_usd;
  o["turnRequests"] = e.turn_requests;
  o["turnInputTokens"] = e.turn_input_tokens;
  o["turnCacheReadTokens"] = e.turn_cache_read_tokens;
  o["turnOutputTokens"] = e.turn_output_tokens;
  o["sessionCostUsd"] = e.session_cost_usd;
  o["sessionRequests"] = e.session_requests;
  o["sessionCacheHitPct"] =
      e.session_cache_hit_pct ? json::value(*e.session_cache_hit_pct) : json::value(nullptr);
  o["official"] = e.official;
  return o;
}

std::pair<std::string, std::string> toast_texts(const TurnCostEvent& e, std::string_view language) {
  auto labels = labels_for(language);
  std::string title(e.thread_name ? text::trim(*e.thread_name) : std::string_view());
  if (title.empty()) title = "Codex";
  // A name of 24 characters stays whole; one of 25 is cut to 23 plus the ellipsis.
  if (char_count(title) > 24) title = std::string(text::first_chars(title, 23)) + "…";
  if (e.project_dir) {
    auto cut = e.project_dir->find_last_of("/\\");
    // Either kind of slash separates: "/work/app" gives "app". A path ending in a slash has an
    // empty leaf and adds nothing.
    std::string_view leaf = cut == std::string::npos ? std::string_view(*e.project_dir)
                                                     : std::string_view(*e.project_dir).substr(cut + 1);
    if (!leaf.empty()) title += " · " + std::string(leaf);
  }
  std::string body = fmt::format("{} {}", labels.turn, format_usd(e.turn_cost_usd));
  if (e.session_cache_hit_pct)
    body += fmt::format(" · {}{:.1f}%", labels.cache_hit, *e.session_cache_hit_pct);
  // When the thread holds no requests beyond this turn, the session total would only repeat the
  // turn's cost.
  if (e.session_requests > e.turn_requests)
    body += fmt::format(" · {} {}", labels.session, format_usd(e.session_cost_usd));
  if (e.official) body += fmt::format(" · {}", labels.official);
  return {title, body};
}

namespace {

/// The event of a row from its thread's and turn's figures (none under the floor).
std::optional<TurnCostEvent> event_of(const logger::UsageLogRow& row,
                                      const services::usage_stats::ThreadAndTurn& figures) {
  const auto& thread = figures.thread;
  TurnCostEvent e;
  bool from_turn = false;
  if (const auto& turn = figures.turn; turn && turn->request_count > 0) {
    from_turn = true;
    e.turn_cost_usd = turn->cost_usd;
    e.turn_requests = turn->request_count;
    e.turn_input_tokens = turn->input_tokens;
    e.turn_cache_read_tokens = turn->cache_read_tokens;
    e.turn_output_tokens = turn->output_tokens;
  }
  // Without usable turn totals the row itself stands for the turn, as one request. If it has no
  // costs either, "0" falls under the floor and nothing is announced.
  if (!from_turn) {
    e.turn_cost_usd = row.costs ? row.costs->total.to_string() : "0";
    e.turn_requests = 1;
    e.turn_input_tokens = row.usage.input_tokens;
    e.turn_cache_read_tokens = row.usage.cache_read_tokens;
    e.turn_output_tokens = row.usage.output_tokens;
  }
  auto cost = as_number(e.turn_cost_usd);
  if (!cost || *cost < kFloor) return std::nullopt;
  // Dereferenced unchecked: begin_turn_cost_event has already turned away rows without a thread
  // id.
  e.thread_id = *row.turn.thread_id;
  e.project_dir = row.turn.project_dir;
  e.model = row.model;
  e.session_cost_usd = thread.cost_usd;
  e.session_requests = thread.request_count;
  e.session_cache_hit_pct = thread.cache_hit_pct;
  e.official = row.provider_id == "codex-official";
  return e;
}

std::optional<TurnCostEvent> event_of(const logger::UsageLogRow& row,
                                      const AppResult<services::usage_stats::ThreadAndTurn>& figures) {
  if (!figures) {
    spdlog::warn("[TurnCost] 汇总线程用量失败: {}", figures.error().display());
    return std::nullopt;
  }
  return event_of(row, *figures);
}

}  // namespace

// At most one of the two results is set; both empty means nothing to announce. The checks that
// need only the row come first, so a row they reject causes no database read.
TurnCostStart begin_turn_cost_event(database::Database& db, const logger::UsageLogRow& row,
                                    TurnEnd turn_end) {
  if (turn_end != TurnEnd::Yes) return {};
  if (!is_user_turn(row.turn) || !row.turn.thread_id) return {};
  // A failed read of the setting counts as switched on; only a value read as false stops here.
  if (auto on = database::dao::settings::get_turn_cost_notify(db); !on) {
    spdlog::debug("[TurnCost] 读取通知开关失败，按开启处理: {}", on.error().display());
  } else if (!*on) {
    return {};
  }
  std::optional<std::string_view> turn_id;
  if (row.turn.turn_id) turn_id = *row.turn.turn_id;
  auto figures = services::usage_stats::thread_and_turn_cost(db, *row.turn.thread_id, turn_id);
  if (auto* kept = std::get_if<services::usage_stats::ThreadAndTurn>(&figures))
    return {event_of(row, *kept), {}};
  // The closure owns a copy of the row and the moved reader, because it runs after this call has
  // returned. It can still yield no event, since the floor is tested inside it.
  return {std::nullopt, [row, read = std::get<services::usage_stats::LaterFigures>(std::move(figures))] {
            return event_of(row, read());
          }};
}

std::optional<TurnCostEvent> turn_cost_event(database::Database& db, const logger::UsageLogRow& row,
                                             TurnEnd turn_end) {
  auto start = begin_turn_cost_event(db, row, turn_end);
  if (start.finish) return start.finish();
  return std::move(start.event);
}

void send_turn_cost(TurnCostEvent e, const ThreadNameReader& thread_names,
                    const LanguageReader& ui_language) {
  const std::string& thread_id = e.thread_id;
  // Must come before the payload and the toast are built, as both show the name.
  if (thread_names) e.thread_name = thread_names(thread_id);
  emit_event("turn-cost", turn_cost_payload(e));
  // Read once, so that the toast decision and the log line agree even if the focus changes in
  // between.
  bool focused = platform::main_window_focused();
  if (!focused) {
    auto [title, body] = toast_texts(e, ui_language());
    // The id becomes part of a link, so only the UUID form is accepted. Any other id skips the
    // toast, after the interface event has already gone out.
    if (!is_uuid(thread_id)) {
      spdlog::debug("[TurnCost] 系统通知发送失败: {}", "无效的对话编号。");
    } else {
      std::string link = "codex://threads/" + thread_id;
      // The toast document as the desktop shell would receive it.
      std::string document = fmt::format(
          "<toast activationType=\"protocol\" launch=\"{}\"><visual><binding "
          "template=\"ToastGeneric\"><text>{}</text>"
          "<text>{}</text></binding></visual></toast>",
          codex_config_write::escape_xml_text(link), codex_config_write::escape_xml_text(title),
          codex_config_write::escape_xml_text(body));
      // This text goes only to the debug log; show_notification gets the title and body unescaped.
      spdlog::debug("[TurnCost] toast: {}", document);
      if (auto shown = platform::show_notification(title, body, link); !shown)
        spdlog::debug("[TurnCost] 系统通知发送失败: {}", shown.error().display());
    }
  }
  spdlog::info("[TurnCost] 线程 {} 本轮 {}（{} 次请求）累计 {}，窗口{}，{}", thread_id,
               format_usd(e.turn_cost_usd), e.turn_requests, format_usd(e.session_cost_usd),
               focused ? "在前台" : "在后台", focused ? "只发页内提示" : "已尝试系统通知");
}

void turn_cost_step(database::Database& db, const logger::UsageLogRow& row, TurnEnd turn_end,
                    const ThreadNameReader& thread_names, const LanguageReader& ui_language) {
  if (auto event = turn_cost_event(db, row, turn_end))
    send_turn_cost(std::move(*event), thread_names, ui_language);
}

}  // namespace larkspan::proxy::usage::turn_notify
