#include "sessions/sync/sync_pass.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <system_error>

#include "base/config/files.hpp"
#include "base/config/paths.hpp"
#include "base/runtime/exit_signal.hpp"
#include "base/support/text.hpp"
#include "base/support/unique_fd.hpp"
#include "sessions/sync/copy_temporaries.hpp"
#include "sessions/sync/session_files.hpp"
#include "sessions/sync/sync_paths.hpp"

namespace larkspan::sessions::sync {
namespace fs = std::filesystem;
namespace {

/// The path of `file` below `base`; its file name when it is not below.
fs::path relative_below(const fs::path& file, const fs::path& base) {
  if (!starts_with_components(file, base)) return file.filename();
  auto relative = file.lexically_relative(base);
  return relative.empty() ? file.filename() : relative;
}

// Writes the device id through the device folder's own descriptor: a temporary file
// (owner-only, never through a link) renamed over the id file.
bool write_device_id(int folder, const std::string& id) {
  const std::string name(kDeviceIdFile);
  const std::string temporary = "." + name + ".tmp." + std::to_string(::getpid());
  UniqueFd out(
      ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return false;
  bool written = ::write(out.get(), id.data(), id.size()) == static_cast<ssize_t>(id.size()) &&
                 ::fsync(out.get()) == 0 && out.close() == 0 &&
                 ::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0;
  if (!written) (void)::unlinkat(folder, temporary.c_str(), 0);
  return written;
}

/// False when another installation already owns the device folder's name. An id file that is
/// missing, blank or cannot be read as text is this installation's to write (replacing a link
/// or anything else there, never writing through it); a failed write is made again next pass.
bool claim_device_folder(const SyncContext& context, CodexSessionSyncReport& report) {
  if (context.device_id.empty()) return true;
  const auto device_dir = context.sync_root / context.device_name;
  const auto file = device_dir / std::string(kDeviceIdFile);
  // The id is one short line; another computer could plant anything here.
  constexpr std::uint64_t kMaxDeviceIdBytes = 4096;
  auto stored = files::read_file_below(device_dir, file, kMaxDeviceIdBytes);
  std::optional<std::string_view> id;  // the id the file holds, when it holds one as text
  if (stored && text::is_valid_utf8(*stored) && !text::trim(*stored).empty()) id = text::trim(*stored);
  if (id == context.device_id) return true;
  if (id || (!stored && stored.error().fault == files::ReadFault::TooLarge)) {  // far longer than an id
    report.errors.push_back(
        fmt::format("另一台 Mac 已使用设备名「{}」。\n已暂停上传，请在设置中更名。", context.device_name));
    return false;
  }
  if (auto folder = files::open_folder_below(device_dir, device_dir, true))
    (void)write_device_id(folder->get(), context.device_id);
  return true;
}

void push(const SyncContext& context, const fs::path& device_sessions, CodexSessionSyncReport& report) {
  const auto found = scan_session_files(context.sessions_dir, context.sync_root);
  for (const auto& file : found.files) {
    if (runtime::exit_begun()) return;
    if (is_conflict_copy(file)) continue;
    const auto relative = relative_below(file, context.sessions_dir);
    copy_session_file(file, device_sessions / relative, CopyDirection::Push, path_text(relative), report,
                      context.sync_root / context.device_name);
  }
}

void install(const SyncContext& context, CodexSessionSyncReport& report) {
  for (const auto& folder : device_folders(context.sync_root)) {
    if (runtime::exit_begun()) return;
    if (path_text(folder.filename()) == context.device_name) continue;
    const auto sessions = folder / "sessions";
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(sessions, ec)) || !context.receive) continue;
    const auto found = scan_session_files(sessions);
    report.download_requests += found.placeholders.size();
    for (const auto& file : found.files) {
      if (runtime::exit_begun()) return;
      if (is_conflict_copy(file)) continue;
      const auto relative = relative_below(file, sessions);
      copy_session_file(file, context.sessions_dir / relative, CopyDirection::Install, path_text(relative),
                        report);
    }
  }
}

}  // namespace

CodexSessionSyncReport run_sync(const SyncContext& context) {
  CodexSessionSyncReport report;
  if (runtime::exit_begun()) return report;  // nothing starts once the exit has begun
  if (!validate_device_name(context.device_name)) {
    report.errors.emplace_back(kDeviceNameInvalid);
    report.finished_at = now_unix_ms();
    return report;
  }
  const auto device_sessions = context.sync_root / context.device_name / "sessions";
  for (const auto& folder : {context.sessions_dir, context.sync_root}) {
    if (auto made = config::ensure_dir(folder); !made) {
      report.errors.push_back(fmt::format("无法创建文件夹。\n{}", made.error().source));
      report.finished_at = now_unix_ms();
      return report;
    }
  }
  // This computer's folder in the shared root: owner-only, and never reached through a link
  // another computer may have planted: with a link there, the pass ends here.
  if (auto made = files::open_folder_below(context.sync_root / context.device_name, device_sessions, true);
      !made) {
    report.errors.push_back(fmt::format("无法创建文件夹。\n{}", made.error().message()));
    report.finished_at = now_unix_ms();
    return report;
  }
  // Copies a killed pass left half made go first (this computer's folder only).
  if (claim_device_folder(context, report)) {
    (void)remove_left_copy_temporaries(device_sessions);
    push(context, device_sessions, report);
  }
  (void)remove_left_copy_temporaries(context.sessions_dir);
  install(context, report);
  report.finished_at = now_unix_ms();
  return report;
}

}  // namespace larkspan::sessions::sync
