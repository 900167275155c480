/*
 * Turns a request head into the values the access log records, working on the headers, path and
 * query it is given and keeping no state between calls. Thread and window ids come from a
 * filtered, lower-cased set of client headers, searched by one template that also accepts the
 * stored JSON text of that set, so live and stored lookups follow the same order of names. The
 * other fields are read straight from the head, checked for printable ASCII and clipped. Path and
 * query are handled separately, by replacing or dropping the parts that carry credentials.
 */
#include "proxy/access_log/identity.hpp"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <charconv>
#include <vector>

#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "base/support/text_utf8_sequence.hpp"

namespace larkspan::proxy::access_log {

namespace json = boost::json;

namespace {

// Applies to kept headers, while kFieldChars applies to single fields. With a 300-character
// session-id and no thread-id header, thread_id holds all 300 characters but session_id is clipped
// at 200.
constexpr std::size_t kHeaderChars = 600;
constexpr std::size_t kFieldChars = 200;

// The unsigned loop variable matters: with a signed char, bytes from 0x80 up would be negative. An
// empty value passes here; usable_header_value rejects it after trimming.
bool is_usable(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::optional<std::string> first_field(const core::Headers& headers, std::string_view name) {
  auto value = headers.get(name);
  if (!value) return std::nullopt;
  auto usable = usable_header_value(*value);
  if (!usable) return std::nullopt;
  return truncate_chars(*usable, kFieldChars);
}

std::optional<std::uint64_t> parse_length(const core::Headers& headers) {
  auto value = headers.get("content-length");
  if (!value) return std::nullopt;
  auto usable = usable_header_value(*value);
  if (!usable) return std::nullopt;
  std::string_view digits = *usable;
  // std::from_chars accepts no leading plus sign, so one is dropped first: "+42" gives 42, while
  // "+" alone and "++42" give none.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // All characters are digits by now, so this catches overflow: 18446744073709551616, one above
  // the 64-bit maximum, gives none instead of a wrapped number.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// Accepts a null object, so session_ids_in can ask for metadata members without checking that
// metadata was found. Non-string and blank members count as absent.
std::optional<std::string> trimmed_member(const json::object* o, std::string_view key) {
  if (o == nullptr) return std::nullopt;
  const auto* v = o->if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  auto t = text::trim(std::string_view(v->get_string()));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

/// The client headers the access log keeps: lower-case names in the order they first came,
/// each with its last value (trimmed and clipped).
using KeptHeaders = std::vector<std::pair<std::string, std::string>>;

bool kept_client_header_name(std::string_view name) {
  constexpr std::string_view kCodexPrefix = "x-codex-";
  if (name.size() >= kCodexPrefix.size() &&
      text::ascii_iequals(name.substr(0, kCodexPrefix.size()), kCodexPrefix))
    return true;
  for (std::string_view kept : {"thread-id", "session-id", "session_id", "x-session-id", "conversation_id"}) {
    if (text::ascii_iequals(name, kept)) return true;
  }
  return false;
}

KeptHeaders kept_client_headers(const core::Headers& headers) {
  KeptHeaders kept;
  for (const auto& [name, value] : headers.entries()) {
    // An unusable value is skipped whole, so it does not displace an earlier usable one. An empty
    // value is usable here and does replace it.
    if (!kept_client_header_name(name) || !is_usable(value)) continue;
    std::string lower = text::ascii_lower(name);
    std::string clipped = truncate_chars(text::trim(value), kHeaderChars);
    // Names are compared in lower case, which keeps each name once: "Session-Id: a" followed by
    // "session-id: b" leaves one entry, session-id with b, in the first one's position. session-id
    // and session_id remain separate entries.
    auto same =
        std::find_if(kept.begin(), kept.end(), [&](const auto& entry) { return entry.first == lower; });
    if (same != kept.end()) {
      same->second = std::move(clipped);
    } else {
      kept.emplace_back(std::move(lower), std::move(clipped));
    }
  }
  return kept;
}

/// The kept headers as the JSON object text the access log stores (the writer's own text of
/// that object, without building it).
std::string kept_headers_text(const KeptHeaders& kept) {
  std::string out(1, '{');
  for (const auto& [name, value] : kept) {
    // Only the opening brace is present before the first entry, so a size above 1 means a comma is
    // due. No entries gives "{}".
    if (out.size() > 1) out.push_back(',');
    json_text::append_string(out, name);
    out.push_back(':');
    json_text::append_string(out, value);
  }
  out.push_back('}');
  return out;
}

// Counterpart of the JSON overload, letting session_ids_in run on either form. Names are unique
// and lower case here, so an exact match is enough and a blank match ends the search.
std::optional<std::string> trimmed_member(const KeptHeaders* headers, std::string_view key) {
  if (headers == nullptr) return std::nullopt;
  for (const auto& [name, value] : *headers) {
    if (name != key) continue;
    auto t = text::trim(value);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  return std::nullopt;
}

// Plain headers win over the metadata object, and within each group the first name with a
// non-blank value wins. Keys are looked up in lower case, as kept_client_headers writes them.
template <typename HeaderSet>
SessionIds session_ids_in(const HeaderSet& headers) {
  SessionIds ids;
  boost::system::error_code ec;
  // Owns the parsed tree that the metadata pointer refers to, so it has to stay alive until the
  // last lookup below.
  json::value metadata_value;
  const json::object* metadata = nullptr;
  if (auto raw = trimmed_member(&headers, "x-codex-turn-metadata")) {
    metadata_value = json_read::parse(*raw, ec);
    // Text that does not parse, or parses to something other than an object, leaves metadata null,
    // and the fallbacks below then find nothing.
    if (!ec) metadata = metadata_value.if_object();
  }
  for (std::string_view name : {"thread-id", "session-id", "session_id", "x-session-id", "conversation_id",
                                "x-codex-thread-id", "x-codex-session-id", "x-codex-conversation-id"}) {
    // The assignment is the test: a miss resets thread_id to none and moves on to the next name.
    if ((ids.thread_id = trimmed_member(&headers, name))) break;
  }
  if (!ids.thread_id) {
    for (std::string_view name : {"thread_id", "session_id", "conversation_id"}) {
      if ((ids.thread_id = trimmed_member(metadata, name))) break;
    }
  }
  ids.window_id = trimmed_member(&headers, "x-codex-window-id");
  if (!ids.window_id) ids.window_id = trimmed_member(metadata, "window_id");
  if (!ids.window_id) ids.window_id = trimmed_member(metadata, "context_window_id");
  return ids;
}

}  // namespace

std::optional<std::string_view> usable_header_value(std::string_view value) {
  if (!is_usable(value)) return std::nullopt;
  auto t = text::trim(value);
  if (t.empty()) return std::nullopt;
  return t;
}

std::string truncate_chars(std::string_view text, std::size_t n) { return text::clip_chars(text, n); }

std::string clip_long_text(std::string_view text) { return truncate_chars(text, 2048); }

// Session, conversation and turn ids are read from the raw head, but thread_id goes through the
// kept headers, so it matches what extract_session_ids finds in the stored client_headers text.
ClientInfo client_info(const core::Headers& headers) {
  ClientInfo info;
  const auto kept = kept_client_headers(headers);
  if (!kept.empty()) info.client_headers = kept_headers_text(kept);
  for (std::string_view name : {"session-id", "session_id", "x-session-id"}) {
    if ((info.session_id = first_field(headers, name))) break;
  }
  info.conversation_id = first_field(headers, "conversation_id");
  info.originator = first_field(headers, "originator");
  info.user_agent = first_field(headers, "user-agent");
  info.turn_id = first_field(headers, "x-codex-turn-id");
  info.content_length = parse_length(headers);
  // What the kept text would give back when read (it is their JSON text).
  if (!kept.empty()) info.thread_id = session_ids_in(kept).thread_id;
  return info;
}

// Uses the same steps as client_info for both ids; a change to either lookup there has to be made
// here too, or the two will disagree about one request.
ClientTurnIds client_turn_ids(const core::Headers& headers) {
  ClientTurnIds ids;
  if (const auto kept = kept_client_headers(headers); !kept.empty())
    ids.thread_id = session_ids_in(kept).thread_id;
  ids.turn_id = first_field(headers, "x-codex-turn-id");
  return ids;
}

std::optional<SessionIds> extract_session_ids(const std::optional<std::string>& client_headers) {
  if (!client_headers) return std::nullopt;
  boost::system::error_code ec;
  auto parsed = json_read::parse(*client_headers, ec);
  if (ec || !parsed.is_object()) return SessionIds{};
  return session_ids_in(parsed.get_object());
}

// "/u/abc/v1/x" is logged as "/v1/x" and "/u/abc" as "/", both with source "path". With an empty
// token, as in "/u//v1", the path is logged whole and the header decides the source.
std::pair<std::string, std::string> auth_source(std::string_view path, const core::Headers& headers) {
  if (path.starts_with("/u/")) {
    const auto rest = path.substr(3);
    const auto slash = rest.find('/');
    const auto token = rest.substr(0, slash);
    if (!token.empty()) {
      if (slash == std::string_view::npos) return {"/", "path"};
      return {std::string(rest.substr(slash)), "path"};
    }
  }
  return {std::string(path), headers.contains("x-lk-dev-token") ? "header" : "none"};
}

// Pieces keep their order and separators, empty ones included: "a=1&api_key=xyz&flag" becomes
// "a=1&api_key=<redacted>&flag". A piece without "=" is copied as it stands.
std::string redact_query(std::string_view query) {
  static constexpr std::array<std::string_view, 9> kSecretWords = {
      "key", "token", "secret", "sig", "password", "passwd", "auth", "credential", "cookie"};
  std::string out;
  out.reserve(query.size());
  std::size_t start = 0;
  for (;;) {
    const auto amp = query.find('&', start);
    const auto piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (start != 0) out.push_back('&');
    const auto eq = piece.find('=');
    bool secret = false;
    if (eq != std::string_view::npos) {
      const auto key = text::ascii_lower(piece.substr(0, eq));
      // Matches anywhere in the lower-cased key, so "monkey" is redacted as well because it
      // contains "key".
      for (auto word : kSecretWords) secret = secret || key.find(word) != std::string::npos;
    }
    if (secret) {
      // The piece is split at its first "=", so a value that itself contains "=" is replaced
      // entirely.
      out.append(piece.substr(0, eq));
      out.append("=<redacted>");
    } else {
      out.append(piece);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace larkspan::proxy::access_log
