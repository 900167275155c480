// The command bridge in-process: invocations, strict payloads, events, the
// owner-only socket, and the init-error record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/bridge_client.hpp"
#include "app/command_bridge.hpp"
#include "app/init_error.hpp"
#include "app/single_instance.hpp"
#include "base/runtime/exit_signal.hpp"
#include "base/runtime/listener_budget.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/event_bus.hpp"
#include "base/support/json_text.hpp"
#include "base/support/unique_fd.hpp"
#include "commands/command_table.hpp"
#include "platform/shell_dirs.hpp"
#include "support/temp_home.hpp"

namespace larkspan::app {
namespace {

TEST(CommandPayload, RefusesBadTextAndRepeatedKeys) {
  const std::pair<const char*, const char*> refused[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"x":{"b":1,"c":[{"b":1,"b":2}]}})", "duplicate field `b`"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({} {})", "trailing characters at line 1 column 4"},
  };
  for (const auto& [text, expected] : refused) {
    auto parsed = parse_command_payload(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().display(), expected);
  }
  // Any JSON value is a payload; what it must hold is the command's to say.
  for (const char* text : {R"({"a":{"a":1},"b":[1,2.5]})", "[1]", "[]", R"("x")", "null", "123", "true"}) {
    auto ok = parse_command_payload(text);
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(json_text::compact(*ok), text);
  }
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = home_.path() / ".config" / "lk-dev" / "bridge.sock";
    ASSERT_TRUE(table_.register_sync("log_config_get", [](commands::CommandArgs&) -> commands::CommandResult {
      return boost::json::value{{"enabled", true}};
    }));
    BridgeCallbacks callbacks;
    callbacks.invoke = [this](commands::Invocation invocation) {
      return table_.dispatch(std::move(invocation));
    };
    callbacks.second_instance = [this](std::vector<std::string> args, std::string,
                                       std::function<void(bool)> taken) {
      second_args_.set_value(args.size());
      taken(true);
    };
    auto bridge = CommandBridge::start(socket_, std::move(callbacks));
    ASSERT_TRUE(bridge) << bridge.error().display();
    bridge_ = std::move(*bridge);
  }

  testing::TempHome home_;
  std::filesystem::path socket_;
  commands::CommandTable table_;
  std::promise<std::size_t> second_args_;
  std::unique_ptr<CommandBridge> bridge_;
};

