/*
 * Condenses the state of a Git working tree into one comparable text by hashing the commit, the
 * status entries and the metadata of the changed files. git_state runs one Git command and returns
 * its output; folder_fingerprint_blocking calls it three times, for the commit, the top folder and
 * the status, and feeds the results to SHA-256. File contents are not read, only size and
 * modification time. folder_fingerprint does the same work without blocking the awaiting
 * coroutine's thread.
 */
#include "mission/check_fingerprint.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/runtime/blocking.hpp"
#include "base/support/crypto.hpp"
#include "base/support/text.hpp"
#include "codex/cli/run_command.hpp"

namespace larkspan::mission::check {

namespace fs = std::filesystem;

namespace {

// Applies to each Git command separately, so a fingerprint with its three commands can take
// longer.
constexpr auto kGitTimeLimit = std::chrono::seconds(20);
/// Shortest status entry: two status letters, a blank and one path byte.
constexpr std::size_t kShortestEntry = 4;

/// The first "git" found through PATH.
std::optional<fs::path> find_git() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const auto folder = rest.substr(0, colon);
    // An empty PATH element stands for the current folder, as in the shell.
    const fs::path candidate = fs::path(std::string(folder.empty() ? "." : folder)) / "git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Writes the lowest byte first, at a fixed width, so the hashed bytes do not depend on the
// machine's byte order: 258 over 2 bytes becomes 02 01.
void append_le(std::string& out, unsigned __int128 value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>(static_cast<unsigned char>(value & 0xFF)));
    value >>= 8;
  }
}

/// Size (u64) and modification time (u128 nanoseconds since 1970, 0 before) of a path, when it can be
/// reported on.
std::optional<std::string> metadata_bytes(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::string out;
  append_le(out, static_cast<std::uint64_t>(st.st_size), 8);
  unsigned __int128 nanos = 0;
  // The target is unsigned, so a time before 1970 is stored as 0 rather than wrapping to a huge
  // number.
  if (st.st_mtim.tv_sec >= 0) {
    nanos = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
            static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  }
  append_le(out, nanos, 16);
  return out;
}

}  // namespace

std::optional<std::string> git_state(std::string_view folder, const std::vector<std::string>& args) {
  const auto git = find_git();
  if (!git) return std::nullopt;
  codex_cli::SpawnOptions options;
  options.program = *git;
  options.args = {"-C", std::string(folder)};
  options.args.insert(options.args.end(), args.begin(), args.end());
  // With no input and no error pipe, Git cannot wait for an answer and its messages cannot mix
  // with the output.
  options.stdin_mode = codex_cli::Stdio::Null;
  options.stdout_mode = codex_cli::Stdio::Pipe;
  options.stderr_mode = codex_cli::Stdio::Null;
  auto child = codex_cli::ChildProcess::spawn(options);
  if (!child) return std::nullopt;
  // One deadline covers both reading the output and waiting for the exit.
  const auto deadline = std::chrono::steady_clock::now() + kGitTimeLimit;
  // The output is read before the exit is awaited; a child blocked on a full pipe would otherwise
  // never end.
  auto collected =
      codex_cli::collect_child_output(*child, child->take_stdout(), child->take_stderr(), deadline);
  if (!collected) {
    child->kill_group();
    return std::nullopt;  // the child is reaped when dropped
  }
  const auto status = child->wait_until(deadline);
  if (!status || !codex_cli::exited_successfully(*status)) {
    child->kill_group();
    return std::nullopt;
  }
  return std::move(collected->stdout_bytes);
}

std::optional<Fingerprint> folder_fingerprint_blocking(std::string_view folder, std::string_view goal_id,
                                                       std::string_view command) {
  // A repository without a commit has no HEAD and the command fails; the empty text lets it have a
  // fingerprint all the same.
  const auto head = git_state(folder, {"rev-parse", "--verify", "-q", "HEAD"}).value_or(std::string());
  auto top_bytes = git_state(folder, {"rev-parse", "--show-toplevel"});
  if (!top_bytes) return std::nullopt;
  std::string top = text::lossy_utf8(*top_bytes);
  while (!top.empty() && (top.back() == '\n' || top.back() == '\r')) top.pop_back();
  // With -z the entries end in a zero byte and paths come unquoted, so blanks and newlines in
  // names survive. -uall lists each untracked file instead of just its folder, so a change inside
  // such a folder is noticed.
  const auto status = git_state(folder, {"status", "--porcelain=v1", "-z", "-uall"});
  if (!status) return std::nullopt;

  Fingerprint fp;
  std::string hashed = head;
  std::string_view rest(*status);
  bool skip_next = false;
  while (!rest.empty()) {
    const auto zero = rest.find('\0');
    const auto entry = rest.substr(0, zero);
    rest = zero == std::string_view::npos ? std::string_view() : rest.substr(zero + 1);
    if (skip_next) {
      // The path a renamed or copied entry came from.
      skip_next = false;
      continue;
    }
    if (entry.size() < kShortestEntry) continue;
    // A rename is two fields, "R  new.txt" then "old.txt". The second has no status letters and
    // would be misread as an entry. Either status column can hold the letter.
    if (entry[0] == 'R' || entry[0] == 'C' || entry[1] == 'R' || entry[1] == 'C') skip_next = true;
    hashed.append(entry);
    hashed.push_back('\0');
    // Two letters and a blank come before the path: " M src/a.c" gives "src/a.c".
    const std::string path = text::lossy_utf8(entry.substr(3));
    // Status paths are relative to the top folder, not to the check folder. A deleted file has no
    // metadata and counts through its entry alone.
    if (auto meta = metadata_bytes(fs::path(top) / path)) hashed.append(*meta);
    // The limit shortens only the list; entries beyond it still go into the hash.
    if (fp.changed.size() < kMaxChangedPaths) fp.changed.push_back(path);
  }
  // Goal and command are part of the text, so the same tree under another command does not match.
  fp.state = std::string(goal_id) + ":" + crypto::sha256_hex(hashed) + ":" + std::string(command);
  return fp;
}

// The arguments are taken by value because the coroutine can run after the caller's strings are
// gone.
boost::asio::awaitable<std::optional<Fingerprint>> folder_fingerprint(std::string folder, std::string goal_id,
                                                                      std::string command) {
  auto fingerprint = [folder = std::move(folder), goal_id = std::move(goal_id),
                      command = std::move(command)] {
    return folder_fingerprint_blocking(folder, goal_id, command);
  };
  co_return co_await runtime::on_blocking_pool(std::move(fingerprint));
}

}  // namespace larkspan::mission::check
