// The environment variables that reach Codex: the program's own process and the
// persistent declarations of the user and the machine.
#include <map>
#include <set>

#include "base/support/text.hpp"
#include "doctor/files_scan.hpp"

extern char** environ;  // NOLINT: the process environment

namespace larkspan::doctor::files {

namespace {

constexpr std::string_view kWatchedNames[] = {
    "CODEX_HOME",           "CODEX_SQLITE_HOME", "CODEX_API_KEY",  "CODEX_ACCESS_TOKEN",
    "CODEX_CA_CERTIFICATE", "SSL_CERT_FILE",     "OPENAI_API_KEY", "OPENAI_BASE_URL",
    "HTTP_PROXY",           "HTTPS_PROXY",       "ALL_PROXY",      "NO_PROXY",
    "http_proxy",           "https_proxy",       "all_proxy",      "no_proxy"};

bool is_valid_variable_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::map<std::string, std::string> process_environment() {
  std::map<std::string, std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return out;
}

struct DeclarationSource {
  std::string_view label;
};

constexpr DeclarationSource kSources[] = {
    {"HKEY_CURRENT_USER\\Environment"},
    {"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment"}};

/// The value names declared in one persistent environment source; nothing when the
/// source cannot be opened. This platform keeps no such registry, so none opens.
std::optional<std::vector<std::string>> declared_names(const DeclarationSource&) { return std::nullopt; }

}  // namespace

void check_environment(const FilesScan& scan, DoctorReport& report) {
  std::set<std::string> watched(std::begin(kWatchedNames), std::end(kWatchedNames));
  std::optional<std::string> required;
  const std::string provider = scan.effective["model_provider"].value<std::string>().value_or("openai");
  if (const auto* providers = scan.effective.get("model_providers");
      providers != nullptr && providers->is_table()) {
    if (const auto* entry = providers->as_table()->get(provider); entry != nullptr && entry->is_table()) {
      if (const auto* key = entry->as_table()->get("env_key"); key != nullptr && key->is_string()) {
        const auto name = key->value<std::string>().value_or("");
        if (is_valid_variable_name(name)) required = name;
      }
    }
  }
  if (required) watched.insert(*required);

  const auto env = process_environment();
  for (const auto& name : watched)
    if (env.contains(name)) report.add_check("environment", "info", "envProcess", name);
  if (required) {
    const auto it = env.find(*required);
    if (it != env.end() && !text::trim(text::lossy_utf8(it->second)).empty()) {
      report.add_check("environment", "ok", "envRequiredPresent", *required);
    } else {
      report.add_check("environment", "warning", "envRequiredMissing", *required);
    }
  }
  std::map<std::string, std::vector<std::string>> declarations;
  for (const auto& source : kSources) {
    const auto names = declared_names(source);
    if (!names) continue;
    for (const auto& name : *names)
      if (watched.contains(name)) declarations[name].emplace_back(source.label);
  }
  for (auto& [name, labels] : declarations)
    report.add_check("environment", "info", "envDeclaration", name, std::move(labels));
  report.add_check("environment", "info", "envScope", "Codex");
}

}  // namespace larkspan::doctor::files
