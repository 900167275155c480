// The proxy's own name for the notices ring: the ring lives in base/support, where the
// background services below the proxy (the service sign-in, device identity) raise their
// notices too; the proxy path and the features above it keep calling it proxy::notices.
#pragma once

#include "base/support/notices.hpp"

namespace larkspan::proxy {
namespace notices = ::larkspan::notices;
}  // namespace larkspan::proxy
