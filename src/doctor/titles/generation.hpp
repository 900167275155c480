// The steps of title generation that need no app-server: merging turn pages, the
// bounded transcript, the prompt texts, following the title turn's notifications and
// the failure text of a failed model turn. Used by generate_titles and its tests.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex/app_server/notification_channel.hpp"
#include "doctor/titles/titles.hpp"

namespace larkspan::doctor::titles {

inline constexpr std::size_t kMessageKeptWhole = 2000;
inline constexpr std::size_t kMessageHalf = 1000;
inline constexpr std::size_t kTranscriptLimit = 24000;
inline constexpr std::size_t kModelNameLimit = 200;
inline constexpr std::size_t kDetailLimit = 500;
inline constexpr std::chrono::seconds kTurnLimit{120};

/// Adds a page of turns to those gathered, newest-first pages walked from their end;
/// answers whether the page shared a turn id with what was gathered before.
bool merge_turn_page(std::vector<boost::json::value>& gathered, const boost::json::array& page);

/// One message of the transcript.
struct TranscriptMessage {
  std::string role;
  std::string text;
  bool operator==(const TranscriptMessage&) const = default;
};

/// The transcript of the turns; `shortened` when a long message was cut.
struct Transcript {
  std::vector<TranscriptMessage> messages;
  bool shortened = false;
};

Transcript transcript_from_turns(const std::vector<boost::json::value>& turns);

/// The transcript as compact JSON (an array of {role, text}).
std::string transcript_json(const std::vector<TranscriptMessage>& messages);

/// Removes messages until the JSON fits the limit or two are left; true when any went.
bool bound_transcript(std::vector<TranscriptMessage>& messages);

std::string_view language_name(std::string_view code);
std::string_view style_text(TitleFormat format);
extern const std::string_view kBaseInstructions;
std::string developer_instructions(std::string_view language, TitleFormat format);
boost::json::value output_schema();

/// The program's own routing model ids, never sent to the title thread.
bool is_virtual_model(std::string_view model);

/// The failure text of a failed model turn.
std::string generation_error(std::optional<std::string> message);

/// Follows one turn until it completes, the channel closes or the limit passes (then the
/// timeout error): the single final assistant message's text, or a failure text.
TitleResult<std::string> wait_turn_reply(codex_app_server::NotificationReceiver& receiver,
                                         std::string_view thread_id, std::string_view turn_id,
                                         std::chrono::steady_clock::duration limit = kTurnLimit);

}  // namespace larkspan::doctor::titles
