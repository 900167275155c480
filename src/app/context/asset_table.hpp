// The embedded front-end files: the perfect-hash table of Brotli-compressed
// files the build generated, and the policy hashes of its pages. Owned by the
// generated context; read by the asset protocol. A look-up allocates nothing
// but the decompressed bytes; nothing here is ever written.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context/embedded.hpp"

namespace larkspan::context {

/// A content-security-policy hash source of a page.
struct CspHash {
  std::string source;  // "'sha256-...'"
  bool script = true;  // else a style hash
};

/// What the shell asks of the embedded files.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  /// The decompressed bytes of `key` ("/index.html"); none when the table lacks
  /// the key or its bytes do not decompress.
  virtual std::optional<std::string> get(std::string_view key) const = 0;
  /// Every (path, stored bytes) pair, in table order.
  virtual void for_each(
      const std::function<void(std::string_view path, std::string_view stored)>& visit) const = 0;
  /// The page script hashes followed by the page's own list.
  virtual std::vector<CspHash> page_hashes(std::string_view page) const = 0;
};

/// The table over the generated constants (or a bench's own layout).
class EmbeddedAssetTable final : public AssetProvider {
 public:
  explicit EmbeddedAssetTable(const embedded::Assets& assets) : assets_(assets) {}

  std::optional<std::string> get(std::string_view key) const override;
  void for_each(const std::function<void(std::string_view, std::string_view)>& visit) const override;
  std::vector<CspHash> page_hashes(std::string_view page) const override;

  /// The stored (compressed) bytes of `key`, without decompressing.
  std::optional<std::string_view> stored(std::string_view key) const;

 private:
  const embedded::Assets& assets_;
};

/// Decompresses a whole Brotli stream; none when it is not one.
std::optional<std::string> brotli_decompress(std::string_view stored);

}  // namespace larkspan::context
