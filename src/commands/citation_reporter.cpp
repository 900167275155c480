/*
 * Keeps one process-wide reporter behind a mutex and hands out copies, so callers run its
 * functions without holding the lock, even while another is being installed.
 */
#include "commands/citation_reporter.hpp"

#include <mutex>

namespace larkspan::commands::citation_reporter {
namespace {

struct ReporterHolder {
  std::mutex mutex;
  Reporter reporter;
};

ReporterHolder& holder() {
  static ReporterHolder instance;
  return instance;
}

}  // namespace

void set_reporter(Reporter reporter) {
  std::lock_guard lock(holder().mutex);
  holder().reporter = std::move(reporter);
}

Reporter reporter() {
  std::lock_guard lock(holder().mutex);
  return holder().reporter;
}

}  // namespace larkspan::commands::citation_reporter
