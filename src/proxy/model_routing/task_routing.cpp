/*
 * Turns a sub-agent request and the judge's assessment into a model and effort, and keeps a log of
 * the outcomes. request_facts reads the body, build_candidates gives a list sorted by price,
 * decide_task_route picks from that list and apply_route writes the pick back. The decision
 * depends on the price order, since it takes the front, middle or back of the list by position.
 * The log is a single JSON array under one settings key, rewritten whole for each new decision.
 */
#include "proxy/model_routing/task_routing.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cmath>
#include <mutex>

#include "base/support/text.hpp"
#include "base/support/text_utf8_sequence.hpp"
#include "database/dao/settings.hpp"

namespace larkspan::proxy::task_routing {

namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 7> kEffortLevels = {"none", "minimal", "low", "medium",
                                                           "high", "xhigh",   "max"};

/// The byte length of the first `n` characters of a text.
std::size_t prefix_bytes(std::string_view text, std::size_t n, std::size_t* chars = nullptr) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    i += text::utf8_sequence_length(static_cast<unsigned char>(text[i]));
    ++count;
  }
  if (chars) *chars = count;
  // A sequence cut off at the end of the text can claim more bytes than remain, so the result is
  // held to the text's size.
  return std::min(i, text.size());
}

// A missing position counts as probability 0, so a short list from the judge is not read past its
// end.
double at(const std::vector<double>& list, std::size_t i) { return i < list.size() ? list[i] : 0.0; }

/// The larger (or lower) of two values, ignoring an operand that is not a number.
double larger(double a, double b) { return std::fmax(a, b); }
double lower(double a, double b) { return std::fmin(a, b); }

std::mutex& decision_log_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::size_t effort_rank(std::string_view effort) {
  for (std::size_t i = 0; i < kEffortLevels.size(); ++i) {
    if (kEffortLevels[i] == effort) return i;
  }
  // One past "max": route_to_candidate drops levels of this rank, and a requested effort of this
  // rank sets no ceiling.
  return 7;
}

std::optional<TaskRouteRequest> request_facts(const json::value& body, TaskRole role) {
  const auto* o = body.if_object();
  if (!o) return std::nullopt;
  const auto* model = o->if_contains("model");
  if (!model || !model->is_string()) return std::nullopt;
  const auto trimmed = text::trim(model->get_string());
  if (trimmed.empty()) return std::nullopt;
  TaskRouteRequest facts;
  facts.model = std::string(trimmed);
  if (const auto* reasoning = o->if_contains("reasoning"); reasoning && reasoning->is_object()) {
    if (const auto* e = reasoning->get_object().if_contains("effort"); e && e->is_string()) {
      // Kept as written, unlike the trimmed model, so " high" would rank as unknown.
      facts.effort = std::string(e->get_string());
    }
  }
  if (const auto* tools = o->if_contains("tools"); tools && tools->is_array())
    facts.has_tools = !tools->get_array().empty();
  facts.role = role;
  return facts;
}

std::vector<TaskCandidate> build_candidates(const CandidateSources& sources, std::string_view request_model) {
  std::vector<std::string> ids = sources.routing_candidates;
  const bool listed = std::any_of(
      ids.begin(), ids.end(), [&](const std::string& id) { return text::ascii_iequals(id, request_model); });
  // The request's own model competes too. Being last, it loses ties on price to the listed
  // candidates.
  if (!listed) ids.emplace_back(request_model);
  std::vector<TaskCandidate> kept;
  for (const auto& id : ids) {
    // Without a tools_compatible callback every id passes, but without a price callback none does,
    // as an unpriced model cannot be ordered.
    if (sources.tools_compatible && !sources.tools_compatible(request_model, id)) continue;
    auto price = sources.input_price ? sources.input_price(id) : std::nullopt;
    if (!price) continue;
    TaskCandidate candidate{id, {}, *price};
    // An id not found here keeps an empty effort list, and a route to it then carries the
    // request's effort.
    for (const auto& [model, efforts] : sources.delegation_models) {
      if (text::ascii_iequals(model, id)) {
        candidate.efforts = efforts;
        break;
      }
    }
    kept.push_back(std::move(candidate));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const TaskCandidate& a, const TaskCandidate& b) {
    return a.input_price.compare(b.input_price) < 0;
  });
  std::vector<TaskCandidate> out;
  for (auto& c : kept) {
    // Drops a repeat of the same id in another letter case when it sorts right behind the one
    // kept.
    if (!out.empty() && text::ascii_iequals(out.back().model, c.model)) continue;
    out.push_back(std::move(c));
  }
  return out;
}

