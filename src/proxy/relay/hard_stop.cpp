/*
 * Turns an Official-first reason into a complete refusal without touching the network. The
 * reason's kind selects a sentence and its matching advice from the text tables, while its window
 * and percentages fill the sentence's slots. The joined text becomes the JSON error message, and a
 * separate English description of the same reason travels in the reply's extensions. The overload
 * without a language takes the current interface language and passes it on.
 */
#include "proxy/relay/hard_stop.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/support/json_text.hpp"
#include "proxy/core/messages.hpp"
#include "proxy/relay/reply_texts.hpp"

namespace larkspan::proxy::relay {

namespace json = boost::json;

namespace {

using Table = std::array<std::string_view, 4>;

std::string_view pick(const Table& t, core::LanguageIndex lang) { return t[lang < 4 ? lang : 1]; }

}  // namespace

std::string quota_reading_state_text(const OfficialFirstReason& reason) {
  static constexpr std::string_view kWindows[] = {"5-hour", "weekly", "monthly"};
  switch (reason.kind) {
    case OfficialFirstReason::SignInRejected:
      return "official login was rejected";
    case OfficialFirstReason::QuotaUsedUp:
      return "official quota is used up";
    case OfficialFirstReason::QuotaNotRead:
      return "no quota reading yet";
    default:
      return fmt::format("the {} window is down to {}% (stop line {}%)",
                         kWindows[reason.window < 3 ? reason.window : 0],
                         whole_percent(reason.remaining_percent), whole_percent(reason.reserve_percent));
  }
}

core::Reply hard_stop_reply(const OfficialFirstReason& reason) {
  return hard_stop_reply(reason, core::ui_language_index());
}

core::Reply hard_stop_reply(const OfficialFirstReason& reason, core::LanguageIndex lang) {
  using namespace texts;
  if (lang > 3) lang = 1;
  // Position is the link to OfficialFirstReason::Kind: entry 1 here and in kAdvice must both
  // belong to QuotaUsedUp, so a new kind needs an entry in each array and a wider bound on kind.
  static const Table* kSentences[] = {&kHardStopSignInRejectedSentence, &kHardStopQuotaUsedUpSentence,
                                      &kHardStopQuotaNotReadSentence, &kHardStopBelowReserveSentence};
  static const Table* kAdvice[] = {&kHardStopSignInRejectedAdvice, &kHardStopQuotaUsedUpAdvice,
                                   &kHardStopQuotaNotReadAdvice, &kHardStopBelowReserveAdvice};
  static const Table* kWindows[] = {&kHardStopWindow0, &kHardStopWindow1, &kHardStopWindow2};
  std::uint8_t kind = reason.kind < 4 ? reason.kind : 0;
  std::string window(pick(*kWindows[reason.window < 3 ? reason.window : 0], lang));
  // Only this sentence goes through fill. The advice and the shared hard-stop sentence are joined
  // as they stand, so a slot added to them would reach the user unfilled.
  std::string sentence =
      core::fill(pick(*kSentences[kind], lang), {{"window", window},
                                                 {"remaining", whole_percent(reason.remaining_percent)},
                                                 {"reserve", whole_percent(reason.reserve_percent)}});
  std::string message = core::join_words(lang != 0, {sentence, std::string(pick(kHardStopSentence, lang)),
                                                     std::string(pick(*kAdvice[kind], lang))});
  json::object error;
  error["type"] = "official_quota_hard_stop";
  error["code"] = "official_quota_hard_stop";
  error["message"] = message;
  json::object body;
  body["error"] = std::move(error);
  core::Reply reply;
  reply.status = 403;
  reply.headers.set("Cache-Control", "no-store");
  reply.headers.set("Content-Type", "application/json");
  reply.body = json_text::compact(body);
  reply.extensions.insert(server::AccessRejection{"official quota hard stop"});
  reply.extensions.insert(
      core::ResponseErrorSummary{"official quota hard stop: " + quota_reading_state_text(reason)});
  return reply;
}

}  // namespace larkspan::proxy::relay
