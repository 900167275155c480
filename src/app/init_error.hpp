// The start-up error record: written once by start-up when the database is
// newer than the program, read by `get_init_error` and the window-close
// handler. Safe from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace larkspan::app {

struct InitError {
  std::string path;
  std::string error;
  std::optional<std::string> kind;
  std::optional<std::uint32_t> db_version;
  std::optional<std::uint32_t> supported_version;
};

/// A copy of the record, if start-up wrote one.
std::optional<InitError> get_init_error_record();
/// Writes the record (start-up only; the first write stays).
void set_init_error(InitError error);
/// JSON form: `path`, `error`, then `kind`, `db_version`, `supported_version` when present.
boost::json::value init_error_to_json(const InitError& error);

}  // namespace larkspan::app
