/*
 * Lists the command hooks found in hooks.json and config.toml of the user's and the project's
 * Codex folder, and removes chosen ones. Both formats become one JSON tree, which
 * collect_hook_entries walks, naming each hook by event, group index and handler index. Those
 * indexes hold only for the bytes they were read from, so scan_hooks reports a SHA-256 as revision
 * and remove_hooks refuses a file with another one. A removal works out the new text, backs up the
 * old bytes, reads the file again and only then replaces it.
 */
#include "doctor/hooks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "base/config/atomic_write.hpp"
#include "base/config/files.hpp"
#include "base/config/paths.hpp"
#include "base/support/crypto.hpp"
#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "base/support/unique_fd.hpp"
#include "base/toml_edit/table_arrays.hpp"
#include "base/toml_edit/toml_edit.hpp"
#include "base/toml_edit/tomlpp.hpp"
#include "codex/cli/discovery.hpp"
#include "proxy/usage/cost.hpp"

namespace larkspan::doctor::hooks {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

const HookError kReadFailed = "doctor.hooks.readFailed";
const HookError kTooLarge = "doctor.hooks.tooLarge";
const HookError kSymlink = "doctor.hooks.symlink";
const HookError kInvalidFile = "doctor.hooks.invalidFile";
const HookError kInvalidProject = "doctor.hooks.invalidProject";
// Also the answer when a request does not fit what is on disk: an unknown source, a missing file,
// no keys or a key that is not listed.
const HookError kChanged = "doctor.hooks.changed";
const HookError kBackupFailed = "doctor.hooks.backupFailed";
const HookError kWriteFailed = "doctor.hooks.writeFailed";

bool is_toml_source(std::string_view id) { return id.ends_with(":toml"); }

/// Examines one entry without following links: true when it exists.
std::expected<bool, HookError> examine(const fs::path& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(kReadFailed);
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(kSymlink);
  return true;
}

// Array elements keep their positions, even when a value turns into null, so indexes found in the
// tree also fit the TOML document.
json::value toml_to_json(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    json::object out;
    for (auto&& [key, value] : *table) out[key.str()] = toml_to_json(value);  // std::map: byte order
    return out;
  }
  if (const auto* array = node.as_array()) {
    json::array out;
    for (const auto& item : *array) out.push_back(toml_to_json(item));
    return out;
  }
  if (const auto* s = node.as_string()) return json::string(s->get());
  if (const auto* i = node.as_integer()) return i->get();
  if (const auto* f = node.as_floating_point()) return f->get();
  if (const auto* b = node.as_boolean()) return b->get();
  return nullptr;  // dates and times: not read by the walk
}

/// Removes one handler (and its group when that empties) from a JSON tree.
bool remove_json_key(json::value& tree, const HookKey& key) {
  // The as_object() and as_array() calls need the right kinds; remove_hooks has already found the
  // key among the entries collected from the same bytes.
  auto* event = tree.as_object()["hooks"].as_object().if_contains(key.event);
  if (event == nullptr || !event->is_array()) return false;
  auto& groups = event->as_array();
  if (key.group >= groups.size()) return false;
  auto& handlers = groups[key.group].as_object()["hooks"].as_array();
  if (key.handler >= handlers.size()) return false;
  handlers.erase(handlers.begin() + static_cast<std::ptrdiff_t>(key.handler));
  // Later groups move down by one here. The event itself stays, with an empty array when its last
  // group goes.
  if (handlers.empty()) groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(key.group));
  return true;
}

/// A copy of an array (inline array or array of tables) without element `index`; sets
/// `now_empty`. Any other kind of item is refused.
std::optional<toml_edit::Item> remove_toml_item_at(const toml_edit::Item& array, std::size_t index,
                                                   bool& now_empty) {
  toml_edit::Item out;
  if (array.kind() == toml_edit::ItemKind::ArrayOfTables) {
    out = toml_edit::Item::array_of_tables();
  } else if (array.kind() == toml_edit::ItemKind::Array) {
    out = toml_edit::Item::array();
  } else {
    return std::nullopt;
  }
  if (index >= array.elements().size()) return std::nullopt;
  for (std::size_t i = 0; i < array.elements().size(); ++i)
    if (i != index) out.push(array.elements()[i]);
  now_empty = out.elements().empty();
  return out;
}

