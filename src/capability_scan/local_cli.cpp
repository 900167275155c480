/*
 * Finds the agent CLIs installed on this machine and runs them as child processes, either to read
 * their version or to learn whether they still answer a prompt. Both scans locate the binaries and
 * run them on the blocking pool, and both go through one runner that captures output under a
 * deadline and kills the process group when time runs out or the program exits. Version checks run
 * side by side, each writing its own slot of a shared vector. Quota checks run one after another
 * against a single deadline, and their text output is classified into an outcome.
 */
#include "capability_scan/local_cli.hpp"

#include <poll.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "base/config/paths.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/exit_signal.hpp"
#include "base/support/json_read.hpp"
#include "base/support/text.hpp"
#include "base/support/text_lines.hpp"
#include "base/support/text_utf8_sequence.hpp"
#include "codex/cli/child_process.hpp"
#include "codex/cli/run_command.hpp"
#include "platform/scratch_folder.hpp"

namespace larkspan::capability_scan::local_cli {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// Compared with lines already lowered by ASCII rules, so a new entry must be written in lower case
// or it will never match.
constexpr std::string_view kExhaustedPhrases[] = {
    "quota", "usage limit",        "hit your limit",     "limit reached",     "rate limit",     "rate_limit",
    "429",   "resource_exhausted", "resource exhausted", "too many requests", "credit balance", "额度"};
// Consulted only after the exhausted phrases found nothing in the whole output.
constexpr std::string_view kSignedOutPhrases[] = {
    "not logged in", "please log in", "please login",   "/login",          "unauthorized",
    "401",           "authenticate",  "authentication", "invalid api key", "sign in"};

/// Reads both streams at once until both end, keeping the first bytes of each; what
/// comes beyond the cap is read and dropped, so a chatty agent never stalls on a full pipe.
/// The program's exit ends the reading too (false, like a time-out).
bool read_streams(UniqueFd out, UniqueFd err, std::string& out_text, std::string& err_text,
                  Clock::time_point deadline, const runtime::ExitSignal& exit) {
  // Both arrays share one index, 0 for stdout and 1 for stderr.
  std::array<UniqueFd*, 2> fds = {&out, &err};
  std::array<std::string*, 2> texts = {&out_text, &err_text};
  char buffer[16384];
  while (out || err) {
    if (exit.tripped()) return false;
    pollfd polled[3];
    // Maps a poll slot back to its stream, because closed streams are left out. Once stdout has
    // ended, slot 0 holds stderr and index[0] is 1.
    int index[2];
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i) {
      if (!*fds[i]) continue;
      polled[count] = pollfd{fds[i]->get(), POLLIN, 0};
      index[count++] = i;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // The exit's descriptor after the streams: it only ends the wait.
    const nfds_t streams = count;
    if (exit.wake_fd() >= 0) polled[count++] = pollfd{exit.wake_fd(), POLLIN, 0};
    // Waits at most one second per round, so the exit check at the top of the loop is reached
    // regularly even when there is no wake descriptor.
    const int ready = ::poll(polled, count, static_cast<int>(std::min<long long>(left, 1000)));
    // An interrupted poll is no failure: ready stays negative, the loop below is skipped and the
    // next round polls again.
    if (ready < 0 && errno != EINTR) return false;
    for (nfds_t k = 0; ready > 0 && k < streams; ++k) {
      // Any event leads to a read, including a hang-up without data, since that read is what
      // reveals the end of the stream.
      if (polled[k].revents == 0) continue;
      const int i = index[k];
      const auto n = ::read(fds[i]->get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // End of stream and a read error both close the descriptor; the outer loop ends once both
      // are closed.
      if (n <= 0) {
        fds[i]->reset();
        continue;
      }
      auto& text = *texts[i];
      // The inner minimum keeps the unsigned subtraction from wrapping. At the cap room is 0, so
      // the bytes just read are appended as nothing.
      const auto room = kMaxStreamBytes - std::min(kMaxStreamBytes, text.size());
      text.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
  }
  return true;
}

/// Text cut to its first `limit` characters (whole UTF-8 sequences).
std::string first_chars(std::string_view text, std::size_t limit) {
  return std::string(text::first_chars(text, limit));
}

// Splits the text into runs of letters and digits and compares whole runs, ignoring case. "OK."
// matches, while "token" and "okay" do not.
bool has_word_ok(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    if (!alnum(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && alnum(text[j])) ++j;
    if (text::ascii_iequals(text.substr(i, j - i), "ok")) return true;
    i = j;
  }
  return false;
}

// Missing or non-object JSON is no evidence of failure. An is_error of false does not settle the
// matter either: {"is_error": false, "status": "error"} still counts as a failure through its
// status.
bool reports_failure(const std::optional<boost::json::value>& verdict) {
  if (!verdict || !verdict->is_object()) return false;
  const auto& object = verdict->as_object();
  if (const auto* is_error = object.if_contains("is_error");
      is_error && is_error->is_bool() && is_error->as_bool()) {
    return true;
  }
  if (const auto* status = object.if_contains("status"); status && status->is_string()) {
    const auto& text = status->as_string();
    return text != "ok" && text != "success";
  }
  return false;
}

// The entry must have quota_args, since they are dereferenced without a test; scan_local_clis
// filters out the rows that have none.
Quota run_quota_check(const LocalCliCatalogEntry& entry, const fs::path& binary, const fs::path& dir,
                      Clock::time_point deadline) {
  Quota result;
  result.id = std::string(entry.id);
  result.label = std::string(entry.label);
  std::vector<std::string> args(entry.quota_args->begin(), entry.quota_args->end());
  args.emplace_back(kQuotaPrompt);
  const auto started = Clock::now();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - started);
  // Each run gets the smaller of its own limit and what is left of the shared deadline. A deadline
  // already past gives 0 instead of a negative limit.
  const auto limit =
      std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(kQuotaRunLimit));
  auto run = run_cli(binary, args, dir, limit);
  result.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  if (!run) {
    // This text must stay the same as the one run_cli returns, or time-outs would be filed as
    // errors. Other failures, such as a failed start or the program's exit, keep their text as the
    // detail.
    if (run.error() == "timeout") {
      result.outcome = QuotaOutcome::Timeout;
    } else {
      result.outcome = QuotaOutcome::Error;
      result.detail = std::move(run.error());
    }
    return result;
  }
  auto [outcome, detail] = classify_quota_output(*run);
  result.outcome = outcome;
  result.detail = std::move(detail);
  return result;
}

/// Every catalogue row with its installed binary, in catalogue order (blocking).
std::vector<std::pair<const LocalCliCatalogEntry*, fs::path>> located() {
  const auto home = config::get_home_dir();
  std::vector<std::pair<const LocalCliCatalogEntry*, fs::path>> rows;
  // Rows without an installed binary are dropped. The result points into the catalogue, so its
  // entries must outlive the returned rows.
  for (const auto& entry : platform::local_cli::catalog()) {
    if (auto binary = platform::local_cli::locate_cli_binary(home, entry))
      rows.emplace_back(&entry, std::move(*binary));
  }
  return rows;
}

/// One version check whose result lands at `index`; every argument by value.
asio::awaitable<void> version_into(std::shared_ptr<std::vector<Found>> results, std::size_t index,
                                   const LocalCliCatalogEntry* entry, fs::path path, fs::path dir);

}  // namespace

