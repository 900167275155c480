// The files task, the config recovery check and the configuration steps of the files scan.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <system_error>

#include "codex/cli/discovery.hpp"
#include "doctor/files_scan.hpp"

namespace larkspan::doctor::files {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxProfileFiles = 100;
constexpr std::string_view kBuiltInProviders[] = {"openai", "ollama", "lmstudio", "amazon-bedrock",
                                                  "amazon-bedrock-runtime"};

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string key_segment(std::string_view key) {
  if (is_bare_key(key)) return std::string(key);
  std::string out = "\"";
  for (const char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void flatten_into(const toml::table& table, const std::string& prefix,
                  std::vector<std::pair<std::string, const toml::node*>>& out) {
  for (auto&& [key, node] : table) {
    std::string path = prefix.empty() ? key_segment(key.str()) : prefix + "." + key_segment(key.str());
    if (const auto* sub = node.as_table()) {
      flatten_into(*sub, path, out);
    } else {
      out.emplace_back(std::move(path), &node);
    }
  }
}

bool nodes_equal(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  if (const auto* ta = a.as_table()) return *ta == *b.as_table();
  if (const auto* aa = a.as_array()) return *aa == *b.as_array();
  bool equal = false;
  a.visit([&](const auto& typed) {
    using T = std::remove_cvref_t<decltype(typed)>;
    if constexpr (toml::is_value<T>) equal = typed == *b.as<typename T::value_type>();
  });
  return equal;
}

void copy_node(toml::table& target, const toml::key& key, const toml::node& value) {
  value.visit([&](const auto& typed) { target.insert_or_assign(key, typed); });
}

/// Key path -> (value, file that set it last), for one scan.
using KeySources = std::map<std::string, std::pair<const toml::node*, fs::path>>;

void record_config_overrides(const fs::path& path, const toml::table& layer, toml::table& effective,
                             KeySources& sources, std::vector<std::unique_ptr<toml::table>>& kept,
                             DoctorReport& report) {
  // The flattened pointers must outlive the layer's parse: keep the layer.
  kept.push_back(std::make_unique<toml::table>(layer));
  const toml::table& held = *kept.back();
  std::map<fs::path, std::vector<std::string>> notes;
  const auto leaves = flatten_toml_keys(held);
  for (const auto& [key_path, value] : leaves) {
    const auto it = sources.find(key_path);
    if (it != sources.end() && !nodes_equal(*it->second.first, *value))
      notes[it->second.second].push_back(key_path);
  }
  for (const auto& [key_path, value] : leaves) sources[key_path] = {value, path};
  for (auto& [earlier, keys] : notes) {
    std::vector<std::string> evidence{earlier.string()};
    evidence.insert(evidence.end(), keys.begin(), keys.end());
    report.add_check("config", "info", "configOverride", path.string(), std::move(evidence));
  }
  merge_toml(effective, held);
}

/// The project root, the project directories and the trust decision.
void resolve_project(FilesScan& scan) {
  if (!scan.project) return;
  const fs::path& project = *scan.project;
  std::vector<std::string> markers{".git"};
  if (const auto* node = scan.effective.get("project_root_markers")) markers = string_list(node);
  fs::path root = project;
  bool found = false;
  for (fs::path dir = project; !found; dir = dir.parent_path()) {
    for (const auto& marker : markers) {
      if (is_plain_name(marker) && exists_following(dir / marker)) {
        root = dir;
        found = true;
        break;
      }
    }
    if (dir == dir.parent_path()) break;
  }
  std::vector<fs::path> dirs;
  for (fs::path dir = project;; dir = dir.parent_path()) {
    dirs.push_back(dir);
    if (dir == root || dir == dir.parent_path()) break;
  }
  std::reverse(dirs.begin(), dirs.end());
  scan.project_dirs = std::move(dirs);

  const auto* projects = scan.effective.get("projects");
  if (projects == nullptr || !projects->is_table()) return;
  for (fs::path dir = project;; dir = dir.parent_path()) {
    const fs::path canonical_dir = canonical_or_keep(dir);
    for (auto&& [key, value] : *projects->as_table()) {
      if (canonical_or_keep(fs::path(std::string(key.str()))) != canonical_dir) continue;
      const auto* entry = value.as_table();
      if (entry == nullptr) continue;
      const auto level = (*entry)["trust_level"].value<std::string>();
      if (level == "trusted" || level == "untrusted") {
        scan.trusted = *level == "trusted";
        return;
      }
    }
    if (dir == dir.parent_path()) break;
  }
}

void check_profiles(const FilesScan& scan, DoctorReport& report) {
  std::error_code ec;
  fs::directory_iterator it(scan.effective_home, ec);
  if (ec) return;
  std::vector<fs::path> profiles;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (name.size() >= 12 && name.ends_with(".config.toml")) profiles.push_back(it->path());
  }
  std::sort(profiles.begin(), profiles.end());
  if (profiles.size() > kMaxProfileFiles) profiles.resize(kMaxProfileFiles);
  for (const auto& path : profiles) read_config_layer(path, "profileInactive", report);
}

}  // namespace

fs::path canonical_or_keep(const fs::path& path) { return codex_cli::canonicalize_or_keep(path); }

bool exists_following(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_file_following(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_plain_name(std::string_view text) {
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string_view::npos &&
         text.find('\\') == std::string_view::npos;
}

std::vector<std::string> string_list(const toml::node* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& item : *value->as_array()) {
    const auto text = item.value<std::string>();
    if (!item.is_string() || !text) return {};
    out.push_back(*text);
  }
  return out;
}

std::vector<std::pair<std::string, const toml::node*>> flatten_toml_keys(const toml::table& table) {
  std::vector<std::pair<std::string, const toml::node*>> out;
  flatten_into(table, "", out);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void merge_toml(toml::table& target, const toml::table& layer) {
  for (auto&& [key, value] : layer) {
    auto* existing = target.get(key.str());
    if (existing != nullptr && existing->is_table() && value.is_table()) {
      merge_toml(*existing->as_table(), *value.as_table());
    } else {
      copy_node(target, key, value);
    }
  }
}

std::optional<toml::table> read_config_layer(const fs::path& path, std::string_view code,
                                             DoctorReport& report) {
  auto text = read_checked_text(path, "config", report);
  if (!text) return std::nullopt;
  auto parsed = toml_edit::parse_tomlpp(*text);
  if (!parsed) {
    std::vector<std::string> evidence;
    const auto line = parsed.error().source().begin.line;
    if (line > 0) evidence.push_back("line " + std::to_string(line));
    report.add_check("config", "fail", "invalidToml", path.string(), std::move(evidence));
    return std::nullopt;
  }
  report.add_check("config", "info", code, path.string());
  return std::move(parsed).table();
}

void config_recovery_check(DoctorReport& report, const fs::path& configured_home) {
  bool added = false;
  const std::pair<std::string_view, std::string_view> side_files[] = {
      {"larkspan-config-pending.json", "configRecoveryPending"},
      {"larkspan-config-conflict.json", "configRecoveryConflict"}};
  for (const auto& [name, code] : side_files) {
    const fs::path path = configured_home / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      report.add_check("config", "warning", "configRecoveryUnreadable", path.string());
    } else if (S_ISREG(st.st_mode)) {
      report.add_check("config", "warning", code, path.string());
    } else {
      report.add_check("config", "warning", "configRecoveryUnreadable", path.string());
    }
    added = true;
  }
  if (!added) report.add_check("config", "ok", "configRecoveryClear", configured_home.string());
}

void scan_codex_files(FilesScan& scan, DoctorReport& report) {
  const fs::path effective_canonical = canonical_or_keep(scan.effective_home);
  if (effective_canonical != canonical_or_keep(scan.configured_home))
    report.add_check("config", "warning", "homeMismatch", scan.effective_home.string(),
                     {scan.configured_home.string()});
  const fs::path default_config = scan.user_home / ".codex" / "config.toml";
  if (effective_canonical != canonical_or_keep(scan.user_home / ".codex") && exists_following(default_config))
    report.add_check("config", "warning", "alternateHome", scan.effective_home.string(),
                     {default_config.string()});

  KeySources sources;
  std::vector<std::unique_ptr<toml::table>> kept;
  const fs::path user_config = scan.effective_home / "config.toml";
  std::vector<fs::path> layers;
  if (scan.system_folder) layers.push_back(*scan.system_folder / "config.toml");
  layers.push_back(user_config);
  for (const auto& path : layers) {
    if (auto table = read_config_layer(path, "configActive", report))
      record_config_overrides(path, *table, scan.effective, sources, kept, report);
  }
  if (!exists_following(user_config))
    report.add_check("config", "info", "configDefaults", scan.effective_home.string());
  if (scan.system_folder)
    read_config_layer(*scan.system_folder / "requirements.toml", "requirements", report);
  for (const auto& ignored :
       {scan.effective_home / "requirements.toml", scan.user_home / ".config/codex/config.toml"}) {
    if (exists_following(ignored)) read_config_layer(ignored, "configIgnored", report);
  }
  check_profiles(scan, report);

  resolve_project(scan);
  if (scan.project) {
    const fs::path user_canonical = canonical_or_keep(user_config);
    const bool trusted = scan.trusted == true;
    for (const auto& dir : scan.project_dirs) {
      const fs::path path = dir / ".codex" / "config.toml";
      if (canonical_or_keep(path) == user_canonical) continue;
      auto table = read_config_layer(path, trusted ? "configActive" : "projectConfigInactive", report);
      if (table && trusted) record_config_overrides(path, *table, scan.effective, sources, kept, report);
    }
  }

  if (const auto provider = scan.effective["model_provider"].value<std::string>();
      provider && scan.effective["model_provider"].is_string()) {
    const bool built_in = std::find(std::begin(kBuiltInProviders), std::end(kBuiltInProviders), *provider) !=
                          std::end(kBuiltInProviders);
    const auto* providers = scan.effective.get("model_providers");
    const bool defined =
        providers != nullptr && providers->is_table() && providers->as_table()->contains(*provider);
    if (!built_in && !defined) report.add_check("config", "fail", "missingProvider", *provider);
  }
  for (const std::string_view key : {"model_instructions_file", "model_catalog_json"}) {
    const auto* node = scan.effective.get(key);
    if (node == nullptr || !node->is_string()) continue;
    const fs::path path(node->value<std::string>().value_or(""));
    if (path.is_absolute() && !is_file_following(path))
      report.add_check("config", "warning", "missingReference", key, {path.string()});
  }
  if (const auto* plugins = scan.effective.get("plugins"); plugins != nullptr && plugins->is_table()) {
    std::vector<std::string> keys;
    for (auto&& [key, value] : *plugins->as_table()) keys.emplace_back(key.str());
    // Counted before the keys move into the finding: the order of the arguments is unspecified.
    const std::string count = std::to_string(keys.size());
    report.add_check("skills", "info", "pluginScope", count, std::move(keys));
  }
  check_instructions(scan, report);
  check_environment(scan, report);
  check_skills(scan, report);
  report.add_check("config", "info", "scope", scan.project ? scan.project->string() : std::string());
}

DoctorReport doctor_files_task(DoctorReport report, const fs::path& configured_home,
                               const fs::path& user_home, const fs::path& effective_home,
                               const std::optional<fs::path>& project) {
  config_recovery_check(report, configured_home);
  FilesScan scan;
  scan.user_home = user_home;
  scan.effective_home = effective_home;
  scan.configured_home = configured_home;
  scan.project = project;
  // The system-wide folder lives under ProgramData, which this platform does not have.
  scan_codex_files(scan, report);
  return report;
}

}  // namespace larkspan::doctor::files
