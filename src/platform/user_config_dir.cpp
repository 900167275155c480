#include "platform/user_config_dir.hpp"

#include <cstdlib>

#include "base/config/paths.hpp"
#include "base/support/text.hpp"

namespace larkspan::platform {
namespace {

bool test_home_set() {
  for (const char* name : {"LARKSPAN_TEST_HOME", "FENNICK_TEST_HOME"}) {
    if (const char* v = std::getenv(name); v != nullptr && !text::trim(v).empty()) return true;
  }
  return false;
}

}  // namespace

std::filesystem::path user_config_dir() {
  if (!test_home_set()) {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
      return std::filesystem::path(xdg);
    }
  }
  return config::get_home_dir() / ".config";
}

}  // namespace larkspan::platform
