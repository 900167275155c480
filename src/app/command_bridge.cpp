#include "app/command_bridge.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <list>
#include <optional>

#include "base/runtime/exit_signal.hpp"
#include "base/runtime/listener_budget.hpp"
#include "base/runtime/memory.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/event_bus.hpp"
#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/log_throttle.hpp"
#include "platform/shell_dirs.hpp"

namespace larkspan::app {
namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using asio::awaitable;
using asio::use_awaitable;

namespace {

/// A request line at least this long is followed by giving free memory back to the system.
constexpr std::size_t kLargeRequestLine = 256 * 1024;

/// Most event lines waiting for a slow `events` client before it is dropped.
constexpr std::size_t kMaxQueuedEvents = 4096;

/// The deadline of one idle connection, on its strand; moved to now to close it early.
struct IdleConnection {
  IdleConnection(asio::any_io_executor strand, std::chrono::steady_clock::duration limit)
      : deadline(std::move(strand), limit) {}
  asio::steady_timer deadline;
};
using IdlePtr = std::shared_ptr<IdleConnection>;

/// Pauses after failed accepts: the first, doubled per failure up to the longest.
constexpr std::chrono::milliseconds kFirstAcceptPause{50};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

/// While every request place is taken: how often the accept loop looks for a free one, and how
/// long an idle connection told to make way has before the next one is told.
constexpr std::chrono::milliseconds kRoomPoll{20};
constexpr std::chrono::milliseconds kMakeWayAgain{1000};

/// How long the stop waits for the answers of the commands it ends to be written (a client that
/// does not read its answer holds it no longer).
constexpr std::chrono::seconds kStopAnswerTime{2};

using OutcomeChannel = asio::experimental::channel<void(boost::system::error_code, commands::CommandOutcome)>;
using LineChannel = asio::experimental::channel<void(boost::system::error_code, std::string)>;
using HandOverChannel = asio::experimental::channel<void(boost::system::error_code, bool)>;

std::string reply_line(const commands::CommandOutcome& outcome) {
  boost::json::object reply;
  reply["ok"] = outcome.ok;
  reply[outcome.ok ? "result" : "error"] = outcome.value;
  return json_text::compact(reply) + "\n";
}

/// The answer of an invocation the exit ends before its command replied.
commands::CommandOutcome stopped_outcome() {
  return commands::CommandOutcome{false, boost::json::value(runtime::kStoppedAtExitText)};
}

std::string failure_line(std::string text) {
  return reply_line(commands::CommandOutcome{false, boost::json::value(std::move(text))});
}

bool peer_is_same_user(local::socket& socket) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

}  // namespace

struct CommandBridge::Impl : std::enable_shared_from_this<CommandBridge::Impl> {
  explicit Impl(asio::any_io_executor executor) : acceptor(executor) {}
  std::filesystem::path path;
  BridgeCallbacks callbacks;
  local::acceptor acceptor;
  BridgeBounds bounds = bridge_bounds();
  runtime::ConnectionCount requests{bounds.requests};
  runtime::ConnectionCount subscribers{bounds.subscribers};
  std::mutex mutex;
  bool stopped = false;
  std::vector<std::weak_ptr<LineChannel>> streams;
  /// The reply channels of invocations handed on and not yet answered (under `mutex`), and how
  /// many invocations are being served: the stop answers the first and waits for the second.
  std::list<std::weak_ptr<OutcomeChannel>> unanswered;
  std::size_t invocations = 0;
  std::condition_variable invocations_done;
  /// Connections still sending their request line, oldest first (under `mutex`;
  /// each owned by its serving task).
  std::list<std::weak_ptr<IdleConnection>> idle;

