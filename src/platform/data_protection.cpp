#include "platform/data_protection.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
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
  std::error_code ec;
  const auto dir = file.parent_path();
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(error::io_at(dir, ec));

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

DataProtector::DataProtector(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

AppResult<std::array<std::uint8_t, 32>> DataProtector::key() const {
  auto cached = key_cache().read([&](const auto& keys) -> std::optional<Key> {
    if (auto it = keys.find(key_file_); it != keys.end()) return it->second;
    return std::nullopt;
  });
  if (cached) return *cached;
  // Two threads may both read or create the file: the link-based creation lets one win
  // and the other reads the winner's key, so both cache the same key.
  std::error_code ec;
  const bool exists = std::filesystem::exists(std::filesystem::symlink_status(key_file_, ec));
  auto key = exists ? read_key_file(key_file_) : create_or_read_key_file(key_file_);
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
