// The owner's local share links (`links.json`): the process-wide lock around every
// read-modify-write of the file, its readability check and the replacement of one
// share's link. Blocking: async callers run these on the blocking pool.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "sharing/errors.hpp"

namespace larkspan::sharing::service {

/// Held around every read-modify-write of `links.json`.
std::mutex& links_lock();
/// Fails only when `links.json` in `folder` exists and cannot be read or parsed.
SharingResult<void> check_links_readable(const std::filesystem::path& config_file);
/// Sets the "url" of the share's record when there is one; writes nothing otherwise.
SharingResult<void> replace_link_url(const std::filesystem::path& config_file, const std::string& share_id,
                                     const std::string& url);

}  // namespace larkspan::sharing::service
