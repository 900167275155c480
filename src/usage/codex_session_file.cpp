/*
 * Reads session files line by line into a Rollout and works out how many of its leading events
 * came from a parent session. read_line parses one line and passes it by type to session_meta,
 * turn_context or token_count. ReadingState carries the model, turn and earlier totals from line
 * to line, so lines must be read in file order. Events keep the raw Signature beside the computed
 * usage, and inherited_prefix later compares those signatures between child and parent. It needs
 * the related rollouts to be loaded first.
 */
#include "usage/codex_session_file.hpp"

#include <algorithm>
#include <boost/json/parser.hpp>
#include <cctype>
#include <limits>

#include "base/config/files.hpp"
#include "base/support/json_read.hpp"

namespace larkspan::codex_session_file {

namespace {

namespace json = boost::json;

// Accepts null and values that are not objects, so lookups can be nested without a check at each
// level.
const json::value* member(const json::value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->get_object().if_contains(key);
}

std::optional<std::string> text_of(const json::value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

/// A non-negative JSON integer.
std::optional<std::uint64_t> count_of(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  // The parser stores integers that fit as signed and larger ones as unsigned, so both kinds must
  // be accepted.
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// A missing or unusable count becomes 0, and one above the 32-bit range is held at its maximum
// instead of wrapping.
std::uint32_t capped(const json::value* v) {
  auto n = count_of(v);
  if (!n) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, std::numeric_limits<std::uint32_t>::max()));
}

const json::value* pointer(const json::value* v, std::string_view path) {
  if (v == nullptr) return nullptr;
  boost::system::error_code ec;
  const json::value* out = v->find_pointer(path, ec);
  return ec ? nullptr : out;
}

// True for an empty line too, so blank lines are not counted as malformed.
bool all_space(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; });
}

// Days since 1970-01-01 in the Gregorian calendar. The year is taken to start in March, which puts
// the leap day at its end. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080;
// 4 * 146097 + 135080 - 719468 gives 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Checks the length before reading, so a short text fails cleanly. After a failure the output may
// hold part of a number and must not be used.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// What one line leaves behind for the next. The maxima are the highest totals seen so far, and
// by_limit holds the latest signature for each limit id, with a slot of its own for lines without
// an id.
struct ReadingState {
  std::string model = "unknown";
  std::optional<std::string> turn_id;
  std::optional<Signature> previous;
  std::map<std::optional<std::string>, Signature> by_limit;
  std::uint64_t max_input = 0, max_cached = 0, max_output = 0;
  std::uint64_t events = 0;
};

// The first line with a non-empty id fixes the session's identity; later ones are ignored, so they
// cannot replace it.
void session_meta(Rollout& r, const json::value& line) {
  if (!r.id.empty()) return;
  const json::value* p = member(&line, "payload");
  std::string id;
  for (auto key : {"id", "thread_id", "threadId"}) {
    if (auto t = text_of(member(p, key))) {
      id = *t;
      break;
    }
  }
  if (id.empty()) return;  // a later line with an id may still name the session
  r.id = id;
  r.root_at = parse_timestamp(member(&line, "timestamp") ? *member(&line, "timestamp") : json::value());
  const auto forked = text_of(member(p, "forked_from_id"));
  const auto parent_thread = text_of(member(p, "parent_thread_id"));
  const auto spawn_parent = text_of(pointer(p, "/source/subagent/thread_spawn/parent_thread_id"));
  // An explicit fork source wins over the parent thread, which wins over the parent named in the
  // spawn record.
  r.parent = forked ? forked : (parent_thread ? parent_thread : spawn_parent);
  r.fork_cutoff = count_of(member(p, "forked_from_ordinal_exclusive"));
  r.own_history_start = count_of(member(p, "subagent_history_start_ordinal"));
  const std::string mode = text_of(member(p, "history_mode")).value_or("legacy");
  const json::value* base = member(p, "history_base");
  // An explicit null means the same as no base at all.
  if (base && base->is_null()) base = nullptr;
  bool base_well_formed = false;
  if (base) {
    auto thread = text_of(member(base, "thread_id"));
    base_well_formed = thread && !thread->empty() && count_of(member(base, "end_ordinal_exclusive")) &&
                       count_of(member(base, "end_byte_offset"));
  }
  r.referenced_history = mode == "paginated" && base && base_well_formed;
  // Lineage is undecidable when the two parent fields disagree, the session names itself as
  // parent, a paginated base is incomplete, a legacy session has a base, or the mode is unknown.
  // inherited_prefix then gives no count.
  r.ambiguous = (parent_thread && spawn_parent && *parent_thread != *spawn_parent) ||
                (r.parent && *r.parent == r.id) || (mode == "paginated" && base && !base_well_formed) ||
                (mode == "legacy" && base) || (mode != "legacy" && mode != "paginated");
  r.official = text_of(member(p, "model_provider")) == std::optional<std::string>("openai");
  r.project = text_of(member(p, "cwd"));
}

