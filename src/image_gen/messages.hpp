// Image generation's texts and its error value: the table of localized failure
// prefixes that every image path puts before its technical detail, the small
// tables of fixed texts, and `ImageGenError` with its JSON form. Used by the
// image commands, the generation and the proxy's image endpoints. Builds text
// only; never logs and never sees a credential.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/support/app_error.hpp"

namespace larkspan::image_gen {

/// Rows of the prefix table.
enum class ImageGenMessage : std::uint8_t {
  ClientBuild = 0,
  RequestSend = 1,
  ResponseRead = 2,
  ConnectionRead = 3,
  NoImage = 4,
  ImageBase64 = 5,
  SettingsSave = 6,
  RequestEncode = 7,
  ResponseEncode = 8,
  GenerationRequestParse = 9,
  EditRequestParse = 10,
  DataUrlBase64 = 11,
  Download = 12,
};

/// The prefix of `message` in language `language` (0 English, 1 Simplified
/// Chinese, 2 Traditional Chinese, 3 Japanese) followed directly by `detail`.
std::string message_text(std::uint8_t language, ImageGenMessage message, std::string_view detail);

/// The same in the current user-interface language (read once per call).
std::string localized_message(ImageGenMessage message, std::string_view detail);
/// The detail is the application error's display text.
std::string localized_message(ImageGenMessage message, const AppError& detail);

/// A text of four languages, picked by the current user-interface language.
struct Texts {
  std::string_view en, zh, zh_tw, ja;
};
std::string pick(const Texts& texts);

// Fixed texts without a detail.
extern const Texts kPolicyDisabled;
extern const Texts kJobStopped;
extern const Texts kHardReserve;
extern const Texts kEmptyBaseUrl;
extern const Texts kEmptyApiKey;
extern const Texts kNoConnection;
extern const Texts kConnectionGone;
extern const Texts kConnectionUnusable;
extern const Texts kNoModelListUrl;
extern const Texts kEmptyPrompt;
extern const Texts kNoModel;
extern const Texts kMissingCredentials;
extern const Texts kNeitherB64NorUrl;
extern const Texts kChoosePath;
extern const Texts kNoLogin;

enum class ImageGenErrorKind : std::uint8_t {
  AuthMissing = 0,
  AuthRejected = 1,
  Cloudflare = 2,
  BadConfig = 3,
  Network = 4,
  Http = 5,
  Internal = 6,
};

/// "auth_missing", "auth_rejected", "cloudflare", "bad_config", "network", "http", "internal".
std::string_view kind_name(ImageGenErrorKind kind);

struct ImageGenError {
  ImageGenErrorKind kind = ImageGenErrorKind::Internal;
  std::string message;
  std::uint16_t status = 0;  // the upstream's HTTP status, 0 when none
};

/// An error of the kind with the text and status 0.
ImageGenError make_error(ImageGenErrorKind kind, std::string text);

/// {"kind", "message", "status" (only when not 0)}.
boost::json::value to_json(const ImageGenError& error);

/// The one-line log description: "{message} ({kind})", or for the kinds whose
/// message may echo an upstream body, "{kind} status={status|-} ({n} chars, content omitted)".
std::string describe_error(const ImageGenError& error);

/// The HTTP status a proxy client gets for the kind.
std::uint16_t http_status_of(ImageGenErrorKind kind);

}  // namespace larkspan::image_gen
