// Prompt-cache breakpoints for Anthropic Messages bodies: a `cache_control`
// member on the last tool, the last system block, the latest message and the
// user message before it, never more than four in all, never touching those
// the body already has. Called by the upstream attempt and the provider loop
// on the Anthropic body only. Changes the one body it is given; keeps no state.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace larkspan::proxy::cache_injector {

/// The three switches of the optimizer settings, in their stored order.
struct Switches {
  bool enabled = false;
  bool thinking_optimizer = true;
  bool cache_injection = true;
};

/// {"type":"ephemeral"}.
boost::json::object ephemeral_cache_control();

/// Adds the breakpoints when `enabled` and `cache_injection` are both on.
void inject_cache_control(boost::json::value& body, const Switches& switches);

/// Puts a breakpoint on the last block of a message that is not a thinking
/// block; false when there is none or it already has one.
bool mark_message_breakpoint(boost::json::value& message);

}  // namespace larkspan::proxy::cache_injector
