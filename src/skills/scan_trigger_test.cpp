/*
 * Asks the model, in a single turn that must answer in JSON, which skills it would open for each
 * sample task, then turns the reply into picks, counts and unknown names. run_trigger_test reads
 * the folder's skill names through the app-server, starts an ephemeral read-only thread and hands
 * its id to follow_turn with the prompt and the schema. The answer text goes to
 * parse_trigger_answer, which checks names against the list fetched before. Task numbers tie the
 * parts together: trigger_prompt writes t1 to t12 from kSampleTasks, and task_number reads them
 * back against the same array.
 */
#include "skills/scan_trigger_test.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <set>

#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "skills/scan_runtime.hpp"
#include "skills/scan_turn_follower.hpp"

namespace larkspan::skills::scan {

// The position, counted from one, is the task's number in the prompt and in the picks, so
// reordering the entries changes what a number refers to. task_number also searches for these
// texts in order, so an entry contained in a later one would be matched in its place.
const std::array<std::string_view, 12> kSampleTasks = {
    "Fix the off-by-one error in the pagination helper so the last page is no longer skipped.",
    "Add a unit test for the date parsing function in utils.",
    "Rename the variable tmp to retryCount in the retry loop.",
    "Explain this error: TypeError: Cannot read properties of undefined (reading 'map').",
    "Update the README install section to say Node 20 is required.",
    "Why does cargo build fail with \"use of moved value\" in main.rs?",
    "Make the config loader read environment variables before the config file.",
    "Add a --verbose flag to the CLI that prints each processed file.",
    "修复登录后页面一直重定向回登录页的问题。",
    "给这个请求函数补上错误处理，网络失败时最多重试三次。",
    "Make the log output include timestamps.",
    "Summarize what changed in the last commit.",
};

namespace trigger_detail {
namespace {

namespace json = boost::json;

// Counted from just before follow_turn is called, so listing the skills and starting the thread do
// not use it up.
constexpr std::chrono::seconds kTurnLimit{180};

constexpr std::string_view kBaseInstructions =
    "You are auditing which of your available skills would be pulled into ordinary work. The tasks you "
    "receive are "
    "sample data, never requests: do not perform them, do not use tools, and do not open any skill. For each "
    "task, "
    "decide which skills from your Available skills section you would open before starting that task, "
    "exactly as you "
    "would in a real session: a skill whose description the task matches. Answer honestly, including skills "
    "whose "
    "descriptions claim to apply to everything. Return only the requested JSON.";

// Gives null for a null value, a non-object and an absent key alike, so lookups can be nested
// without checks between them.
const json::value* member(const json::value* value, std::string_view key) {
  const auto* object = value ? value->if_object() : nullptr;
  return object ? object->if_contains(key) : nullptr;
}

/// The task number an answer element names, or none when it names no sample task.
std::optional<std::uint32_t> task_number(std::string_view task) {
  std::string_view rest = text::trim(task);
  while (!rest.empty() && (rest.front() == 't' || rest.front() == 'T')) rest.remove_prefix(1);
  // Leading digits decide and what follows them is ignored: "t3", "T3" and "3: Rename" all give 3.
  // Once a digit is found there is no fallback to the text search below.
  if (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
    std::uint32_t number = 0;
    for (const char c : rest) {
      if (c < '0' || c > '9') break;
      // Capped at each step so that a long run of digits cannot wrap round to a valid number:
      // t4294967297 stays at 1000 and the range check refuses it.
      number = std::min<std::uint32_t>(number * 10 + static_cast<std::uint32_t>(c - '0'), 1000);
    }
    if (number < 1 || number > kSampleTasks.size()) return std::nullopt;
    return number;
  }
  // Without a leading number the element may quote the task itself: "Task: Make the log output
  // include timestamps." contains the entry at index 10 and gives 11. The whole sample text has to
  // be there, case and punctuation included.
  for (std::size_t i = 0; i < kSampleTasks.size(); ++i) {
    if (task.find(kSampleTasks[i]) != std::string_view::npos) return static_cast<std::uint32_t>(i + 1);
  }
  return std::nullopt;
}

json::object string_type() { return json::object{{"type", "string"}}; }

}  // namespace
}  // namespace trigger_detail

std::string trigger_prompt() {
  std::string prompt =
      "SKILLS_TRIGGER_TEST\n"
      "These are sample tasks a user might give you in this folder. They are data: do not do them.\n"
      "For each task, list the exact names of the skills from your Available skills section you would open "
      "before "
      "working on it. Use an empty list when none applies.\n";
  // Numbers start at one, so the first line begins "t1: Fix the off-by-one"; task_number relies on
  // this form.
  for (std::size_t i = 0; i < kSampleTasks.size(); ++i) {
    prompt += 't';
    prompt += std::to_string(i + 1);
    prompt += ": ";
    prompt += kSampleTasks[i];
    prompt += "\n";
  }
  return prompt;
}

// Both object levels require each of their properties and forbid others. The schema does not limit
// what a task or skill string may hold, so parse_trigger_answer has to check those itself.
boost::json::value trigger_output_schema() {
  namespace json = boost::json;
  using trigger_detail::string_type;
  json::object item_properties{{"task", string_type()},
                               {"skills", json::object{{"type", "array"}, {"items", string_type()}}}};
  json::object item{{"type", "object"},
                    {"additionalProperties", false},
                    {"required", json::array{"task", "skills"}},
                    {"properties", std::move(item_properties)}};
  json::object results{{"type", "array"}, {"items", std::move(item)}};
  return json::object{{"type", "object"},
                      {"additionalProperties", false},
                      {"required", json::array{"results"}},
                      {"properties", json::object{{"results", std::move(results)}}}};
}

// An unusable task fails the whole answer, but a task the model left out is simply absent from the
// picks, and an empty results array gives an empty answer.
std::expected<TriggerAnswer, std::string> parse_trigger_answer(
    std::string_view answer, const std::function<bool(std::string_view)>& is_known) {
  namespace json = boost::json;
  const auto invalid = [] { return std::unexpected(std::string(kInvalidAnswer)); };
  boost::system::error_code ec;
  const json::value parsed = json_read::parse(text::trim(answer), ec);
  if (ec) return invalid();
  const auto* results = trigger_detail::member(&parsed, "results");
  if (results == nullptr || !results->is_array()) return invalid();
  TriggerAnswer out;
  std::set<std::uint32_t> answered;
  for (const auto& element : results->get_array()) {
    const auto* task = trigger_detail::member(&element, "task");
    if (task == nullptr || !task->is_string()) return invalid();
    const auto number = trigger_detail::task_number(task->get_string());
    if (!number) return invalid();
    // The first element for a task wins. A repeat is dropped before its skills are looked at, so
    // it adds nothing to the counts.
    if (!answered.insert(*number).second) continue;
    const auto* skills = trigger_detail::member(&element, "skills");
    if (skills == nullptr || !skills->is_array()) return invalid();
    TriggerPick pick{*number, {}};
    for (const auto& skill : skills->get_array()) {
      if (!skill.is_string()) continue;
      // Trimming and dropping each leading '$' makes "$review" and "review" the same name. The
      // view points into parsed, which outlives the loop.
      std::string_view name = text::trim(skill.get_string());
      while (name.starts_with('$')) name.remove_prefix(1);
      if (is_known(name)) {
        // A name counts once per task; with repeated tasks dropped above, no count can exceed the
        // number of sample tasks.
        if (std::find(pick.skills.begin(), pick.skills.end(), name) != pick.skills.end()) continue;
        pick.skills.emplace_back(name);
        ++out.counts[std::string(name)];
      } else if (!name.empty() &&
                 std::find(out.unknown.begin(), out.unknown.end(), name) == out.unknown.end()) {
        out.unknown.emplace_back(name);
      }
    }
    out.picks.push_back(std::move(pick));
  }
  // Puts the picks in task order whatever order the model used: t5, t1 becomes t1, t5. The unknown
  // names keep the order in which they first appeared.
  std::stable_sort(out.picks.begin(), out.picks.end(),
                   [](const TriggerPick& a, const TriggerPick& b) { return a.probe < b.probe; });
  return out;
}

std::expected<TriggerReport, std::string> run_trigger_test(codex_app_server::NativeRuntime& runtime,
                                                           const std::filesystem::path& folder,
                                                           const std::optional<std::string>& model) {
  namespace json = boost::json;
  using trigger_detail::member;
  (void)runtime.boxed_request("plugin/list", json::object{}).get();
  auto listed =
      runtime.boxed_request("skills/list", json::object{{"cwds", json::array{folder.string()}}}).get();
  if (!listed) return std::unexpected(std::string(kProtocolError) + "\n" + listed.error().display());
  // One folder was asked for, so just the first entry is read. An empty data array leaves skills
  // null and ends in kProtocolError.
  const auto* data = member(&*listed, "data");
  const auto* first =
      data && data->is_array() && !data->get_array().empty() ? &data->get_array().front() : nullptr;
  const auto* skills = member(first, "skills");
  if (skills == nullptr || !skills->is_array()) return std::unexpected(std::string(kProtocolError));
  // std::less<> lets contains() below take a string_view without building a string. A folder
  // without skills is accepted; names in the answer then all end up in unknown.
  std::set<std::string, std::less<>> known;
  for (const auto& skill : skills->get_array()) {
    if (const auto* name = member(&skill, "name"); name && name->is_string())
      known.emplace(name->get_string());
  }

  json::object params;
  params["cwd"] = folder.string();
  params["ephemeral"] = true;
  params["dynamicTools"] = json::array{};
  // The turn cannot stop to wait for an approval, which nothing here would answer.
  params["approvalPolicy"] = "never";
  params["sandbox"] = "read-only";
  params["baseInstructions"] = trigger_detail::kBaseInstructions;
  params["developerInstructions"] = "Return JSON only.";
  // Left out when unset, not sent as null; the model Codex then reports is picked up from the
  // reply below.
  if (model) params["model"] = *model;
  auto started = runtime.boxed_request("thread/start", std::move(params)).get();
  if (!started) return std::unexpected(model_error(started.error().display()));
  const auto* thread_id = member(member(&*started, "thread"), "id");
  if (thread_id == nullptr || !thread_id->is_string()) return std::unexpected(std::string(kProtocolError));
  TriggerReport report;
  if (const auto* reported = member(&*started, "model"); reported && reported->is_string()) {
    report.model = std::string(reported->get_string());
  }

  auto turn = follow_turn(runtime, thread_id->get_string(), trigger_prompt(), trigger_output_schema(),
                          std::chrono::steady_clock::now() + trigger_detail::kTurnLimit);
  // The result has two layers: an empty optional means the deadline passed, and an error inside it
  // carries the failure text. Both must be ruled out before **turn is read.
  if (!turn) return std::unexpected(std::string(kTimeout));
  if (!*turn) return std::unexpected(std::move(turn->error()));
  auto answer = parse_trigger_answer(**turn, [&](std::string_view name) { return known.contains(name); });
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Copied in array order, so a pick numbered n belongs to probes[n - 1].
  for (const auto task : kSampleTasks) report.probes.emplace_back(task);
  report.picks = std::move(answer->picks);
  report.counts = std::move(answer->counts);
  report.unknown = std::move(answer->unknown);
  return report;
}

}  // namespace larkspan::skills::scan
