#include "platform/scratch_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>

#include "base/config/atomic_write.hpp"
#include "base/config/files.hpp"
#include "base/config/process_runs.hpp"
#include "base/support/text.hpp"

namespace larkspan::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPrefix = ".tmp";
constexpr std::size_t kRandomChars = 6;
/// Far more than "{pid} {start time}\n" takes.
constexpr std::uint64_t kMaxMarkerBytes = 64;
/// /proc/{pid}/stat is one line; the command name in it is at most 16 bytes.
constexpr std::uint64_t kMaxStatBytes = 4096;

/// Who made a folder: a process id and the start time the kernel gives that process.
struct RunIdentity {
  long pid = 0;
  unsigned long long start = 0;
};

template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

files::ReadResult<std::string> stat_line(long pid) {
  return files::read_file("/proc/" + std::to_string(pid) + "/stat", kMaxStatBytes, files::Links::RefuseLast);
}

/// The start time in a process's stat line: its 22nd field, counted after the command name
/// (which may hold blanks and parentheses, so the last ")" ends it).
std::optional<unsigned long long> start_time_in(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  for (int field = 3; field <= 22; ++field) {
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    const auto end = rest.find(' ');
    if (field == 22) return number<unsigned long long>(text::trim(rest.substr(0, end)));
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::optional<RunIdentity> this_run() {
  const long pid = static_cast<long>(::getpid());
  auto stat = stat_line(pid);
  if (!stat) return std::nullopt;
  auto start = start_time_in(*stat);
  if (!start) return std::nullopt;
  return RunIdentity{pid, *start};
}

std::optional<RunIdentity> read_marker(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto pid = number<long>(text.substr(0, space));
  auto start = number<unsigned long long>(text.substr(space + 1));
  if (!pid || *pid <= 0 || !start) return std::nullopt;
  return RunIdentity{*pid, *start};
}

/// True only when the process is known to be gone: no such process, one that has ended (a
/// zombie its parent has not collected), or another one that started at another time under
/// the same id.
bool run_is_gone(const RunIdentity& run) {
  if (!config::process_runs(run.pid)) return true;
  auto stat = stat_line(run.pid);
  if (!stat) return stat.error().fault == files::ReadFault::Missing;
  const auto start = start_time_in(*stat);
  return start && *start != run.start;
}

bool is_scratch_name(std::string_view name) {
  return name.size() == kPrefix.size() + kRandomChars && name.starts_with(kPrefix);
}

/// The folder is one a run of this user made and left: a real directory of this user (not a
/// link) with a regular marker file, read without following a link, naming a gone process.
bool left_by_gone_run(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
    return false;
  auto marker = files::read_file_below(folder, folder / kScratchMarkerName, kMaxMarkerBytes);
  if (!marker) return false;
  const auto run = read_marker(*marker);
  return run && run_is_gone(*run);
}

}  // namespace

std::expected<ScratchFolder, std::string> ScratchFolder::create() {
  std::error_code ec;
  const auto base = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(ec.message());
  const auto run = this_run();
  if (!run) return std::unexpected(std::string("the process's own start time could not be read"));
  std::string pattern = (base / (std::string(kPrefix) + std::string(kRandomChars, 'X'))).string();
  // Made 0700 whatever the umask: it lies in the shared temporary folder.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::system_category().message(errno));
  ScratchFolder folder{fs::path(pattern)};
  const std::string marker = std::to_string(run->pid) + " " + std::to_string(run->start) + "\n";
  if (auto written = config::write_file_atomic(folder.path() / kScratchMarkerName, marker); !written)
    return std::unexpected(written.error().display());
  return folder;
}

ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())) {}

ScratchFolder::~ScratchFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::size_t remove_left_scratch_folders(const fs::path& temp_dir) {
  std::error_code ec;
  const auto base = temp_dir.empty() ? fs::temp_directory_path(ec) : temp_dir;
  if (ec) return 0;
  std::size_t removed = 0;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const auto path = it->path();
    if (!is_scratch_name(path.filename().string()) || !left_by_gone_run(path)) continue;
    // remove_all never follows a link inside: a link goes, what it leads to stays.
    std::error_code removing;
    fs::remove_all(path, removing);
    if (!removing) ++removed;
  }
  return removed;
}

}  // namespace larkspan::platform
