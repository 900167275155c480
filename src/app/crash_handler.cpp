#include "app/crash_handler.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>

#include "app/log_file_sink.hpp"
#include "base/config/crash_log_paths.hpp"
#include "base/config/files.hpp"
#include "base/config/paths.hpp"
#include "base/support/clock_text.hpp"
#include "base/support/text.hpp"
#include "base/support/version.hpp"

namespace larkspan::app {
namespace {

std::mutex& crash_log_lock() {
  static std::mutex lock;
  return lock;
}

std::string capture_backtrace() {
  void* frames[128];
  const int n = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += fmt::format("{:4}: {}\n", i, symbols ? symbols[i] : "?");
  }
  std::free(symbols);
  if (!out.empty()) out.pop_back();
  return out;
}

std::string thread_name() {
  if (::syscall(SYS_gettid) == ::getpid()) return "main";
  char name[32] = {};
  char main_name[32] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof(name)) != 0) return "unnamed";
  // Threads inherit the process name; only a name of its own counts.
  std::FILE* comm = std::fopen("/proc/self/comm", "r");
  if (comm) {
    if (std::fgets(main_name, sizeof(main_name), comm)) main_name[std::strcspn(main_name, "\n")] = '\0';
    std::fclose(comm);
  }
  if (name[0] == '\0' || std::strcmp(name, main_name) == 0) return "unnamed";
  return name;
}

std::string local_time_text() {
  const auto now = std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return clock_text::format_local(now, "%Y-%m-%d %H:%M:%S") + fmt::format(".{:03}", ms);
}

std::string current_dir_text() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? "unknown" : cwd.string();
}

void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::terminate_handler g_previous_terminate = nullptr;

void on_terminate() {
  CrashInfo info;
  info.message = "uncaught exception";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      info.message = e.what();
    } catch (...) {
      info.message = "uncaught exception of an unknown type";
    }
  }
  info.file = "unknown";
  info.backtrace = capture_backtrace();
  write_crash_log(info);
  ::signal(SIGABRT, SIG_DFL);  // the report is written; abort quietly
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// ---- The fatal-signal report ------------------------------------------------------------
// A fatal signal may come from a damaged heap, with malloc's lock held by the thread that
// faulted: the handler may not allocate nor wait for a lock, or the process never ends. It
// uses only async-signal-safe calls on texts and a folder prepared beforehand: the report has
// the sections of `format_crash_report`, with the raw frames of `backtrace_symbols_fd`.

/// Appends to a fixed buffer; what does not fit is cut off.
class FixedText {
 public:
  FixedText(char* data, std::size_t capacity) : data_(data), capacity_(capacity) {}
  FixedText& add(std::string_view text) {
    const std::size_t n = std::min(text.size(), capacity_ - size_);
    std::memcpy(data_ + size_, text.data(), n);
    size_ += n;
    return *this;
  }
  /// `value` in decimal, at least `width` digits (zeros in front).
  FixedText& add_number(unsigned long long value, int width = 1) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && n < 24);
    while (n < width && n < 24) digits[n++] = '0';
    while (n > 0) add(std::string_view(&digits[--n], 1));
    return *this;
  }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

/// What the handler needs, made before any crash.
struct SignalReportTexts {
  int folder = -1;                     // the log base folder, or -1 when it could not be opened
  char crash_log[PATH_MAX + 16] = {};  // its crash.log, for the "saved to" line
  char system[PATH_MAX + 512] = {};    // "OS: ...\nArch: ...\nApp Version: ...\nWorking Dir: ...\n"
  char process_name[16] = {};          // what a thread's name reads when it has none of its own
  long utc_offset_seconds = 0;         // local time at preparation (a change of daylight saving
                                       // time since is not followed)
};

/// Two generations: a new preparation fills the one not in use, then publishes it.
SignalReportTexts g_signal_texts[2];
std::atomic<SignalReportTexts*> g_signal_report{nullptr};
std::atomic<bool> g_in_fatal_signal{false};
const SignalReportTexts kUnpreparedTexts{};

constexpr std::string_view kReportSeparator =
    "================================================================================";
constexpr std::string_view kReportRule = "----------------------------------------";

void write_fd_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

/// Days since 1970-01-01 to the civil date (proleptic Gregorian), integers only.
void civil_from_days(long long days, long long& year, unsigned& month, unsigned& day) {
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<long long>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

/// "YYYY-MM-DD HH:MM:SS.mmm" in the local time of the preparation.
void add_signal_time(FixedText& out, const SignalReportTexts& texts) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long local = static_cast<long long>(now.tv_sec) + texts.utc_offset_seconds;
  long long days = local / 86400;
  long long seconds = local % 86400;
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  long long year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  out.add_number(static_cast<unsigned long long>(year), 4).add("-").add_number(month, 2).add("-");
  out.add_number(day, 2).add(" ").add_number(static_cast<unsigned long long>(seconds / 3600), 2).add(":");
  out.add_number(static_cast<unsigned long long>(seconds / 60 % 60), 2).add(":");
  out.add_number(static_cast<unsigned long long>(seconds % 60), 2).add(".");
  out.add_number(static_cast<unsigned long long>(now.tv_nsec / 1'000'000), 3);
}