void turn_context(ReadingState& st, const json::value& line) {
  const json::value* p = member(&line, "payload");
  // A context without a turn id clears the old one, whereas a context without a model keeps the
  // current model.
  st.turn_id = text_of(member(p, "turn_id"));
  if (auto m = text_of(member(p, "model"))) {
    st.model = *m;
  } else if (auto info = text_of(pointer(p, "/info/model"))) {
    st.model = *info;
  }
}

// Turns one usage report into at most one event. The order matters: detect a repeat, compute the
// usage, raise the maxima, then drop what is repeated or zero.
void token_count(Rollout& r, ReadingState& st, const json::value& line) {
  const json::value* p = member(&line, "payload");
  const json::value* info = member(p, "info");
  std::optional<Counters> total, last;
  if (const auto* t = member(info, "total_token_usage")) total = read_counters(*t);
  if (const auto* l = member(info, "last_token_usage")) last = read_counters(*l);
  if (!total && !last) return;
  const Signature sig{total, last};
  const auto limit_id = text_of(pointer(p, "/rate_limits/limit_id"));
  bool repeat = false;
  // Just a report with a running total can be recognised as a repeat. Without one, two separate
  // calls may well have equal usage. The check by limit id catches a repeat even when a report for
  // another limit came in between.
  if (total) {
    repeat = st.previous == sig;
    if (!repeat) {
      auto it = st.by_limit.find(limit_id);
      repeat = it != st.by_limit.end() && it->second == sig;
    }
    st.by_limit[limit_id] = sig;
  }
  st.previous = sig;
  Counters usage;
  if (last) {
    usage = *last;
  } else {
    // Without per-call usage, the growth over the highest total is taken. With 1000 as maximum, a
    // total of 1500 yields 500, and a total that fell to 200 yields 0 instead of wrapping.
    auto minus = [](std::uint64_t a, std::uint64_t b) {
      return static_cast<std::uint32_t>(a > b ? a - b : 0);
    };
    usage.input = minus(total->input, st.max_input);
    usage.cached = minus(total->cached, st.max_cached);
    usage.output = minus(total->output, st.max_output);
  }
  if (total) {
    st.max_input = std::max<std::uint64_t>(st.max_input, total->input);
    st.max_cached = std::max<std::uint64_t>(st.max_cached, total->cached);
    st.max_output = std::max<std::uint64_t>(st.max_output, total->output);
  }
  // Clearing the usage rather than returning here still lets a repeated report update the model
  // below.
  if (repeat) usage = Counters{};
  if (auto m = text_of(member(info, "model"))) {
    st.model = *m;
  } else if (auto name = text_of(member(info, "model_name"))) {
    st.model = *name;
  } else if (auto top = text_of(member(p, "model"))) {
    st.model = *top;
  }
  if (usage.input == 0 && usage.output == 0) return;
  // Counted before the timestamp check, so an event dropped for a bad time leaves a gap in the
  // index instead of shifting later ones.
  ++st.events;
  const json::value* stamp = member(&line, "timestamp");
  auto at = stamp ? parse_timestamp(*stamp) : std::nullopt;
  if (!at) return;
  // Keeps cached input a part of the input, so a subtraction of the two cannot go below zero.
  usage.cached = std::min(usage.cached, usage.input);
  r.events.push_back(
      Event{sig, usage, st.model, *at, st.events, st.turn_id, count_of(member(&line, "ordinal"))});
}

// Equal signatures are not enough. When both events have a turn id, the ids must agree; when
// neither has, the candidate must not be later than the child's start. An id on one side alone is
// no match.
bool matches(const Event& child, const Event& candidate, const Rollout& r) {
  if (!(child.signature == candidate.signature)) return false;
  if (child.turn_id && candidate.turn_id) return *child.turn_id == *candidate.turn_id;
  if (!child.turn_id && !candidate.turn_id) return r.root_at && *r.root_at >= candidate.at;
  return false;
}

}  // namespace

std::optional<Counters> read_counters(const json::value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto& o = value.get_object();
  // Tests presence, not type: a named count of the wrong type still yields counters, with that
  // count as 0.
  if (!o.contains("input_tokens") && !o.contains("output_tokens") && !o.contains("total_tokens"))
    return std::nullopt;
  Counters c;
  c.input = capped(o.if_contains("input_tokens"));
  // The second name is a fallback for when the first is absent, not for when its value is
  // unusable.
  c.cached = o.contains("cached_input_tokens") ? capped(o.if_contains("cached_input_tokens"))
                                               : capped(o.if_contains("cache_read_input_tokens"));
  c.output = capped(o.if_contains("output_tokens"));
  c.reasoning = count_of(o.if_contains("reasoning_output_tokens")).value_or(0);
  c.total = count_of(o.if_contains("total_tokens")).value_or(0);
  return c;
}

