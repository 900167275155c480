#include "platform/data_protection.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/config/files.hpp"
#include "base/config/paths.hpp"
#include "base/support/base64.hpp"
#include "base/support/guarded.hpp"
#include "platform/secret_store.hpp"

namespace larkspan::platform {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kKeyFileMax = 256;

using Key = std::array<std::uint8_t, kKeyBytes>;

/// Clears a buffer that held secret material before it is released.
struct Wipe {
  std::string& s;
  ~Wipe() {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
};

std::string key_error(const std::filesystem::path& file, std::string_view what) {
  return fmt::format("数据保护密钥不可用: {} ({})", error::path_text(file), what);
}

std::string to_hex(const Key& key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(kKeyBytes * 2 + 1);
  for (auto b : key) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  out.push_back('\n');
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Key> parse_key(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  if (text.size() != kKeyBytes * 2) return std::nullopt;
  Key key{};
  for (std::size_t i = 0; i < kKeyBytes; ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

/// Reads an existing key file: a regular file of the owner, at most a few bytes.
AppResult<Key> read_key_file(const std::filesystem::path& file) {
  auto opened = files::open_for_reading(file, kKeyFileMax, files::Links::RefuseLast);
  if (!opened) {
    switch (opened.error().fault) {
      case files::ReadFault::Missing:
        return fail(AppError::msg(key_error(file, error::os_message({ENOENT, std::generic_category()}))));
      case files::ReadFault::Io:
        return fail(AppError::msg(key_error(file, error::os_message(opened.error().code))));
      case files::ReadFault::Linked:
        return fail(AppError::msg(key_error(file, error::os_message({ELOOP, std::generic_category()}))));
      default:
        return fail(AppError::msg(key_error(file, "not a small regular file")));
    }
  }
  const int fd = opened->fd.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(AppError::msg(key_error(file, "not a small regular file")));
  if ((st.st_mode & 077) != 0) {
    // Keep the key private even when someone loosened its mode.
    if (::fchmod(fd, 0600) == 0) {
      spdlog::warn("数据保护密钥文件权限过宽，已收紧为 0600: {}", error::path_text(file));
    }
  }
  std::string text(kKeyFileMax + 1, '\0');
  Wipe wipe{text};
  const ssize_t n = ::read(fd, text.data(), text.size());
  if (n < 0) return fail(AppError::msg(key_error(file, "read failed")));
  auto key = parse_key(std::string_view(text.data(), static_cast<std::size_t>(n)));
  if (!key) return fail(AppError::msg(key_error(file, "malformed key file")));
  return *key;
}

/// Creates the key file without ever replacing one that exists: the new key is
/// written to a private temporary file and linked into place.
AppResult<Key> create_or_read_key_file(const std::filesystem::path& file) {
  const auto dir = file.parent_path();
  if (auto made = config::ensure_dir(dir); !made) return fail(std::move(made.error()));

  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return fail(AppError::msg(key_error(file, "random source failed")));
  }
  std::string text = to_hex(key);
  Wipe wipe{text};

  const auto tmp = dir / fmt::format("{}.tmp.{}.{}", file.filename().string(), ::getpid(),
                                     std::chrono::steady_clock::now().time_since_epoch().count());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(error::io_at(tmp, std::error_code(errno, std::generic_category())));
  const bool written =
      ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return fail(AppError::msg(key_error(file, "write failed")));
  }
  const int linked = ::link(tmp.c_str(), file.c_str());
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) return key;
  if (link_errno == EEXIST) return read_key_file(file);  // another process won the race
  return fail(error::io_at(file, std::error_code(link_errno, std::generic_category())));
}

/// Holds an advisory lock next to the key file while a key moves between the file and the
/// Secret Service, so two processes never make or move two different keys at once.
class KeyMoveLock {
 public:
  explicit KeyMoveLock(const std::filesystem::path& file) {
    (void)config::ensure_dir(file.parent_path());
    const auto lock_file = file.parent_path() / (file.filename().string() + ".lock");
    fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~KeyMoveLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeyMoveLock(const KeyMoveLock&) = delete;
  KeyMoveLock& operator=(const KeyMoveLock&) = delete;

 private:
  int fd_ = -1;
};

bool key_file_exists(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(file, ec));
}

/// The key of the file as before any Secret Service: read, or created when missing.
AppResult<Key> key_from_file(const std::filesystem::path& file) {
  return key_file_exists(file) ? read_key_file(file) : create_or_read_key_file(file);
}

/// Moves the file's key into the Secret Service: stored, read back, then the file removed.
/// When any step fails the file stays and keeps the key.
void move_into_secret_service(const std::filesystem::path& file, const Key& key,
                              std::chrono::milliseconds limit) {
  std::string text = to_hex(key);
  Wipe wipe{text};
  if (auto stored = store_protection_key(file, text, limit); !stored) {
    spdlog::debug("数据保护密钥仍保存在文件中: {}", stored.error().display());
    return;
  }
  auto check = lookup_protection_key(file, limit);
  Wipe wipe_check{check.value};
  const auto kept = check.kind == SecretAnswer::Kind::Found ? parse_key(check.value) : std::nullopt;
  if (!kept || *kept != key) {
    spdlog::warn("数据保护密钥写入密钥环后无法读回，继续使用密钥文件: {}", error::path_text(file));
    return;
  }
  if (::unlink(file.c_str()) == 0) {
    spdlog::info("数据保护密钥已移入系统密钥环: {}", error::path_text(file));
  }
}

/// The key for `file`: from the Secret Service when one answers (moving an existing key file
/// into it once), from the file when there is none. A service that is there but does not
/// answer leaves the file in use and never makes a new key.
AppResult<Key> load_key(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  auto answer = lookup_protection_key(file, limit);
  Wipe wipe{answer.value};
  switch (answer.kind) {
    case SecretAnswer::Kind::NoService:
      return key_from_file(file);
    case SecretAnswer::Kind::Failed:
      spdlog::debug("系统密钥环未应答: {}", answer.detail);
      if (key_file_exists(file)) return read_key_file(file);
      return fail(AppError::msg(key_error(file, "the Secret Service did not answer")));
    case SecretAnswer::Kind::Found: {
      auto kept = parse_key(answer.value);
      if (!kept) return fail(AppError::msg(key_error(file, "malformed key in the Secret Service")));
      if (!key_file_exists(file)) return *kept;
      // A file beside the kept key: the rest of an interrupted move, or a key of its own.
      auto from_file = read_key_file(file);
      if (from_file && *from_file == *kept) {
        ::unlink(file.c_str());
        return *kept;
      }
      if (from_file) {
        spdlog::warn("密钥文件与系统密钥环中的数据保护密钥不同，继续使用密钥文件: {}",
                     error::path_text(file));
      }
      return from_file;
    }
    case SecretAnswer::Kind::Missing:
      break;
  }
  KeyMoveLock lock(file);
  // Another process may have moved or made the key while this one waited for the lock.
  auto again = lookup_protection_key(file, limit);
  Wipe wipe_again{again.value};
  if (again.kind == SecretAnswer::Kind::Found) {
    if (auto kept = parse_key(again.value)) return *kept;
  }
  auto key = key_from_file(file);
  if (!key) return key;
  if (again.kind == SecretAnswer::Kind::Missing) move_into_secret_service(file, *key, limit);
  return key;
}

/// Keys already loaded, by key file. Process-wide, created on first use.
struct KeyCacheTag;
auto& key_cache() { return process_wide<KeyCacheTag, std::map<std::filesystem::path, Key>>(); }

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* aad() { return reinterpret_cast<const unsigned char*>(kProtectedPrefix.data()); }

}  // namespace

bool is_protected(std::string_view value) { return value.starts_with(kProtectedPrefix); }

std::filesystem::path protection_key_path() {
  const bool test_home = [] {
    for (const char* name : {"LARKSPAN_TEST_HOME", "FENNICK_TEST_HOME"}) {
      const char* v = std::getenv(name);
      if (v != nullptr && !std::string_view(v).empty()) return true;
    }
    return false;
  }();
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (!test_home && xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    base = config::get_home_dir() / ".config";
  }
  return base / "larkspan" / "protect.key";
}

DataProtector::DataProtector(std::filesystem::path key_file, std::chrono::milliseconds secret_service_limit)
    : key_file_(std::move(key_file)), secret_service_limit_(secret_service_limit) {}

AppResult<std::array<std::uint8_t, 32>> DataProtector::key() const {
  auto cached = key_cache().read([&](const auto& keys) -> std::optional<Key> {
    if (auto it = keys.find(key_file_); it != keys.end()) return it->second;
    return std::nullopt;
  });
  if (cached) return *cached;
  // Two threads may both load the key: the file is created by linking (one wins, the other
  // reads the winner's key) and moves into the Secret Service under a lock, so both cache
  // the same key.
  auto key = load_key(key_file_, secret_service_limit_);
  if (!key) return key;
  key_cache().update([&](auto& keys) { keys.emplace(key_file_, *key); });
  return key;
}

AppResult<std::string> DataProtector::protect(std::string_view clear) const {
  if (is_protected(clear)) return std::string(clear);
  auto key = this->key();
  if (!key) return fail(key.error());

  std::string sealed(kNonceBytes + clear.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  if (RAND_bytes(out, static_cast<int>(kNonceBytes)) != 1) {
    return fail(AppError::msg("数据保护失败: random source failed"));
  }
  CipherCtx c;
  int len = 0;
  const bool ok =
      c.ctx != nullptr && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key->data(), out) == 1 &&
      EVP_EncryptUpdate(c.ctx, nullptr, &len, aad(), static_cast<int>(kProtectedPrefix.size())) == 1 &&
      EVP_EncryptUpdate(c.ctx, out + kNonceBytes, &len, reinterpret_cast<const unsigned char*>(clear.data()),
                        static_cast<int>(clear.size())) == 1 &&
      EVP_EncryptFinal_ex(c.ctx, out + kNonceBytes + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out + kNonceBytes + clear.size()) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) return fail(AppError::msg("数据保护失败: cipher error"));
  std::string result(kProtectedPrefix);
  result += base64::encode(sealed);
  return result;
}

