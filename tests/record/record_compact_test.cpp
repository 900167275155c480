// The compact text written straight from a value, against the text of its generic value: the
// same bytes for every member type, in one allocation of its exact size.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "base/support/record.hpp"

namespace larkspan::record::compact_test {
namespace {

enum class Level { Low, ExtraHigh };
constexpr Spelling<Level> kLevelSpellings[] = {{Level::Low, "low"}, {Level::ExtraHigh, "extra-\"high\""}};
constexpr std::span<const Spelling<Level>> record_spellings(Level) { return kLevelSpellings; }

struct Inner {
  std::uint16_t port = 0;
  Level level = Level::Low;
  static constexpr auto schema() {
    return define("Inner", field("port", &Inner::port), field("level", &Inner::level).defaulted());
  }
};

// Every rule that leaves a field out or writes it as null, and members of every kind.
struct Mixed {
  std::optional<Inner> inner;
  std::optional<std::string> absent;
  std::optional<std::string> note;
  std::vector<std::string> empty_tags;
  std::vector<std::string> tags;
  std::int64_t hidden = 0;
  Map<double> ratios;
  std::map<std::string, std::vector<std::int8_t>> bytes;
  boost::json::value settings;
  boost::json::object extra;
  boost::json::array list;
  float share = 0;
  static constexpr auto schema() {
    return define("Mixed", field("inner", &Mixed::inner).write_null(), field("absent", &Mixed::absent),
                  field("n\"ote", &Mixed::note), field("emptyTags", &Mixed::empty_tags).omit_empty(),
                  field("tags", &Mixed::tags).omit_empty(),
                  field("hidden", &Mixed::hidden).omit_when([](const std::int64_t& v) { return v < 0; }),
                  field("ratios", &Mixed::ratios), field("bytes", &Mixed::bytes),
                  field("settings", &Mixed::settings), field("extra", &Mixed::extra),
                  field("list", &Mixed::list), field("share", &Mixed::share))
        .defaulted();
  }
};

// Keys it does not define go into its map, which may hold a key it defines too.
struct Apps {
  std::uint32_t version = 0;
  Map<Inner> apps;
  static constexpr auto schema() {
    return define("Apps", field("version", &Apps::version).defaulted(), rest(&Apps::apps));
  }
};

// Two members written under one key.
struct Twice {
  std::string first;
  std::string second;
  static constexpr auto schema() {
    return define("Twice", field("a", &Twice::first), field("a", &Twice::second));
  }
};

struct Empty {
  static constexpr auto schema() { return define<Empty>("Empty"); }
};

static_assert(WritesText<Mixed> && WritesText<std::optional<std::vector<Inner>>> && WritesText<Map<Mixed>>);
// A record that collects undefined keys, or writes two members under one key, is written from its
// generic value; so is anything that holds one.
static_assert(!WritesText<Apps> && !WritesText<Twice> && !WritesText<std::vector<Apps>>);

struct Row {
  std::string name;
  std::function<std::string()> written;
  std::function<std::string()> through_value;
  bool straight = false;  // written from the value itself, in one allocation
};

template <typename T>
Row row(std::string name, T value) {
  auto shared = std::make_shared<T>(std::move(value));
  return Row{std::move(name), [shared] { return to_compact(*shared); },
             [shared] { return json_text::compact(to_value(*shared)); }, WritesText<T>};
}

std::string escapes() {
  std::string text = "quote \" backslash \\ tab \t line \n nul ";
  text += '\0';
  text += " \x01 \x1f \x7f caf\xC3\xA9 \xE2\x80\x94 ";
  text.append(40, 'x');
  return text + "\"";
}

Mixed mixed() {
  Mixed m;
  m.inner = Inner{8080, Level::ExtraHigh};
  m.note = escapes();
  m.tags = {"a", "", escapes()};
  m.hidden = -1;
  m.ratios["b"] = 0.1;
  m.ratios["a"] = -0.0;
  m.ratios["c"] = 1e21;
  m.ratios["d"] = std::numeric_limits<double>::quiet_NaN();
  m.ratios["e"] = std::numeric_limits<double>::infinity();
  m.ratios["f"] = 5;
  m.ratios.erase("b");
  m.bytes = {{"z", {-128, 127}}, {"a", {}}};
  m.settings = boost::json::object{{"z", 1}, {"y", boost::json::array{true, nullptr, 2.5, "s"}}, {"x", -7}};
  m.extra = {{"k", std::numeric_limits<std::uint64_t>::max()}};
  m.list = {boost::json::object{}, boost::json::array{}, escapes()};
  m.share = 0.3f;
  return m;
}

TEST(RecordCompact, TheTextWrittenStraightFromTheValueIsItsGenericValuesText) {
  Apps colliding;
  colliding.version = 2;
  colliding.apps["codex"] = Inner{1, Level::Low};
  colliding.apps["version"] = Inner{2, Level::ExtraHigh};
  const Row rows[] = {
      row("true", true),
      row("i8 min", std::numeric_limits<std::int8_t>::min()),
      row("u8 max", std::numeric_limits<std::uint8_t>::max()),
      row("i64 min", std::numeric_limits<std::int64_t>::min()),
      row("u64 max", std::numeric_limits<std::uint64_t>::max()),
      row("whole double", 3.0),
      row("negative zero", -0.0),
      row("large double", 1e300),
      row("small double", 5e-324),
      row("not a number", std::nan("")),
      row("float", 0.1f),
      row("empty string", std::string()),
      row("escapes", escapes()),
      row("no value", std::optional<std::string>()),
      row("enumeration", Level::ExtraHigh),
      row("nested lists", std::vector<std::vector<std::int32_t>>{{}, {-1, 2}, {}}),
      row("generic value", boost::json::value(boost::json::array{1, "a", boost::json::object{{"b", 1.5}}})),
      row("empty record", Empty{}),
      row("default record", Mixed{}),
      row("record of every kind", mixed()),
      row("records in a map", std::map<std::string, Mixed>{{"one", mixed()}, {"two", Mixed{}}}),
      // Through the generic value: its object keeps one value a key, where the key first stood.
      row("undefined keys", colliding),
      row("one key twice", Twice{"one", "two"}),
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string text = r.written();
    EXPECT_EQ(text, r.through_value());
    // Its size was reckoned before a byte went in. A short text lives inside the string itself,
    // and the first buffer a string reserves holds at least twice that room.
    if (r.straight && text.size() >= 2 * std::string().capacity()) {
      EXPECT_EQ(text.capacity(), text.size());
    }
  }
  EXPECT_EQ(to_compact(colliding),
            R"({"version":{"port":2,"level":"extra-\"high\""},"codex":{"port":1,"level":"low"}})");
  EXPECT_EQ(to_compact(Twice{"one", "two"}), R"({"a":"two"})");
}

}  // namespace
}  // namespace larkspan::record::compact_test
