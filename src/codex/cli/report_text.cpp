/*
 * Prepares text and values for a report. redact_report_text removes what matches known patterns
 * and keeps the rest, while safe_auth_issue_text works the other way round and lets through only
 * sentences from a fixed list. is_in_codex_app_bin is a separate check on the form of a path and
 * does not touch the file system.
 */
#include "codex/cli/report_text.hpp"

#include <re2/re2.h>

#include <array>
#include <boost/json/value.hpp>
#include <cstdlib>

#include "base/support/text_utf8_sequence.hpp"

namespace larkspan::codex_cli {

namespace {

/// The four report patterns, compiled once and shared read-only afterwards.
const std::array<const RE2*, 4>& report_patterns() {
  // Initialisation of a local static is thread-safe, and the patterns are never deleted, so they
  // stay valid for code that runs during exit.
  static const std::array<const RE2*, 4> patterns = [] {
    return std::array<const RE2*, 4>{
        new RE2(R"((?i:https?|wss?)://[^\s<>"']+)"),
        new RE2(R"(\b(?:sk|sess)-[A-Za-z0-9_\-]+)"),
        new RE2(R"(\beyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+(?:\.[A-Za-z0-9_\-]+)?)"),
        new RE2(R"((?i)bearer\s+[^\s,;]+)"),
    };
  }();
  return patterns;
}

constexpr std::array<std::string_view, 16> kKnownAuthIssues = {
    "API key auth is missing an API key",
    "ChatGPT auth is missing an access token",
    "ChatGPT auth is missing a refresh token",
    "ChatGPT auth is missing token data",
    "ChatGPT auth is missing refresh metadata",
    "external ChatGPT auth is missing an access token",
    "external ChatGPT auth is missing a ChatGPT account id",
    "external ChatGPT auth is missing token data",
    "external ChatGPT auth is missing refresh metadata",
    "header auth cannot be loaded from auth storage",
    "agent identity auth is missing an agent identity token",
    "personal access token auth is missing a personal access token",
    "Bedrock API key auth is missing a Bedrock API key",
    "Bedrock access key auth is missing an access key ID",
    "Bedrock access key auth is missing a secret access key",
    "Bedrock access key auth is missing AWS access keys",
};

}  // namespace

std::string redact_report_text(std::string_view text) {
  std::string out(text);
  for (const RE2* pattern : report_patterns()) RE2::GlobalReplace(&out, *pattern, "<redacted>");
  // The cut comes after the redaction: cutting first could shorten a token until its pattern no
  // longer matches, and the remainder would stay readable.
  return std::string(text::first_chars(out, 4000));
}

std::string safe_auth_issue_text(const boost::json::value& value) {
  if (const auto* s = value.if_string()) {
    const std::string_view text(s->data(), s->size());
    for (const auto known : kKnownAuthIssues) {
      // The whole text must be equal; a known sentence with anything added is redacted.
      if (text == known) return std::string(text);
    }
  }
  return "<redacted>";
}

bool is_in_codex_app_bin(const std::filesystem::path& path) {
  const char* local = std::getenv("LOCALAPPDATA");
  if (local == nullptr) return false;
  const std::filesystem::path base = std::filesystem::path(local) / "OpenAI/Codex/bin";
  auto b = base.begin();
  auto p = path.begin();
  // Comparing component by component keeps a sibling such as "bin2" from matching, which a plain
  // text prefix would accept. The folder itself counts as inside.
  for (; b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

}  // namespace larkspan::codex_cli
