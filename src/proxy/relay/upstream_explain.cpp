/*
 * Builds the text shown to the user for an upstream failure, or returns nullopt when the status
 * gets no explanation. The entry point tests 413 first, then HTML replies, then the message
 * wording, and leaves the remaining 5xx statuses to five_xx, which fits a meaning, a place and a
 * body into one frame. Texts come from four-entry tables indexed by language, and many exist in
 * two wordings chosen by `official`.
 */
#include "proxy/relay/upstream_explain.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/support/text.hpp"
#include "proxy/core/messages.hpp"
#include "proxy/relay/reply_texts.hpp"

namespace larkspan::proxy::relay {

namespace {

using Table = std::array<std::string_view, 4>;

// An index past the table falls back to entry 1 instead of reading outside the array.
std::string_view pick(const Table& t, core::LanguageIndex lang) { return t[lang < 4 ? lang : 1]; }

// The template is picked at run time, so fmt cannot check it while compiling: a placeholder
// without a matching argument throws. All four translations of a table must fit the same
// arguments.
template <typename... Args>
std::string fill(const Table& t, core::LanguageIndex lang, Args&&... args) {
  return fmt::format(fmt::runtime(pick(t, lang)), std::forward<Args>(args)...);
}

std::string five_xx(core::LanguageIndex lang, std::uint16_t status, const std::string& context, bool html,
                    std::string_view message, bool official) {
  using namespace texts;
  const Table* meaning = nullptr;
  const Table* where = nullptr;
  if (status == 503) {
    meaning = official ? &kMeaning503Official : &kMeaning503Gateway;
  } else if (status == 502 || status == 504 || (status >= 520 && status <= 524)) {
    // For example 522 lands here, 525 in the next branch, and 500 or 527 in the last one.
    meaning = official ? &kMeaningBackendOfficial : &kMeaningBackendGateway;
  } else if (status == 525 || status == 526 || status == 530) {
    meaning = official ? &kMeaningEdgeOfficial : &kMeaningEdgeGateway;
    where = official ? &kWhereStoppedBeforeOfficial : &kWhereStoppedBeforeGateway;
  } else if (status == 529) {
    meaning = official ? &kMeaningOverloadedOfficial : &kMeaningOverloadedGateway;
  } else {
    meaning = official ? &kMeaningInternalOfficial : &kMeaningInternalGateway;
  }
  // Still null unless the status was 525, 526 or 530, which have their own place text.
  if (!where) where = official ? &kWhereFailedThereOfficial : &kWhereFailedThereGateway;
  std::string body;
  // A message of whitespace alone counts as no message; an HTML reply is never quoted, whatever
  // the message holds.
  auto trimmed = text::trim(message);
  if (html)
    body = std::string(pick(official ? kBodyHtmlOfficial : kBodyHtmlGateway, lang));
  else if (trimmed.empty())
    body = std::string(pick(official ? kBodyNoMessageOfficial : kBodyNoMessageGateway, lang));
  else
    body = fill(kBodyMessage, lang, core::quote_name(lang != 0, trimmed));
  return fill(official ? k5xxFrameOfficial : k5xxFrameGateway, lang, status, pick(*where, lang), context,
              pick(*meaning, lang), body);
}

}  // namespace

std::optional<std::string> explain_upstream_error(core::LanguageIndex lang, std::uint16_t status,
                                                  std::string_view provider_name, std::string_view model,
                                                  std::optional<std::string_view> endpoint, bool html,
                                                  std::string_view message, bool payload_still_too_large,
                                                  std::uint64_t images_replaced, bool official) {
  using namespace texts;
  if (lang > 3) lang = 1;
  std::string context = endpoint ? fill(kContextLineWithEndpoint, lang, provider_name, model, *endpoint)
                                 : fill(kContextLine, lang, provider_name, model);
  if (status == 413) {
    // Tested before `html`, so a 413 with an HTML page gets this text too.
    if (!payload_still_too_large) return fill(k413, lang, context);
    std::vector<std::string> pieces{std::string(pick(k413AfterImageRemovalStatusSentence, lang)), context,
                                    images_replaced >= 1
                                        ? fill(k413AfterImageRemovalImagesReplaced, lang, images_replaced)
                                        : std::string(pick(k413AfterImageRemovalNoImagesFound, lang)),
                                    std::string(pick(k413AfterImageRemovalCompaction, lang)),
                                    std::string(pick(k413AfterImageRemovalNextStep, lang))};
    // Language 0 goes through join_words; the other languages are concatenated with nothing added
    // between the sentences.
    if (lang == 0) return core::join_words(false, pieces);
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
  }
  if (html) {
    if (status >= 400 && status <= 499)
      return fill(official ? kHtml4xxOfficial : kHtml4xxGateway, lang, status, context);
    if (status >= 500 && status <= 599) return five_xx(lang, status, context, html, message, official);
    return std::nullopt;
  }
  // Without HTML, a 4xx other than 413 gets no explanation here.
  if (status < 500 || status > 599) return std::nullopt;
  std::string lowered = text::ascii_lower(message);
  // Checked before the status is interpreted: a 503 saying "No available channel" gets this text,
  // not the 503 meaning. Lowering is for the English phrase; the Chinese one is sought in the
  // original message.
  if (lowered.find("no available channel") != std::string::npos ||
      std::string_view(message).find("无可用渠道") != std::string_view::npos) {
    return fill(kNoAvailableChannel, lang, provider_name, model, status,
                core::quote_name(lang != 0, text::trim(message)));
  }
  return five_xx(lang, status, context, html, message, official);
}

}  // namespace larkspan::proxy::relay
