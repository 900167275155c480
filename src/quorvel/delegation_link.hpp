// What task routing asks of auto delegation: the picker's planner, its instructions, the
// role of a sub-agent request and the offered role models. Read from auto delegation's
// settings and model choices below the feature tier; filled once when the judge plugs into
// the proxy.
#pragma once

#include "quorvel/routing.hpp"

namespace larkspan::quorvel {

DelegationServices delegation_services();

}  // namespace larkspan::quorvel
