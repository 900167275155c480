// The process-wide crash handler: on a fatal failure of any thread (an
// uncaught exception, a fatal signal, `fatal`) it appends a crash report to
// `crash.log` in the log base folder (rotated to `crash.log.1` and
// `crash.log.2` at 5 MiB), prints its path and the report to standard error,
// then lets the previous handler end the process. Never fails itself. A fatal signal's report
// is written without allocating, so a damaged heap cannot stop the process from ending.
#pragma once

#include <filesystem>
#include <source_location>
#include <string>

namespace larkspan::app {

/// Name of the environment variable that switches on crash backtraces.
inline constexpr const char* kBacktraceVariable = "LARKSPAN_BACKTRACE";
/// Size at which `crash.log` is rotated before the next report.
inline constexpr std::uintmax_t kCrashLogRotateBytes = 5'242'880;

struct CrashInfo {
  std::string message;
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
  std::string backtrace;
};

/// The report text for `info` on the calling thread.
std::string format_crash_report(const CrashInfo& info);

/// `path` with "." and the number appended (crash.log -> crash.log.1).
std::filesystem::path rotated_path(const std::filesystem::path& path, int n);

/// Rotates `crash_log` when it is large and appends `report`; true when the
/// file could be opened.
bool append_crash_report(const std::filesystem::path& crash_log, const std::string& report);

/// The handler's body: report into the log base folder, then to standard error.
void write_crash_log(const CrashInfo& info);

/// Sets the backtrace variable to "1" when unset and installs the handler for
/// uncaught exceptions and fatal signals. Called once, first thing at start.
void install_crash_handler();

/// Readies the report of a fatal signal for the log base folder as it is now: the folder is
/// opened and the texts that do not change are written out, so the signal handler neither
/// allocates nor takes a lock (after a heap fault either would hang the process). Called by
/// `install_crash_handler` and again once start-up has settled the data folder.
void prepare_signal_crash_report();

/// Ends the process after a crash report, for failures the program cannot
/// survive (a broken invariant at start).
[[noreturn]] void fatal(std::string message, std::source_location where = std::source_location::current());

}  // namespace larkspan::app
