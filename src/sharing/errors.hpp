// Sharing's one failure record and the small helpers every sharing module uses: the
// user text of a failure, id checks, path-segment escaping, path normalisation, a JSON
// text lookup and the UTF-16 cut. Used by every file of the sharing feature; nothing
// here touches a file, the network or a lock.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "codex/app_server/sharing_error.hpp"

namespace larkspan::sharing {

/// How a failure becomes user-interface text (numeric values are stable).
enum class SharingErrorKind : std::uint8_t {
  BranchBusy = 0,
  Archived = 1,
  UnsavedConversation = 2,
  Other = 3
};

/// What a share-service reply said beside its status.
struct SharingErrorDetails {
  /// The reply's "code": 1 to 64 characters of "a" to "z" and "_" only.
  std::optional<std::string> code;
  /// The reply body when it was a JSON object.
  std::optional<boost::json::object> body;
};

struct SharingError {
  std::string message;
  std::optional<SharingErrorDetails> details;
  std::optional<std::uint16_t> status;
  SharingErrorKind kind = SharingErrorKind::Other;
};

template <typename T>
using SharingResult = std::expected<T, SharingError>;

/// A plain failure with `message` (kind Other, no status, no details).
SharingError error(std::string message);
/// The failure of the app-server client in this feature's form.
SharingError from_native(const codex_app_server::SharingError& native);
/// The user-interface text: fixed texts for a busy branch and an unsaved conversation.
std::string error_message(const SharingError& failure);
/// The same, consuming the failure (command answers).
std::string user_error(SharingError failure);

/// `min` to `max` characters (inclusive), each an ASCII letter, digit, "-" or "_".
bool valid_id(std::string_view text, std::size_t min, std::size_t max);
/// Percent-encodes every UTF-8 byte but ASCII letters, digits and !'()*-._~ (upper-case hex).
std::string encode_path_segment(std::string_view text);
/// The absolute, normalised form of a path for folder comparisons; never fails.
std::filesystem::path normalize_path(const std::filesystem::path& path);
/// The member's text when `value` is an object whose `key` holds a non-empty string.
std::optional<std::string_view> value_str(const boost::json::value& value, std::string_view key);
/// At most `limit` UTF-16 code units of `text`; a split surrogate pair becomes U+FFFD.
std::string truncate_utf16(std::string_view text, std::size_t limit);
/// Length of `text` in UTF-16 code units (invalid bytes count one unit each).
std::size_t utf16_length(std::string_view text);
/// Length of `text` in characters (invalid bytes count one character each).
std::size_t char_length(std::string_view text);

}  // namespace larkspan::sharing
