#include "codex/app_server/native_runtime.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>

#include "base/runtime/exit_signal.hpp"
#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"

namespace larkspan::codex_app_server {

namespace json = boost::json;
using codex_cli::UniqueFd;

namespace detail {

/// The state the runtime, its reader thread and its reply tasks share.
struct RuntimeShared {
  // Messages for the child's standard input, written in order by the writer thread, which
  // alone touches the pipe; a full pipe therefore never holds up a request's time limit.
  std::mutex writer_mutex;
  std::condition_variable writer_wake;
  std::deque<std::string> outbox;
  std::size_t unsent = 0;  // bytes of `outbox` and of the line being written
  UniqueFd input;          // closed by the writer thread once `closing` is set
  std::atomic<bool> closing{false};
  // The child's group (it leads its own); cleared before the runtime's owner reaps the child.
  // Read and cleared under `group_mutex`, so a kill of the group never lands after the reap
  // (when the id may name another process).
  std::mutex group_mutex;
  pid_t child_group = -1;

  std::mutex pending_mutex;
  std::map<std::uint64_t, std::pair<std::string, std::promise<NativeResult<json::value>>>> pending;

  std::atomic<bool> disconnected{false};
  NotificationChannel notifications;
  std::atomic<std::uint64_t> next_id{0};

  // Writing a byte here stops the reader.
  UniqueFd wake_read;
  UniqueFd wake_write;
};

}  // namespace detail

namespace {

using detail::RuntimeShared;

constexpr std::string_view kDisconnected = "Native runtime disconnected";
constexpr std::string_view kNoTools = "Guest sharing does not provide tools or approvals";

/// A child past a bound counts as disconnected: it is ended with its group at once, so its
/// output ends and the reader fails every waiting request with the disconnect.
void end_child(RuntimeShared& shared) {
  shared.disconnected.store(true);
  std::lock_guard lock(shared.group_mutex);
  if (shared.child_group > 0) ::kill(-shared.child_group, SIGKILL);
}

/// From here on the group is the owner's to reap: ending the child does nothing any more.
void forget_child_group(RuntimeShared& shared) {
  std::lock_guard lock(shared.group_mutex);
  shared.child_group = -1;
}

/// Queues one message line for the child; after shutdown closed the input it is dropped.
/// Failures are not reported (a request then ends by its time limit or the disconnect). A
/// child that leaves more than `kMostUnsentBytes` unread is ended; false then.
bool write_message(RuntimeShared& shared, std::string line) {
  {
    std::lock_guard lock(shared.writer_mutex);
    if (shared.closing.load()) return true;
    if (shared.unsent + line.size() > kMostUnsentBytes) {
      end_child(shared);
      return false;
    }
    shared.unsent += line.size();
    shared.outbox.push_back(std::move(line));
  }
  shared.writer_wake.notify_one();
  return true;
}

/// Writes queued messages whole and in order until the runtime closes the input.
void writer_task(std::shared_ptr<RuntimeShared> shared) {
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(shared->writer_mutex);
      shared->writer_wake.wait(lock, [&] { return shared->closing.load() || !shared->outbox.empty(); });
      if (shared->closing.load()) break;
      line = std::move(shared->outbox.front());
      shared->outbox.pop_front();
    }
    if (shared->input) codex_cli::write_all(shared->input.get(), line, &shared->closing);
    std::lock_guard lock(shared->writer_mutex);
    shared->unsent -= line.size();
  }
  std::lock_guard lock(shared->writer_mutex);
  shared->outbox.clear();
  shared->unsent = 0;
  shared->input.reset();
}

/// A member counts as absent when it is missing or null.
const json::value* present(const json::object& object, std::string_view key) {
  const auto* member = object.if_contains(key);
  return (member == nullptr || member->is_null()) ? nullptr : member;
}

std::optional<std::uint64_t> reply_id(const json::value& id) {
  if (const auto* i = id.if_int64()) {
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
  }
  if (const auto* u = id.if_uint64()) return *u;
  return std::nullopt;
}

void handle_line(const std::shared_ptr<RuntimeShared>& shared, std::string_view line) {
  std::error_code ec;
  json::value message = json_read::parse(line, ec);
  if (ec || !message.is_object()) return;
  json::object& object = message.as_object();
  const json::value* id = present(object, "id");
  const json::value* method = present(object, "method");
  if (method != nullptr && id != nullptr) {
    json::object answer;
    answer["id"] = *id;
    json::object error;
    error["code"] = -32601;
    error["message"] = kNoTools;
    answer["error"] = std::move(error);
    write_message(*shared, json_text::compact(answer) + "\n");
    return;
  }
  if (method != nullptr) {
    shared->notifications.send(object);
    return;
  }
  if (id == nullptr) return;
  const auto number = reply_id(*id);
  if (!number) return;
  std::string method_name;
  std::promise<NativeResult<json::value>> slot;
  {
    std::lock_guard lock(shared->pending_mutex);
    auto it = shared->pending.find(*number);
    if (it == shared->pending.end()) return;
    method_name = std::move(it->second.first);
    slot = std::move(it->second.second);
    shared->pending.erase(it);
  }
  if (const json::value* error = present(object, "error")) {
    slot.set_value(std::unexpected(rpc_error(method_name, *error)));
    return;
  }
  const auto* result = object.if_contains("result");
  slot.set_value(result != nullptr ? *result : json::value(nullptr));
}

