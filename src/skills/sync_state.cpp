#include "skills/sync_state.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <iterator>
#include <system_error>

#include "base/config/link_chain.hpp"
#include "base/config/paths.hpp"
#include "base/config/state_file.hpp"
#include "base/support/crypto_primitives.hpp"
#include "base/support/record.hpp"
#include "base/support/text.hpp"
#include "platform/data_protection.hpp"

namespace larkspan::skills::state {

std::filesystem::path state_path() { return config::get_app_config_dir() / "skills-sync.json"; }

std::expected<Stored, std::string> read_stored(const std::filesystem::path& path) {
  // The sync key and one record per skill.
  constexpr std::uint64_t kMaxStateBytes = 16 * 1024 * 1024;
  auto read = config::read_state_file(path, kMaxStateBytes);
  // A file that cannot be read fails in the form of one that cannot be parsed: "{path}: {error}".
  if (!read) return std::unexpected(path.string() + ": " + read.error().reason());
  if (!*read) return Stored{};
  std::string bytes = std::move(**read);
  auto stored = record::from_text<Stored>(bytes);
  crypto::wipe(bytes);
  if (!stored) {
    // A damaged file (cut off, say) goes aside with its key in it, and skills sync starts
    // afresh rather than refusing every command until the file is mended by hand.
    std::error_code ec;
    const auto aside = config::set_aside_damaged_state_file(path, ec);
    if (ec) {
      spdlog::warn("[skills-sync] state file damaged ({}) and could not be set aside: {}: {}",
                   stored.error().text(), error::path_text(path), ec.message());
      return std::unexpected(path.string() + ": " + stored.error().text());
    }
    spdlog::warn("[skills-sync] state file damaged ({}), set aside as {}; skills sync starts anew: {}",
                 stored.error().text(), error::path_text(aside), error::path_text(path));
    return Stored{};
  }
  if (!stored->key.empty()) {
    auto key = platform::unprotect(stored->key);
    if (!key) return std::unexpected(path.string() + ": " + key.error().display());
    crypto::wipe(stored->key);
    stored->key = std::move(*key);
  }
  return std::move(*stored);
}

std::expected<Stored, SyncError> load_stored() {
  auto stored = read_stored(state_path());
  if (!stored) return std::unexpected(SyncError{"store_unreadable", std::move(stored.error())});
  return std::move(*stored);
}

std::expected<void, SyncError> save_stored(const Stored& stored, const std::filesystem::path& path) {
  Stored copy = stored;
  if (!copy.key.empty()) {
    auto sealed = platform::protect(copy.key);
    crypto::wipe(copy.key);
    if (!sealed) return std::unexpected(SyncError{"io", sealed.error().display()});
    copy.key = std::move(*sealed);
  }
  std::string text = record::to_pretty(copy);
  auto written = config::write_state_file(path, text);
  if (!written) return std::unexpected(SyncError{"io", written.error().display()});
  return {};
}

std::expected<void, SyncError> delete_state() {
  const auto path = state_path();
  auto end = config::follow_link_chain(path);
  if (!end) return std::unexpected(SyncError{"io", end.error().display()});
  // A link the user made (to a dotfiles folder, say) stays: what it leads to forgets the key,
  // the endpoint and the skills, as a fresh installation reads. A chain that ends at anything
  // but a regular file is refused as every save through it is.
  if (end->links > 0) return save_stored(Stored{}, path);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(SyncError{"io", ec.message()});
  return {};
}

}  // namespace larkspan::skills::state