  static void expire_now(const IdlePtr& connection) {
    asio::post(connection->deadline.get_executor(), [connection] {
      connection->deadline.expires_at(std::chrono::steady_clock::time_point::min());
    });
  }
  void add_idle(const IdlePtr& connection) {
    IdlePtr oldest;
    {
      std::lock_guard lock(mutex);
      while (idle.size() >= kMaxIdleBridgeConnections && !oldest) {
        oldest = idle.front().lock();
        idle.pop_front();
      }
      idle.push_back(connection);
    }
    if (oldest) expire_now(oldest);
  }
  void remove_idle(const IdlePtr& connection) {
    std::lock_guard lock(mutex);
    idle.remove_if([&](const std::weak_ptr<IdleConnection>& w) { return w.lock() == connection; });
  }
  /// Closes the oldest connection still sending its request line, when there is one.
  void make_way() {
    IdlePtr oldest;
    {
      std::lock_guard lock(mutex);
      while (!idle.empty() && !oldest) {
        oldest = idle.front().lock();
        idle.pop_front();
      }
    }
    if (oldest) expire_now(oldest);
  }

  /// A request place for the next connection. While every one is taken, the next connection
  /// waits in the listen backlog (holding no descriptor of the program's) until one is given
  /// back: the oldest idle connection is told to make way, and requests in flight end in time.
  /// None once the bridge stops.
  awaitable<std::optional<runtime::ConnectionCount::Place>> request_place(asio::steady_timer& timer) {
    auto place = requests.try_take();
    std::optional<std::chrono::steady_clock::time_point> made_way;
    while (!place) {
      const auto now = std::chrono::steady_clock::now();
      if (!made_way || now - *made_way >= kMakeWayAgain) {
        make_way();
        made_way = now;
      }
      boost::system::error_code ec;
      timer.expires_after(kRoomPoll);
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
      if (!acceptor.is_open()) co_return std::nullopt;
      place = requests.try_take();
    }
    co_return place;
  }

  awaitable<void> accept_loop() {
    auto self = shared_from_this();
    // A failed accept (no file handles left, for example) fails again at once: pause, longer
    // each time up to a second, and let the log line through only now and then.
    LogThrottle accept_failures;
    std::chrono::milliseconds pause = kFirstAcceptPause;
    asio::steady_timer timer(acceptor.get_executor());
    for (;;) {
      auto place = co_await request_place(timer);
      if (!place) co_return;
      boost::system::error_code ec;
      local::socket socket(acceptor.get_executor());
      co_await acceptor.async_accept(socket, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Out of descriptors: the waiting client is refused at once rather than left waiting.
        if (runtime::out_of_descriptors(ec) &&
            runtime::refuse_waiting_connection(acceptor.native_handle(), "command bridge") ==
                runtime::Refusal::Refused) {
          continue;
        }
        if (auto held = accept_failures.admit()) {
          spdlog::warn("command bridge: accept failed: {}{}", ec.message(),
                       LogThrottle::held_back_note(*held));
        }
        timer.expires_after(pause);
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
        if (!acceptor.is_open()) co_return;
        runtime::keep_descriptor_reserve();
        pause = std::min(pause * 2, kLongestAcceptPause);
        continue;
      }
      pause = kFirstAcceptPause;
      if (!peer_is_same_user(socket)) {
        spdlog::warn("command bridge: refused a connection from another user");
        continue;
      }
      auto ex = socket.get_executor();
      auto waiting = std::make_shared<IdleConnection>(ex, kBridgeRequestLineTime);
      add_idle(waiting);
      asio::co_spawn(ex, serve(std::move(socket), std::move(waiting), std::move(*place)), asio::detached);
    }
  }

