/*
 * Converts times, paths, ids and texts into the forms that reports, queries and prompts need. The
 * functions keep no state, and only normalize_path touches the disk. path_starts_with compares
 * components as they stand, so both of its paths should have gone through normalize_path first.
 */
#include "codex/collect/codex_collect.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

namespace larkspan::codex_collect {

namespace fs = std::filesystem;

std::string rfc3339_from_millis(std::int64_t millis) {
  using namespace std::chrono;
  // Floor division: -1 ms lies one millisecond before the epoch.
  std::int64_t seconds = millis / 1000;
  // Division truncates toward zero, so a negative remainder means one second too many. For -1 ms,
  // seconds goes from 0 to -1, then days from 0 to -1 with rem 86399: 1969-12-31T23:59:59Z.
  if (millis % 1000 < 0) --seconds;
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  // An era is 400 years or 146097 days, counted from 0000-03-01. Starting years in March puts the
  // leap day last. Subtracting 146096 makes the division round down for negative z.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before. Day 0 gives year 1969, mp 10 and
  // month 1, hence 1970-01-01.
  if (month <= 2) ++year;
  if (year < -262143 || year > 262142) return "1970-01-01T00:00:00Z";
  std::string year_text;
  if (year >= 0 && year <= 9999) {
    year_text = fmt::format("{:04}", year);
  } else {
    // Years outside four digits carry a sign: 10000 becomes "+10000" and -5 becomes "-0005".
    year_text = fmt::format("{}{:04}", year < 0 ? '-' : '+', year < 0 ? -year : year);
  }
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year_text, month, day, rem / 3600, (rem / 60) % 60,
                     rem % 60);
}

std::vector<CitationCount> to_citation_counts(const CitationTallies& tallies) {
  std::vector<CitationCount> out;
  out.reserve(tallies.size());
  for (const auto& [key, tally] : tallies) {
    out.push_back(CitationCount{key.first, key.second, tally.first, rfc3339_from_millis(tally.second)});
  }
  return out;
}

fs::path normalize_path(const fs::path& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    // The path can vanish after the check above; an error here falls through to the rebuilt form.
    auto canonical = fs::canonical(path, ec);
    if (!ec) return canonical;
  }
  fs::path out;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

// Whole components are compared, so "/home/u2" is not below "/home/u". A dir without components
// covers every path.
bool path_starts_with(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d) {
    if (d->empty()) continue;
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != *d) return false;
    ++p;
  }
  return true;
}

std::vector<std::string> quote_sql_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    // The id o'neil becomes 'o''neil'.
    std::string literal = "'";
    for (const char c : id) {
      literal += c;
      if (c == '\'') literal += '\'';
    }
    literal += '\'';
    out.push_back(std::move(literal));
  }
  return out;
}

std::vector<std::string> backquote_labels(const std::vector<std::string>& labels) {
  std::vector<std::string> out;
  out.reserve(labels.size());
  for (const auto& label : labels) out.push_back("`" + label + "`");
  return out;
}

std::vector<std::string> format_exchanges(const std::vector<std::pair<std::string, std::string>>& exchanges) {
  std::vector<std::string> out;
  out.reserve(exchanges.size());
  for (const auto& [visitor, reply] : exchanges)
    out.push_back(fmt::format("Visitor:\n{}\n\nCodex:\n{}", visitor, reply));
  return out;
}

}  // namespace larkspan::codex_collect
