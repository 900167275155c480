// Reading a whole JSON file and the canonical key order of JSON values.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>

#include "base/support/app_error.hpp"

namespace larkspan::config {

/// Reads and parses a JSON file. Missing or unstatable file: `Config` "文件不存在: {path}";
/// unreadable: `Io`; not a regular file or larger than `cap`: the bounded reader's message;
/// not JSON: `Json` with the parser's message, line and column.
AppResult<boost::json::value> read_json_record(const std::filesystem::path& path,
                                               std::uint64_t cap = 16 * 1024 * 1024);

/// A copy of `value` whose objects, at every depth, list their members in ascending
/// key order (UTF-8 bytes, stable). Arrays keep their order.
boost::json::value sort_json_keys(const boost::json::value& value);

}  // namespace larkspan::config
