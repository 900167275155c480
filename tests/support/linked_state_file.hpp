// A state file of the program linked from another folder, as a user who keeps dotfiles makes
// it: `<data folder>/<name>` is a relative link to `<elsewhere>/<name>`, itself an absolute link
// to what the chain ends at, `<elsewhere>/real/<name>` (or /dev/zero). The ends a chain may have,
// for tests that every state file reads and saves through its links.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/temp_home.hpp"

namespace larkspan::testing {

/// What a chain of links ends at.
enum class LinkEndKind { RegularFile, Nothing, Fifo, DevZero, Folder };

struct LinkEnd {
  const char* name;
  LinkEndKind kind;
  bool readable() const { return kind == LinkEndKind::RegularFile; }
};

inline const std::vector<LinkEnd>& link_ends() {
  static const std::vector<LinkEnd> ends = {{"regular file", LinkEndKind::RegularFile},
                                            {"nothing", LinkEndKind::Nothing},
                                            {"fifo", LinkEndKind::Fifo},
                                            {"/dev/zero", LinkEndKind::DevZero},
                                            {"folder", LinkEndKind::Folder}};
  return ends;
}

/// Replaces `file` (and `elsewhere`) with the chain ending at `end`; a regular end holds
/// `content`. Returns the path the chain ends at.
inline std::filesystem::path link_through_chain(const std::filesystem::path& file,
                                                const std::filesystem::path& elsewhere, const LinkEnd& end,
                                                std::string_view content = {}) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::remove_all(file, ec);
  fs::remove_all(elsewhere, ec);
  fs::create_directories(file.parent_path());
  fs::create_directories(elsewhere / "real");
  const fs::path name = file.filename();
  fs::path target = elsewhere / "real" / name;
  switch (end.kind) {
    case LinkEndKind::RegularFile:
      write_file(target, content);
      break;
    case LinkEndKind::Nothing:
      break;
    case LinkEndKind::Fifo:
      ::mkfifo(target.c_str(), 0600);
      break;
    case LinkEndKind::DevZero:
      target = "/dev/zero";
      break;
    case LinkEndKind::Folder:
      fs::create_directories(target);
      break;
  }
  fs::create_symlink(target, elsewhere / name);
  fs::create_symlink((elsewhere / name).lexically_relative(file.parent_path()), file);
  return target;
}

/// The names in a folder (none when it cannot be listed).
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

/// A state file that cannot be read: a chain of links to nothing, a pipe, /dev/zero or a
/// folder, or a pipe or a folder standing in the file's own place.
struct UnreadableKind {
  const char* name;
  std::optional<LinkEndKind> linked_end;  ///< none: in place
  bool fifo = false;                      ///< in place: a pipe, else a folder
};

inline const std::vector<UnreadableKind>& unreadable_kinds() {
  static const std::vector<UnreadableKind> kinds = {{"link to nothing", LinkEndKind::Nothing},
                                                    {"link to a fifo", LinkEndKind::Fifo},
                                                    {"link to /dev/zero", LinkEndKind::DevZero},
                                                    {"link to a folder", LinkEndKind::Folder},
                                                    {"fifo", std::nullopt, true},
                                                    {"folder", std::nullopt, false}};
  return kinds;
}

/// Replaces `file` with the unreadable kind (links through `elsewhere`).
inline void make_unreadable(const std::filesystem::path& file, const std::filesystem::path& elsewhere,
                            const UnreadableKind& kind) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::remove_all(file, ec);
  fs::remove_all(elsewhere, ec);
  if (kind.linked_end) {
    for (const auto& end : link_ends()) {
      if (end.kind == *kind.linked_end) link_through_chain(file, elsewhere, end);
    }
    return;
  }
  fs::create_directories(file.parent_path());
  if (kind.fifo) {
    ::mkfifo(file.c_str(), 0600);
  } else {
    fs::create_directories(file);
  }
}

}  // namespace larkspan::testing