/// Reads the child's output line by line until it ends, fails or the runtime stops it. The
/// program's exit ends the child: every waiting request and notification receiver is let go at
/// once, as when the child leaves by itself.
void reader_task(std::shared_ptr<RuntimeShared> shared, UniqueFd output,
                 std::shared_ptr<const runtime::ExitSignal> exit) {
  char buffer[8192];
  std::string line;
  bool running = true;
  while (running) {
    if (exit->tripped()) {
      end_child(*shared);
      break;
    }
    pollfd fds[3] = {
        {output.get(), POLLIN, 0}, {shared->wake_read.get(), POLLIN, 0}, {exit->wake_fd(), POLLIN, 0}};
    // Without the exit's descriptor, a look at the signal every second.
    const int ready = ::poll(fds, exit->wake_fd() >= 0 ? 3 : 2, exit->wake_fd() >= 0 ? -1 : 1000);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;  // the exit (met at the top of the loop)
    const ssize_t n = ::read(output.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty() && running) {
      const auto nl = chunk.find('\n');
      // One message may not grow past its bound: the child counts as disconnected.
      if (line.size() + std::min(nl, chunk.size()) > kMostMessageBytes) {
        end_child(*shared);
        running = false;
        break;
      }
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!text::is_valid_utf8(line)) {
        running = false;
        break;
      }
      handle_line(shared, line);
      line.clear();
      // A reply that overfilled the child's input ended it.
      if (shared->disconnected.load()) running = false;
    }
  }
  shared->disconnected.store(true);
  std::map<std::uint64_t, std::pair<std::string, std::promise<NativeResult<json::value>>>> waiting;
  {
    std::lock_guard lock(shared->pending_mutex);
    waiting.swap(shared->pending);
  }
  for (auto& [id, entry] : waiting)
    entry.second.set_value(std::unexpected(sharing_error(std::string(kDisconnected))));
  shared->notifications.close();
}

}  // namespace

std::string request_line(std::uint64_t id, std::string_view method, const json::value& params) {
  json::object message;
  message["id"] = id;
  message["method"] = method;
  message["params"] = params;
  return json_text::compact(message) + "\n";
}

std::vector<OverrideEntry> isolation_overrides() {
  return {{"features.plugins", json::value(false)}, {"analytics.enabled", json::value(false)}};
}

NativeRuntime::NativeRuntime(codex_cli::ChildProcess child, std::shared_ptr<detail::RuntimeShared> shared)
    : child_(std::move(child)), shared_(std::move(shared)) {}

NativeRuntime::~NativeRuntime() {
  close_input();
  forget_child_group(*shared_);
  if (!child_.reaped()) {
    child_.kill_group();
    child_.wait();
  }
  stop_reader();
}

void NativeRuntime::close_input() {
  {
    std::lock_guard lock(shared_->writer_mutex);
    shared_->closing.store(true);
  }
  shared_->writer_wake.notify_all();
  if (writer_.joinable()) writer_.join();
}

void NativeRuntime::stop_reader() {
  if (!reader_.joinable()) return;
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(shared_->wake_write.get(), &byte, 1);
  reader_.join();
}

bool NativeRuntime::disconnected() const { return shared_->disconnected.load(); }

NotificationReceiver NativeRuntime::subscribe() { return shared_->notifications.subscribe(); }

NativeResult<json::value> NativeRuntime::request(std::string_view method, json::value params,
                                                 std::chrono::milliseconds limit) {
  // Without a test to abandon it, the wait ends only with the reply or the limit.
  return *request_unless(method, std::move(params), limit, {}, limit);
}

