#include "mission/records.hpp"

#include <spdlog/spdlog.h>

#include <iterator>
#include <system_error>

#include "base/config/config.hpp"
#include "base/config/link_chain.hpp"
#include "base/config/set_aside.hpp"
#include "base/config/state_file.hpp"
#include "base/support/json_text.hpp"

namespace larkspan::mission {

namespace json = boost::json;

namespace {

/// Keeps a copy of a state file that could not be read before a save replaces it (owner-only,
/// and once for the same damaged content, however often it is read).
void keep_damaged_copy(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path copy;
  if (auto end = config::follow_link_chain_code(path); end) {
    copy = config::copy_damaged_file_aside(path, end->path, ec);
  } else {
    ec = end.error();
  }
  if (ec) {
    spdlog::warn("Mission Control state could not be read and no copy could be kept: {}", ec.message());
    return;
  }
  spdlog::warn("Mission Control state could not be read; a copy was kept as {}", error::path_text(copy));
}

}  // namespace

StateRead read_state_bytes(const std::optional<std::string>& bytes) {
  StateRead out;
  json::value value = nullptr;
  if (bytes && bytes->size() < kMaxStateFileBytes) {
    if (auto parsed = record::parse_value(*bytes)) value = std::move(*parsed);
  }
  if (auto store = record::from_value<Store>(value); store && value.is_object()) {
    out.store = std::move(*store);
    return out;
  }
  // Only the settings are salvaged; everything else starts empty.
  out.intact = !bytes.has_value() || bytes->empty();
  if (const auto* object = value.if_object()) {
    if (const auto* settings = object->if_contains("settings")) {
      if (auto read = record::from_value<Settings>(*settings)) out.store.settings = std::move(*read);
    }
  }
  return out;
}

StateRead load_state(const std::filesystem::path& path) {
  // Larger files are not parsed anyway: the read stops at the limit.
  auto bytes = config::read_state_file(path, kMaxStateFileBytes);
  if (!bytes) {
    StateRead read = read_state_bytes(std::nullopt);
    read.unreadable = bytes.error().message();
    spdlog::warn("Mission Control state could not be read and is not saved over until the next start: {}",
                 read.unreadable);
    return read;
  }
  auto read = read_state_bytes(*bytes);
  if (!read.intact) keep_damaged_copy(path);
  return read;
}

std::string write_state(const Store& store) { return record::to_compact(store); }

std::string block_reply(std::string_view reason) {
  json::object reply;
  reply["decision"] = "block";
  reply["reason"] = json::string(reason);
  return json_text::compact(reply);
}

std::string system_message_reply(std::string_view text) {
  json::object reply;
  reply["systemMessage"] = json::string(text);
  return json_text::compact(reply);
}

}  // namespace larkspan::mission