// An error means that the program did not start, ran out of time or was cut off by the exit. A
// non-zero exit code is still a result, with success false and the output kept.
std::expected<RunOutput, std::string> run_cli(const fs::path& program, const std::vector<std::string>& args,
                                              const fs::path& working_dir, std::chrono::milliseconds limit) {
  // One deadline covers the start, the reading and the wait for the process to end, so the phases
  // share the limit.
  const auto deadline = Clock::now() + limit;
  codex_cli::SpawnOptions options;
  options.program = program;
  options.args = args;
  options.working_dir = working_dir;
  // With no input attached, an agent that asks a question reads end of file instead of waiting for
  // an answer.
  options.stdin_mode = codex_cli::Stdio::Null;
  options.stdout_mode = codex_cli::Stdio::Pipe;
  options.stderr_mode = codex_cli::Stdio::Pipe;
  options.env.emplace_back("NO_COLOR", "1");
  const char* current = std::getenv("PATH");
  if (auto path = codex_cli::path_with_program_dir(program, current ? current : "")) {
    options.env.emplace_back("PATH", *path);
  }
  auto child = codex_cli::ChildProcess::spawn(options);
  if (!child) return std::unexpected(child.error().display());
  RunOutput output;
  const auto exit = runtime::exit_signal();
  const bool ended = read_streams(child->take_stdout(), child->take_stderr(), output.stdout_text,
                                  output.stderr_text, deadline, *exit);
  // Closed streams do not prove that the process has ended, so the wait uses up what is left of
  // the same deadline.
  const auto status = ended ? child->wait_until(deadline) : std::nullopt;
  if (!status) {
    // The kill has to come first, because the wait after it has no deadline. That wait then
    // collects the ended child.
    child->kill_group();
    child->wait();
    return std::unexpected(std::string(exit->tripped() ? codex_cli::kExitingText : "timeout"));
  }
  // Converted only once reading is complete: a character may be split between two reads, and the
  // byte cap may cut one in half.
  output.stdout_text = text::lossy_utf8(output.stdout_text);
  output.stderr_text = text::lossy_utf8(output.stderr_text);
  output.success = codex_cli::exited_successfully(*status);
  return output;
}

