#include "base/config/state_file.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/config/atomic_write.hpp"
#include "base/config/link_chain.hpp"
#include "base/config/set_aside.hpp"

namespace larkspan::config {

namespace fs = std::filesystem;

files::ReadResult<std::string> read_state_bytes(const fs::path& path, std::uint64_t cap) {
  auto end = follow_link_chain_code(path);
  if (!end) {
    files::ReadError refused;
    refused.path = path;
    refused.code = end.error();
    return std::unexpected(std::move(refused));
  }
  auto read = files::read_file(end->path, cap);
  if (read || end->links == 0) return read;
  // Where a link leads to nothing the file is not missing: the link stands for it.
  files::ReadError refused = std::move(read.error());
  if (refused.fault == files::ReadFault::Missing) {
    refused.fault = files::ReadFault::Io;
    refused.code = std::error_code(ENOENT, std::generic_category());
  }
  refused.reached_through = path;
  return std::unexpected(std::move(refused));
}

files::ReadResult<std::optional<std::string>> read_state_file(const fs::path& path, std::uint64_t cap) {
  auto read = read_state_bytes(path, cap);
  if (read) return std::optional<std::string>(std::move(*read));
  if (read.error().fault == files::ReadFault::Missing) return std::optional<std::string>();
  return std::unexpected(std::move(read.error()));
}

AppResult<void> write_state_file(const fs::path& path, std::string_view bytes) {
  auto end = follow_link_chain(path);
  if (!end) return fail(std::move(end.error()));
  struct stat st {};
  if (::lstat(end->path.c_str(), &st) != 0) {
    if (end->links > 0) {
      return fail(error::io_at(path, "a symbolic link to " + error::path_text(end->path) +
                                         ", which does not exist; nothing is saved through it"));
    }
  } else if (!S_ISREG(st.st_mode)) {
    return fail(error::io_at(end->path, std::string("not a regular file; it is left as it is")));
  }
  return write_file_atomic(end->path, bytes, FileAccess::OwnerOnly);
}

fs::path set_aside_damaged_state_file(const fs::path& path, std::error_code& error) {
  auto end = follow_link_chain_code(path);
  if (!end) {
    error = end.error();
    return {};
  }
  if (end->links == 0) return set_aside_damaged_file(path, error);
  return copy_damaged_file_aside(path, end->path, error);
}

}  // namespace larkspan::config
