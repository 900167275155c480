/*
 * Puts yes/no questions to the evaluator, turns the probabilities into model choices, and holds
 * the rules for comparing model ids. ask_yes_no_criteria validates its input, resolves a
 * connection, sends one request, records its usage and returns the probabilities by criterion id.
 * ask_criterion narrows that to a single question, and select_model and probe_yes_no put a time
 * limit around it. ask_criteria takes the same course but tries the official connection before the
 * current provider. The remaining functions decide whether a task may move between two models, by
 * family, configured role or tool surface.
 */
#include "quorvel/selection.hpp"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>

#include "base/runtime/blocking.hpp"
#include "base/support/text.hpp"
#include "proxy/model_routing/model_routing.hpp"
#include "proxy/model_routing/official_readers.hpp"
#include "quorvel/availability.hpp"
#include "quorvel/connection.hpp"
#include "quorvel/judge_settings.hpp"
#include "quorvel/time_limit.hpp"

namespace larkspan::quorvel {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Bytes, not characters: text made up of three-byte UTF-8 characters reaches the limit after
// 10,666 of them. The error messages below spell the number out and must be changed along with it.
constexpr std::size_t kTextLimit = 32'000;
constexpr std::size_t kCriterionLimit = 4'000;
// Covers the whole awaited call, so finding the connection and recording the usage count against
// it as well as the evaluator's reply.
constexpr std::chrono::seconds kSelectionLimit{3};

// Each criterion id travels with its question and is the key under which callers look up the
// answer.
std::vector<DecisionQuestion> questions_of(const std::vector<Criterion>& criteria) {
  std::vector<DecisionQuestion> out;
  for (const auto& c : criteria) out.push_back(noul_question(c.id, c.text));
  return out;
}

}  // namespace

asio::awaitable<Probabilities> ask_yes_no_criteria(std::shared_ptr<database::Database> db,
                                                   app_config::Provider provider, std::string text,
                                                   std::vector<Criterion> criteria,
                                                   RequestMetadata metadata) {
  // One bad criterion rejects the whole set before a connection is opened; nothing is trimmed or
  // sent in part.
  bool valid = !text.empty() && text.size() <= kTextLimit && !criteria.empty() && criteria.size() <= 8;
  for (const auto& c : criteria)
    valid = valid && !c.id.empty() && !c.text.empty() && c.text.size() <= kCriterionLimit;
  if (!valid)
    co_return std::unexpected(
        std::string("Provide text (1–32000 bytes) and 1–8 yes/no criteria (1–4000 bytes each)"));
  auto resolving = connection_for_call(provider);
  auto connection = co_await std::move(resolving);
  if (!connection) co_return std::unexpected(connection.error());
  // The clock starts once the connection is resolved, so the start time handed to the usage record
  // leaves that wait out.
  const auto started = std::chrono::steady_clock::now();
  json::value state = json::string(text);
  auto questions = questions_of(criteria);
  auto result = co_await send_decision_request(*connection, std::move(state), std::move(questions), true);
  // A failed request returns before usage is recorded, so only answered ones are recorded here.
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_await record_decision_usage(db, *connection, connection_model(*connection), result->usage, started,
                                 std::move(metadata));
  co_return answers_to_probabilities(result->answers);
}

asio::awaitable<std::expected<double, std::string>> ask_criterion(std::shared_ptr<database::Database> db,
                                                                  app_config::Provider provider,
                                                                  std::string text, std::string criterion,
                                                                  RequestMetadata metadata) {
  // Repeats the limits of ask_yes_no_criteria so that the message speaks of one criterion instead
  // of a list.
  if (text.empty() || text.size() > kTextLimit || criterion.empty() || criterion.size() > kCriterionLimit) {
    co_return std::unexpected(
        std::string("Provide text (1–32000 bytes) and a yes/no criterion (1–4000 bytes)"));
  }
  std::vector<Criterion> single;
  single.push_back(Criterion{"answer", std::move(criterion)});
  auto answers = co_await ask_yes_no_criteria(std::move(db), std::move(provider), std::move(text),
                                              std::move(single), std::move(metadata));
  if (!answers) co_return std::unexpected(std::move(answers.error()));
  auto it = answers->find("answer");
  // A successful reply may still lack the requested id; that is reported as an error and not as
  // probability zero.
  if (it == answers->end()) co_return std::unexpected(std::string("Quorvel returned no answer"));
  co_return it->second;
}