  awaitable<void> serve(local::socket socket, IdlePtr waiting, runtime::ConnectionCount::Place counted) {
    using namespace asio::experimental::awaitable_operators;
    auto self = shared_from_this();
    auto read =
        co_await (read_request_line(socket) || waiting->deadline.async_wait(asio::as_tuple(use_awaitable)));
    remove_idle(waiting);
    if (read.index() != 0) co_return;  // too slow, or pushed out by newer connections
    if (!std::get<0>(read)) co_return;
    const std::string_view line = *std::get<0>(read);
    // A large request (audio, images) leaves its line, its parse and its payload freed behind
    // it, across threads: once such requests stop coming, that memory goes back to the system.
    struct GiveBackAfterLarge {
      bool large;
      ~GiveBackAfterLarge() {
        if (large) runtime::return_free_memory();
      }
    } give_back{line.size() >= kLargeRequestLine};

    boost::system::error_code parse_ec;
    const boost::json::value request = json_read::parse(line, parse_ec);
    const boost::json::object* obj = parse_ec ? nullptr : request.if_object();
    const boost::json::string* type =
        obj ? obj->contains("type") ? obj->at("type").if_string() : nullptr : nullptr;
    if (type == nullptr) {
      auto malformed = failure_line("malformed bridge request");
      co_await write(socket, std::move(malformed));
      co_return;
    }
    if (*type == "invoke") {
      co_await serve_invoke(socket, *obj);
    } else if (*type == "events") {
      // A subscriber holds a place of its own for as long as it listens, never a request's.
      auto listening = subscribers.try_take();
      if (!listening) {
        auto refused = failure_line(subscribers_full_text(subscribers.cap()));
        co_await write(socket, std::move(refused));
        co_return;
      }
      { const auto given_back = std::move(counted); }
      co_await serve_events(socket);
    } else if (*type == "second-instance") {
      std::vector<std::string> args;
      if (const auto* a = obj->if_contains("args"); a && a->is_array()) {
        for (const auto& v : a->get_array()) {
          if (v.is_string()) args.emplace_back(v.get_string());
        }
      }
      std::string cwd;
      if (const auto* c = obj->if_contains("cwd"); c && c->is_string()) cwd = std::string(c->get_string());
      // An exiting instance no longer runs what a launch hands it: the launch waits for its end.
      // The launch hears it was taken only once the instance took it, never while the exit
      // that would drop it may still come first.
      bool taken = !runtime::exit_begun();
      if (taken && callbacks.second_instance) {
        auto answer = std::make_shared<HandOverChannel>(socket.get_executor(), 1);
        callbacks.second_instance(std::move(args), std::move(cwd), [answer](bool took) {
          asio::post(answer->get_executor(),
                     [answer, took] { answer->try_send(boost::system::error_code{}, took); });
        });
        boost::system::error_code ec;
        taken = co_await answer->async_receive(asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
      }
      if (!taken) {
        auto refused = failure_line(std::string(kExitingText));
        co_await write(socket, std::move(refused));
        co_return;
      }
      const commands::CommandOutcome done{true, nullptr};
      auto reply = reply_line(done);
      co_await write(socket, std::move(reply));
    } else {
      auto malformed = failure_line("malformed bridge request");
      co_await write(socket, std::move(malformed));
    }
  }

  /// The first line of the connection without its line end; none when the peer ended
  /// or failed first or the line outgrew `kMaxBridgeLine`. Reads in large pieces and
  /// looks at each byte once, so a long line costs time in proportion to its length.
  static awaitable<std::optional<std::string>> read_request_line(local::socket& socket) {
    std::vector<char> piece(256 * 1024);
    std::string line;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(piece), asio::as_tuple(use_awaitable));
      if (ec) co_return std::nullopt;
      const auto* end = static_cast<const char*>(std::memchr(piece.data(), '\n', n));
      const std::size_t taken = end != nullptr ? static_cast<std::size_t>(end - piece.data()) : n;
      if (line.size() + taken > kMaxBridgeLine) co_return std::nullopt;
      line.append(piece.data(), taken);
      if (end != nullptr) co_return line;
    }
  }

