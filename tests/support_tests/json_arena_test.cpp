// A parsed value's arena: values grown after the parse, and copies made on several threads.
#include "base/support/json_arena.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <thread>
#include <vector>

namespace larkspan {
namespace {

std::string items_text(int count) {
  std::string text = R"({"model":"m","input":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += R"({"type":"message","role":"user","content":[{"type":"input_text","text":"item )" +
            std::to_string(i) + R"( with a text longer than the short-string room"}]})";
  }
  return text + "]}";
}

TEST(JsonArena, ValuesGrowPastTheFirstBlock) {
  struct Case {
    std::string text;
    std::size_t grow_items;
    std::size_t big_string;  // one string larger than any block before it
  };
  const Case cases[] = {
      {"{}", 0, 0},
      {"{}", 3000, 0},
      {items_text(1), 10, 1 << 20},
      {items_text(400), 5000, 3 << 20},
  };
  for (const auto& c : cases) {
    boost::json::value value =
        boost::json::parse(c.text, json_arena::make(c.text.size() + c.text.size() / 2 + 4096));
    boost::json::value expected = boost::json::parse(c.text);
    auto& grown = value.as_object()["grown"].emplace_array();
    auto& plain = expected.as_object()["grown"].emplace_array();
    for (std::size_t i = 0; i < c.grow_items; ++i) {
      const std::string item = "grown item " + std::to_string(i) + " that does not fit in place";
      grown.emplace_back(item);
      plain.emplace_back(item);
    }
    if (c.big_string > 0) {
      value.as_object()["big"] = std::string(c.big_string, 'x');
      expected.as_object()["big"] = std::string(c.big_string, 'x');
    }
    EXPECT_EQ(boost::json::serialize(value), boost::json::serialize(expected)) << c.text.size() << " bytes";
  }
}

// Nothing of an arena is freed on its own: a value in it gives nothing back when it goes (its
// nodes are still visited while the storage is shared), and the arena goes as a whole.
TEST(JsonArena, AnArenasStorageFreesNothingOnItsOwn) {
  EXPECT_TRUE(json_arena::make(1024).is_deallocate_trivial());
  EXPECT_FALSE(boost::json::storage_ptr().is_deallocate_trivial());
}

TEST(JsonArena, PartsCopiedOnSeveralThreadsAtOnce) {
  const std::string text = items_text(200);
  const boost::json::value value =
      boost::json::parse(text, json_arena::make(text.size() + text.size() / 2 + 4096));
  const auto& input = value.at("input").as_array();
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (const auto& item : input) {
          const boost::json::value copy = item;  // allocates from the shared arena
          if (copy != item) ++mismatches[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < mismatches.size(); ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace larkspan