// Returns the first word that looks like a version. In "tool v1.2.3 (stable)", "tool" has no dot
// and is skipped; "v1.2.3" loses its v, has the major part 1 and a digit after the dot, and gives
// "1.2.3".
std::optional<std::string> version_from_output(std::string_view text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::size_t i = 0;
  while (i < text.size()) {
    if (space(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && !space(text[j])) ++j;
    std::string_view word = text.substr(i, j - i);
    i = j;
    while (word.starts_with('v')) word.remove_prefix(1);
    const auto trimmed = [](char c) { return c == '(' || c == ')' || c == ','; };
    while (!word.empty() && trimmed(word.front())) word.remove_prefix(1);
    while (!word.empty() && trimmed(word.back())) word.remove_suffix(1);
    const auto dot = word.find('.');
    if (dot == std::string_view::npos) continue;
    auto major = word.substr(0, dot);
    // std::from_chars does not accept a leading plus sign, so one is removed by hand.
    if (major.starts_with('+')) major.remove_prefix(1);
    std::uint64_t number = 0;
    const auto parsed = std::from_chars(major.data(), major.data() + major.size(), number);
    // The whole part before the first dot must be a number that fits 64 bits. This drops ".5",
    // "1x.2" and file names such as "config.json".
    if (major.empty() || parsed.ec != std::errc() || parsed.ptr != major.data() + major.size()) continue;
    const auto rest = word.substr(dot + 1);
    // A digit must follow the dot, so a number ending a sentence, such as "3.", is passed over.
    if (rest.empty() || !std::isdigit(static_cast<unsigned char>(rest.front()))) continue;
    // Only the major part and the next digit were tested, so a suffix such as "-beta" stays in the
    // result.
    return first_chars(word, 40);
  }
  return std::nullopt;
}

// The order of the lines decides, not that of the phrases: the earliest line holding any phrase
// wins. It is returned trimmed and in its original case, cut to 240 characters.
std::optional<std::string> first_matching_line(std::string_view text,
                                               std::span<const std::string_view> phrases) {
  for (const auto line : larkspan::text::lines_of(text)) {
    const auto lowered = text::ascii_lower(line);
    for (const auto phrase : phrases) {
      if (lowered.find(phrase) != std::string::npos) return first_chars(text::trim(line), 240);
    }
  }
  return std::nullopt;
}

// Searches from the end and skips lines that do not parse, so {"is_error": true} followed by a
// plain "done" still yields the object. Any JSON value ends the search, even a bare number.
std::optional<boost::json::value> last_json_line(std::string_view text) {
  auto lines = larkspan::text::lines_of(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const auto candidate = text::trim(*it);
    if (candidate.empty()) continue;
    std::error_code ec;
    auto value = json_read::parse(candidate, ec);
    if (!ec) return value;
  }
  return std::nullopt;
}

// The order of the tests is the rule. Available needs a clean exit, the word ok on stdout and no
// failure verdict; a rate-limit notice on stderr does not change that. Otherwise exhaustion is
// looked for before sign-in trouble, so output that mentions both is Exhausted.
std::pair<QuotaOutcome, std::optional<std::string>> classify_quota_output(const RunOutput& output) {
  const bool failed = reports_failure(last_json_line(output.stdout_text));
  if (!failed && output.success && has_word_ok(output.stdout_text))
    return {QuotaOutcome::Available, std::nullopt};
  // Stdout comes first, so its lines are preferred when a detail is picked.
  const auto combined = output.stdout_text + "\n" + output.stderr_text;
  if (auto line = first_matching_line(combined, kExhaustedPhrases))
    return {QuotaOutcome::Exhausted, std::move(line)};
  if (auto line = first_matching_line(combined, kSignedOutPhrases))
    return {QuotaOutcome::SignedOut, std::move(line)};
  // No phrase matched, so the first line with content serves as the explanation; silent output
  // ends in an error without detail.
  for (const auto line : larkspan::text::lines_of(combined)) {
    const auto trimmed = text::trim(line);
    if (!trimmed.empty()) return {QuotaOutcome::Error, first_chars(trimmed, 240)};
  }
  return {QuotaOutcome::Error, std::nullopt};
}

// A failed run or unrecognised output only leaves the version unset; the CLI is still reported as
// found. The exit code is not considered.
Found check_cli_version(const fs::path& path, const LocalCliCatalogEntry& entry,
                        const fs::path& working_dir) {
  Found found;
  found.id = std::string(entry.id);
  found.label = std::string(entry.label);
  found.path = path.string();
  found.quota_check = entry.quota_args.has_value();
  if (auto run = run_cli(path, {"--version"}, working_dir, kVersionLimit)) {
    // Both streams are searched, stdout first, so a version printed on stderr is found too.
    found.version = version_from_output(run->stdout_text + "\n" + run->stderr_text);
  }
  return found;
}

namespace {

// The vector already has its full size and each call owns one index, so no write moves or overlaps
// another slot.
asio::awaitable<void> version_into(std::shared_ptr<std::vector<Found>> results, std::size_t index,
                                   const LocalCliCatalogEntry* entry, fs::path path, fs::path dir) {
  auto task = [entry, path = std::move(path), dir = std::move(dir)] {
    return check_cli_version(path, *entry, dir);
  };
  (*results)[index] = co_await runtime::on_blocking_pool(std::move(task));
}

}  // namespace

asio::awaitable<std::pair<CheckStatus, Facts>> scan_found_clis() {
  auto locating = [] { return located(); };
  const auto rows = co_await runtime::on_blocking_pool(std::move(locating));
  std::error_code ec;
  // On failure this gives an empty path instead of throwing, and the checks go on with that as
  // their working directory.
  const auto temp = fs::temp_directory_path(ec);
  auto results = std::make_shared<std::vector<Found>>(rows.size());
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
  // Deferred operations do not start when they are created; the group below launches them
  // together.
  std::vector<Op> ops;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ops.push_back(asio::co_spawn(executor, version_into(results, i, rows[i].first, rows[i].second, temp),
                                 asio::deferred));
  }
  // With no CLI installed there is nothing to wait for, and found stays empty.
  if (!ops.empty()) {
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    auto waiting = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // The group's result, which carries any exceptions, is dropped. A check that throws leaves its
    // slot default-constructed and does not disturb the others.
    co_await std::move(waiting);
  }
  Facts facts;
  // Moving the vector out is possible only here, after every writer has finished.
  facts.found = std::move(*results);
  co_return std::pair{CheckStatus::Ok, std::move(facts)};
}