  static awaitable<void> write(local::socket& socket, std::string text) {
    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(text), asio::redirect_error(use_awaitable, ec));
  }

  /// Counts one invocation being served for as long as it lives.
  struct Serving {
    Impl& impl;
    explicit Serving(Impl& owner) : impl(owner) {
      std::lock_guard lock(impl.mutex);
      ++impl.invocations;
    }
    ~Serving() {
      {
        std::lock_guard lock(impl.mutex);
        --impl.invocations;
      }
      impl.invocations_done.notify_all();
    }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
  };

  /// Keeps the reply channel until it is answered; false once the bridge has stopped (no one
  /// answers it then but the stop's refusal, sent now).
  bool await_answer(const std::shared_ptr<OutcomeChannel>& channel) {
    std::lock_guard lock(mutex);
    if (stopped) return false;
    unanswered.remove_if([](const std::weak_ptr<OutcomeChannel>& w) { return w.expired(); });
    unanswered.push_back(channel);
    return true;
  }

  awaitable<void> serve_invoke(local::socket& socket, const boost::json::object& request) {
    const Serving serving(*this);
    const auto* command = request.if_contains("command");
    const auto* payload_text = request.if_contains("payload");
    if (!command || !command->is_string() || !payload_text || !payload_text->is_string()) {
      auto malformed = failure_line("malformed bridge request");
      co_await write(socket, std::move(malformed));
      co_return;
    }
    const std::string name(command->get_string());
    auto payload = parse_command_payload(payload_text->get_string());
    if (!payload) {
      auto invalid =
          failure_line(fmt::format("invalid payload for command `{}`: {}", name, payload.error().display()));
      co_await write(socket, std::move(invalid));
      co_return;
    }
    auto channel = std::make_shared<OutcomeChannel>(socket.get_executor(), 1);
    commands::Responder reply = [channel](commands::CommandOutcome outcome) {
      asio::post(channel->get_executor(), [channel, outcome = std::move(outcome)]() mutable {
        channel->try_send(boost::system::error_code{}, std::move(outcome));
      });
    };
    commands::Invocation invocation{name, std::move(*payload), std::move(reply)};
    if (!callbacks.invoke || !callbacks.invoke(std::move(invocation))) {
      auto not_found = failure_line(commands::command_not_found(name));
      co_await write(socket, std::move(not_found));
      co_return;
    }
    if (!await_answer(channel)) channel->try_send(boost::system::error_code{}, stopped_outcome());
    boost::system::error_code ec;
    auto outcome = co_await channel->async_receive(asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    auto line = reply_line(outcome);
    co_await write(socket, std::move(line));
  }

  static awaitable<void> watch_close(local::socket& socket, std::shared_ptr<LineChannel> channel) {
    char byte = 0;
    boost::system::error_code ec;
    co_await socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(use_awaitable, ec));
    channel->close();
  }

  awaitable<void> serve_events(local::socket& socket) {
    auto channel = std::make_shared<LineChannel>(socket.get_executor(), kMaxQueuedEvents);
    {
      std::lock_guard lock(mutex);
      if (stopped) co_return;
      streams.push_back(channel);
    }
    std::weak_ptr<LineChannel> weak = channel;
    const auto subscription = EventBus::instance().subscribe([weak](const Event& event) {
      auto ch = weak.lock();
      if (!ch) return;
      boost::json::object line;
      line["event"] = event.name;
      line["payload"] = event.payload;
      asio::post(ch->get_executor(), [ch, text = json_text::compact(line) + "\n"]() mutable {
        if (!ch->try_send(boost::system::error_code{}, std::move(text))) ch->close();
      });
    });
    // The client only reads; its end of the stream (or any byte) ends the subscription.
    asio::co_spawn(socket.get_executor(), watch_close(socket, channel), asio::detached);

    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(std::string_view("{\"ok\":true}\n")),
                               asio::redirect_error(use_awaitable, ec));
    while (!ec) {
      std::string text = co_await channel->async_receive(asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(socket, asio::buffer(text), asio::redirect_error(use_awaitable, ec));
    }
    EventBus::instance().unsubscribe(subscription);
    socket.close(ec);
  }
};

