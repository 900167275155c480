/*
 * Turns version text into numbers plus a list of pre-release identifiers, and orders two such
 * results. Parsing peels the text from the outside in: build metadata, then the pre-release part,
 * then the three-number core, and gives up with nullopt at the first malformed piece. Comparison
 * relies on what parsing has already refused, above all leading zeros in numeric identifiers.
 */
#include "base/support/semver.hpp"

#include <algorithm>
#include <charconv>

namespace larkspan::semver {
namespace {

bool numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Rejects an empty text, a leading zero ("01", though "0" passes) and a value too large for 64
// bits, which from_chars reports as an error.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

bool identifier_ok(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
  // The build part is cut first because it may hold a "-": in "1.0.0+a-b" the later dash search
  // would otherwise find a pre-release. It is checked, then dropped.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    text = text.substr(0, plus);
    std::size_t start = 0;
    while (true) {
      auto dot = build.find('.', start);
      if (!identifier_ok(
              build.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
        return std::nullopt;
      }
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  Version v;
  std::string_view core = text;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    std::string_view pre = text.substr(dash + 1);
    std::size_t start = 0;
    while (true) {
      auto dot = pre.find('.', start);
      std::string_view id =
          pre.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (!identifier_ok(id) || (numeric(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  const auto d1 = core.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto major = number(core.substr(0, d1));
  auto minor = number(core.substr(d1 + 1, d2 - d1 - 1));
  auto patch = number(core.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare(const Version& a, const Version& b) {
  for (auto [x, y] :
       {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A release ranks above its own pre-releases: 1.0.0 is greater than 1.0.0-rc.1.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const bool an = numeric(a.pre[i]), bn = numeric(b.pre[i]);
    if (an && bn) {
      // Without leading zeros the longer digit run is the larger number, so "9" sorts before "10"
      // and no length of digits can overflow.
      if (a.pre[i].size() != b.pre[i].size()) return a.pre[i].size() < b.pre[i].size() ? -1 : 1;
      if (a.pre[i] != b.pre[i]) return a.pre[i] < b.pre[i] ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;
    } else if (a.pre[i] != b.pre[i]) {
      return a.pre[i] < b.pre[i] ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the shorter list ranks lower: "alpha" before "alpha.1".
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace larkspan::semver