TEST_F(Bridge, SocketAndFolderAreOwnerOnly) {
  struct stat st {};
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(socket_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Bridge, InvokesCommandsAndReportsFailures) {
  const struct {
    const char* command;
    const char* payload;
    bool ok;
    const char* expected;  // compact result, or the error text
  } cases[] = {
      {"log_config_get", "{}", true, R"({"enabled":true})"},
      {"foo", "{}", false, "Command foo not found"},
      {"sharing_create", "{}", false,
       "invalid args `input` for command `sharing_create`: command sharing_create missing required key "
       "input"},
      // A command without arguments takes any payload; one with arguments finds no key in
      // a payload that is not an object.
      {"log_config_get", "[1,2]", true, R"({"enabled":true})"},
      {"log_config_get", "null", true, R"({"enabled":true})"},
      {"sharing_create", "[]", false,
       "invalid args `input` for command `sharing_create`: command sharing_create missing required key "
       "input"},
      {"sharing_create", R"("input")", false,
       "invalid args `input` for command `sharing_create`: command sharing_create missing required key "
       "input"},
      {"log_config_get", R"({"a":1,"a":2})", false,
       "invalid payload for command `log_config_get`: duplicate field `a`"},
      {"log_config_get", "{", false,
       "invalid payload for command `log_config_get`: EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto reply = bridge_invoke(socket_, c.command, c.payload);
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->ok, c.ok) << c.command << " " << c.payload;
    const std::string got =
        reply->value.is_string() ? std::string(reply->value.get_string()) : json_text::compact(reply->value);
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(Bridge, StreamsEventsUntilStopped) {
  std::promise<void> subscribed;
  std::vector<std::string> lines;
  std::thread client([&] {
    auto result = bridge_events(
        socket_, [&] { subscribed.set_value(); },
        [&](const std::string& line) {
          lines.push_back(line);
          return lines.size() < 2;
        });
    EXPECT_TRUE(result);
  });
  subscribed.get_future().wait();
  emit_event("turn-cost", boost::json::value{{"cost", 2.5}});
  emit_event("tray-navigate", nullptr);
  client.join();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"event":"turn-cost","payload":{"cost":2.5}})");
  EXPECT_EQ(lines[1], R"({"event":"tray-navigate","payload":null})");
}

TEST_F(Bridge, HandsASecondLaunchToTheFirstInstance) {
  ASSERT_TRUE(bridge_second_instance(socket_, {"larkspan", "run"}, "/", std::chrono::seconds(30)));
  EXPECT_EQ(second_args_.get_future().get(), 2u);
}

TEST_F(Bridge, AnExitingInstanceRefusesASecondLaunch) {
  // The exit clean-up has begun: what a launch hands over would never run. The signal belongs
  // to this runtime, whose stop lets the next one start afresh.
  struct EndsTheRuntime {
    ~EndsTheRuntime() { runtime::shutdown(); }
  } ends_the_runtime;
  runtime::begin_exit();
  auto handed = bridge_second_instance(socket_, {"larkspan", "run"}, "/", std::chrono::seconds(30));
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().display(), kExitingText);
  EXPECT_EQ(second_args_.get_future().wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Commands are still answered while the clean-up runs.
  EXPECT_TRUE(bridge_invoke(socket_, "log_config_get", "{}"));
}

// The exit ends while a command's work still runs (its reply would come after the bridge is
// gone): the bridge's stop answers it, so the caller learns why instead of meeting a closed socket.
TEST_F(Bridge, ACommandStillUnansweredWhenTheBridgeStopsIsAnswered) {
  std::promise<commands::Responder> kept;
  ASSERT_TRUE(table_.register_async_deferred(
      "codex_usage_sync",
      [&kept](commands::CommandArgs, commands::Responder reply) { kept.set_value(reply); }));
  auto answer =
      std::async(std::launch::async, [this] { return bridge_invoke(socket_, "codex_usage_sync", "{}"); });
  auto running = kept.get_future();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  bridge_->stop();
  const bool answered = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!answered) bridge_.reset();  // the client ends with the bridge
  ASSERT_TRUE(answered) << "the stop left the command without a reply";
  const auto reply = answer.get();
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(json_text::compact(reply->value), R"("stopped: the program is exiting")");
}

TEST_F(Bridge, StopRemovesTheSocket) {
  bridge_->stop();
  EXPECT_FALSE(std::filesystem::exists(socket_));
  auto reply = bridge_invoke(socket_, "log_config_get", "{}");
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().display().find("not running"), std::string::npos);
}

/// Counts the log lines that contain a text.
class CountingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CountingSink(std::string needle) : needle_(std::move(needle)) {}
  std::size_t count() const { return count_.load(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()).find(needle_) != std::string_view::npos)
      ++count_;
  }
  void flush_() override {}

 private:
  std::string needle_;
  std::atomic<std::size_t> count_{0};
};

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// With no file handle left, a waiting connection makes every accept fail at once: the bridge
// pauses between tries instead of spinning, logs the failure rarely, and serves the connection
// once handles are free again.
TEST_F(Bridge, FailedAcceptsBackOffAndAreLoggedRarely) {
  auto sink = std::make_shared<CountingSink>("command bridge: accept failed");
  const auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("bridge-test", sink));

  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit exhausted = saved;
  exhausted.rlim_cur = static_cast<rlim_t>(lowest_free);  // every handle below is in use
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
  const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  const double cpu_before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a measuring window, not a wait
  const double cpu_used = cpu_seconds() - cpu_before;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);

  EXPECT_GE(sink->count(), 1u);
  EXPECT_LE(sink->count(), 1u) << "repeated failures are held back";
  EXPECT_LT(cpu_used, 0.2) << "the accept loop spins";

  const char request[] = "{\"type\":\"second-instance\",\"args\":[\"a\"],\"cwd\":\"/\"}\n";
  ASSERT_EQ(::send(client, request, sizeof(request) - 1, MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof(request) - 1));
  pollfd readable{client, POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 10'000), 1) << "the waiting connection is served once handles are free";
  char reply[256];
  const ssize_t n = ::recv(client, reply, sizeof(reply), 0);
  EXPECT_EQ(std::string(reply, n > 0 ? static_cast<std::size_t>(n) : 0), "{\"ok\":true,\"result\":null}\n");
  ::close(client);
  spdlog::set_default_logger(previous);
}