AppResult<std::unique_ptr<CommandBridge>> CommandBridge::start(const std::filesystem::path& socket_path,
                                                               BridgeCallbacks callbacks) {
  if (auto prepared = platform::prepare_private_dir(socket_path.parent_path()); !prepared) {
    return std::unexpected(prepared.error());
  }
  ::unlink(socket_path.c_str());
  // The bridge runs on a thread of its own: the large buffers of its requests come from one
  // allocator arena, whose free memory the release after them can give back (a pool of
  // threads would leave a little in each of their arenas).
  auto io = std::make_unique<asio::io_context>(1);
  auto impl = std::make_shared<Impl>(io->get_executor());
  impl->path = socket_path;
  impl->callbacks = std::move(callbacks);
  boost::system::error_code ec;
  impl->acceptor.open(local(), ec);
  if (!ec) runtime::close_on_exec(impl->acceptor.native_handle());
  if (!ec) impl->acceptor.bind(local::endpoint(socket_path.string()), ec);
  if (!ec && ::chmod(socket_path.c_str(), 0600) != 0) {
    ec = boost::system::error_code(errno, boost::system::generic_category());
  }
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ::unlink(socket_path.c_str());
    return fail(error::io_at(socket_path, ec.message()));
  }
  asio::co_spawn(impl->acceptor.get_executor(), impl->accept_loop(), asio::detached);
  auto bridge = std::unique_ptr<CommandBridge>(new CommandBridge(std::move(impl)));
  bridge->io_ = std::move(io);
  bridge->work_ = std::make_unique<WorkGuard>(bridge->io_->get_executor());
  bridge->thread_ = std::thread([context = bridge->io_.get()] { context->run(); });
  return bridge;
}

CommandBridge::~CommandBridge() {
  stop();
  work_.reset();
  if (io_) io_->stop();
  if (thread_.joinable()) thread_.join();
  // The acceptor dies before the context whose service it calls: what still waits on the
  // bridge's thread (connections, their tasks, their share of the acceptor) goes with it.
  impl_.reset();
  io_.reset();
}

void CommandBridge::stop() {
  if (!impl_) return;
  std::vector<std::weak_ptr<LineChannel>> streams;
  std::list<std::weak_ptr<IdleConnection>> idle;
  std::list<std::weak_ptr<OutcomeChannel>> unanswered;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    streams.swap(impl_->streams);
    idle.swap(impl_->idle);
    unanswered.swap(impl_->unanswered);
  }
  for (auto& weak : idle) {
    if (auto connection = weak.lock()) Impl::expire_now(connection);
  }
  auto impl = impl_;
  std::promise<void> done;
  asio::post(impl->acceptor.get_executor(), [impl, &done] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    done.set_value();
  });
  done.get_future().wait();
  for (auto& weak : streams) {
    if (auto ch = weak.lock()) asio::post(ch->get_executor(), [ch] { ch->close(); });
  }
  // Every command still waiting for its reply is answered now (one that replied meanwhile keeps
  // its own answer: the channel holds one), and the answers are written before the bridge goes.
  for (auto& weak : unanswered) {
    if (auto ch = weak.lock())
      asio::post(ch->get_executor(), [ch] { ch->try_send(boost::system::error_code{}, stopped_outcome()); });
  }
  {
    std::unique_lock lock(impl->mutex);
    impl->invocations_done.wait_for(lock, kStopAnswerTime, [&impl] { return impl->invocations == 0; });
  }
  ::unlink(impl->path.c_str());
}

BridgeBounds bridge_bounds_for(std::size_t connections) {
  BridgeBounds bounds;
  bounds.subscribers = std::max<std::size_t>(connections / 2, 1);
  bounds.requests = std::max<std::size_t>(connections - std::min(connections, bounds.subscribers), 1);
  return bounds;
}

BridgeBounds bridge_bounds() {
  return bridge_bounds_for(runtime::connection_cap(runtime::Listener::CommandBridge));
}

std::string subscribers_full_text(std::size_t bound) {
  return fmt::format("command bridge: at most {} event subscribers at once", bound);
}

std::filesystem::path bridge_socket_path() { return platform::shell_config_dir() / "bridge.sock"; }
std::filesystem::path instance_lock_path() { return platform::shell_config_dir() / "instance.lock"; }

}  // namespace larkspan::app
