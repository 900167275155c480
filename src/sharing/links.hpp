// The owner's local share links (`links.json`): the process-wide lock around every
// read-modify-write of the file, its readability check and the replacement of one
// share's link. Blocking: async callers run these on the blocking pool.
#pragma once

#include <boost/json/value.hpp>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "sharing/errors.hpp"

namespace larkspan::sharing {

/// Held around every read-modify-write of `links.json`.
std::mutex& links_lock();
/// Fails only when `links.json` in `folder` exists and cannot be read or parsed.
SharingResult<void> check_links_readable(const std::filesystem::path& config_file);
/// Sets (or adds at the end) the share's link; a file that is not an object is replaced.
SharingResult<void> record_link(const std::filesystem::path& config_file, const std::string& share_id,
                                const boost::json::value& link);
/// Sets the "url" of the share's record when there is one; writes nothing otherwise.
SharingResult<void> replace_link_url(const std::filesystem::path& config_file, const std::string& share_id,
                                     const std::string& url);

}  // namespace larkspan::sharing

namespace larkspan::sharing {

/// null false, booleans as they are, numbers when not zero, strings when not empty, arrays and objects true.
bool json_truthy(const boost::json::value& value);
/// Revoked, or more than one day past "expiresAt".
bool share_has_ended(const boost::json::value& share, double now);
bool link_full_access(const boost::json::value& links, std::string_view share_id);
/// The listing rules: an ended share joins `ended`; the link's url and full access are merged in.
void merge_share_link(boost::json::value& share, const boost::json::value& links, double now,
                      std::vector<std::string>& ended);
/// Removes the links of `share_ids` and every link's "sourceMessages"; failures are logged only.
void prune_links(const std::filesystem::path& config_file, const std::vector<std::string>& share_ids);

}  // namespace larkspan::sharing
