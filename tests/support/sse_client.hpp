// The events a client of an event stream reads, as an EventSource reader does: a line ends at
// "\r\n", "\n" or "\r"; "data" lines gather into the event's data; a blank line dispatches the
// event (one with no data line is none); a last event without its blank line is never read.
#pragma once

#include <string>
#include <string_view>
#include <utility>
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

/// `chunks` with every "\n" written as `line_end`.
inline std::vector<std::string> with_line_ends(const std::vector<std::string>& chunks,
                                               std::string_view line_end) {
  std::vector<std::string> out;
  for (const auto& chunk : chunks) {
    std::string written;
    for (char c : chunk) {
      if (c == '\n')
        written += line_end;
      else
        written += c;
    }
    out.push_back(std::move(written));
  }
  return out;
}

/// `chunks` cut once more after every "\r": a "\r\n" is then split between two chunks.
inline std::vector<std::string> cut_after_each_cr(const std::vector<std::string>& chunks) {
  std::vector<std::string> out;
  for (const auto& chunk : chunks) {
    std::size_t from = 0;
    for (auto cr = chunk.find('\r'); cr != std::string::npos; cr = chunk.find('\r', cr + 1)) {
      out.push_back(chunk.substr(from, cr + 1 - from));
      from = cr + 1;
    }
    if (from < chunk.size()) out.push_back(chunk.substr(from));
  }
  return out;
}

/// One stream written in each of the ways its lines may end: "\n", "\r\n" and a bare "\r", LF
/// lines whose blank line is "\r\n", a "\r\n" split between chunks at every line end, and a
/// bare "\r" ending an event at a chunk's end with the next chunk starting with "\n".
inline std::vector<std::pair<std::string, std::vector<std::string>>> line_end_forms(
    const std::vector<std::string>& lf) {
  std::vector<std::string> blank_crlf;
  for (const auto& chunk : lf) {
    std::string c = chunk;
    for (auto at = c.find("\n\n"); at != std::string::npos; at = c.find("\n\n", at + 3))
      c.replace(at, 2, "\n\r\n");
    blank_crlf.push_back(std::move(c));
  }
  auto cr_then_lf = with_line_ends(lf, "\r");
  for (std::size_t i = 1; i < cr_then_lf.size(); ++i) cr_then_lf[i].insert(0, "\n");
  return {{"LF", lf},
          {"CRLF", with_line_ends(lf, "\r\n")},
          {"bare CR", with_line_ends(lf, "\r")},
          {"LF lines, CRLF blank lines", blank_crlf},
          {"CRLF split between chunks", cut_after_each_cr(with_line_ends(lf, "\r\n"))},
          {"bare CR at a chunk's end, LF next", cr_then_lf}};
}

/// `chunks` with the first `from` in each written as `to`.
inline std::vector<std::string> replaced(const std::vector<std::string>& chunks, std::string_view from,
                                         std::string_view to) {
  std::vector<std::string> out;
  for (std::string chunk : chunks) {
    if (const auto at = chunk.find(from); at != std::string::npos) chunk.replace(at, from.size(), to);
    out.push_back(std::move(chunk));
  }
  return out;
}

inline std::string joined(const std::vector<std::string>& chunks) {
  std::string all;
  for (const auto& c : chunks) all += c;
  return all;
}

}  // namespace larkspan::testing
