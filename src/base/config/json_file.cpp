#include "base/config/json_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <vector>

#include "base/config/files.hpp"
#include "base/support/text.hpp"

namespace larkspan::config {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Nesting limit of the records the program reads.
constexpr std::size_t kMaxJsonDepth = 127;

// The parser's message with the line and column where it stopped (both from 1).
std::string parse_error_text(std::string_view text, std::size_t offset, const boost::system::error_code& ec) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return fmt::format("{} at line {} column {}", ec.message(), line, column);
}

}  // namespace

AppResult<json::value> read_json_record(const fs::path& path, std::uint64_t cap) {
  auto read = files::read_file(path, cap);
  if (!read) {
    if (read.error().fault == files::ReadFault::Missing) {
      return fail(AppError::config("文件不存在: " + error::path_text(path)));
    }
    return fail(read.error().app_error());
  }
  const std::string& text = *read;
  if (!text::is_valid_utf8(text))
    return fail(error::io_at(path, std::string("stream did not contain valid UTF-8")));
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  json::stream_parser parser({}, options);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = json::error::extra_data;
  if (!ec) parser.finish(ec);
  if (ec) return fail(error::json_at(path, parse_error_text(text, used, ec)));
  return parser.release();
}

json::value sort_json_keys(const json::value& value) {
  switch (value.kind()) {
    case json::kind::object: {
      const json::object& in = value.get_object();
      std::vector<const json::key_value_pair*> members;
      members.reserve(in.size());
      for (const auto& member : in) members.push_back(&member);
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return a->key() < b->key(); });
      json::object out;
      out.reserve(members.size());
      for (const auto* member : members) out.emplace(member->key(), sort_json_keys(member->value()));
      return out;
    }
    case json::kind::array: {
      const json::array& in = value.get_array();
      json::array out;
      out.reserve(in.size());
      for (const auto& element : in) out.push_back(sort_json_keys(element));
      return out;
    }
    default:
      return value;
  }
}

}  // namespace larkspan::config
