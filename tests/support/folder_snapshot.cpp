/*
 * Walks a folder recursively into a map of plain strings, so two snapshots can be compared with
 * ==.
 */
#include "support/folder_snapshot.hpp"

#include <sys/stat.h>

#include "support/temp_home.hpp"

namespace larkspan::testing {

namespace fs = std::filesystem;

std::map<std::string, std::string> folder_snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // An error ends the walk quietly: a folder that cannot be opened gives an empty map.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string value = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) value += ":" + read_file(it->path());
    out[it->path().lexically_relative(folder).string()] = value;
  }
  return out;
}

}  // namespace larkspan::testing
