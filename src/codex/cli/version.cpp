/*
 * Turns the output of a version run into a version text, a short error line or a sortable key.
 * parse_codex_version accepts only output of the exact expected form, while redact_version_output
 * takes any bytes. choose_newest_codex ranks version texts by version_key, so numbers compare as
 * numbers and not as text.
 */
#include "codex/cli/version.hpp"

#include <charconv>

#include "base/support/redact.hpp"
#include "base/support/text.hpp"
#include "base/support/text_utf8_sequence.hpp"

namespace larkspan::codex_cli {

namespace {

constexpr std::string_view kVersionPrefix = "codex-cli ";

}  // namespace

std::optional<std::string> parse_codex_version(const CodexCommandOutput& output) {
  if (!output.success || !text::is_valid_utf8(output.stdout_bytes)) return std::nullopt;
  const std::string_view trimmed = text::trim(output.stdout_bytes);
  // The prefix has 10 bytes, so 11 to 110 pass. A bare prefix loses its last space to the trim and
  // is refused here.
  if (trimmed.size() < kVersionPrefix.size() + 1 || trimmed.size() > kVersionPrefix.size() + 100) {
    return std::nullopt;
  }
  if (!trimmed.starts_with(kVersionPrefix)) return std::nullopt;
  const std::string_view rest = trimmed.substr(kVersionPrefix.size());
  if (rest.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

std::string redact_version_output(std::string_view stderr_bytes) {
  const std::string decoded = text::lossy_utf8(stderr_bytes);
  const std::string_view all = decoded;
  std::size_t pos = 0;
  // The bound includes the end: after a final newline pos equals the size, which gives one empty
  // last line and then the break.
  while (pos <= all.size()) {
    const auto nl = all.find('\n', pos);
    const std::string_view line =
        all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    const std::string_view trimmed = text::trim(line);
    // Tokens are removed before the cut, since a token cut at the 200th character might no longer
    // be recognised.
    if (!trimmed.empty()) return std::string(text::first_chars(redact::route_tokens(trimmed), 200));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return {};
}

// "1.2.10-beta.3" gives {1, 2, 10}: the piece "beta" ends the key, and the 3 after it is not read.
// The key therefore equals that of "1.2.10".
std::vector<std::uint64_t> version_key(std::string_view version) {
  std::vector<std::uint64_t> key;
  std::size_t start = 0;
  while (true) {
    const auto end = version.find_first_of(".-+", start);
    const std::string_view piece =
        version.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) break;
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // A number too large for 64 bits ends the key just as a word does.
    if (ec != std::errc() || ptr != piece.data() + piece.size()) break;
    key.push_back(value);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return key;
}

std::optional<CodexCliLocation> choose_newest_codex(
    const std::vector<std::pair<std::filesystem::path, std::string>>& found) {
  if (found.empty()) return std::nullopt;
  std::size_t best = 0;
  // A version without a leading number has an empty key, which is less than any other, so "dev"
  // loses to "0.1".
  auto best_key = version_key(found[0].second);
  for (std::size_t i = 1; i < found.size(); ++i) {
    auto key = version_key(found[i].second);
    // Lexicographic comparison: a longer key with an equal prefix is greater.
    if (key > best_key) {
      best = i;
      best_key = std::move(key);
    }
  }
  return CodexCliLocation{found[best].first, found[best].second};
}

}  // namespace larkspan::codex_cli
