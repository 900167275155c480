// The private body parameter filter: members whose names begin with "_" steer
// the proxy and never reach a provider. Called by the upstream attempt on the
// body of every send. Leaves schema property maps and literal argument values alone.
#pragma once

#include <boost/json/value.hpp>

namespace larkspan::proxy::body_filter {

/// A copy of the body without private members, at every depth.
boost::json::value strip_private_params(const boost::json::value& body);
/// The same change made in the body itself (no copy when nothing is private).
void strip_private_params_in_place(boost::json::value& body);
/// True when the body has a private member that the filter would remove.
bool has_private_params(const boost::json::value& body);

}  // namespace larkspan::proxy::body_filter