/// The removal when both arrays are written as [[...]] sections: only the removed
/// handler's (and an emptied group's) lines go. Nothing when the file is written otherwise.
std::optional<bool> remove_toml_sections(toml_edit::Document& doc, const HookKey& key) {
  const toml_edit::Path event_path{"hooks", key.event};
  const toml_edit::Path handlers_path{"hooks", key.event, "hooks"};
  const toml_edit::TableArrayChain group{{event_path, key.group}};
  // Nothing sends remove_toml_key on to its general rewrite, while false is a failed edit and ends
  // the removal.
  if (doc.kind(event_path) != toml_edit::ItemKind::ArrayOfTables) return std::nullopt;
  const auto handlers = toml_edit::count_table_array_elements(doc, group, handlers_path);
  if (!handlers || *handlers <= key.handler) return std::nullopt;
  if (!toml_edit::remove_table_array_element(doc, {{event_path, key.group}, {handlers_path, key.handler}}))
    return false;
  // Counted again after the removal: at zero the group would be left without handlers, so its own
  // section goes too.
  if (toml_edit::count_table_array_elements(doc, group, handlers_path) == std::size_t{0})
    return toml_edit::remove_table_array_element(doc, group);
  return true;
}

bool remove_toml_key(toml_edit::Document& doc, const HookKey& key) {
  if (auto done = remove_toml_sections(doc, key)) return *done;
  const toml_edit::Path event_path{"hooks", key.event};
  auto groups = doc.get(event_path);
  if (!groups || key.group >= groups->elements().size()) return false;
  toml_edit::Item group = groups->elements()[key.group];
  const auto* handlers = group.get("hooks");
  if (handlers == nullptr) return false;
  bool handlers_empty = false;
  auto remaining = remove_toml_item_at(*handlers, key.handler, handlers_empty);
  if (!remaining) return false;
  toml_edit::Item new_groups;
  // The group goes with its last handler; otherwise it gets the shorter list and is put back at
  // its old index.
  if (handlers_empty) {
    bool groups_empty = false;
    auto without = remove_toml_item_at(*groups, key.group, groups_empty);
    if (!without) return false;
    new_groups = std::move(*without);
  } else {
    group.set("hooks", std::move(*remaining));
    new_groups = groups->kind() == toml_edit::ItemKind::ArrayOfTables ? toml_edit::Item::array_of_tables()
                                                                      : toml_edit::Item::array();
    for (std::size_t i = 0; i < groups->elements().size(); ++i)
      new_groups.push(i == key.group ? group : groups->elements()[i]);
  }
  return doc.set(event_path, new_groups);
}

std::expected<std::string, HookError> new_content(const HookSource& source, std::string_view bytes,
                                                  const std::set<HookKey>& keys) {
  if (is_toml_source(source.id)) {
    auto doc = toml_edit::Document::parse(bytes);
    if (!doc) return std::unexpected(kInvalidFile);
    // Goes from the last key to the first, since a removal shifts what follows. With handlers 0
    // and 2 to remove, taking 0 first would turn 2 into 1. This needs HookKey to sort by group and
    // then by handler.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
      if (!remove_toml_key(*doc, *it)) return std::unexpected(kInvalidFile);
    return doc->to_string();
  }
  auto tree = parse_hooks_json(bytes, false);
  if (!tree) return std::unexpected(tree.error());
  for (auto it = keys.rbegin(); it != keys.rend(); ++it)
    if (!remove_json_key(*tree, *it)) return std::unexpected(kInvalidFile);
  // The whole JSON tree is printed anew, so the file's earlier layout is not kept.
  return json_text::pretty(*tree) + "\n";
}

/// Creates the backup file (never replacing one), writes the bytes and flushes them.
std::expected<fs::path, HookError> write_backup(const fs::path& home, const HookSource& source,
                                                std::string_view bytes) {
  // Backups of project files go to the user's Codex folder too.
  const fs::path folder = home / "doctor-hook-backups";
  if (!config::ensure_dir(folder)) return std::unexpected(kBackupFailed);
  const fs::path backup =
      folder / (source.path.filename().string() + "-" + proxy::usage::new_uuid_v4() + ".bak");
  // O_EXCL fails on an existing name instead of overwriting it, and 0600 lets only the owner read
  // the copy.
  UniqueFd fd(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(kBackupFailed);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // Zero is a failure as well, or the loop could go round for ever without progress. A short
    // write is fine: after 4096 of 10,000 bytes the next one starts at 4096.
    if (n <= 0) {
      ::unlink(backup.c_str());
      return std::unexpected(kBackupFailed);
    }
    written += static_cast<std::size_t>(n);
  }
  // Flushed before success is reported, because the caller goes on to replace the original.
  if (::fsync(fd.get()) != 0) {
    ::unlink(backup.c_str());
    return std::unexpected(kBackupFailed);
  }
  return backup;
}

}  // namespace

