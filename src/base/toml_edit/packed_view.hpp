// A view of text in eight bytes, as the editor holds its many small pieces of text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace larkspan::toml_edit::detail {

/// A view of text in eight bytes: its address in the low 48 bits (all that a user-space address
/// takes), its length in the 15 bits above them, and a top bit, the mark, whose meaning is its
/// holder's (an address without a length: a block the holder owns, a view it keeps elsewhere).
///
/// It packs a view of at most `kMaxSize` (32,767) characters at an address below 2^48 and
/// refuses a longer one or one above (`packs`): the holder then keeps the text another way and
/// packs the marked address of that. An empty view packs as no bits at all, wherever it points.
class PackedView {
 public:
  static constexpr int kAddressBits = 48;
  static constexpr std::size_t kMaxSize = (std::size_t{1} << (63 - kAddressBits)) - 1;

  PackedView() = default;

  /// Whether `text` packs: at most `kMaxSize` characters at an address below 2^48, or none.
  static bool packs(std::string_view text) {
    return text.empty() || (text.size() <= kMaxSize && addressable(text.data()));
  }
  /// `text` packed; it must pack.
  static PackedView of(std::string_view text) {
    if (text.empty()) return {};
    return PackedView(reinterpret_cast<std::uintptr_t>(text.data()) |
                      (static_cast<std::uint64_t>(text.size()) << kAddressBits));
  }
  /// Whether `address` is below 2^48, as a marked address must be.
  static bool addressable(const void* address) {
    return (reinterpret_cast<std::uintptr_t>(address) & ~kAddressMask) == 0;
  }
  /// `address` marked; it must be addressable.
  static PackedView marked(const void* address) {
    return PackedView(reinterpret_cast<std::uintptr_t>(address) | kMark);
  }

  bool empty() const { return bits_ == 0; }
  /// Whether it is a marked address (the mark is the sign bit).
  bool is_marked() const { return static_cast<std::int64_t>(bits_) < 0; }
  /// The address of the view, or the marked address.
  const char* address() const { return reinterpret_cast<const char*>(bits_ & kAddressMask); }
  /// The length of the view; only a view has one (not a marked address).
  std::size_t size() const { return static_cast<std::size_t>(bits_ >> kAddressBits); }
  /// The view packed; only a view is one (not a marked address).
  std::string_view view() const { return {address(), size()}; }

  /// The same place, length and mark (not only the same characters).
  friend bool operator==(const PackedView&, const PackedView&) = default;

 private:
  static constexpr std::uint64_t kAddressMask = (std::uint64_t{1} << kAddressBits) - 1;
  static constexpr std::uint64_t kMark = std::uint64_t{1} << 63;
  static_assert(sizeof(std::uintptr_t) == sizeof(std::uint64_t), "a packed view holds a 64-bit address");

  explicit PackedView(std::uint64_t bits) : bits_(bits) {}
  std::uint64_t bits_ = 0;
};
static_assert(sizeof(PackedView) == 8);

}  // namespace larkspan::toml_edit::detail
