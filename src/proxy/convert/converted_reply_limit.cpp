/*
 * Builds the two messages for a converted reply that has to be cut off, looking up the interface
 * language on each call instead of keeping a finished text.
 */
#include "proxy/convert/converted_reply_limit.hpp"

#include <fmt/format.h>

#include "proxy/core/messages.hpp"

namespace larkspan::proxy::converted_reply_limit {

std::string too_large_text() {
  // The number comes from the limit constant itself, so the message follows any change to it.
  return core::format_localized_pair(
      core::ui_language_index(),
      fmt::format(
          "the upstream reply holds more than {} bytes of content, the most a converted reply may hold",
          kMaxContentBytes));
}

std::string out_of_memory_text() {
  return core::format_localized_pair(core::ui_language_index(),
                                     "the proxy ran out of memory while converting the upstream reply");
}

}  // namespace larkspan::proxy::converted_reply_limit
