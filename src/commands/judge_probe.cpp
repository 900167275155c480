/*
 * Keeps one replaceable callback behind a mutex and awaits a copy of it for each question.
 */
#include "commands/judge_probe.hpp"

#include <mutex>

namespace larkspan::commands::judge_probe {
namespace {

struct ProbeHolder {
  std::mutex mutex;
  SharingGuardProbe probe;
};

ProbeHolder& probe_holder() {
  static ProbeHolder instance;
  return instance;
}

}  // namespace

void set_sharing_guard_probe(SharingGuardProbe probe) {
  std::lock_guard lock(probe_holder().mutex);
  probe_holder().probe = std::move(probe);
}

boost::asio::awaitable<std::optional<double>> ask_sharing_guard(std::string text, std::string question) {
  SharingGuardProbe probe;
  {
    // Only the copy is made under the mutex. Holding it across the co_await below would block
    // installers for as long as the answer takes.
    std::lock_guard lock(probe_holder().mutex);
    probe = probe_holder().probe;
  }
  if (!probe) co_return std::nullopt;
  auto asking = probe(std::move(text), std::move(question));
  co_return co_await std::move(asking);
}

}  // namespace larkspan::commands::judge_probe
