#include "providers/takeover/local_cli_link.hpp"

#include <mutex>
#include <utility>

namespace larkspan::providers::takeover {

namespace {

struct Installed {
  std::mutex mutex;
  LocalCliLink link;
};

Installed& installed() {
  static Installed value;
  return value;
}

}  // namespace

void set_local_cli_link(LocalCliLink link) {
  auto& i = installed();
  std::lock_guard lock(i.mutex);
  i.link = std::move(link);
}

LocalCliLink local_cli_link() {
  auto& i = installed();
  std::lock_guard lock(i.mutex);
  return i.link;
}

void mark_local_cli_disconnected() {
  const auto link = local_cli_link();
  if (link.mark_disconnected) link.mark_disconnected();
}

}  // namespace larkspan::providers::takeover
