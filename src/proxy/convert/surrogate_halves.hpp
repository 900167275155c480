// Lone UTF-16 surrogate halves in the JSON of upstream stream events: some
// upstreams cut a character written as a "\uD83D\uDE00" escape pair between two
// events. The stream converters call this only for an event that did not parse;
// it joins the halves across the two events and turns any other lone half into
// U+FFFD. Pure text rewriting; the caller owns the carry and logs the count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::proxy::surrogate_halves {

/// A high half that ended a string of the last event, waiting for its low half.
struct SurrogateCarry {
  std::optional<std::uint16_t> high;
};

/// The payload with its lone surrogate escapes mended: a high half that ends a
/// string goes into `carry` (out of this event's text); a low half that starts a
/// string joins a carried high half (written as the character itself); every
/// other lone half becomes "\uFFFD", counted in `replaced` (a carried half that
/// found no partner counts too).
std::string mend(std::string_view payload, SurrogateCarry& carry, std::size_t& replaced);

/// True when the payload holds a "\u" escape (cheap test before `mend`).
bool has_unicode_escape(std::string_view payload);

}  // namespace larkspan::proxy::surrogate_halves
