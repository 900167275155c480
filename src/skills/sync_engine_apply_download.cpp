/*
 * Puts one downloaded skill package onto disk and records it as the new base. The package is first
 * written in full to a staging folder; the old skill then moves to the run's backup folder,
 * entries a package does not carry move from there into staging, and a rename puts staging in
 * place. A failed step returns an item with its reason, while a failed save of the state returns a
 * run error. Staging and backup sit beside the skill root, so these moves can be plain renames,
 * and two helpers clean both places.
 */
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "base/config/atomic_write.hpp"
#include "base/config/paths.hpp"
#include "base/support/text.hpp"
#include "base/support/unicode_case.hpp"
#include "proxy/usage/cost.hpp"
#include "skills/sync_engine.hpp"
#include "skills/sync_state.hpp"

namespace larkspan::skills::engine {
namespace apply_detail {
namespace {

namespace fs = std::filesystem;

// Resolves links first, so a root linked to /data/skills gets its staging and backup folders in
// /data, next to the real folder. A root that cannot be resolved, such as one not created yet, is
// used as given.
fs::path canonical_parent(const fs::path& skill_root) {
  std::error_code ec;
  fs::path resolved = fs::canonical(skill_root, ec);
  if (ec) resolved = skill_root;
  return resolved.has_parent_path() ? resolved.parent_path() : resolved;
}

ItemStatus item(const std::string& id, const PackageHeader& header, ItemState state,
                std::optional<std::string> reason = std::nullopt,
                std::optional<std::string> detail = std::nullopt) {
  ItemStatus out;
  out.id = id;
  out.root = header.root;
  out.name = header.name;
  out.state = state;
  out.reason = std::move(reason);
  out.detail = std::move(detail);
  return out;
}

std::string write_failed(const fs::path& target, const std::string& error) {
  return target.string() + ": " + error;
}

bool is_carried_folder(const std::string& name) {
  return name == ".git" || name == "node_modules" || name == "__pycache__" || name == ".venv";
}

/// Entries of the old folder a package never carries, by relative path.
void collect_carried(const fs::path& folder, const fs::path& relative, std::vector<fs::path>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    const fs::path rel = relative / name;
    const auto status = entry.symlink_status(ec);
    if (ec) continue;
    // The status does not follow links, so a link to a folder is carried as one entry and not
    // entered; a link cycle cannot trap the recursion.
    if (fs::is_symlink(status)) {
      out.push_back(rel);
    } else if (fs::is_directory(status)) {
      if (is_carried_folder(name)) {
        out.push_back(rel);
      } else {
        collect_carried(entry.path(), rel, out);
      }
    } else if (name == ".DS_Store") {
      out.push_back(rel);
    }
  }
}

// A dangling link counts as existing, because it still occupies the name. A status error reads as
// absent.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

/// Writes the package's files into a fresh staging folder; the folder or the error text.
std::expected<fs::path, std::string> write_staging(const fs::path& skill_root,
                                                   const package::DecodedPackage& package) {
  const fs::path root = staging_root(skill_root);
  if (auto made = config::ensure_dir(root); !made) return std::unexpected(std::move(made.error().source));
  const fs::path staging = root / proxy::usage::new_uuid_v4();
  // Plain mkdir fails when the folder already exists, so success proves it is new; it opens to the
  // owner alone.
  if (::mkdir(staging.c_str(), S_IRWXU) != 0) return std::unexpected(std::system_category().message(errno));
  auto fail = [&](std::string text) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return std::expected<fs::path, std::string>(std::unexpect, std::move(text));
  };
  // File contents lie back to back in header order: with sizes 10 and 5, the second file is bytes
  // 10 to 14. The sizes must fit within the content, as the view does not check its length.
  std::uint64_t offset = 0;
  for (const auto& file : package.header.files) {
    fs::path target = staging;
    std::size_t start = 0;
    while (true) {
      const std::size_t slash = file.path.find('/', start);
      const std::string part =
          file.path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      // Checked part by part, so that the path stays inside staging: "/a", "a//b" and "a/" each
      // yield an empty part and are refused, as is "../a".
      if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string::npos) {
        return fail("invalid path " + file.path);
      }
      target /= part;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (auto made = config::ensure_dir(target.parent_path()); !made) return fail(made.error().source);
    const std::string_view bytes(package.content.data() + offset, file.size);
    if (auto written = config::write_file_atomic(target, bytes); !written)
      return fail(written.error().display());
    if (file.exec) {
      // The execute bit the owner had, and for group and others wherever they may read.
      struct stat st {};
      if (::stat(target.c_str(), &st) != 0) return fail(std::system_category().message(errno));
      const mode_t mode = st.st_mode & 0777;
      // A file at 0644 becomes 0755, 0640 becomes 0750 and 0600 becomes 0700.
      const mode_t exec = S_IXUSR | ((mode & S_IRGRP) ? S_IXGRP : 0) | ((mode & S_IROTH) ? S_IXOTH : 0);
      if (::chmod(target.c_str(), mode | exec) != 0) return fail(std::system_category().message(errno));
    }
    offset += file.size;
  }
  return staging;
}

}  // namespace
}  // namespace apply_detail

