// The events a client of an event stream reads, as an EventSource reader does: a line ends at
// "\r\n", "\n" or "\r"; "data" lines gather into the event's data; a blank line dispatches the
// event (one with no data line is none); a last event without its blank line is never read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace larkspan::testing {

struct ClientEvent {
  std::string event;  // the last "event" field ("" when none)
  std::string data;   // the "data" fields joined by "\n"
};

inline std::vector<ClientEvent> events_a_client_reads(std::string_view body) {
  std::vector<ClientEvent> out;
  ClientEvent pending;
  bool has_data = false;
  while (!body.empty()) {
    const auto end = body.find_first_of("\r\n");
    if (end == std::string_view::npos) break;  // a line without its end is never read
    const std::string_view line = body.substr(0, end);
    body.remove_prefix(end + (body.substr(end).starts_with("\r\n") ? 2 : 1));
    if (line.empty()) {
      if (has_data) out.push_back(std::move(pending));
      pending = {};
      has_data = false;
      continue;
    }
    if (line.front() == ':') continue;
    const auto colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "event") {
      pending.event = std::string(value);
    } else if (field == "data") {
      if (has_data) pending.data += '\n';
      pending.data += value;
      has_data = true;
    }
  }
  return out;
}

}  // namespace larkspan::testing
