// Codex session files: one session file of JSON lines becomes a Rollout (the
// session's identity and lineage and its model calls' token usage, repeats
// removed), and the count of leading events a fork or sub-agent copied from its
// parent. Called by the Codex usage import. Reads only; never trusts a member's
// type.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/support/record.hpp"

namespace larkspan::codex_session_file {

struct Counters {
  std::uint32_t input = 0;
  std::uint32_t cached = 0;
  std::uint32_t output = 0;
  std::uint64_t reasoning = 0;
  std::uint64_t total = 0;
  friend bool operator==(const Counters&, const Counters&) = default;
  static constexpr auto schema() {
    using namespace record;
    return define("Counters", field("input", &Counters::input), field("cached", &Counters::cached),
                  field("output", &Counters::output), field("reasoning", &Counters::reasoning),
                  field("total", &Counters::total));
  }
};

struct Signature {
  std::optional<Counters> total;
  std::optional<Counters> last;
  friend bool operator==(const Signature&, const Signature&) = default;
  static constexpr auto schema() {
    using namespace record;
    return define("Signature", field("total", &Signature::total).write_null(),
                  field("last", &Signature::last).write_null());
  }
};

struct Event {
  Signature signature;
  Counters usage;
  std::string model;
  std::int64_t at = 0;
  std::uint64_t index = 0;
  std::optional<std::string> turn_id;
  std::optional<std::uint64_t> ordinal;
  static constexpr auto schema() {
    using namespace record;
    return define("Event", field("signature", &Event::signature), field("usage", &Event::usage),
                  field("model", &Event::model), field("at", &Event::at), field("index", &Event::index),
                  field("turn_id", &Event::turn_id).write_null(),
                  field("ordinal", &Event::ordinal).write_null());
  }
};

inline constexpr std::uint32_t kParserVersion = 2;

struct Rollout {
  std::uint32_t parser_version = kParserVersion;
  bool referenced_history = false;
  std::optional<std::uint64_t> fork_cutoff;
  std::optional<std::uint64_t> own_history_start;
  std::string id;
  std::optional<std::string> parent;
  bool ambiguous = false;
  std::optional<std::int64_t> root_at;
  bool official = false;
  std::optional<std::string> project;
  std::vector<Event> events;
  std::uint64_t malformed_lines = 0;
  static constexpr auto schema() {
    using namespace record;
    using R = Rollout;
    return define("Rollout", field("parser_version", &R::parser_version),
                  field("referenced_history", &R::referenced_history),
                  field("fork_cutoff", &R::fork_cutoff).write_null(),
                  field("own_history_start", &R::own_history_start).write_null(), field("id", &R::id),
                  field("parent", &R::parent).write_null(), field("ambiguous", &R::ambiguous),
                  field("root_at", &R::root_at).write_null(), field("official", &R::official),
                  field("project", &R::project).write_null(), field("events", &R::events),
                  field("malformed_lines", &R::malformed_lines).defaulted());
  }
};

/// Counters of a usage object, or none when it names no token count.
std::optional<Counters> read_counters(const boost::json::value& value);
/// Whole Unix seconds of an RFC 3339 text.
std::optional<std::int64_t> parse_timestamp(const boost::json::value& value);
/// Longest line of a session file that is read; longer ones (a pasted image, a huge tool
/// output) carry no usage and are passed over without being held.
inline constexpr std::size_t kMaxSessionLineBytes = 16 * 1024 * 1024;

/// Reads a whole session file; none on a read failure.
std::optional<Rollout> read_session_file(std::istream& in);
/// The same from the file, one line at a time (a pipe or device is refused).
std::optional<Rollout> read_session_file(const std::filesystem::path& path);

/// Known inherited count, or none when it cannot be decided.
std::optional<std::uint64_t> inherited_prefix(const Rollout& rollout,
                                              const std::map<std::string, Rollout>& rollouts,
                                              std::set<std::string>& visited);

}  // namespace larkspan::codex_session_file
