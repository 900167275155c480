// Test helpers: runs the Chat stream converter over chunks and reads its frames back.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/convert/chat/chat_stream.hpp"

namespace larkspan::testing {

struct Frame {
  std::string name;
  boost::json::value data;
};

inline std::vector<Frame> parse_frames(std::string_view out) {
  std::vector<Frame> frames;
  while (!out.empty()) {
    auto eol = out.find('\n');
    std::string name(out.substr(7, eol - 7));
    out.remove_prefix(eol + 1);
    auto end = out.find("\n\n");
    frames.push_back({name, boost::json::parse(out.substr(6, end - 6))});
    out.remove_prefix(end + 2);
  }
  return frames;
}

/// Every event of a stream carries its "sequence_number", counted from 0.
inline void expect_numbered(const std::vector<Frame>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto* object = frames[i].data.if_object();
    const auto* number = object ? object->if_contains("sequence_number") : nullptr;
    ASSERT_TRUE(number && number->is_number()) << frames[i].name << " carries no sequence_number";
    EXPECT_EQ(number->to_number<std::uint64_t>(), i) << frames[i].name;
  }
}

/// Feeds every chunk, then the end of the body (unless `end` is false).
inline std::vector<Frame> convert_chunks(const std::vector<std::string>& chunks,
                                         const proxy::convert::ChatToolTable& tools, bool end = true) {
  proxy::chat::stream::ChatStreamConverter converter(tools);
  std::string out;
  for (const auto& c : chunks) converter.feed(c, out);
  if (end) converter.end(out);
  auto frames = parse_frames(out);
  expect_numbered(frames);
  return frames;
}

inline std::vector<std::string> names_of(const std::vector<Frame>& frames) {
  std::vector<std::string> names;
  for (const auto& f : frames) names.push_back(f.name);
  return names;
}

/// "data: JSON\n\n" for each chunk text.
inline std::string sse_data(std::string_view json) {
  std::string s = "data: ";
  s.append(json);
  s.append("\n\n");
  return s;
}

}  // namespace larkspan::testing
