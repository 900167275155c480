// The reader of this proxy's local compaction summaries ("lkz1." followed by
// URL-safe Base64 of {"v":1,"summary",...}): history items made by this proxy
// are turned back into their summary text. Never opens another service's blob.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace larkspan::proxy::convert {

/// The summary text of a local summary blob; none for anything else.
std::optional<std::string> decode_local_summary(std::string_view text);

/// What a decoded summary is sent as, in every dialect: the handoff preface, a
/// line feed, then the summary as stored.
std::string handoff_text(std::string_view summary);

}  // namespace larkspan::proxy::convert
