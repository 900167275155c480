// Semantic versions (MAJOR.MINOR.PATCH[-pre][+build]) and their precedence, for
// the update check and the compatibility advisories. Never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::semver {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers
};

std::optional<Version> parse(std::string_view text);
/// -1, 0 or 1 by semantic-version precedence (build metadata ignored).
int compare(const Version& a, const Version& b);

}  // namespace larkspan::semver
