#include "settings/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/config/atomic_write.hpp"
#include "base/config/data_dir_check.hpp"
#include "base/config/paths.hpp"
#include "base/config/set_aside.hpp"
#include "base/config/state_file.hpp"
#include "base/support/clock_text.hpp"
#include "base/support/text.hpp"
#include "platform/data_protection.hpp"

namespace larkspan::settings {

namespace {

constexpr std::string_view kPoisonText = "poisoned lock: another task failed inside";
constexpr std::string_view kNestedUpdateText = "settings update inside a settings call on the same thread";

struct Store {
  std::filesystem::path dir;   // the data folder this copy belongs to
  std::filesystem::path path;  // the settings file this copy was loaded from
  std::shared_mutex mutex;
  AppSettings settings;
  std::atomic<bool> poisoned{false};
  /// The data-folder epoch at which `dir` was last found to be the current folder.
  std::atomic<std::uint64_t> checked_epoch{0};
};

std::mutex g_init_mutex;
std::atomic<Store*> g_store{nullptr};
/// Copies of an earlier data folder, kept because a reader may still be inside one
/// (guarded by g_init_mutex).
std::vector<std::unique_ptr<Store>>& retired_stores() {
  static std::vector<std::unique_ptr<Store>> stores;
  return stores;
}
std::atomic<bool> g_unreadable_at_start{false};  // UNREADABLE_AT_START
/// Bumped after every change of the record readers see (see settings_generation).
std::atomic<std::uint64_t> g_generation{1};

// ---- credentials ------------------------------------------------------------

/// Calls `fn(name, value)` for every non-empty credential member of the record.
template <typename Settings, typename Fn>
void for_each_credential(Settings& s, Fn&& fn) {
  if (s.webdav_sync && !s.webdav_sync->password.empty()) fn("webdavSync.password", s.webdav_sync->password);
  if (s.s3_sync && !s.s3_sync->secret_access_key.empty())
    fn("s3Sync.secretAccessKey", s.s3_sync->secret_access_key);
  if (s.image_gen && !s.image_gen->relay_api_key.empty())
    fn("imageGen.relayApiKey", s.image_gen->relay_api_key);
  if (s.quorvel_official && s.quorvel_official->api_key && !s.quorvel_official->api_key->empty()) {
    fn("quorvelOfficial.apiKey", *s.quorvel_official->api_key);
  }
}

/// Opens protected credentials. A value that cannot be opened (sealed under another
/// user's key) is kept as it is, so that a save never loses it.
void unprotect_credentials(AppSettings& s) {
  for_each_credential(s, [](std::string_view name, std::string& value) {
    if (!platform::is_protected(value)) return;
    auto clear = platform::unprotect(value);
    if (clear) {
      value = std::move(*clear);
    } else {
      spdlog::warn("设置中的凭据无法解除保护，保留原值: {}: {}", name, clear.error().display());
    }
  });
}

AppResult<void> protect_credentials(AppSettings& s) {
  AppResult<void> result;
  for_each_credential(s, [&](std::string_view name, std::string& value) {
    if (!result) return;
    auto sealed = platform::protect(value);
    if (!sealed) {
      result =
          fail(AppError::io_context(fmt::format("无法保护设置中的凭据 {}", name), sealed.error().display()));
      return;
    }
    value = std::move(*sealed);
  });
  return result;
}

// ---- load ---------------------------------------------------------------------

bool set_aside(const std::filesystem::path& path, std::string_view reason, std::string_view error,
               std::string_view bytes);

enum class ReadOutcome { Ok, Missing, Failed };

// settings.json is a few kilobytes; a file past this is not one the program wrote.
constexpr std::uint64_t kMaxSettingsBytes = 16 * 1024 * 1024;

// The file may be a link the user made (to a dotfiles folder, say): its bytes are read from
// the regular file at the end of the chain, the one every save replaces. A link that leads to
// nothing, or to anything but a regular file, is a file that cannot be read.
ReadOutcome read_whole_file(const std::filesystem::path& path, std::string& bytes, std::string& error_text) {
  auto read = config::read_state_file(path, kMaxSettingsBytes);
  if (!read) {
    error_text = read.error().message();
    return ReadOutcome::Failed;
  }
  if (!*read) return ReadOutcome::Missing;
  bytes = std::move(**read);
  return ReadOutcome::Ok;
}

/// Byte index of the first invalid UTF-8 sequence.
std::size_t first_invalid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > bytes.size() || !text::is_valid_utf8(bytes.substr(i, len))) return i;
    i += len;
  }
  return i;
}

