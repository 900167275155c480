// Perfect hashing of a fixed key set: the hash, the slot formula and the
// builder. Shared by the build-time context generator (which lays out the
// embedded tables) and the program (which looks keys up in them). Header-only
// and standard-library-only so the generator builds without the program.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspan::context::perfect_hash {

/// One bucket's displacement pair.
struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

constexpr std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

/// The three values a key's place is computed from.
struct KeyHashes {
  std::uint32_t g = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};

constexpr KeyHashes hash_key(std::uint64_t seed, std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ mix64(seed);
  for (const char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  const std::uint64_t a = mix64(h ^ seed);
  const std::uint64_t b = mix64(a + 0x9e3779b97f4a7c15ULL);
  return KeyHashes{static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a),
                   static_cast<std::uint32_t>(b >> 32)};
}

/// The slot of a key with hashes `h` in a table of `slots` entries.
constexpr std::size_t slot_of(const KeyHashes& h, std::span<const Displacement> displacements,
                              std::size_t slots) {
  const Displacement& d = displacements[h.g % displacements.size()];
  const std::uint64_t mixed = std::uint64_t{d.d2} + std::uint64_t{h.f1} * d.d1 + h.f2;
  return static_cast<std::size_t>(mixed % slots);
}

/// The slot where `key` would be; none when the table is empty.
constexpr std::optional<std::size_t> find_slot(std::uint64_t seed,
                                               std::span<const Displacement> displacements, std::size_t slots,
                                               std::string_view key) {
  if (slots == 0 || displacements.empty()) return std::nullopt;
  return slot_of(hash_key(seed, key), displacements, slots);
}

/// A finished layout: the seed, one displacement per bucket and, per slot, the
/// index of the key (in the builder's input) that lives there.
struct Layout {
  std::uint64_t seed = 0;
  std::vector<Displacement> displacements;
  std::vector<std::size_t> slot_keys;
};

/// Lays out distinct keys. Deterministic: the same keys give the same layout.
/// None only when the keys repeat (no seed can separate equal keys).
inline std::optional<Layout> build(std::span<const std::string_view> keys) {
  const std::size_t n = keys.size();
  if (n == 0) return Layout{0, {Displacement{}}, {}};
  constexpr std::size_t kKeysPerBucket = 4;
  const std::size_t bucket_count = (n + kKeysPerBucket - 1) / kKeysPerBucket;
  std::uint64_t seed_state = 0x4c61726b7370616eULL;  // "Larkspan"
  for (int attempt = 0; attempt < 64; ++attempt) {
    seed_state = mix64(seed_state + 0x9e3779b97f4a7c15ULL);
    const std::uint64_t seed = seed_state;
    std::vector<KeyHashes> hashes(n);
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i) {
      hashes[i] = hash_key(seed, keys[i]);
      buckets[hashes[i].g % bucket_count].push_back(i);
    }
    std::vector<std::size_t> order(bucket_count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });
    Layout layout{seed, std::vector<Displacement>(bucket_count), std::vector<std::size_t>(n, n)};
    bool placed_all = true;
    for (const std::size_t b : order) {
      const auto& members = buckets[b];
      if (members.empty()) continue;
      bool placed = false;
      std::vector<std::size_t> slots(members.size());
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          const Displacement d{d1, d2};
          bool free = true;
          for (std::size_t m = 0; m < members.size() && free; ++m) {
            const std::uint64_t mixed =
                std::uint64_t{d.d2} + std::uint64_t{hashes[members[m]].f1} * d.d1 + hashes[members[m]].f2;
            slots[m] = static_cast<std::size_t>(mixed % n);
            if (layout.slot_keys[slots[m]] != n) free = false;
            for (std::size_t earlier = 0; earlier < m && free; ++earlier) {
              if (slots[earlier] == slots[m]) free = false;
            }
          }
          if (!free) continue;
          layout.displacements[b] = d;
          for (std::size_t m = 0; m < members.size(); ++m) layout.slot_keys[slots[m]] = members[m];
          placed = true;
        }
      }
      if (!placed) {
        placed_all = false;
        break;
      }
    }
    if (placed_all) return layout;
  }
  return std::nullopt;
}

}  // namespace larkspan::context::perfect_hash
