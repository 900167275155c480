/*
 * Runs a dbus-daemon on a socket in a fresh temporary folder and, on request, further services as
 * its clients. The constructor returns once the daemon has written its address. start_fake and
 * start_keyring each start a child through spawn() and wait for a sign that it is up: a "ready"
 * line in its log or an owned bus name. children_ keeps the pids in start order, and the
 * destructor stops them all before it removes the folder.
 */
#include "support/desktop_bus/private_session_bus.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/runtime/child_start.hpp"
#include "support/temp_home.hpp"

namespace larkspan::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";

std::filesystem::path make_temp_dir() {
  // mkdtemp replaces the X's in place, so the string returned is the name of the folder made.
  std::string pattern = "/tmp/lk-bus-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Empty until the newline has arrived, so that a half-written address is not taken for a whole
// one.
std::string first_line(const std::filesystem::path& file) {
  const std::string text = read_file(file);
  const auto end = text.find('\n');
  return end == std::string::npos ? std::string() : text.substr(0, end);
}

}  // namespace

PrivateSessionBus::PrivateSessionBus() : dir_(make_temp_dir()) {
  const auto config = dir_ / "bus.conf";
  // With unix:dir= the daemon chooses the socket's name in the folder itself, so the address is
  // known only once it prints it. The policy lets any client own any name.
  write_file(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:dir=" +
                 dir_.string() +
                 "</listen><auth>EXTERNAL</auth>"
                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  const auto address_file = dir_ / "address";
  const int out = ::open(address_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Descriptor 1 is the address file, so the printed address lands there. --nofork keeps the
  // daemon under the pid that spawn() records, the one the destructor signals.
  spawn({"dbus-daemon", "--config-file=" + config.string(), "--print-address=1", "--nofork"}, {}, -1, out);
  ::close(out);
  // 500 rounds of 10 ms give the daemon about 5 s.
  for (int i = 0; i < 500 && address_.empty(); ++i) {
    address_ = first_line(address_file);
    if (address_.empty()) std::this_thread::sleep_for(10ms);
  }
  if (address_.empty()) throw std::runtime_error("the private dbus-daemon did not start");
  env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
}

PrivateSessionBus::~PrivateSessionBus() {
  // The variable goes first, so that nothing new is pointed at a bus about to end.
  env_.reset();
  // All children are signalled before the first wait, so they end side by side. Backwards, the
  // daemon comes last, after its clients.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) ::kill(*it, SIGTERM);
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    int status = 0;
    bool reaped = false;
    // Up to 2 s for each child (200 times 10 ms), then SIGKILL.
    for (int i = 0; i < 200 && !reaped; ++i) {
      reaped = ::waitpid(*it, &status, WNOHANG) == *it;
      if (!reaped) std::this_thread::sleep_for(10ms);
    }
    if (!reaped) {
      ::kill(*it, SIGKILL);
      ::waitpid(*it, &status, 0);
    }
    runtime::child_released(*it);
  }
  // The overload with an error code does not throw for a file it cannot remove, which matters in a
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// A negative `in` or `out` means the null device, and standard error always goes there. Neither
// descriptor is closed here; the callers close their own copies afterwards.
pid_t PrivateSessionBus::spawn(const std::vector<std::string>& argv,
                               const std::vector<std::string>& environment, int in, int out) {
  runtime::ChildStart start;
  start.program = argv.front();
  start.search_path = true;
  start.argv = argv;
  if (!environment.empty()) start.environment = environment;
  start.streams = {in >= 0 ? in : runtime::kNullDevice, out >= 0 ? out : runtime::kNullDevice,
                   runtime::kNullDevice};
  start.new_process_group = true;
  start.default_signals = true;
  const auto pid = runtime::start_child(start);
  if (!pid) throw std::runtime_error("cannot start " + argv.front());
  children_.push_back(*pid);
  return *pid;
}

bool PrivateSessionBus::name_has_owner(const std::string& name) const {
  sd_bus* bus = nullptr;
  // Each query opens a connection of its own to address_. After the first failed step `r` skips
  // the rest and `owned` stays 0, so an error reads as "no owner".
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address_.c_str());
  // Makes sd-bus greet the daemon with Hello, which a message bus demands before any other call.
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  int owned = 0;
  sd_bus_message* reply = nullptr;
  if (r >= 0) {
    r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", nullptr, &reply, "s", name.c_str());
  }
  if (r >= 0) sd_bus_message_read(reply, "b", &owned);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return owned != 0;
}

bool PrivateSessionBus::wait_for_name(const std::string& name, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (name_has_owner(name)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::filesystem::path PrivateSessionBus::start_fake(const std::string& role,
                                                    const std::vector<std::string>& options) {
  // The number keeps two fakes of one role apart. The daemon is already in children_, so the first
  // fake started gets 1, as in "<role>-1.jsonl".
  const auto log = dir_ / (role + "-" + std::to_string(children_.size()) + ".jsonl");
  write_file(log, "");
  std::vector<std::string> argv = {kPython, LK_FAKE_DESKTOP_SERVICES, role, "--log", log.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  spawn(argv, {}, -1, -1);
  if (!wait_for_line(
          log, [](const boost::json::object& line) { return line.contains("ready"); }, 20s)) {
    throw std::runtime_error("the fake " + role + " service did not start");
  }
  return log;
}

void PrivateSessionBus::start_keyring() {
  for (const char* sub : {"home", "data", "config", "run"}) std::filesystem::create_directories(dir_ / sub);
  // The XDG rules want a runtime folder that its owner alone can enter.
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  int password[2];
  // O_CLOEXEC keeps the write end out of the daemon; if it held that end itself, it would never
  // see the end of its input.
  if (::pipe2(password, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::vector<std::string> environment = {"HOME=" + (dir_ / "home").string(),
                                                "XDG_DATA_HOME=" + (dir_ / "data").string(),
                                                "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                                "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                                "DBUS_SESSION_BUS_ADDRESS=" + address_,
                                                "PATH=/usr/bin:/bin"};
  spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, environment,
        password[0], -1);
  ::close(password[0]);
  // The daemon reads the password up to the end of its input, so closing the write end completes
  // it. The few bytes fit in the pipe's buffer, so the write does not wait for a reader.
  const std::string secret = "larkspan-test-keyring";
  [[maybe_unused]] const auto written = ::write(password[1], secret.data(), secret.size());
  ::close(password[1]);
  if (!wait_for_name("org.freedesktop.secrets", 20s))
    throw std::runtime_error("gnome-keyring-daemon did not start");
}

std::vector<boost::json::object> read_json_lines(const std::filesystem::path& log) {
  std::vector<boost::json::object> lines;
  const std::string text = read_file(log);
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    boost::system::error_code ec;
    auto value = boost::json::parse(std::string_view(text).substr(start, end - start), ec);
    // A broken line or one holding, say, an array is passed over, and reading goes on after its
    // newline.
    if (!ec && value.is_object()) lines.push_back(std::move(value.as_object()));
    start = end + 1;
  }
  return lines;
}

std::optional<boost::json::object> wait_for_line(const std::filesystem::path& log,
                                                 const std::function<bool(const boost::json::object&)>& match,
                                                 std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The log is read from its start in each round, so a line written before the call counts too.
  // The deadline is checked after the scan, so even a limit of zero looks once.
  for (;;) {
    for (auto& line : read_json_lines(log)) {
      if (match(line)) return line;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace larkspan::testing