asio::awaitable<Probabilities> ask_criteria(std::shared_ptr<database::Database> db, std::string text,
                                            std::vector<Criterion> criteria, RequestMetadata metadata) {
  // Checks the text and the number of criteria only; their ids and lengths are passed on as given.
  if (text.empty() || text.size() > kTextLimit || criteria.empty() || criteria.size() > 8) {
    co_return std::unexpected(std::string("Provide text (1–32000 bytes) and 1–8 yes/no criteria"));
  }
  std::optional<QuorvelConnection> connection;
  auto resolving = official_connection_for_call();
  // The official connection has priority. If it cannot be had, its error is dropped and the
  // current provider is tried, so the caller sees only the second failure.
  if (auto official = co_await std::move(resolving)) {
    connection = QuorvelConnection{std::move(*official)};
  } else {
    std::optional<app_config::Provider> provider;
    // Without a database no current provider can be found, and the call ends with kNoTransport.
    if (db) {
      auto load = [db] { return current_provider(*db); };
      provider = co_await runtime::on_blocking_pool(std::move(load));
    }
    if (!provider || !is_available(*provider)) co_return std::unexpected(std::string(kNoTransport));
    auto resolved = relay_connection(*provider);
    if (!resolved) co_return std::unexpected(resolved.error());
    connection = std::move(*resolved);
  }
  const auto started = std::chrono::steady_clock::now();
  json::value state = json::string(text);
  auto questions = questions_of(criteria);
  auto result = co_await send_decision_request(*connection, std::move(state), std::move(questions), false);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_await record_decision_usage(db, *connection, connection_model(*connection), result->usage, started,
                                 std::move(metadata));
  co_return answers_to_probabilities(result->answers);
}

// The higher the probability that the task is simple, the nearer the front of the list the choice
// falls. With four candidates 0.9 gives index 0, 0.7 gives (4 - 1) / 2 = 1, and 0.5 the last. Two
// candidates have no middle, so 0.7 gives the last there. The list must not be empty.
std::string model_for_probability(const std::vector<std::string>& candidates, double p) {
  const std::size_t n = candidates.size();
  if (p >= 0.85) return candidates.front();
  if (n >= 3 && p >= 0.6) return candidates[(n - 1) / 2];
  return candidates.back();
}

asio::awaitable<ModelSelection> select_model(std::shared_ptr<database::Database> db,
                                             app_config::Provider provider, std::string task,
                                             std::vector<std::string> candidates, std::string fallback,
                                             RequestMetadata metadata) {
  // No question is asked when there is no choice. The fallback is returned even if a single
  // candidate differs from it, and an empty list never reaches model_for_probability.
  if (candidates.size() < 2)
    co_return ModelSelection{std::move(fallback), std::nullopt, "single_candidate", std::nullopt};
  std::string criterion(kSimpleTaskCriterion);
  auto asking = ask_criterion(std::move(db), std::move(provider), std::move(task), std::move(criterion),
                              std::move(metadata));
  auto answer = co_await within(kSelectionLimit, std::move(asking));
  // The outer result is empty on timeout and the inner one holds the evaluator's error. Both end
  // in the fallback without a probability, the reason telling them apart.
  if (!answer)
    co_return ModelSelection{std::move(fallback), std::nullopt, std::string(kRoutingTimedOut), std::nullopt};
  if (!*answer)
    co_return ModelSelection{std::move(fallback), std::nullopt, std::move(answer->error()), std::nullopt};
  const double p = **answer;
  co_return ModelSelection{model_for_probability(candidates, p), p, "task_complexity", std::nullopt};
}