fs::path codex_home() {
  if (const char* env = std::getenv("CODEX_HOME"); env != nullptr && *env != '\0')
    return codex_cli::canonicalize_or_keep(fs::path(env));
  return codex_cli::canonicalize_or_keep(config::get_home_dir() / ".codex");
}

std::expected<std::vector<HookSource>, HookError> hook_sources(
    const fs::path& home, const std::optional<std::string>& project_path) {
  std::vector<std::pair<std::string, fs::path>> roots{{"user", home}};
  if (project_path) {
    const std::string_view trimmed = text::trim(*project_path);
    // A blank path counts as no project rather than as an invalid one.
    if (!trimmed.empty()) {
      const fs::path given{std::string(trimmed)};
      struct stat st {};
      // A relative path would name a folder below the program's working folder, not the user's.
      if (!given.is_absolute() || ::stat(given.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(kInvalidProject);
      const fs::path folder = codex_cli::canonicalize_or_keep(given) / ".codex";
      // With the user's home folder as project both roots can be the same folder, and its files
      // would be listed twice.
      if (codex_cli::canonicalize_or_keep(folder) != codex_cli::canonicalize_or_keep(home))
        roots.emplace_back("project", folder);
    }
  }
  std::vector<HookSource> sources;
  for (const auto& [label, folder] : roots) {
    sources.push_back({label + ":json", folder / "hooks.json"});
    sources.push_back({label + ":toml", folder / "config.toml"});
  }
  return sources;
}

// Three outcomes: the bytes, an empty optional for a file or folder that does not exist, and an
// error.
std::expected<std::optional<std::string>, HookError> read_hooks_file(const fs::path& path) {
  struct stat st {};
  // The folder is examined as well, so a linked .codex in a project is refused; hook_sources
  // resolves links only above it.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : path;
  auto parent_exists = examine(parent, st);
  if (!parent_exists) return std::unexpected(parent_exists.error());
  if (!*parent_exists) return std::optional<std::string>{};
  auto file_exists = examine(path, st);
  if (!file_exists) return std::unexpected(file_exists.error());
  if (!*file_exists) return std::optional<std::string>{};
  // Folders, pipes and devices stop here, before an open that could block.
  if (!S_ISREG(st.st_mode)) return std::unexpected(kReadFailed);
  // The read has its own link refusal and size limit, since the entry can change after the
  // lstat().
  auto bytes = larkspan::files::read_file(path, kMaxHooksFileBytes, larkspan::files::Links::RefuseLast);
  if (!bytes) {
    switch (bytes.error().fault) {
      case larkspan::files::ReadFault::Linked:
        return std::unexpected(kSymlink);
      case larkspan::files::ReadFault::TooLarge:
        return std::unexpected(kTooLarge);
      default:
        return std::unexpected(kReadFailed);
    }
  }
  return std::optional<std::string>{std::move(*bytes)};
}

std::expected<json::value, HookError> parse_hooks_json(std::string_view bytes, bool is_toml) {
  if (is_toml) {
    if (!text::is_valid_utf8(bytes)) return std::unexpected(kInvalidFile);
    auto parsed = toml_edit::parse_tomlpp(bytes);
    if (!parsed) return std::unexpected(kInvalidFile);
    return toml_to_json(parsed.table());
  }
  boost::system::error_code ec;
  auto tree = json_read::parse(bytes, ec);
  if (ec) return std::unexpected(kInvalidFile);
  return tree;
}

std::expected<std::vector<HookEntry>, HookError> collect_hook_entries(const json::value& tree) {
  if (!tree.is_object()) return std::unexpected(kInvalidFile);
  const auto* hooks = tree.as_object().if_contains("hooks");
  std::vector<HookEntry> entries;
  if (hooks == nullptr) return entries;
  if (!hooks->is_object()) return std::unexpected(kInvalidFile);
  for (const auto& event : hooks->as_object()) {
    // Skipped before the array check, so state may have any shape and is not taken for an event.
    if (event.key() == "state") continue;
    if (!event.value().is_array()) return std::unexpected(kInvalidFile);
    const auto& groups = event.value().as_array();
    // g and k count skipped elements as well, so they are positions in the file: when only the
    // second handler has a command, its key has handler 1.
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const auto* group = groups[g].if_object();
      if (group == nullptr) continue;
      std::optional<std::string> matcher;
      if (const auto* m = group->if_contains("matcher"); m != nullptr && m->is_string())
        matcher = std::string(m->as_string());
      const auto* handlers = group->if_contains("hooks");
      // A missing or null list passes over the group; any other kind than an array makes the whole
      // file invalid.
      if (handlers == nullptr || handlers->is_null()) continue;
      if (!handlers->is_array()) return std::unexpected(kInvalidFile);
      const auto& list = handlers->as_array();
      for (std::size_t k = 0; k < list.size(); ++k) {
        const auto* handler = list[k].if_object();
        if (handler == nullptr) continue;
        const auto* command = handler->if_contains("command");
        if (command == nullptr || !command->is_string()) continue;
        entries.push_back({{std::string(event.key()), g, k}, std::string(command->as_string()), matcher});
      }
    }
  }
  return entries;
}

std::expected<std::vector<HookFileReport>, HookError> scan_hooks(
    const std::optional<std::string>& project_path) {
  // Only a bad project path fails the whole scan; a fault in one file goes into its report and the
  // others are still read.
  auto sources = hook_sources(codex_home(), project_path);
  if (!sources) return std::unexpected(sources.error());
  std::vector<HookFileReport> reports;
  for (const auto& source : *sources) {
    HookFileReport report;
    report.id = source.id;
    report.path = text::lossy_utf8(source.path.string());
    auto bytes = read_hooks_file(source.path);
    if (bytes && !*bytes) continue;
    if (!bytes) {
      report.error = bytes.error();
      reports.push_back(std::move(report));
      continue;
    }
    // Taken before parsing, so a file that cannot be read as hooks still has its revision beside
    // the error.
    report.revision = crypto::sha256_hex(**bytes);
    auto tree = parse_hooks_json(**bytes, is_toml_source(source.id));
    auto entries = tree ? collect_hook_entries(*tree) : std::unexpected(tree.error());
    if (entries) {
      report.entries = std::move(*entries);
    } else {
      report.error = entries.error();
    }
    reports.push_back(std::move(report));
  }
  return reports;
}

std::expected<RemoveHooksResult, HookError> remove_hooks(const RemoveHooksRequest& request) {
  const fs::path home = codex_home();
  auto sources = hook_sources(home, request.project_path);
  if (!sources) return std::unexpected(sources.error());
  // The request carries an id, which is looked up among paths worked out afresh, so it cannot
  // point at another file.
  const auto source = std::find_if(sources->begin(), sources->end(),
                                   [&](const HookSource& s) { return s.id == request.source_id; });
  if (source == sources->end()) return std::unexpected(kChanged);
  auto bytes = read_hooks_file(source->path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::unexpected(kChanged);
  const std::string& seen = **bytes;
  // The keys are indexes into the scanned bytes; in an edited file they could name other hooks.
  if (crypto::sha256_hex(seen) != request.revision) return std::unexpected(kChanged);
  // The set drops repeated keys. Otherwise the second removal of handler 0 would take the one that
  // moved into its place.
  const std::set<HookKey> keys(request.keys.begin(), request.keys.end());
  auto tree = parse_hooks_json(seen, is_toml_source(source->id));
  if (!tree) return std::unexpected(tree.error());
  auto entries = collect_hook_entries(*tree);
  if (!entries) return std::unexpected(entries.error());
  if (keys.empty()) return std::unexpected(kChanged);
  // Handlers that the walk skips, such as those without a command, cannot be removed, and one
  // unlisted key stops the request before anything is written.
  for (const auto& key : keys) {
    const bool listed =
        std::any_of(entries->begin(), entries->end(), [&](const HookEntry& e) { return e.key == key; });
    if (!listed) return std::unexpected(kChanged);
  }
  // Worked out before the backup, so a failed edit leaves no backup file behind.
  auto content = new_content(*source, seen, keys);
  if (!content) return std::unexpected(content.error());
  auto backup = write_backup(home, *source, seen);
  if (!backup) return std::unexpected(backup.error());
  // Read again just before the write to catch a change made meanwhile by another program; the
  // backup stays in place then.
  auto again = read_hooks_file(source->path);
  if (!again) return std::unexpected(again.error());
  if (!*again || **again != seen) return std::unexpected(kChanged);
  if (!config::write_file_atomic(source->path, *content)) return std::unexpected(kWriteFailed);
  return RemoveHooksResult{keys.size(), text::lossy_utf8(backup->string())};
}

}  // namespace larkspan::doctor::hooks