/// "main", the thread's own name, or "unnamed".
void add_signal_thread_name(FixedText& out, const SignalReportTexts& texts, long tid) {
  if (tid == ::getpid()) {
    out.add("main");
    return;
  }
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0 || name[0] == '\0' ||
      std::strncmp(name, texts.process_name, sizeof(texts.process_name)) == 0) {
    out.add("unnamed");
    return;
  }
  out.add(std::string_view(name, ::strnlen(name, 16)));
}

/// crash.log in the prepared folder, rotated first when it has reached the limit the way
/// `append_crash_report` does; -1 when it cannot be opened or is no regular file.
int open_signal_crash_log(int folder) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (folder < 0) return -1;
  int fd = ::openat(folder, "crash.log", kFlags, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  if (static_cast<std::uintmax_t>(st.st_size) >= kCrashLogRotateBytes) {
    // crash.log.1 over crash.log.2 (a folder there stops the rotation), then crash.log to .1.
    const bool older_moved = ::renameat(folder, "crash.log.1", folder, "crash.log.2") == 0 || errno == ENOENT;
    if (older_moved && ::renameat(folder, "crash.log", folder, "crash.log.1") == 0) {
      ::close(fd);
      fd = ::openat(folder, "crash.log", kFlags, 0600);
      if (fd < 0) return -1;
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
      }
    }
  }
  if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
  return fd;
}

/// The report up to the frames, then the frames, then its end.
void write_signal_report(int fd, std::string_view head, void* const* frames, int count) {
  write_fd_all(fd, head);
  ::backtrace_symbols_fd(frames, count, fd);
  write_fd_all(fd, "\n");
  write_fd_all(fd, kReportSeparator);
  write_fd_all(fd, "\n");
}

void on_fatal_signal(int sig) {
  // A second fault while the report is written (or a second thread's) ends the process.
  if (g_in_fatal_signal.exchange(true)) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    ::_exit(128 + sig);
  }
  const int saved_errno = errno;
  void* frames[128];
  const int count = ::backtrace(frames, 128);
  // The lines that led up to the crash reach the log file before the report.
  flush_log_file_after_crash();

  const SignalReportTexts* prepared = g_signal_report.load(std::memory_order_acquire);
  const SignalReportTexts& texts = prepared != nullptr ? *prepared : kUnpreparedTexts;
  const long tid = ::syscall(SYS_gettid);
  const char* description = ::sigdescr_np(sig);

  char buffer[8192];
  FixedText head(buffer, sizeof(buffer));
  head.add("\n").add(kReportSeparator).add("\n[CRASH REPORT] ");
  add_signal_time(head, texts);
  head.add("\n").add(kReportSeparator).add("\n\n").add(kReportRule).add("\nSystem Information\n");
  head.add(kReportRule)
      .add("\n")
      .add(std::string_view(texts.system, ::strnlen(texts.system, sizeof texts.system)));
  head.add("Thread: ");
  add_signal_thread_name(head, texts, tid);
  head.add(" (ID: ThreadId(").add_number(static_cast<unsigned long long>(tid)).add("))\n\n");
  head.add(kReportRule).add("\nError Details\n").add(kReportRule).add("\nMessage: fatal signal ");
  head.add_number(static_cast<unsigned long long>(sig)).add(" (");
  head.add(description != nullptr ? std::string_view(description) : std::string_view("Unknown signal"));
  head.add(")\n\nLocation: File: unknown\n         Line: 0\n         Column: 0\n\n").add(kReportRule);
  head.add("\nStack Trace (Backtrace)\n").add(kReportRule).add("\n");

  const int crash_log = open_signal_crash_log(texts.folder);
  if (crash_log >= 0) {
    write_signal_report(crash_log, head.view(), frames, count);
    ::close(crash_log);
    write_fd_all(STDERR_FILENO, "\n[Larkspan] Crash log saved to: ");
    write_fd_all(STDERR_FILENO,
                 std::string_view(texts.crash_log, ::strnlen(texts.crash_log, sizeof texts.crash_log)));
    write_fd_all(STDERR_FILENO, "\n");
  }
  write_signal_report(STDERR_FILENO, head.view(), frames, count);
  write_fd_all(STDERR_FILENO, "\n");
  errno = saved_errno;
  // The previous (default) handler ends the process.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