// An empty result means no opinion: feature off, no database, no available provider, timeout or
// error. Callers cannot tell these apart and must not read them as a probability of zero.
asio::awaitable<std::optional<double>> probe_yes_no(std::shared_ptr<database::Database> db,
                                                    ProbePurpose purpose, std::string text,
                                                    std::string criterion) {
  const auto settings = current_settings();
  const bool on = purpose == ProbePurpose::SharingGuard ? settings.guard_sharing : settings.memory_filter;
  const std::string tag =
      purpose == ProbePurpose::SharingGuard ? "quorvel/sharing-guard" : "quorvel/memory-filter";
  // Tested before the provider is loaded, so a probe that is switched off costs no database
  // access.
  if (!on || !db) co_return std::nullopt;
  auto load = [db] { return current_provider(*db); };
  auto provider = co_await runtime::on_blocking_pool(std::move(load));
  if (!provider || !is_available(*provider)) co_return std::nullopt;
  auto metadata = purpose_metadata(tag);
  auto asking =
      ask_criterion(db, std::move(*provider), std::move(text), std::move(criterion), std::move(metadata));
  auto answer = co_await within(kSelectionLimit, std::move(asking));
  if (!answer) {
    spdlog::debug("[Quorvel] {} timed out", tag);
    co_return std::nullopt;
  }
  if (!*answer) {
    spdlog::debug("[Quorvel] {} unavailable: {}", tag, answer->error());
    co_return std::nullopt;
  }
  co_return **answer;
}

// Reduces an id to the part that has to match for a pinned task to change model.
// "vendor/GPT-5-mini[1m]" loses its prefix and suffix, is lowercased to "gpt-5-mini" and ends as
// "gpt-5". Ids that do not start with "gpt-" are their own family in full, so two of them match
// only if nothing but prefix, suffix or case differs.
std::string model_family(std::string_view id) {
  if (const auto slash = id.rfind('/'); slash != std::string_view::npos) id = id.substr(slash + 1);
  // Runs before lowercasing, so only a lowercase "[1m]" is removed.
  if (id.ends_with("[1m]")) id.remove_suffix(4);
  const std::string lower = text::ascii_lower(id);
  const auto first_dash = lower.find('-');
  if (first_dash != std::string::npos && lower.substr(0, first_dash) == "gpt") {
    const auto rest = std::string_view(lower).substr(first_dash + 1);
    const auto second = rest.substr(0, rest.find('-'));
    return "gpt-" + std::string(second);
  }
  return lower;
}

bool same_model_family(std::string_view a, std::string_view b) { return model_family(a) == model_family(b); }

DelegationTargets delegation_targets(const settings::AutoDelegationSettings& settings,
                                     std::string_view current_model) {
  DelegationTargets targets{std::string(current_model), std::nullopt, std::nullopt};
  // A role counts only if it would move the task somewhere else. With current model "m1" a setting
  // of " m1 " is trimmed, found equal and left out, as is a blank one. The comparison is
  // case-sensitive.
  auto kept = [&](const std::optional<std::string>& model) -> std::optional<std::string> {
    if (!model) return std::nullopt;
    const auto t = text::trim(*model);
    if (t.empty() || t == current_model) return std::nullopt;
    return std::string(t);
  };
  targets.explorer = kept(settings.explorer);
  targets.worker = kept(settings.worker);
  return targets;
}

std::vector<std::string> drop_unusable_targets(DelegationTargets& targets,
                                               const app_config::Provider& provider,
                                               std::string_view current_model) {
  std::vector<std::string> dropped;
  // Goes through pointers so that the caller's targets are changed in place, explorer first.
  for (auto* target : {&targets.explorer, &targets.worker}) {
    if (*target && !same_tool_surface(provider.id, current_model, **target)) {
      dropped.push_back(std::move(**target));
      // Moving the string out leaves the optional engaged, so without the reset an emptied name
      // would still pass as a target.
      target->reset();
    }
  }
  return dropped;
}

// Equal ids match whatever their case. With two known profiles these are compared; with none, both
// names must be official or both not. If only one has a profile there is no basis for comparison,
// and the answer is no.
bool same_tool_surface(std::string_view provider_id, std::string_view a, std::string_view b) {
  if (text::ascii_iequals(a, b)) return true;
  const auto profiles = proxy::model_routing::official_tool_profiles(provider_id);
  // Ids are lowercased for the lookup, which therefore finds only profiles stored under lowercase
  // keys.
  const auto pa = profiles.find(text::ascii_lower(a));
  const auto pb = profiles.find(text::ascii_lower(b));
  const bool ha = pa != profiles.end(), hb = pb != profiles.end();
  if (ha && hb) return pa->second == pb->second;
  if (!ha && !hb) {
    return proxy::model_routing::is_official_model_name(a) == proxy::model_routing::is_official_model_name(b);
  }
  return false;
}

}  // namespace larkspan::quorvel