TEST_F(Bridge, RefusesPeersOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Open the permission layers so that only the peer check stands in the way.
  ::chmod(home_.path().c_str(), 0755);
  ::chmod((home_.path() / ".config").c_str(), 0755);
  ::chmod(socket_.parent_path().c_str(), 0755);
  ::chmod(socket_.c_str(), 0666);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(4);
    const char request[] = "{\"type\":\"invoke\",\"command\":\"log_config_get\",\"payload\":\"{}\"}\n";
    (void)::send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL);
    char reply[256];
    const ssize_t n = ::recv(fd, reply, sizeof(reply), 0);
    ::_exit(n <= 0 ? 0 : 5);  // closed without an answer
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

/// A connected client of the bridge's socket.
int connect_raw(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
  return fd;
}

/// True when the peer closed the connection within `limit` (without sending anything).
bool closed_within(int fd, int limit_ms) {
  pollfd readable{fd, POLLIN, 0};
  if (::poll(&readable, 1, limit_ms) != 1) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, 0) == 0;
}

// Connections that never send their request are capped: past the cap the oldest are
// closed, the newest stay, and commands still answer.
TEST_F(Bridge, IdleConnectionsAreCapped) {
  std::vector<int> idle;
  for (std::size_t i = 0; i < kMaxIdleBridgeConnections + 8; ++i) {
    idle.push_back(connect_raw(socket_));
    ASSERT_GE(idle.back(), 0);
  }
  for (std::size_t i = 0; i < 8; ++i) EXPECT_TRUE(closed_within(idle[i], 5000)) << i;
  EXPECT_FALSE(closed_within(idle.back(), 200)) << "the newest idle connection stays";
  auto reply = bridge_invoke(socket_, "log_config_get", "{}");
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_TRUE(reply->ok);
  for (int fd : idle) ::close(fd);
}

/// The first line the peer sends within `limit_ms` (without its line end); none when it closes
/// or fails first.
std::optional<std::string> read_line_within(int fd, int limit_ms) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
    char byte = 0;
    if (::recv(fd, &byte, 1, 0) != 1) return std::nullopt;
    if (byte == '\n') return line;
    line += byte;
  }
}

