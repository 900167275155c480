// File primitives of the guarded writer: regular files only, atomic writes flushed to disk.
#include "base/config/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/config/atomic_write.hpp"
#include "base/config/paths.hpp"
#include "base/support/text.hpp"
#include "base/support/unique_fd.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config_write/codex_config_write.hpp"

namespace larkspan::codex_config_write {

namespace fs = std::filesystem;

namespace {

AppError io_errno(const fs::path& path, int e) {
  return error::io_at(path, std::error_code(e, std::system_category()));
}

AppError unsafe_file(const fs::path& path) {
  std::string p = error::path_text(path);
  return error::localized(kUnsafeFileCode, "配置路径不是普通文件，请检查：" + p,
                          "The configuration path is not a regular file. Please check " + p + ".");
}

AppResult<void> fsync_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(io_errno(dir, errno));
  if (::fsync(fd.get()) != 0) return fail(io_errno(dir, errno));
  return {};
}

}  // namespace

bool is_write_conflict(const AppError& error) { return error.code == kWriteConflictCode; }

files::ReadResult<std::optional<std::string>> read_guarded_file(const fs::path& path, std::uint64_t cap) {
  return files::read_file_if_exists(path, cap, files::Links::RefuseLast);
}

AppResult<std::optional<std::string>> guarded_file_text(const fs::path& path,
                                                        files::ReadResult<std::optional<std::string>> read) {
  if (!read) {
    switch (read.error().fault) {
      case files::ReadFault::Linked:
      case files::ReadFault::NotRegular:
        return fail(unsafe_file(path));
      case files::ReadFault::TooLarge:
        return fail(AppError::msg(read.error().message()));
      default:
        return fail(read.error().app_error());
    }
  }
  if (*read && !text::is_valid_utf8(**read))
    return fail(error::io_at(path, "stream did not contain valid UTF-8"));
  return std::move(*read);
}

namespace {
// config.toml, the model catalogue and their saved copies: the largest of them is the catalogue.
constexpr std::uint64_t kMaxGuardedFileBytes = 33'554'432;
}  // namespace

AppResult<std::optional<std::string>> read_regular_file(const fs::path& path) {
  return guarded_file_text(path, read_guarded_file(path, kMaxGuardedFileBytes));
}

AppResult<bool> regular_file_exists(const fs::path& path) {
  auto opened = files::open_for_reading(path, kMaxGuardedFileBytes, files::Links::RefuseLast);
  if (opened) return true;
  if (opened.error().fault == files::ReadFault::Missing) return false;
  auto refused = guarded_file_text(path, std::unexpected(std::move(opened.error())));
  return fail(std::move(refused.error()));
}

AppResult<void> write_or_remove_file(const fs::path& path, const std::optional<std::string>& text) {
  // What stands at the path is replaced only when it is a file the writer would read; its text is
  // not needed (near the size limit it is megabytes, beside the texts of the write).
  if (auto present = regular_file_exists(path); !present) return fail(std::move(present.error()));
  if (text) {
    // The final name only ever appears complete: never created empty first.
    if (auto w = config::write_file_atomic(path, *text); !w) return fail(w.error());
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return fail(io_errno(path, errno));
    if (::fsync(fd.get()) != 0) return fail(io_errno(path, errno));
    return {};
  }
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return fail(io_errno(path, errno));
  }
  return fsync_dir(path.parent_path());
}

AppResult<bool> file_matches(const fs::path& codex_home, const Change& change,
                             const std::optional<std::string>& expected) {
  fs::path path = codex_home / (change.target == ChangeTarget::Config ? std::string_view("config.toml")
                                                                      : kCatalogFileName);
  auto current = read_regular_file(path);
  if (!current) return fail(current.error());
  return *current == expected;
}

AppResult<void> validate_toml_text(std::string_view text, const fs::path& path) {
  // A text an edit gave is passed on parsed without the judge's reading (`document_text`): the
  // judge reads it here, before it is written, with as little kept beside it as it takes.
  auto* scope = toml_edit::JudgedTextsScope::current();
  if (scope && scope->parsed(text) && !scope->judged_valid(text)) {
    if (auto bad = scope->check_parsed(text))
      return fail(error::toml_at(path, codex_config::format_toml_error(*bad)));
    return {};
  }
  // A large text is judged before the editor models it, not beside the model: near the size
  // limit the judge's nodes (some 50 MB) and the document (some 70 MB) would stand together. The
  // scope remembers the verdict, so the parse below models it only; a text refused is refused
  // again, with the parse's own message.
  if (scope && text.size() >= toml_edit::kLargeText) (void)toml_edit::check(text);
  auto doc = toml_edit::Document::parse(text);
  if (!doc) return fail(error::toml_at(path, codex_config::format_toml_error(doc.error())));
  return {};
}

}  // namespace larkspan::codex_config_write
