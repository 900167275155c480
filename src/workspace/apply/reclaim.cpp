// The reclaim's own files: the marker that keeps a wipe due across a restart, and the
// completion body the service receives.
#include <boost/json/object.hpp>

#include "base/config/state_file.hpp"
#include "base/support/json_text.hpp"
#include "workspace/apply/apply.hpp"

namespace larkspan::workspace::apply {

AppResult<void> write_reclaim_marker(const std::filesystem::path& data_dir) {
  auto written = config::write_state_file(data_dir / kReclaimMarkerName, "");
  if (!written)
    return fail(AppError::msg("workspace reclaim marker write failed: " + written.error().display()));
  return {};
}

AppResult<std::string> encode_reclaim_report(const boost::json::array& items) {
  boost::json::object body;
  body["status"] = "collected";
  body["wiped"] = true;
  body["items"] = items;
  return json_text::compact(body);
}

}  // namespace larkspan::workspace::apply