std::string format_crash_report(const CrashInfo& info) {
  const std::string sep(80, '=');
  const std::string rule(40, '-');
  struct utsname uts {};
  ::uname(&uts);
  const std::string system = fmt::format(
      "OS: linux (unix)\nArch: {}\nApp Version: {}\nWorking Dir: {}\nThread: {} (ID: ThreadId({}))",
      uts.machine[0] ? uts.machine : "unknown", version::current(), current_dir_text(), thread_name(),
      ::syscall(SYS_gettid));
  const std::string message = info.message.empty()
                                  ? fmt::format("panicked at {}:{}:{}:", info.file, info.line, info.column)
                                  : info.message;
  const std::string location =
      fmt::format("File: {}\n         Line: {}\n         Column: {}", info.file, info.line, info.column);
  return fmt::format(
      "\n{sep}\n[CRASH REPORT] {time}\n{sep}\n\n{rule}\nSystem "
      "Information\n{rule}\n{system}\n\n{rule}\nError "
      "Details\n{rule}\nMessage: {message}\n\nLocation: {location}\n\n{rule}\nStack Trace "
      "(Backtrace)\n{rule}\n{backtrace}\n\n{sep}\n",
      fmt::arg("sep", sep), fmt::arg("rule", rule), fmt::arg("time", local_time_text()),
      fmt::arg("system", system), fmt::arg("message", message), fmt::arg("location", location),
      fmt::arg("backtrace", info.backtrace));
}

std::filesystem::path rotated_path(const std::filesystem::path& path, int n) {
  return config::path_with_suffix(path, fmt::format(".{}", n));
}

bool append_crash_report(const std::filesystem::path& crash_log, const std::string& report) {
  (void)config::ensure_dir(crash_log.parent_path());
  std::error_code ec;
  std::lock_guard lock(crash_log_lock());
  const auto size = std::filesystem::file_size(crash_log, ec);
  if (!ec && size >= kCrashLogRotateBytes) {
    const std::pair<std::filesystem::path, std::filesystem::path> moves[] = {
        {rotated_path(crash_log, 1), rotated_path(crash_log, 2)}, {crash_log, rotated_path(crash_log, 1)}};
    for (const auto& [from, to] : moves) {
      if (!std::filesystem::exists(from, ec)) continue;
      if (std::filesystem::exists(to, ec) && !std::filesystem::remove(to, ec)) break;
      std::filesystem::rename(from, to, ec);
      if (ec) break;
    }
  }
  // Opened the careful way: a link or pipe planted as crash.log is refused, never written through.
  auto opened = files::open_for_append(crash_log);
  if (!opened) return false;
  const int fd = opened->get();
  std::size_t written = 0;
  while (written < report.size()) {
    const ssize_t n = ::write(fd, report.data() + written, report.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

void write_crash_log(const CrashInfo& info) {
  // The lines that led up to the crash reach the log file before the report.
  flush_log_file_after_crash();
  const auto path = crash_log::get_log_base_dir() / "crash.log";
  const std::string report = format_crash_report(info);
  if (append_crash_report(path, report)) {
    write_stderr(fmt::format("\n[Larkspan] Crash log saved to: {}\n", path.string()));
  }
  write_stderr(report + "\n");
}

void prepare_signal_crash_report() {
  SignalReportTexts* const in_use = g_signal_report.load(std::memory_order_acquire);
  SignalReportTexts& next = in_use == &g_signal_texts[0] ? g_signal_texts[1] : g_signal_texts[0];
  if (next.folder >= 0) ::close(next.folder);
  next = SignalReportTexts{};
  const auto folder = crash_log::get_log_base_dir();
  next.folder = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const auto crash_log = (folder / "crash.log").string();
  std::snprintf(next.crash_log, sizeof next.crash_log, "%s", crash_log.c_str());
  struct utsname uts {};
  ::uname(&uts);
  const std::string system =
      fmt::format("OS: linux (unix)\nArch: {}\nApp Version: {}\nWorking Dir: {}\n",
                  uts.machine[0] ? uts.machine : "unknown", version::current(), current_dir_text());
  std::snprintf(next.system, sizeof next.system, "%s", system.c_str());
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) == 0)
    std::memcpy(next.process_name, name, sizeof next.process_name);
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local) != nullptr) next.utc_offset_seconds = local.tm_gmtoff;
  g_signal_report.store(&next, std::memory_order_release);
}

void install_crash_handler() {
  const char* current = std::getenv(kBacktraceVariable);
  if (current == nullptr || !text::is_valid_utf8(current)) ::setenv(kBacktraceVariable, "1", 1);
  // The first backtrace loads the unwinder, which allocates: done here, never in a handler.
  void* first_frames[4];
  (void)::backtrace(first_frames, 4);
  prepare_signal_crash_report();
  g_previous_terminate = std::set_terminate(on_terminate);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
  }
  // A stack of its own, so a stack overflow can still be reported. Static storage that is
  // never freed: a fatal signal while the process ends (its static objects being destroyed)
  // still runs the handler on it.
  alignas(16) static constinit char alt_stack[64 * 1024] = {};
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);
}

void fatal(std::string message, std::source_location where) {
  CrashInfo info{std::move(message), where.file_name(), static_cast<unsigned>(where.line()),
                 static_cast<unsigned>(where.column()), capture_backtrace()};
  write_crash_log(info);
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace larkspan::app