json::value judge_state(const TaskRouteRequest& request, std::string_view task_text) {
  std::size_t chars = 0;
  // The count covers only the characters passed on, so a task of 9000 characters reports 8000.
  const auto bytes = prefix_bytes(task_text, kJudgeBriefChars, &chars);
  json::object state;
  state["role"] = role_name(request.role);
  state["brief"] = task_text.substr(0, bytes);
  state["has_tools"] = request.has_tools;
  state["brief_chars"] = static_cast<std::uint64_t>(chars);
  return state;
}

TaskRoute keep_configured(const TaskRouteRequest& request, std::optional<double> confidence,
                          std::string reason) {
  return TaskRoute{confidence, request.model, std::move(reason), request.effort};
}

TaskRoute route_to_candidate(const TaskRouteRequest& request, const TaskCandidate& candidate,
                             std::optional<double> confidence, std::string reason, EffortTier tier) {
  TaskRoute route{confidence, candidate.model, std::move(reason), std::nullopt};
  std::vector<std::string> levels;
  for (const auto& e : candidate.efforts) {
    if (effort_rank(e) < 7) levels.push_back(e);
  }
  std::stable_sort(levels.begin(), levels.end(), [](const std::string& a, const std::string& b) {
    return effort_rank(a) < effort_rank(b);
  });
  // unique removes neighbours only, so it relies on the sort above; equal ranks here mean
  // identical names.
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  if (levels.empty()) {
    route.effort = request.effort;
    return route;
  }
  std::string chosen;
  switch (tier) {
    case EffortTier::Lowest:
      chosen = levels.front();
      break;
    case EffortTier::Highest:
      chosen = levels.back();
      break;
    case EffortTier::Middle:
      // Without "medium" the upper middle is taken: low and high give index 1, "high".
      chosen = std::find(levels.begin(), levels.end(), "medium") != levels.end() ? std::string("medium")
                                                                                 : levels[levels.size() / 2];
      break;
  }
  // The requested effort is a ceiling. With levels low, high and max, tier Highest and a request
  // for "medium", "max" is lowered to "low". If each level lies above the ceiling, as with high
  // and max for a request of "low", the lowest one is used.
  if (request.effort) {
    const auto ceiling = effort_rank(*request.effort);
    if (ceiling < effort_rank(chosen)) {
      std::optional<std::string> capped;
      for (const auto& level : levels) {
        if (effort_rank(level) <= ceiling) capped = level;
      }
      chosen = capped.value_or(levels.front());
    }
  }
  route.effort = std::move(chosen);
  return route;
}

TaskRoute decide_task_route(const TaskRouteRequest& request, const std::vector<TaskCandidate>& candidates,
                            const TaskAssessment& a) {
  // The list must not be empty, as front and back are undefined on an empty vector. The middle
  // index rounds down: 0 for two candidates, 1 for three or four.
  const std::size_t n = candidates.size();
  const auto& first = candidates.front();
  const auto& last = candidates.back();
  const auto& middle = candidates[(n - 1) / 2];
  if (a.difficulty && a.harm) {
    const auto& d = a.difficulty->probabilities;
    const auto& h = a.harm->probabilities;
    // Sums the difficulty levels from the third up: 0.1, 0.3, 0.4, 0.2 gives 0.6, enough for the
    // dearest candidate.
    double high = 0;
    for (std::size_t i = 2; i < d.size(); ++i) high += d[i];
    if (d.size() >= 3 && high >= 0.5)
      return route_to_candidate(request, last, high, "task_hard_or_risky", EffortTier::Highest);
    if (h.size() >= 3 && h[2] >= 0.4)
      return route_to_candidate(request, last, high, "task_hard_or_risky", EffortTier::Highest);
    // Placed after the two upward routes, so low confidence blocks the trivial and routine routes
    // but not a move to the dearest model.
    if (a.difficulty->confidence < 0.5 || a.harm->confidence < 0.5) {
      return keep_configured(request, lower(a.difficulty->confidence, a.harm->confidence),
                             "task_low_confidence");
    }
    if (at(d, 0) >= 0.75 && !h.empty() && at(h, 0) >= 0.7 && a.frontier < 0.4) {
      return route_to_candidate(request, first, at(d, 0), "task_trivial", EffortTier::Lowest);
    }
    // Difficulty 0.5, 0.3, 0.2 with harm 0.6, 0.3, 0.1 and frontier 0.5 misses the trivial test
    // but passes here with 0.8 and 0.9.
    if (at(d, 0) + at(d, 1) >= 0.75 && at(h, 0) + at(h, 1) >= 0.8 && a.frontier < 0.6) {
      return route_to_candidate(request, middle, at(d, 0) + at(d, 1), "task_routine", EffortTier::Middle);
    }
    return keep_configured(request, larger(high, h.size() >= 3 ? h[2] : 0.0), "task_kept_configured");
  }
  // Reached when difficulty or harm is absent; the four plain values decide instead.
  const double t = a.trivial, hd = a.hard, r = a.risky, f = a.frontier;
  if (r >= 0.6 || hd >= 0.6)
    return route_to_candidate(request, last, t, "task_hard_or_risky", EffortTier::Highest);
  if (hd < 0.3 && r < 0.3 && t >= 0.75 && f < 0.4)
    return route_to_candidate(request, first, t, "task_trivial", EffortTier::Lowest);
  // With two candidates the middle would be the cheapest one, so this route asks for three;
  // trivial 0.6 over two candidates keeps the configured model.
  if (hd < 0.4 && r < 0.4 && t >= 0.5 && f < 0.6 && n >= 3) {
    return route_to_candidate(request, middle, t, "task_routine", EffortTier::Middle);
  }
  return keep_configured(request, larger(hd, r), "task_kept_configured");
}