AppSettings load_app_settings() {
  const auto path = get_settings_path();
  std::string bytes;
  std::string read_error;
  AppSettings result;
  bool unreadable = false;
  switch (read_whole_file(path, bytes, read_error)) {
    case ReadOutcome::Missing:
      break;
    case ReadOutcome::Failed:
      spdlog::error("读取设置文件失败，将使用默认设置并停用保存，以免覆盖原文件。路径: {}, 错误: {}",
                    error::path_text(path), read_error);
      unreadable = true;
      break;
    case ReadOutcome::Ok:
      if (!text::is_valid_utf8(bytes)) {
        // Without a copy the file is the only place its content lives: keep it.
        unreadable =
            !set_aside(path, "设置文件不是 UTF-8 文本",
                       fmt::format("invalid utf-8 sequence from index {}", first_invalid_utf8(bytes)), bytes);
        break;
      }
      if (auto parsed = parse_app_settings(bytes)) {
        result = std::move(*parsed);
        unprotect_credentials(result);
        normalize_app_settings(result);
      } else {
        unreadable = !set_aside(path, "解析设置文件失败", parsed.error().text(), bytes);
      }
      break;
  }
  g_unreadable_at_start.store(unreadable);
  return result;
}

/// The copy of the current data folder's settings: loaded on first use, and loaded
/// again when the data folder is another one than the copy's, so that a change is never
/// saved over another folder's file.
Store& store() {
  // Every settings read passes here: while nothing that decides the data folder changed, the
  // folder found last is still the one; otherwise it is compared without building its path.
  const std::uint64_t epoch = config::data_dir_epoch();
  if (Store* s = g_store.load(std::memory_order_acquire); s != nullptr) {
    if (s->checked_epoch.load(std::memory_order_acquire) == epoch) return *s;
    if (config::is_app_config_dir(s->dir)) {
      s->checked_epoch.store(epoch, std::memory_order_release);
      return *s;
    }
  }
  auto dir = config::get_app_config_dir();
  auto path = dir / "settings.json";
  std::lock_guard init(g_init_mutex);
  if (Store* s = g_store.load(std::memory_order_acquire); s != nullptr && s->path == path) {
    s->checked_epoch.store(epoch, std::memory_order_release);
    return *s;
  }
  auto fresh = std::make_unique<Store>();
  fresh->checked_epoch.store(epoch, std::memory_order_relaxed);
  fresh->dir = std::move(dir);
  fresh->path = std::move(path);
  fresh->settings = load_app_settings();
  Store* s = fresh.release();  // lives for the process
  if (Store* old = g_store.exchange(s, std::memory_order_acq_rel)) retired_stores().emplace_back(old);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  return *s;
}

void warn_poisoned() { spdlog::warn("设置锁已毒化，使用恢复值: {}", kPoisonText); }

// ---- calls made while this thread holds the lock --------------------------------------

/// The store whose lock this thread holds, and whether for writing. A settings call made while
/// it does would ask for that lock again: glibc refuses a second write lock with EDEADLK (the
/// update then fails and poisons the store), and a write lock asked under a read lock never comes.
struct HeldLock {
  const Store* store = nullptr;
  bool exclusive = false;
};
thread_local HeldLock t_held;

/// Marks the lock of `s` as held by this thread for the scope (reads may nest in reads).
class Holding {
 public:
  Holding(const Store& s, bool exclusive) : saved_(t_held) { t_held = HeldLock{&s, exclusive}; }
  ~Holding() { t_held = saved_; }
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;

 private:
  HeldLock saved_;
};

bool holds_for_writing(const Store& s) { return t_held.store == &s && t_held.exclusive; }
bool holds(const Store& s) { return t_held.store == &s; }

/// A settings call made inside a settings update on the same thread (or an update inside a
/// read): a fault of the caller, who must read what the change needs before the update. Builds
/// with assertions stop here; the others log it and answer without asking for the lock again.
void nested_call(std::string_view call) {
  spdlog::error("设置更新或读取期间，同一线程又调用了{}：应先读取所需的设置再更新", call);
  assert(!"a settings call made while this thread holds the settings lock");
}

}  // namespace

std::filesystem::path get_settings_path() { return config::get_app_config_dir() / "settings.json"; }

AppError unreadable_not_saved_error() {
  return error::localized(
      "settings.unreadable_not_saved",
      "设置文件无法读取，为避免覆盖原文件，本次没有保存。请检查 settings.json 的权限后重新启动应用。",
      "The settings file could not be read, so this change was not saved to avoid overwriting it. Please "
      "check "
      "the permissions of settings.json and restart the app.");
}

