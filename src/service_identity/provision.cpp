/*
 * Decides which console origin may be used and builds page URLs on it, starting from the origins
 * in force, where an unusable override has already given way to the built-in one.
 */
#include "service_identity/provision.hpp"

#include "base/support/url_read.hpp"
#include "service_identity/origins.hpp"

namespace larkspan::service_identity::provision {
namespace {

/// The console origins this build trusts without an override.
bool on_console_allow_list(std::string_view origin) {
  return origin == service_identity::origins::kBuiltInControlPlane;
}

}  // namespace

AppResult<std::vector<std::string>> control_plane_origin() {
  const auto in_force = service_identity::origins::origins_in_force();
  // An override equal to the built-in origin counts as not overridden and is accepted through the
  // allow list.
  const bool overridden = in_force.control_plane != service_identity::origins::kBuiltInControlPlane;
  if (overridden || on_console_allow_list(in_force.control_plane)) {
    return std::vector<std::string>{in_force.control_plane};
  }
  return fail(error::localized("lk_dev_console_untrusted", "后台 Console 地址不受信任",
                               "The service console address is not trusted"));
}

AppResult<std::string> console_page_url(std::string_view page) {
  auto origins = control_plane_origin();
  // The coded error of control_plane_origin is not passed on; callers get this plain message
  // instead.
  if (!origins || origins->empty()) return fail(AppError::msg("未配置 Console 地址"));
  std::string origin = origins->front();
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  std::string url = origin + "/" + std::string(page);
  if (!url_read::absolute_uri(url)) return fail(AppError::msg("Console 地址无法解析"));
  return url;
}

}  // namespace larkspan::service_identity::provision
