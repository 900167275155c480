// One environment variable set or cleared for the life of the object, then put back
// as it was (restored, or unset when it had no value); the time zone the same way. The data
// folder is looked up again after each change, in case the variable is one it follows.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "base/config/data_dir_check.hpp"

namespace larkspan::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
    config::note_home_variables_changed();
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
    config::note_home_variables_changed();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

/// The process's local time zone (`TZ`, read again by the C library) for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(std::string zone) {
    env_.emplace("TZ", std::optional<std::string>(std::move(zone)));
    ::tzset();
  }
  ~ScopedTimeZone() {
    env_.reset();
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

}  // namespace larkspan::testing