using namespace apply_detail;

fs::path staging_root(const fs::path& skill_root) {
  return canonical_parent(skill_root) / ".larkspan-skills-staging";
}
fs::path backup_root(const fs::path& skill_root) {
  return canonical_parent(skill_root) / ".larkspan-skills-backup";
}

void clear_staging_dirs(const package::SkillRoots& roots) {
  for (const auto& root : {roots.codex, roots.agents}) {
    std::error_code ec;
    fs::remove_all(staging_root(root), ec);
  }
}

void prune_backups(const package::SkillRoots& roots) {
  std::vector<fs::path> done;
  for (const auto& root : {roots.codex, roots.agents}) {
    const fs::path backups = backup_root(root);
    if (std::find(done.begin(), done.end(), backups) != done.end()) continue;
    done.push_back(backups);
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(backups, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    if (entries.size() <= 10) continue;
    // Folder names are fixed-width UTC stamps, so name order is time order. With 12 entries,
    // indexes 0 and 1 are removed.
    for (std::size_t i = 0; i + 10 < entries.size(); ++i) {
      std::error_code ignored;
      fs::remove_all(entries[i], ignored);
    }
  }
}

std::expected<ItemStatus, SyncError> apply_download(const package::SkillRoots& roots, const std::string& id,
                                                    const package::DecodedPackage& package, std::uint64_t rev,
                                                    bool local_present, Stored& stored,
                                                    const fs::path& state_file, const std::string& stamp) {
  const auto& header = package.header;
  auto folder = package::root_dir(roots, header.root);
  if (!folder || !package::is_valid_skill_name(header.name))
    return item(id, header, ItemState::Failed, "invalid_name");
  const fs::path target = *folder / header.name;
  std::error_code ec;
  if (!local_present) {
    // For a skill not present locally, a folder differing only in case, such as "foo" against
    // "Foo", stops the download: on a case-insensitive disk both names mean the same folder.
    const std::string lowered = unicode_case::lower(header.name);
    for (fs::directory_iterator it(*folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!text::is_valid_utf8(name) || name == header.name) continue;
      if (unicode_case::lower(name) == lowered) return item(id, header, ItemState::Failed, "case_conflict");
    }
    ec.clear();
  }
  auto backup_of = [&]() -> std::expected<fs::path, std::string> {
    // Creates the parents but not the last folder, since the old skill is renamed to that very
    // path.
    const fs::path path = backup_root(*folder) / stamp / header.root / header.name;
    if (auto made = config::ensure_dir(path.parent_path()); !made)
      return std::unexpected(std::move(made.error().source));
    return path;
  };
  if (header.deleted) {
    // A tombstone moves the skill to the backup instead of erasing it. If the skill is already
    // gone, there is nothing to move and the base is still recorded.
    if (exists_no_follow(target)) {
      auto backup = backup_of();
      if (!backup)
        return item(id, header, ItemState::Failed, "write_failed", write_failed(target, backup.error()));
      fs::rename(target, *backup, ec);
      if (ec) return item(id, header, ItemState::Failed, "write_failed", write_failed(target, ec.message()));
    }
  } else if (header.link) {
    // Returns before the base is recorded, so the stored state stays as it was.
    return item(id, header, ItemState::Skipped, "links_unsupported");
  } else {
    // Written before the target is touched, so a bad path or a full disk leaves the old skill in
    // place.
    auto staging = write_staging(*folder, package);
    if (!staging)
      return item(id, header, ItemState::Failed, "write_failed", write_failed(target, staging.error()));
    auto drop_staging = [&] {
      std::error_code ignored;
      fs::remove_all(*staging, ignored);
    };
    if (auto made = config::ensure_dir(*folder); !made) {
      drop_staging();
      return item(id, header, ItemState::Failed, "write_failed", write_failed(target, made.error().source));
    }
    // Set only once the old skill has moved, which tells the recovery below whether there is
    // something to put back.
    std::optional<fs::path> backup;
    if (exists_no_follow(target)) {
      auto made = backup_of();
      if (!made) {
        drop_staging();
        return item(id, header, ItemState::Failed, "write_failed", write_failed(target, made.error()));
      }
      fs::rename(target, *made, ec);
      if (ec) {
        drop_staging();
        return item(id, header, ItemState::Failed, "write_failed", write_failed(target, ec.message()));
      }
      backup = *made;
    }
    std::vector<fs::path> moved;
    // An old skill that was itself a link or a single file has nothing inside to carry over.
    if (backup && fs::is_directory(fs::symlink_status(*backup, ec)) &&
        !fs::is_symlink(fs::symlink_status(*staging, ec))) {
      std::vector<fs::path> carried;
      collect_carried(*backup, {}, carried);
      for (const auto& rel : carried) {
        // The package's own entry wins; the old one stays in the backup.
        if (exists_no_follow(*staging / rel)) continue;
        std::error_code move_ec;
        auto made = config::ensure_dir((*staging / rel).parent_path());
        if (made) fs::rename(*backup / rel, *staging / rel, move_ec);
        // Failing to carry an entry does not stop the download: the entry remains in the backup
        // and a warning names it.
        if (!made || move_ec) {
          spdlog::warn("[skills-sync] kept {} in the backup: {}", rel.generic_string(),
                       made ? move_ec.message() : made.error().source);
          continue;
        }
        moved.push_back(rel);
      }
    }
    fs::rename(*staging, target, ec);
    if (ec) {
      const std::string error = ec.message();
      // Undo runs backwards: carried entries return to the backup first, then the backup returns
      // to the target. Staging is dropped last, because removing it earlier would delete carried
      // entries still inside.
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        std::error_code ignored;
        fs::rename(*staging / *it, *backup / *it, ignored);
      }
      if (backup) {
        std::error_code ignored;
        fs::rename(*backup, target, ignored);
      }
      drop_staging();
      return item(id, header, ItemState::Failed, "write_failed", write_failed(target, error));
    }
    drop_staging();
  }
  Base base;
  base.root = header.root;
  base.name = header.name;
  // A tombstone leaves the digest absent, which is how a base marks a deleted skill.
  if (!header.deleted) base.digest = header.digest;
  base.rev = rev;
  base.seq = header.seq;
  for (const auto& file : header.files) {
    if (file.exec) base.exec.push_back(file.path);
  }
  stored.objects[id] = std::move(base);
  // By now the folder and the base in memory have changed, so a failed save is reported as a run
  // error and not as this item's failure.
  if (auto saved = state::save_stored(stored, state_file); !saved)
    return std::unexpected(std::move(saved.error()));
  ItemStatus out = item(id, header, header.deleted ? ItemState::Removed : ItemState::Downloaded);
  out.remote_device = header.device;
  out.remote_updated_at = header.updated_at;
  return out;
}

}  // namespace larkspan::skills::engine
