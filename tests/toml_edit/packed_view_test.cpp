// The eight-byte view the editor holds its texts in: what it packs, what it refuses, and how a
// document's text keeps what it refuses.
#include "base/toml_edit/packed_view.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/toml_edit/model.hpp"

namespace larkspan::toml_edit::detail {
namespace {

/// A place in memory by its address alone: the packing never reads the characters.
const char* at_address(std::uint64_t address) { return reinterpret_cast<const char*>(address); }

constexpr std::uint64_t kFirstUnpackable = std::uint64_t{1} << 48;

TEST(PackedView, PacksUpToItsLongestLengthAndRefusesOnePast) {
  const std::string text(PackedView::kMaxSize + 1, 'x');
  ASSERT_EQ(PackedView::kMaxSize, 32767u);
  for (const std::size_t size : {std::size_t{1}, PackedView::kMaxSize - 1, PackedView::kMaxSize}) {
    SCOPED_TRACE(size);
    const std::string_view view = std::string_view(text).substr(0, size);
    ASSERT_TRUE(PackedView::packs(view));
    const PackedView packed = PackedView::of(view);
    EXPECT_EQ(packed.view().data(), text.data());
    EXPECT_EQ(packed.view().size(), size);
    // The longest length fills the length bits and no more: the mark stays the holder's.
    EXPECT_FALSE(packed.is_marked());
    EXPECT_FALSE(packed.empty());
  }
  EXPECT_FALSE(PackedView::packs(text));
  EXPECT_FALSE(PackedView::packs(std::string(70000, 'y')));
}

TEST(PackedView, AnEmptyViewIsNoBitsWhereverItPoints) {
  const std::string text = "abc";
  for (const std::string_view empty : {std::string_view(), std::string_view(text.data() + 1, 0),
                                       std::string_view(at_address(kFirstUnpackable), 0)}) {
    ASSERT_TRUE(PackedView::packs(empty));
    const PackedView packed = PackedView::of(empty);
    EXPECT_TRUE(packed.empty());
    EXPECT_TRUE(packed.view().empty());
    EXPECT_EQ(packed, PackedView());
  }
}

TEST(PackedView, AnAddressIsPackedUpTo48BitsAndRefusedAbove) {
  struct AddressCase {
    const char* label;
    std::uint64_t address;
    bool packs;
  };
  const AddressCase cases[] = {
      {"a low address", 0x1000, true},
      {"the top of the 48 bits", kFirstUnpackable - 8, true},
      {"just above the 48 bits", kFirstUnpackable, false},
      {"an address in the length bits", kFirstUnpackable << 14, false},
      {"the top half of the address space", 0xffff'8000'0000'0000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string_view text(at_address(c.address), PackedView::kMaxSize);
    ASSERT_EQ(PackedView::packs(text), c.packs);
    ASSERT_EQ(PackedView::packs(text.substr(0, 1)), c.packs);
    ASSERT_EQ(PackedView::addressable(text.data()), c.packs);
    if (!c.packs) continue;
    const PackedView view = PackedView::of(text);
    EXPECT_EQ(view.view().data(), at_address(c.address));
    EXPECT_EQ(view.view().size(), PackedView::kMaxSize);
    EXPECT_EQ(view.address(), at_address(c.address));
    const PackedView marked = PackedView::marked(text.data());
    EXPECT_TRUE(marked.is_marked());
    EXPECT_EQ(marked.address(), at_address(c.address));
    EXPECT_NE(marked, view);
  }
}

TEST(PackedView, EqualMeansTheSamePlaceNotTheSameCharacters) {
  const std::string text = "abab";
  const std::string_view all(text);
  EXPECT_EQ(PackedView::of(all.substr(0, 2)), PackedView::of(all.substr(0, 2)));
  EXPECT_NE(PackedView::of(all.substr(0, 2)), PackedView::of(all.substr(2, 2)));
  EXPECT_NE(PackedView::of(all.substr(0, 2)), PackedView::of(all.substr(0, 3)));
}

// A document's text is a view while the packing takes it and text of its own past that: the
// same characters either way, and a copy of text of its own is a copy of its characters.
TEST(PackedView, ADocumentsTextIsAViewUpToTheLongestLengthAndItsOwnPastIt) {
  const std::string source(PackedView::kMaxSize + 1, 'z');
  const std::string_view whole(source);

  const Text longest = Text::in_source(whole.substr(0, PackedView::kMaxSize));
  EXPECT_FALSE(longest.owned());
  EXPECT_EQ(longest.data(), source.data());
  EXPECT_EQ(longest.size(), PackedView::kMaxSize);

  const Text past = Text::in_source(whole);
  EXPECT_TRUE(past.owned());
  EXPECT_NE(past.data(), source.data());
  EXPECT_EQ(past.view(), whole);
  const Text copy = past;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_TRUE(copy.owned());
  EXPECT_NE(copy.data(), past.data());
  EXPECT_EQ(copy.view(), whole);

  const Text empty = Text::in_source(whole.substr(3, 0));
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(empty.owned());
  EXPECT_EQ(empty.size(), 0u);
}

}  // namespace
}  // namespace larkspan::toml_edit::detail