bool saving_disabled() {
  store();
  return g_unreadable_at_start.load();
}

namespace {

/// The timestamped copy, made as every damaged file of the data folder is kept: owner-only,
/// never over an earlier copy, and once for the same damaged bytes (a file that stays damaged,
/// behind a link say, leaves one copy however often it is loaded). True when it is kept.
bool set_aside(const std::filesystem::path& path, std::string_view reason, std::string_view error,
               std::string_view bytes) {
  std::error_code failed;
  const auto copy = config::copy_damaged_bytes_aside(path, bytes, failed, ".unreadable-");
  std::string outcome;
  const bool ok = !failed;
  if (ok) {
    outcome = "已备份到 " + error::path_text(copy);
  } else {
    outcome = "备份失败: " + error::io_at(copy.empty() ? path : copy, failed).display();
  }
  spdlog::warn("{}，将使用默认设置。路径: {}, 错误: {}, 原文件{}", reason, error::path_text(path), error,
               outcome);
  return ok;
}

}  // namespace

void back_up_unreadable_file(const std::filesystem::path& path, std::string_view reason,
                             std::string_view error, std::string_view bytes) {
  (void)set_aside(path, reason, error, bytes);
}

AppResult<void> save_app_settings(const AppSettings& settings) {
  if (g_unreadable_at_start.load()) return fail(unreadable_not_saved_error());
  AppSettings copy = settings;
  normalize_app_settings(copy);
  if (auto protected_ok = protect_credentials(copy); !protected_ok) return protected_ok;
  std::string text;
  try {
    text = record::to_pretty(copy);
  } catch (const std::exception& e) {
    return fail(AppError::json_serialize(e.what()));
  }
  // A settings.json that is a link keeps being one: the file it leads to gets the new content.
  const auto path = get_settings_path();
  if (auto written = config::write_state_file(path, text); !written) return written;
  return config::restrict_file_access(path);
}

AppSettings get_app_settings() {
  Store& s = store();
  if (holds_for_writing(s)) {
    // This thread holds the write lock: the stored record cannot change meanwhile.
    nested_call("设置读取");
    return s.settings;
  }
  std::shared_lock lock(s.mutex);
  if (s.poisoned.load()) warn_poisoned();
  return s.settings;
}

std::uint64_t settings_generation() {
  store();
  return g_generation.load(std::memory_order_acquire);
}

bool read_app_settings(const std::function<void(const AppSettings&)>& read, bool absent_when_poisoned) {
  Store& s = store();
  if (holds_for_writing(s)) {
    nested_call("设置读取");
    if (s.poisoned.load() && absent_when_poisoned) return false;
    read(s.settings);
    return true;
  }
  std::shared_lock lock(s.mutex);
  Holding holding(s, false);
  if (s.poisoned.load()) {
    if (absent_when_poisoned) return false;
    warn_poisoned();
  }
  read(s.settings);
  return true;
}

AppResult<void> update_app_settings(const std::function<void(AppSettings&)>& change) {
  Store& s = store();
  if (holds(s)) {
    nested_call("设置更新");
    return fail(AppError::lock(std::string(kNestedUpdateText)));
  }
  std::unique_lock lock(s.mutex);
  Holding holding(s, true);
  if (s.poisoned.load()) warn_poisoned();
  try {
    AppSettings clone = s.settings;
    change(clone);
    normalize_app_settings(clone);
    if (auto saved = save_app_settings(clone); !saved) return saved;
    s.settings = std::move(clone);
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    return {};
  } catch (const std::exception& e) {
    s.poisoned.store(true);
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    spdlog::error("设置更新失败: {}", e.what());
    return fail(AppError::lock(std::string(kPoisonText)));
  } catch (...) {
    s.poisoned.store(true);
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    return fail(AppError::lock(std::string(kPoisonText)));
  }
}

namespace testing {
bool nested_calls_are_fatal() {
#ifdef NDEBUG
  return false;
#else
  return true;
#endif
}

void reset_settings_store() {
  std::lock_guard init(g_init_mutex);
  std::unique_ptr<Store> old(g_store.exchange(nullptr));
  // A background task of the last test may still be leaving a read; wait for it before freeing the store.
  if (old) std::unique_lock drain(old->mutex);
  g_unreadable_at_start.store(false);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}
}  // namespace testing

}  // namespace larkspan::settings
