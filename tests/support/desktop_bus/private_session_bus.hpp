// A private session bus for one test: its own dbus-daemon (nothing activatable on it),
// named in DBUS_SESSION_BUS_ADDRESS while the object lives, with the fake desktop
// services of fake_desktop_services.py and a real, unlocked gnome-keyring-daemon
// started on it on demand. Every child is stopped with the object.
#pragma once

#include <sys/types.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"

namespace larkspan::testing {

class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }
  const std::filesystem::path& dir() const { return dir_; }

  /// Starts one fake service (`role` and its options) and waits until it owns its name;
  /// returns the file it logs to, one JSON object a line.
  std::filesystem::path start_fake(const std::string& role, const std::vector<std::string>& options = {});
  /// Starts gnome-keyring-daemon's Secret Service, unlocked, with its files under dir().
  void start_keyring();

  bool name_has_owner(const std::string& name) const;

 private:
  pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int in,
              int out);
  bool wait_for_name(const std::string& name, std::chrono::milliseconds limit) const;

  std::filesystem::path dir_;
  std::string address_;
  std::vector<pid_t> children_;
  std::optional<ScopedEnv> env_;
};

/// The log's lines, each parsed as a JSON object (unparsable lines left out).
std::vector<boost::json::object> read_json_lines(const std::filesystem::path& log);

/// Waits up to `limit` for a line that `match` accepts; the first such line.
std::optional<boost::json::object> wait_for_line(const std::filesystem::path& log,
                                                 const std::function<bool(const boost::json::object&)>& match,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace larkspan::testing