std::optional<std::int64_t> parse_timestamp(const json::value& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view s = value.get_string();
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // The length test stands before the first direct index. Twenty characters are the nineteen of
  // date and time plus at least a "Z".
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::size_t i = 19;
  // Fractions are checked for at least one digit and then dropped, so the result is cut to the
  // whole second.
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = 0, om = 0;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // The offset is subtracted at the end: 12:00:00+02:00 has offset 7200 and becomes 10:00:00
    // UTC.
    offset = (s[i] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86'400 + h * 3600 +
         mi * 60 + se - offset;
}

namespace {

// Takes one finished line of a session file into the rollout.
void read_line(Rollout& r, ReadingState& st, json::parser& parser, std::string_view line) {
  if (all_space(line)) return;
  boost::system::error_code ec;
  // The parser is reused for each line, so whatever an earlier line left in it, even a failed one,
  // must be cleared first.
  parser.reset();
  parser.write(line.data(), line.size(), ec);
  if (ec) {
    ++r.malformed_lines;
    return;
  }
  const json::value value = parser.release();
  const auto type = text_of(member(&value, "type"));
  if (!type) return;
  if (*type == "session_meta") {
    session_meta(r, value);
  } else if (*type == "turn_context") {
    turn_context(st, value);
  } else if (*type == "event_msg" && text_of(member(member(&value, "payload"), "type")) ==
                                         std::optional<std::string>("token_count")) {
    token_count(r, st, value);
  }
}

}  // namespace

std::optional<Rollout> read_session_file(std::istream& in) {
  Rollout r;
  ReadingState st;
  std::string line;
  json::parser parser({}, json_read::options());
  for (;;) {
    line.clear();
    if (!std::getline(in, line)) {
      // A failed read ends the loop just as the end of the file does; this tells them apart, so a
      // partial rollout is not returned as complete.
      if (in.bad()) return std::nullopt;
      break;
    }
    if (in.eof()) break;  // the last line has no line feed yet: it is not finished
    read_line(r, st, parser, line);
  }
  if (in.bad()) return std::nullopt;
  return r;
}

std::optional<Rollout> read_session_file(const std::filesystem::path& path) {
  auto reader = files::LineReader::open(path, kMaxSessionLineBytes);
  if (!reader) return std::nullopt;
  Rollout r;
  ReadingState st;
  json::parser parser({}, json_read::options());
  for (;;) {
    auto line = reader->next();
    // A read failure discards what was gathered so far.
    if (!line) return std::nullopt;
    if (!*line || reader->last_line_unterminated()) break;  // an unfinished last line is left for later
    read_line(r, st, parser, **line);
  }
  return r;
}

// Goes up the parent chain by recursion. The visited set stops cycles and keeps its ids after the
// call, so a separate question needs a fresh set.
std::optional<std::uint64_t> inherited_prefix(const Rollout& r,
                                              const std::map<std::string, Rollout>& rollouts,
                                              std::set<std::string>& visited) {
  if (r.ambiguous || r.id.empty() || visited.contains(r.id)) return std::nullopt;
  visited.insert(r.id);
  // A start ordinal settles the count without the parent. With start 10, ordinals 3, 7, 12 give 2,
  // while 3, 12, 7 give none, because an inherited event may not follow an own one.
  if (r.own_history_start) {
    const auto start = *r.own_history_start;
    std::uint64_t count = 0;
    bool in_prefix = true;
    for (const auto& e : r.events) {
      if (!e.ordinal) return std::nullopt;
      if (*e.ordinal < start) {
        if (!in_prefix) return std::nullopt;
        ++count;
      } else {
        in_prefix = false;
      }
    }
    return count;
  }
  // With referenced history or no parent, there are no copied events to subtract.
  if (r.referenced_history || !r.parent) return std::uint64_t{0};
  auto parent = rollouts.find(*r.parent);
  if (parent == rollouts.end()) return std::nullopt;
  // The parent's count is not used, but a parent whose own lineage is undecided makes this answer
  // undecided too.
  if (!inherited_prefix(parent->second, rollouts, visited)) return std::nullopt;
  std::vector<const Event*> candidates;
  for (const auto& e : parent->second.events) {
    // Parent events at or past the fork point cannot have been copied. Those without an ordinal
    // stay in, since they cannot be ruled out.
    if (!r.fork_cutoff || !e.ordinal || *e.ordinal < *r.fork_cutoff) candidates.push_back(&e);
  }
  std::uint64_t count = 0;
  std::size_t position = 0;
  // Matches in order and may skip parent events, but the child's first unmatched event ends the
  // prefix. Parent A, B, C and child A, C, D give 2.
  for (const auto& e : r.events) {
    std::size_t found = position;
    while (found < candidates.size() && !matches(e, *candidates[found], r)) ++found;
    if (found >= candidates.size()) break;
    ++count;
    position = found + 1;
  }
  return count;
}

}  // namespace larkspan::codex_session_file