AppResult<std::string> DataProtector::unprotect(std::string_view value) const {
  if (!is_protected(value)) return std::string(value);
  auto raw = base64::decode(value.substr(kProtectedPrefix.size()));
  if (!raw || raw->size() < kNonceBytes + kTagBytes) {
    return fail(AppError::msg("无法解除数据保护: malformed protected value"));
  }
  auto key = this->key();
  if (!key) return fail(key.error());

  const auto* in = reinterpret_cast<const unsigned char*>(raw->data());
  const std::size_t body = raw->size() - kNonceBytes - kTagBytes;
  std::string clear(body, '\0');
  CipherCtx c;
  int len = 0;
  std::array<unsigned char, kTagBytes> tag{};
  std::copy_n(in + kNonceBytes + body, kTagBytes, tag.begin());
  const bool ok =
      c.ctx != nullptr && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key->data(), in) == 1 &&
      EVP_DecryptUpdate(c.ctx, nullptr, &len, aad(), static_cast<int>(kProtectedPrefix.size())) == 1 &&
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(clear.data()), &len, in + kNonceBytes,
                        static_cast<int>(body)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(clear.data()) + len, &len) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) {
    OPENSSL_cleanse(clear.data(), clear.size());
    return fail(AppError::msg("无法解除数据保护: the value was sealed with another key or was altered"));
  }
  return clear;
}

AppResult<std::string> protect(std::string_view clear) {
  return DataProtector(protection_key_path()).protect(clear);
}

AppResult<std::string> unprotect(std::string_view value) {
  return DataProtector(protection_key_path()).unprotect(value);
}

}  // namespace larkspan::platform
