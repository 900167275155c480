#include "app/init_error.hpp"

#include <mutex>
#include <shared_mutex>

namespace larkspan::app {
namespace {

struct Slot {
  std::shared_mutex mutex;
  std::optional<InitError> value;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

std::optional<InitError> get_init_error_record() {
  std::shared_lock lock(slot().mutex);
  return slot().value;
}

void set_init_error(InitError error) {
  std::unique_lock lock(slot().mutex);
  if (!slot().value) slot().value = std::move(error);
}

boost::json::value init_error_to_json(const InitError& error) {
  boost::json::object obj;
  obj["path"] = error.path;
  obj["error"] = error.error;
  if (error.kind) obj["kind"] = *error.kind;
  if (error.db_version) obj["db_version"] = *error.db_version;
  if (error.supported_version) obj["supported_version"] = *error.supported_version;
  return obj;
}

}  // namespace larkspan::app
