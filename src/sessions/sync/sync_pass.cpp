#include "sessions/sync/sync_pass.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/config/atomic_write.hpp"
#include "base/support/text.hpp"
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

std::optional<std::string> read_small_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.resize(4096);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

/// False when another installation already owns the device folder's name.
bool claim_device_folder(const SyncContext& context, CodexSessionSyncReport& report) {
  if (context.device_id.empty()) return true;
  const auto file = context.sync_root / context.device_name / std::string(kDeviceIdFile);
  if (auto stored = read_small_text(file)) {
    const auto id = text::trim(*stored);
    if (!id.empty()) {
      if (id == context.device_id) return true;
      report.errors.push_back(
          fmt::format("另一台 Mac 已使用设备名「{}」。\n已暂停上传，请在设置中更名。", context.device_name));
      return false;
    }
  }
  (void)config::write_file_atomic(file,
                                  context.device_id);  // a failure only means the claim is made next time
  return true;
}

void push(const SyncContext& context, const fs::path& device_sessions, CodexSessionSyncReport& report) {
  const auto found = scan_session_files(context.sessions_dir, context.sync_root);
  for (const auto& file : found.files) {
    if (is_conflict_copy(file)) continue;
    const auto relative = relative_below(file, context.sessions_dir);
    copy_session_file(file, device_sessions / relative, CopyDirection::Push, path_text(relative), report);
  }
}

void install(const SyncContext& context, CodexSessionSyncReport& report) {
  for (const auto& folder : device_folders(context.sync_root)) {
    if (path_text(folder.filename()) == context.device_name) continue;
    const auto sessions = folder / "sessions";
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(sessions, ec)) || !context.receive) continue;
    const auto found = scan_session_files(sessions);
    report.download_requests += found.placeholders.size();
    for (const auto& file : found.files) {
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
  if (!validate_device_name(context.device_name)) {
    report.errors.emplace_back(kDeviceNameInvalid);
    report.finished_at = now_unix_ms();
    return report;
  }
  const auto device_sessions = context.sync_root / context.device_name / "sessions";
  for (const auto& folder : {context.sessions_dir, device_sessions}) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
      report.errors.push_back(fmt::format("无法创建文件夹。\n{}", ec.message()));
      report.finished_at = now_unix_ms();
      return report;
    }
  }
  if (claim_device_folder(context, report)) push(context, device_sessions, report);
  install(context, report);
  report.finished_at = now_unix_ms();
  return report;
}

}  // namespace larkspan::sessions::sync
