/*
 * Replaces secrets in a text by running a fixed list of regular expressions over it, one after
 * another. The list is compiled on the first call and then shared by later ones, which only read
 * it. Since each rule works on the text left by the rules before it, the order of the list is part
 * of the behaviour.
 */
#include "codex/cli/secret_redaction.hpp"

#include <re2/re2.h>

#include <memory>
#include <vector>

#include "base/support/redact.hpp"

namespace larkspan::codex_cli {

namespace {

// The pattern sits behind a pointer because an RE2 object can be neither copied nor moved, while
// the vector has to move its elements as it grows.
struct SecretRule {
  std::unique_ptr<RE2> pattern;
  std::string replacement;  // RE2 form: \1 for the first group
};

// The keyword group shared by the two assignment rules.
constexpr std::string_view kAssignmentKeywords =
    R"((?:api[_-]?key|secret[_a-z]*key|secret|password|passwd|token))";
// This is a piece of a pattern, not a literal: the class before "PRIVATE" also admits a key type
// such as "RSA ".
constexpr std::string_view kPemBegin = "-----BEGIN [A-Z ]*PRIVATE KEY-----";

// The static is initialised once even when threads race for the first call. The vector is never
// freed, so the reference stays valid during shutdown as well.
const std::vector<SecretRule>& secret_rules() {
  static const std::vector<SecretRule>* const rules = [] {
    const std::string route_prefix(redact::kRouteTokenPrefix);
    // Groups keep the harmless part: "://user:pass1@host" becomes "://user:<redacted>@host". The
    // header rule stands before the bare bearer rule so that it takes the header name and scheme
    // too.
    const std::vector<std::pair<std::string, std::string>> texts = {
        // Whole private-key blocks, then the start of one left unterminated.
        {"(?s)" + std::string(kPemBegin) + ".*?" + "-----END [A-Z ]*PRIVATE KEY-----", "<redacted>"},
        {std::string(kPemBegin) + R"((?:(?:\r?\n|\\r\\n|\\n)[A-Za-z0-9+/=]{4,})*)", "<redacted>"},
        // Published key and token shapes of outside services.
        {R"(sk-[A-Za-z0-9_-]{8,})", "<redacted>"},
        {R"((?:sk|rk)_(?:live|test)_[A-Za-z0-9]{8,})", "<redacted>"},
        {R"((?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{8,})", "<redacted>"},
        {R"(github_pat_[A-Za-z0-9_]{8,})", "<redacted>"},
        {R"(xox[baprs]-[A-Za-z0-9-]{8,})", "<redacted>"},
        {R"(https://hooks\.slack\.com/services/[A-Za-z0-9/_-]{8,})", "<redacted>"},
        {R"((?:AKIA|ASIA)[0-9A-Z]{12,})", "<redacted>"},
        {R"(SG\.[A-Za-z0-9_-]{16,}\.[A-Za-z0-9_-]{16,})", "<redacted>"},
        {R"(eyJ[A-Za-z0-9_-]{16,}\.[A-Za-z0-9_-]{8,})", "<redacted>"},
        {route_prefix + R"([A-Za-z0-9_-]{6,})", "<redacted>"},
        {R"(glpat-[A-Za-z0-9_-]{12,})", "<redacted>"},
        {R"(npm_[A-Za-z0-9]{24,})", "<redacted>"},
        {R"(hf_[A-Za-z0-9]{24,})", "<redacted>"},
        {R"(AIza[A-Za-z0-9_-]{30,})", "<redacted>"},
        // Credentials in addresses, connection strings, assignments and headers.
        {R"re((://[^/\s:@"'\\]+:)[^@\s/"'\\]+@)re", R"(\1<redacted>@)"},
        {R"((?i)(://)[0-9a-f]{16,}(@[A-Za-z0-9.\-]*sentry))", R"(\1<redacted>\2)"},
        {R"re((?i)(?:AccountKey|SharedAccessKey|SharedAccessSignature)=[^;\s"'\\]{8,})re", "<redacted>"},
        {"(?i)" + std::string(kAssignmentKeywords) + R"re(\\?["']?\s*[=:]\s*\\?["'][^"'\\\s]{4,})re",
         "<redacted>"},
        {"(?i)" + std::string(kAssignmentKeywords) +
             R"re(\\?["']?\s*[=:]\s*[A-Za-z0-9_\-\.+/=@!%~#$^*]{6,})re",
         "<redacted>"},
        {R"((?i)(?:authorization|proxy-authorization)\s*:\s*(?:bearer|basic|token)\s+\S{8,})", "<redacted>"},
        {R"((?i)bearer\s+[A-Za-z0-9_\-\.]{12,})", "<redacted>"},
    };
    auto* compiled = new std::vector<SecretRule>;
    RE2::Options options;
    options.set_log_errors(false);
    for (const auto& [pattern, replacement] : texts) {
      auto re = std::make_unique<RE2>(pattern, options);
      if (re->ok()) compiled->push_back({std::move(re), replacement});  // a rule that fails is left out
    }
    return compiled;
  }();
  return *rules;
}

}  // namespace

// Compile errors are not logged, so a count below the number of texts is the sign that a rule was
// dropped.
std::size_t secret_rule_count() { return secret_rules().size(); }

std::string redact_secrets(std::string_view text) {
  std::string out(text);
  // Example: "password=sk-abcdefgh" becomes "password=<redacted>" by the "sk-" rule, and the
  // unquoted assignment rule then finds no match, as "<" is outside its class.
  for (const auto& rule : secret_rules()) RE2::GlobalReplace(&out, *rule.pattern, rule.replacement);
  return out;
}

}  // namespace larkspan::codex_cli
