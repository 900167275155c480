// Small helpers the Codex doctor uses on texts from the tool: redaction of report texts,
// the filter of authentication issue texts and the desktop-application folder test.
#pragma once

#include <boost/json/fwd.hpp>
#include <filesystem>
#include <string>
#include <string_view>

namespace larkspan::codex_cli {

/// URLs, OpenAI secret keys and session tokens, web tokens and bearer credentials
/// become "<redacted>"; the result keeps its first 4,000 characters.
std::string redact_report_text(std::string_view text);

/// The value itself when it is one of the known authentication issue texts, else
/// "<redacted>".
std::string safe_auth_issue_text(const boost::json::value& value);

/// True when the path lies in <LOCALAPPDATA>/OpenAI/Codex/bin (false when unset).
bool is_in_codex_app_bin(const std::filesystem::path& path);

}  // namespace larkspan::codex_cli
