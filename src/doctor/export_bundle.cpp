#include "doctor/export_bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "base/config/crash_log_paths.hpp"
#include "base/config/paths.hpp"
#include "base/support/text.hpp"
#include "base/support/version.hpp"
#include "codex/cli/secret_redaction.hpp"
#include "doctor/scan.hpp"
#include "doctor/zip_writer.hpp"

namespace larkspan::doctor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOmittedMarker = "[\xE2\x80\xA6 earlier lines omitted \xE2\x80\xA6]\n";

#if defined(__x86_64__)
constexpr std::string_view kArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArchitecture = "aarch64";
#else
constexpr std::string_view kArchitecture = "unknown";
#endif

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::optional<std::string> read_log_tail(const fs::path& path, std::uint64_t limit) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(::fileno(file.get()), &st) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t start = size > limit ? size - limit : 0;
  if (std::fseek(file.get(), static_cast<long>(start), SEEK_SET) != 0) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - bytes.size()));
    const std::size_t n = std::fread(buffer, 1, want, file.get());
    if (n == 0) {
      if (std::ferror(file.get())) return std::nullopt;
      break;
    }
    bytes.append(buffer, n);
  }
  std::string out = size > limit ? std::string(kOmittedMarker) : std::string();
  return out + text::lossy_utf8(bytes);
}

std::expected<fs::path, std::string> check_destination(std::string_view given) {
  const fs::path path{std::string(text::trim(given))};
  const auto bad = std::unexpected(std::string(kBadDestination));
  if (!path.is_absolute()) return bad;
  const std::string extension = path.extension().string();
  if (extension.empty() || !text::ascii_iequals(extension.substr(1), "zip")) return bad;
  if (!path.has_parent_path() || path.parent_path() == path) return bad;
  struct stat st {};
  if (::stat(path.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return bad;
  return path;
}

std::string environment_text() {
  return "app: Larkspan " + std::string(version::current()) + "\nos: linux " + std::string(kArchitecture) +
         "\ngenerated_at: " + now_rfc3339() + "\n";
}

std::expected<void, std::string> write_export_bundle(const fs::path& destination, std::string_view report_json,
                                                     std::string_view notices_json,
                                                     const std::optional<std::string>& diagnostics) {
  const auto failed = std::unexpected(std::string(kExportFailed));
  const fs::path temporary = config::path_with_suffix(destination, ".part");
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failed;
  char buffer[8192];  // outlives the stream that buffers into it
  std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "wb"));
  if (!file) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return failed;
  }
  std::setvbuf(file.get(), buffer, _IOFBF, sizeof buffer);

  ZipWriter zip(file.get());
  bool ok = zip.add("doctor-report.json", report_json) && zip.add("proxy-notices.json", notices_json);
  // The tails pass through the secret rules: the bundle is made to be shared.
  if (ok) {
    if (auto log = read_log_tail(crash_log::get_log_dir() / "lk-dev.log", kAppLogTail))
      ok = zip.add("app.log", codex_cli::redact_secrets(*log));
  }
  if (ok) {
    if (auto crash = read_log_tail(config::get_app_config_dir() / "crash.log", kCrashLogTail))
      ok = zip.add("crash.log", codex_cli::redact_secrets(*crash));
  }
  if (ok && diagnostics) ok = zip.add("call-output-diagnostics.txt", *diagnostics);
  ok = ok && zip.add("environment.txt", environment_text()) && zip.finish();
  ok = ok && ::fsync(::fileno(file.get())) == 0;
  ok = std::fclose(file.release()) == 0 && ok;
  if (!ok || ::rename(temporary.c_str(), destination.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return failed;
  }
  return {};
}

}  // namespace larkspan::doctor