// One bad outcome is enough for a warning. Unsupported does not count as bad, so a list of nothing
// but unsupported CLIs gives Ok, while an empty list gives Skipped.
CheckStatus quota_status(const QuotaFacts& facts) {
  if (facts.results.empty()) return CheckStatus::Skipped;
  for (const auto& result : facts.results) {
    switch (result.outcome) {
      case QuotaOutcome::Exhausted:
      case QuotaOutcome::SignedOut:
      case QuotaOutcome::Error:
      case QuotaOutcome::Timeout:
        return CheckStatus::Warn;
      default:
        break;
    }
  }
  return CheckStatus::Ok;
}

// The agents run in catalogue order under one deadline, so a slow one leaves less time for those
// after it.
asio::awaitable<std::pair<CheckStatus, QuotaFacts>> scan_local_clis(Clock::time_point deadline) {
  auto work = [deadline] {
    QuotaFacts facts;
    auto dir = platform::ScratchFolder::create();
    // Without a scratch folder no agent is run, and the empty result is graded Skipped.
    if (!dir) {
      spdlog::warn("[capability-scan] 创建 CLI 实测目录失败: {}", dir.error());
      return facts;
    }
    for (const auto& [entry, binary] : located()) {
      // The exit ends the list: no agent starts once it has begun.
      if (runtime::exit_begun()) break;
      // A CLI without quota arguments still gets a row, with no time spent on it.
      if (!entry->quota_args) {
        facts.results.push_back(Quota{std::string(entry->id), std::string(entry->label),
                                      QuotaOutcome::Unsupported, std::nullopt, 0});
        continue;
      }
      facts.results.push_back(run_quota_check(*entry, binary, dir->path(), deadline));
    }
    return facts;  // the scratch folder goes with its handle
  };
  auto facts = co_await runtime::on_blocking_pool(std::move(work));
  const auto status = quota_status(facts);
  co_return std::pair{status, std::move(facts)};
}

}  // namespace larkspan::capability_scan::local_cli
