#include "app/crash_handler.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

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

void on_fatal_signal(int sig) {
  CrashInfo info;
  info.message = fmt::format("fatal signal {} ({})", sig, ::strsignal(sig));
  info.file = "unknown";
  info.backtrace = capture_backtrace();
  write_crash_log(info);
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

void install_crash_handler() {
  const char* current = std::getenv(kBacktraceVariable);
  if (current == nullptr || !text::is_valid_utf8(current)) ::setenv(kBacktraceVariable, "1", 1);
  g_previous_terminate = std::set_terminate(on_terminate);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
  }
  // A stack of its own, so a stack overflow can still be reported.
  static std::vector<char> alt_stack(64 * 1024);
  stack_t ss{};
  ss.ss_sp = alt_stack.data();
  ss.ss_size = alt_stack.size();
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
