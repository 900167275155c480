/*
 * Validates the destination of a support bundle, then collects the report, notices, log tails and
 * environment facts into one ZIP. write_export_bundle does not check its path, so
 * check_destination has to come first. Failures while writing all come back as the single code
 * kExportFailed.
 */
#include "doctor/export_bundle.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "base/config/crash_log_paths.hpp"
#include "base/config/files.hpp"
#include "base/config/paths.hpp"
#include "base/support/path_text.hpp"
#include "base/support/text.hpp"
#include "base/support/version.hpp"
#include "base/zip/zip_writer.hpp"
#include "codex/cli/secret_redaction.hpp"
#include "doctor/scan.hpp"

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

}  // namespace

// With a limit of 4, a file holding "abcdef" is read as "bcdef"; that is 5 bytes, so the first is
// dropped and the marker is put before "cdef". A file of exactly 4 bytes comes back whole, without
// the marker.
std::optional<std::string> read_log_tail(const fs::path& path, std::uint64_t limit) {
  // One byte more than the tail shows whether anything before it was left out.
  auto tail = larkspan::files::read_tail(path, limit + 1);
  if (!tail) return std::nullopt;
  const bool omitted = tail->size() > limit;
  std::string out = omitted ? std::string(kOmittedMarker) : std::string();
  // The cut falls on a byte, not a character, so the tail may start inside a multi-byte sequence;
  // lossy_utf8 is what makes the result valid text again.
  return out + text::lossy_utf8(std::string_view(*tail).substr(omitted ? 1 : 0));
}

std::expected<fs::path, std::string> check_destination(std::string_view given) {
  const auto bad = std::unexpected(std::string(kBadDestination));
  if (!path_text::is_whole(given)) return bad;
  const fs::path path{std::string(text::trim(given))};
  if (!path.is_absolute()) return bad;
  const std::string extension = path.extension().string();
  // extension() includes the dot, hence substr(1), and the empty test has to come first because
  // substr(1) throws on an empty string. The comparison ignores case, so "bundle.ZIP" passes.
  if (extension.empty() || !text::ascii_iequals(extension.substr(1), "zip")) return bad;
  if (!path.has_parent_path() || path.parent_path() == path) return bad;
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is accepted as the parent.
  if (::stat(path.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return bad;
  return path;
}

std::string environment_text() {
  return "app: Larkspan " + std::string(version::current()) + "\nos: linux " + std::string(kArchitecture) +
         "\ngenerated_at: " + now_rfc3339() + "\n";
}

std::expected<void, std::string> write_export_bundle(const fs::path& destination,
                                                     std::string_view report_json,
                                                     std::string_view notices_json,
                                                     const std::optional<std::string>& diagnostics) {
  const auto failed = std::unexpected(std::string(kExportFailed));
  auto archive = zip::ZipWriter::create(destination);
  if (!archive) return failed;
  bool ok =
      archive->add("doctor-report.json", report_json) && archive->add("proxy-notices.json", notices_json);
  // The tails pass through the secret rules: the bundle is made to be shared.
  if (ok) {
    // A log that cannot be read leaves ok true and its entry out of the archive; only a failed add
    // stops the export.
    if (auto log = read_log_tail(crash_log::get_log_dir() / "lk-dev.log", kAppLogTail))
      ok = archive->add("app.log", codex_cli::redact_secrets(*log));
  }
  if (ok) {
    if (auto crash = read_log_tail(config::get_app_config_dir() / "crash.log", kCrashLogTail))
      ok = archive->add("crash.log", codex_cli::redact_secrets(*crash));
  }
  if (ok && diagnostics) ok = archive->add("call-output-diagnostics.txt", *diagnostics);
  ok = ok && archive->add("environment.txt", environment_text());
  // commit runs only when every add succeeded, so an incomplete archive is never put in place.
  if (!ok || !archive->commit()) return failed;  // the writer removes its temporary file
  return {};
}

}  // namespace larkspan::doctor