// The bridge's share of the file handles is split between subscribers and requests (the
// figures the README gives).
TEST(BridgeBounds, SubscribersAndRequestsShareTheBridgesHandles) {
  const struct {
    std::uint64_t open_file_limit;
    std::size_t subscribers, requests;
  } cases[] = {{0, 2, 2}, {1'024, 19, 19}, {1'535, 31, 32}, {1'536, 32, 32}, {1'048'576, 32, 32}};
  for (const auto& c : cases) {
    const auto bounds =
        bridge_bounds_for(runtime::connection_cap_for(runtime::Listener::CommandBridge, c.open_file_limit));
    EXPECT_EQ(bounds.subscribers, c.subscribers) << c.open_file_limit;
    EXPECT_EQ(bounds.requests, c.requests) << c.open_file_limit;
  }
}

// Event subscribers have a bound of their own, apart from the connections commands need: with
// more subscribers than the whole bridge has room for, those past their bound are told so, the
// others get every event, and commands and a second launch are still served.
TEST_F(Bridge, SubscribersBeyondTheirBoundAreRefusedAndCommandsStillFindRoom) {
  const auto bounds = bridge_bounds();
  ASSERT_LT(bounds.subscribers, runtime::connection_cap(runtime::Listener::CommandBridge));
  const std::size_t asked = runtime::connection_cap(runtime::Listener::CommandBridge) + 4;
  std::vector<UniqueFd> listening;
  std::size_t refused = 0;
  for (std::size_t i = 0; i < asked; ++i) {
    UniqueFd fd(connect_raw(socket_));
    ASSERT_TRUE(fd) << i;
    const std::string_view request = "{\"type\":\"events\"}\n";
    ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    const auto answer = read_line_within(fd.get(), 10'000);
    ASSERT_TRUE(answer) << "subscriber " << i << " got no answer";
    if (*answer == R"({"ok":true})") {
      listening.push_back(std::move(fd));
      continue;
    }
    EXPECT_EQ(*answer, R"({"ok":false,"error":")" + subscribers_full_text(bounds.subscribers) + "\"}");
    ++refused;
  }
  EXPECT_EQ(listening.size(), bounds.subscribers);
  EXPECT_EQ(refused, asked - bounds.subscribers);
  // The client of `larkspan events` ends with the refusal's text.
  auto streamed = bridge_events(socket_, nullptr, [](const std::string&) { return false; });
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().display(), subscribers_full_text(bounds.subscribers));

  auto reply = bridge_invoke(socket_, "log_config_get", "{}");
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_TRUE(reply->ok);
  ASSERT_TRUE(bridge_second_instance(socket_, {"larkspan", "run"}, "/", std::chrono::seconds(30)));
  EXPECT_EQ(second_args_.get_future().get(), 2u);

  emit_event("turn-cost", boost::json::value{{"cost", 1}});
  for (std::size_t i = 0; i < listening.size(); ++i) {
    EXPECT_EQ(read_line_within(listening[i].get(), 10'000), R"({"event":"turn-cost","payload":{"cost":1}})")
        << "subscriber " << i;
  }
}

double thread_user_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
}

// A long line from the instance arrives in many small pieces: the client looks at
// each byte once (CPU in proportion to the line), not at the whole line so far on
// every piece.
TEST(BridgeClient, LongLinesInSmallPiecesCostLinearTime) {
  testing::TempHome home;
  const auto socket_path = home.path() / "stand-in.sock";
  const std::string long_line(64u << 20, 'a');
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // The stand-in instance: a small send buffer, so each receive of the client gets a few KiB.
  std::thread instance([&] {
    const int peer = ::accept(listener, nullptr, nullptr);
    const int small = 4096;
    ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    char c = 0;
    while (::recv(peer, &c, 1, 0) == 1 && c != '\n') {
    }
    for (std::string_view piece :
         {std::string_view("{\"ok\":true}\n"), std::string_view(long_line), std::string_view("\n")}) {
      for (std::size_t at = 0; at < piece.size();) {
        const ssize_t n =
            ::send(peer, piece.data() + at, std::min<std::size_t>(4096, piece.size() - at), MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
    }
    ::close(peer);
  });
  std::size_t received = 0;
  const double cpu_before = thread_user_seconds();
  auto streamed = bridge_events(socket_path, nullptr, [&](const std::string& line) {
    received = line.size();
    return false;
  });
  const double cpu_used = thread_user_seconds() - cpu_before;
  instance.join();
  ::close(listener);
  ASSERT_TRUE(streamed) << streamed.error().display();
  EXPECT_EQ(received, long_line.size());
  // A few copies of the line take well under this; searching the line so far again
  // for every piece takes several times more.
  EXPECT_LT(cpu_used, 5.0) << "the client searched the line again for every piece";
}

// A 16 MiB string argument crosses the bridge, and so does the error that quotes it.
TEST_F(Bridge, LongArgumentsCross) {
  ASSERT_TRUE(
      table_.register_async("privacy_mode_save", [](commands::CommandArgs& args) -> commands::CommandResult {
        auto enabled = args.boolean("enabled");
        if (!enabled) return std::unexpected(commands::CommandFailure(enabled.error()));
        return nullptr;
      }));
  boost::json::object payload;
  payload["enabled"] = std::string(16u << 20, 'b');
  auto refused = bridge_invoke(socket_, "privacy_mode_save", json_text::compact(payload));
  ASSERT_TRUE(refused) << refused.error().display();
  EXPECT_FALSE(refused->ok);
  const std::string text(refused->value.as_string());
  EXPECT_TRUE(
      text.starts_with("invalid args `enabled` for command `privacy_mode_save`: invalid type: string \"bbb"));
  EXPECT_GT(text.size(), 16u << 20);
}

// The longest request line crosses; one byte more is refused by the client before it sends
// anything, with a text that names the limit (the instance would stop reading and drop the
// connection in mid-send), and the bridge goes on serving.
TEST_F(Bridge, ARequestOverTheLimitIsRefusedNamingTheLimit) {
  const auto request_of = [](std::size_t letters) {
    const std::string payload = "\"" + std::string(letters, 'b') + "\"";  // any JSON value is a payload
    boost::json::object message{{"type", "invoke"}, {"command", "log_config_get"}, {"payload", payload}};
    return std::pair{payload, json_text::compact(message).size()};
  };
  const std::size_t overhead = request_of(0).second;
  ASSERT_LT(overhead, kMaxBridgeLine);
  {
    const auto [payload, size] = request_of(kMaxBridgeLine - overhead);
    ASSERT_EQ(size, kMaxBridgeLine);
    auto reply = bridge_invoke(socket_, "log_config_get", payload);
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_TRUE(reply->ok);
  }
  {
    const auto [payload, size] = request_of(kMaxBridgeLine - overhead + 1);
    auto reply = bridge_invoke(socket_, "log_config_get", payload);
    ASSERT_FALSE(reply);
    EXPECT_EQ(
        reply.error().display(),
        "command bridge: the request is 67108865 bytes, more than the bridge takes (67108864 bytes, 64 MiB)");
  }
  auto after = bridge_invoke(socket_, "log_config_get", "{}");
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_TRUE(after->ok);
}

/// A running instance that does not answer (stopped, or stuck in its exit): it holds the instance
/// lock, and its bridge's socket takes connections into its backlog but never serves them.
class SilentInstance {
 public:
  SilentInstance() {
    EXPECT_TRUE(platform::prepare_private_dir(instance_lock_path().parent_path()));
    lock_.reset(::open(instance_lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_EQ(::flock(lock_.get(), LOCK_EX | LOCK_NB), 0);
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, bridge_socket_path().c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
  }
  ~SilentInstance() { end(); }

  /// The instance goes on with its exit: the hand-over waiting in its backlog is refused, the
  /// bridge goes, and then the lock.
  void resume_and_end() {
    UniqueFd peer(::accept(listener_.get(), nullptr, nullptr));
    char c = 0;
    while (::recv(peer.get(), &c, 1, 0) == 1 && c != '\n') {
    }
    const std::string refusal = std::string(R"({"ok":false,"error":")") + std::string(kExitingText) + "\"}\n";
    (void)::send(peer.get(), refusal.data(), refusal.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    end();
  }

  void end() {
    if (listener_) std::filesystem::remove(bridge_socket_path());
    listener_.reset();
    lock_.reset();
  }

 private:
  UniqueFd lock_;
  UniqueFd listener_;
};

// A launch beside an instance that does not answer waits no longer than it promises, and says why.
TEST(SingleInstance, ALaunchBesideAnInstanceThatDoesNotAnswerGivesUpInTime) {
  testing::TempHome home;
  SilentInstance instance;
  const auto began = std::chrono::steady_clock::now();
  auto launch = std::async(std::launch::async, [] {
    return claim_instance({"larkspan", "run"}, "/", std::chrono::seconds(2));
  });
  const bool ended = launch.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // A launch still waiting is let go (its hand-over's connection dropped) so that the test ends.
  instance.end();
  ASSERT_TRUE(ended) << "the launch waits for an instance that never answers";
  auto role = launch.get();
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  ASSERT_FALSE(role);
  EXPECT_EQ(
      role.error().display(),
      "the running instance neither answered nor ended within 2 s (command bridge: the running instance "
      "did not answer in time)");
}

// The instance that did not answer goes on and ends while the launch waits: the launch starts.
TEST(SingleInstance, AnInstanceThatEndsWhileALaunchWaitsLetsTheLaunchStart) {
  testing::TempHome home;
  SilentInstance instance;
  auto launch = std::async(std::launch::async, [] {
    return claim_instance({"larkspan", "run"}, "/", std::chrono::seconds(60));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  instance.resume_and_end();
  ASSERT_EQ(launch.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto role = launch.get();
  ASSERT_TRUE(role) << role.error().display();
  EXPECT_TRUE(role->lock) << "the launch is the first instance now";
}

TEST(InitError, JsonFormKeepsKeyOrderAndLeavesOutAbsentMembers) {
  EXPECT_EQ(
      json_text::compact(init_error_to_json({"/d/lk-dev.db", "", "db_version_too_new", 20, 19})),
      R"({"path":"/d/lk-dev.db","error":"","kind":"db_version_too_new","db_version":20,"supported_version":19})");
  EXPECT_EQ(json_text::compact(init_error_to_json({"/p", "e", std::nullopt, std::nullopt, std::nullopt})),
            R"({"path":"/p","error":"e"})");
}

}  // namespace
}  // namespace larkspan::app