std::optional<NativeResult<json::value>> NativeRuntime::request_unless(std::string_view method,
                                                                       json::value params,
                                                                       std::chrono::milliseconds limit,
                                                                       const std::function<bool()>& abandon,
                                                                       std::chrono::milliseconds poll) {
  auto& shared = *shared_;
  if (shared.disconnected.load()) return std::unexpected(sharing_error(std::string(kDisconnected)));
  const std::uint64_t id = ++shared.next_id;
  std::promise<NativeResult<json::value>> slot;
  auto reply = slot.get_future();
  {
    std::lock_guard lock(shared.pending_mutex);
    shared.pending.insert_or_assign(id, std::make_pair(std::string(method), std::move(slot)));
  }
  // The reader may have ended between the first check and the registration.
  if (shared.disconnected.load()) {
    std::lock_guard lock(shared.pending_mutex);
    if (shared.pending.erase(id) > 0) return std::unexpected(sharing_error(std::string(kDisconnected)));
  }
  if (!write_message(shared, request_line(id, method, params))) {
    std::lock_guard lock(shared.pending_mutex);
    if (shared.pending.erase(id) > 0) return std::unexpected(sharing_error(std::string(kDisconnected)));
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto forget = [&] {
    std::lock_guard lock(shared.pending_mutex);
    shared.pending.erase(id);
  };
  for (;;) {
    const auto left = std::max<std::chrono::steady_clock::duration>(
        deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    const auto slice = abandon ? std::min<std::chrono::steady_clock::duration>(left, poll) : left;
    if (reply.wait_for(slice) == std::future_status::ready) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      forget();
      return std::unexpected(sharing_error(fmt::format("Native {} timed out", method)));
    }
    if (abandon && abandon()) {
      forget();
      return std::nullopt;
    }
  }
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return std::unexpected(sharing_error(std::string(kDisconnected)));
  }
}

std::future<NativeResult<json::value>> NativeRuntime::boxed_request(std::string method, json::value params) {
  return std::async(std::launch::deferred,
                    [this, method = std::move(method), params = std::move(params)]() mutable {
                      return request(method, std::move(params), kBoxedRequestLimit);
                    });
}

NativeResult<std::unique_ptr<NativeRuntime>> start_runtime(const std::filesystem::path& program,
                                                           const std::vector<OverrideEntry>& overrides,
                                                           const std::vector<EnvEntry>& environment,
                                                           const codex_cli::ChildEnvPreparer& egress_env,
                                                           const ChildStarted& started) {
  auto child = spawn_app_server(AppServerLaunch{program, overrides, environment, egress_env});
  if (!child) {
    if (child.error().kind == StartFailure::Kind::Environment)
      return std::unexpected(sharing_error(child.error().text));
    return std::unexpected(sharing_error(
        fmt::format("Native runtime failed to start ({}): {}", program.string(), child.error().text)));
  }
  UniqueFd output = child->take_stdout();
  if (!output) return std::unexpected(sharing_error(std::string(kDisconnected)));

  auto shared = std::make_shared<detail::RuntimeShared>();
  shared->child_group = child->pid();
  shared->input = child->take_stdin();
  if (shared->input)
    ::fcntl(shared->input.get(), F_SETFL, ::fcntl(shared->input.get(), F_GETFL) | O_NONBLOCK);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected(sharing_error(std::string(kDisconnected)));
  shared->wake_read = UniqueFd(wake[0]);
  shared->wake_write = UniqueFd(wake[1]);

  std::unique_ptr<NativeRuntime> runtime(new NativeRuntime(std::move(*child), shared));
  runtime->writer_ = std::thread(writer_task, shared);
  runtime->reader_ = std::thread(reader_task, shared, std::move(output), runtime::exit_signal());
  // A caller may end the child from here on: a start it gave up then fails at once instead of
  // waiting out the initialize exchange.
  if (started) started([shared] { end_child(*shared); });

  json::object client_info;
  client_info["name"] = "larkspan_sharing";
  client_info["version"] = "0.1.0";
  json::object capabilities;
  capabilities["experimentalApi"] = true;
  json::object params;
  params["clientInfo"] = std::move(client_info);
  params["capabilities"] = std::move(capabilities);
  auto initialized = runtime->boxed_request("initialize", std::move(params)).get();
  if (!initialized) return std::unexpected(initialized.error());

  json::object notification;
  notification["method"] = "initialized";
  notification["params"] = json::object();
  write_message(*shared, json_text::compact(notification) + "\n");
  return runtime;
}

void shutdown_runtime(std::unique_ptr<NativeRuntime> runtime) {
  if (!runtime) return;
  using namespace std::chrono_literals;
  const auto start = std::chrono::steady_clock::now();
  auto& child = runtime->child_;
  forget_child_group(*runtime->shared_);
  const bool exited = child.try_wait().has_value();
  if (!exited) {
    // Also when the output already ended while the child runs on: every wait is bounded.
    runtime->close_input();
    if (!child.wait_for(1200ms)) {
      if (!child.reaped()) child.kill_group();
      if (!child.wait_until(start + 2200ms)) {
        child.kill_group();
        child.wait_until(start + 2800ms);
      }
    }
  }
  runtime->stop_reader();
}

}  // namespace larkspan::codex_app_server
