/*
 * Hands out the version text that the build defines as LARKSPAN_VERSION.
 */
#include "base/support/version.hpp"

namespace larkspan::version {

std::string_view current() { return LARKSPAN_VERSION; }

}  // namespace larkspan::version