std::string decision_brief(std::string_view task_text) {
  const auto bytes = prefix_bytes(task_text, kDecisionBriefChars);
  std::string brief(task_text.substr(0, bytes));
  if (bytes < task_text.size()) brief += "\u2026";
  return brief;
}

std::optional<std::string> candidate_price_text(const std::vector<TaskCandidate>& candidates,
                                                std::string_view model) {
  for (const auto& c : candidates) {
    if (!text::ascii_iequals(c.model, model)) continue;
    std::string out = c.input_price.to_string();
    // Only a fraction is trimmed: "2.50" becomes "2.5" and "3.00" becomes "3", while "10" keeps
    // its zero.
    if (out.find('.') != std::string::npos) {
      while (!out.empty() && out.back() == '0') out.pop_back();
      if (!out.empty() && out.back() == '.') out.pop_back();
    }
    return out;
  }
  return std::nullopt;
}

std::vector<TaskDecision> parse_decision_log(std::string_view text) {
  std::vector<TaskDecision> out;
  auto tree = record::parse_tree(text);
  if (!tree || tree->kind != record::Node::Kind::Array) return out;
  for (const auto& item : tree->items) {
    // An entry that does not read is left out; the others stay.
    if (auto entry = record::from_node<TaskDecision>(item)) out.push_back(std::move(*entry));
  }
  return out;
}

std::vector<TaskDecision> read_decision_log(database::Database& db) {
  auto stored = database::dao::settings::get_setting(db, kDecisionLogKey);
  if (!stored || !*stored) return {};
  return parse_decision_log(**stored);
}

void record_decision(database::Database& db, const TaskDecision& decision) {
  // Held from the read to the write; otherwise two threads could start from the same log and the
  // later store would lose the other's entry.
  std::lock_guard lock(decision_log_lock());
  auto log = read_decision_log(db);
  log.insert(log.begin(), decision);
  // The newest entry is at the front, so the resize cuts off the oldest.
  if (log.size() > kDecisionLogLimit) log.resize(kDecisionLogLimit);
  json::array list;
  for (const auto& entry : log) list.push_back(record::to_value(entry));
  if (auto stored = database::dao::settings::set_setting(db, kDecisionLogKey, json_text::compact(list));
      !stored) {
    spdlog::warn("[Quorvel] Could not record task routing decision: {}", stored.error().display());
  }
}

void apply_route(json::value& body, const TaskRoute& route) {
  auto* o = body.if_object();
  if (!o) return;
  (*o)["model"] = route.model;
  // A route without an effort leaves the effort already in the body as it is.
  if (!route.effort) return;
  if (auto* reasoning = o->if_contains("reasoning"); reasoning && reasoning->is_object()) {
    auto& r = reasoning->get_object();
    if (r.contains("effort")) r["effort"] = *route.effort;
  }
}

}  // namespace larkspan::proxy::task_routing
