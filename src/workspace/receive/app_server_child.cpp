// The workspace's app-server child: start, requests, turn waits, error tail, stop.
#include "workspace/receive/app_server_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <cstring>

#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "base/support/version.hpp"
#include "codex/app_server/app_server_start.hpp"
#include "codex/app_server/native_runtime.hpp"
#include "codex/config/codex_config.hpp"
#include "workspace/service/text_rules.hpp"

namespace larkspan::workspace::receive {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
// The collector and next_message each read at most this many bytes at a time. Lines may be longer:
// both gather the pieces until a line feed arrives.
constexpr std::size_t kReadBuffer = 8192;
// How long exited_text waits for the collector to finish, so that the last error lines of a child
// that has just ended still reach the error text.
constexpr auto kCollectorGrace = std::chrono::milliseconds(500);
// The same bound as the shared app-server client's: one line of the child's output.
constexpr std::size_t kMostLineBytes = codex_app_server::kMostMessageBytes;
// The bytes of an error line held while it is read: enough for its kept characters.
constexpr std::size_t kErrorLineHeld = kErrorLineChars * 4;

// The text for an errno value. Callers pass errno on directly, before another call can change it.
std::string system_error_text(int error) { return std::strerror(error); }

/// Milliseconds left until the deadline, for poll (-1: no deadline). Without the exit's
/// descriptor the wait wakes up every second to ask for the exit.
int poll_timeout(std::optional<Clock::time_point> deadline, bool exit_by_asking) {
  // Without a deadline and with an exit descriptor, poll may sleep for good, because the
  // descriptor becoming ready ends the wait.
  if (!deadline) return exit_by_asking ? 1000 : -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  // A wait is cut into slices: with 90 s left this gives 60000, or 1000 when the exit has to be
  // asked for. A poll that returns 0 therefore doesn't prove that the deadline has passed, and
  // next_message compares the clock again. A passed deadline gives 0, since a negative timeout
  // would make poll wait for ever.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, exit_by_asking ? 1000 : 60'000));
}

void keep_error_line(ErrorTail& tail, std::string line) {
  // A line that ended in CR LF arrives here without its line feed; the carriage return goes too,
  // so it doesn't end up in error texts.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  line = service::cut_chars(line, kErrorLineChars);
  // Taken after the cutting, so the owner thread waits for the lock no longer than the push and
  // the trim take.
  std::lock_guard lock(tail.mutex);
  tail.lines.push_back(std::move(line));
  while (tail.lines.size() > kErrorTailLines) tail.lines.pop_front();
}

/// Ends the child's group unless its owner has reaped it already.
void end_group(ErrorTail& tail) {
  // The lock is held across the kill. end_child sets the group to -1 under the same lock before it
  // reaps, so the signal can't go to an id that the system has given out again.
  std::lock_guard lock(tail.mutex);
  if (tail.group > 0) ::kill(-tail.group, SIGKILL);
}

/// Reads the error output line by line into the tail until it ends or the child is stopped.
/// Only the kept head of a line is held; a line past the bound ends the child.
void collect_app_server_stderr(UniqueFd error, int wake, std::shared_ptr<ErrorTail> tail,
                               std::shared_ptr<std::promise<void>> done) {
  // Runs on the collector thread. It owns the error descriptor and shares the tail and the
  // promise, but the wake descriptor is borrowed: the AppServerChild has to keep it open until the
  // thread is joined.
  char buffer[kReadBuffer];
  std::string line;
  // Counts the whole line, including bytes that are no longer held. The bound is checked against
  // this count, since `line` itself stops growing at kErrorLineHeld.
  std::size_t line_bytes = 0;
  bool running = true;
  while (running) {
    // No timeout: either output, the end of the output or the byte written by stop ends this wait.
    pollfd fds[2] = {{error.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The wake-up is looked at before the output, so a child that keeps writing can't delay stop.
    // Output not yet read at that moment is dropped.
    if (fds[1].revents != 0) break;
    const ssize_t n = ::read(error.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    // One chunk may hold several lines, or just a piece of one. Each pass takes the part up to the
    // next line feed, and the rest stays for the next pass or the next read.
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      const auto part = chunk.substr(0, nl);
      line_bytes += part.size();
      // Ending the group closes the child's output as well, so the owner's next_message meets the
      // end of the output and reports the child as exited.
      if (line_bytes > kMostLineBytes) {
        end_group(*tail);
        running = false;
        break;
      }
      // Appends only what still fits: with 1000 bytes held and a part of 500, 200 are added to
      // reach 1200. From then on the length is 0 and the rest of the line is counted but not
      // stored.
      line.append(part.substr(0, kErrorLineHeld - std::min(line.size(), kErrorLineHeld)));
      if (nl == std::string_view::npos) break;
      keep_error_line(*tail, std::move(line));
      // The string was moved from, so its content is unspecified until it is cleared.
      line.clear();
      line_bytes = 0;
      chunk.remove_prefix(nl + 1);
    }
  }
  // Keeps the last line when it had no line feed, and also the held head of a line that broke the
  // bound.
  if (!line.empty()) keep_error_line(*tail, std::move(line));
  // Set after the last line is in the tail: whoever sees the future ready finds the tail complete.
  done->set_value();
}

/// The id of a response: a non-negative integer.
std::optional<std::uint64_t> response_id(const json::object& message) {
  // The parser stores a number as int64 when it fits and as uint64 above that, so both are looked
  // at. A string, a fraction or a negative number gives nothing and so matches no request.
  const auto* id = message.if_contains("id");
  if (id == nullptr) return std::nullopt;
  if (const auto* i = id->if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  if (const auto* u = id->if_uint64()) return *u;
  return std::nullopt;
}

}  // namespace

// Takes over a started process and its three pipe ends, and starts the collector last, once the
// group, the future and the wake pipe it works with are in place.
AppServerChild::AppServerChild(codex_cli::ChildProcess process, UniqueFd input, UniqueFd output,
                               UniqueFd error)
    : process_(std::move(process)),
      input_(std::move(input)),
      output_(std::move(output)),
      tail_(std::make_shared<ErrorTail>()),
      collector_done_(std::make_shared<std::promise<void>>()) {
  // Written without the lock, as the collector thread doesn't exist yet.
  tail_->group = process_.pid();
  collector_finished_ = collector_done_->get_future().share();
  // The pipe through which stop wakes the collector. Both ends are close-on-exec, so programs
  // started later don't inherit them.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) == 0) {
    wake_read_ = UniqueFd(wake[0]);
    wake_write_ = UniqueFd(wake[1]);
  }
  collector_ =
      std::thread(collect_app_server_stderr, std::move(error), wake_read_.get(), tail_, collector_done_);
}

AppServerChild::~AppServerChild() { stop(); }

// May be called repeatedly: once the process is reaped, only the group is set to -1 again. The
// order matters: the collector must lose the group before wait frees the id.
void AppServerChild::end_child() {
  {
    std::lock_guard lock(tail_->mutex);
    tail_->group = -1;
  }
  if (!process_.reaped()) {
    process_.kill_group();
    process_.wait();
  }
}

// The order carries the shutdown: the child is ended first, then the collector is woken and
// joined, and only then may the members it borrows go away. A second call, such as the
// destructor's after stop_app_server, returns at once.
void AppServerChild::stop() {
  if (stopped_) return;
  stopped_ = true;
  input_.reset();
  end_child();
  if (collector_.joinable()) {
    // The child's end usually closes the error pipe, but another process that inherited it can
    // hold it open. The byte ends the collector's poll even then, so the join doesn't wait for
    // that process.
    if (wake_write_) {
      const char byte = 1;
      [[maybe_unused]] const auto written = ::write(wake_write_.get(), &byte, 1);
    }
    collector_.join();
  }
  output_.reset();
}

// Called after end_child, so the error pipe normally ends soon and the wait is short. The grace
// bounds it when the pipe stays open, and the text is then made from the lines kept so far.
std::string AppServerChild::exited_text() {
  if (collector_.joinable()) static_cast<void>(collector_finished_.wait_for(kCollectorGrace));
  std::string lines;
  {
    std::lock_guard lock(tail_->mutex);
    for (const auto& line : tail_->lines) {
      if (!lines.empty()) lines += '\n';
      lines += line;
    }
  }
  std::string out = "app-server exited";
  // Tail lines that are all blank are left out. Otherwise they follow on new lines, after
  // redaction, because this text travels on as an ordinary error.
  if (!text::trim(lines).empty()) out += "\n" + codex_config::redact_route_tokens(lines);
  return out;
}

// Each round tries, in this order: a complete line already held, the line bound, the end of the
// output, the program's exit, and then a wait for more bytes. Messages received before the child
// ended are thus handed over before its end is reported.
ChildResult<AppServerChild::Read> AppServerChild::next_message(json::value& message,
                                                               std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::error_code ec;
      auto parsed = json_read::parse(line, ec);
      // A line that isn't JSON is skipped, and the search goes on with the bytes behind it.
      if (ec) continue;
      message = std::move(parsed);
      return Read::Message;
    }
    // One line may not grow past its bound: the child counts as exited.
    if (pending_.size() > kMostLineBytes) {
      output_ended_ = true;
      // The swap gives the memory back, which clear() need not do. It also removes the partial
      // line, so nothing of it is parsed later.
      std::string().swap(pending_);
    }
    // A child without output is of no more use: its group is ended with it.
    if (output_ended_ || !output_) {
      end_child();
      return std::unexpected(exited_text());
    }
    // The program's exit ends the wait at once, and the child with it.
    if (exit_->tripped()) {
      cut_by_exit_ = true;
      end_child();
      return Read::Exiting;
    }
    // With a negative wake descriptor only the first entry is polled. The second keeps its zero
    // revents, so the check below holds for both cases.
    pollfd fds[2] = {{output_.get(), POLLIN, 0}, {exit_->wake_fd(), POLLIN, 0}};
    const int ready =
        ::poll(fds, exit_->wake_fd() >= 0 ? 2 : 1, poll_timeout(deadline, exit_->wake_fd() < 0));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("app-server read failed: " + system_error_text(errno));
    }
    if (fds[1].revents != 0) continue;  // the exit: met at the top of the loop
    if (ready == 0) {
      // A return of 0 may be just the end of a slice, so only the clock decides about the
      // time-out.
      if (deadline && Clock::now() >= *deadline) return Read::TimedOut;
      continue;
    }
    char buffer[kReadBuffer];
    const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected("app-server read failed: " + system_error_text(errno));
    }
    if (n == 0) {
      // The loop goes on instead of failing here: remaining complete lines, and the last one
      // closed below, are still delivered before the exit is reported.
      output_ended_ = true;
      // A last line without its line feed still counts.
      if (!pending_.empty()) pending_ += '\n';
      continue;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

// One message is one line: compact JSON has no raw line feeds, so the one added here ends it. A
// child already cut by the exit or at its end is refused before anything is written.
ChildResult<void> AppServerChild::write_message(const json::object& message) {
  std::string line;
  line.reserve(128);
  line = json_text::compact(message);
  line += '\n';
  if (cut_by_exit_) return std::unexpected(std::string(kExitCutText));
  if (output_ended_) {
    end_child();
    return std::unexpected(exited_text());
  }
  if (!input_ || !codex_cli::write_all(input_.get(), line))
    return std::unexpected("app-server write failed: " + system_error_text(input_ ? errno : EBADF));
  return {};
}

// Sorts out what the server sends on its own: anything with a string `method`. False means that
// the message may be a response and is left to the caller.
ChildResult<bool> AppServerChild::answer_server_message(const json::value& message) {
  const auto* object = message.if_object();
  if (object == nullptr) return false;
  const auto* method = object->if_contains("method");
  if (method == nullptr || !method->is_string()) return false;
  // Kept by turn id, as the notification can arrive while request still waits for another
  // response. A second one for the same turn replaces the first.
  if (method->as_string() == "turn/completed") {
    const auto* params = object->if_contains("params");
    const auto* turn = params && params->is_object() ? params->as_object().if_contains("turn") : nullptr;
    const auto* id = turn && turn->is_object() ? turn->as_object().if_contains("id") : nullptr;
    if (id && id->is_string())
      completed_turns_.insert_or_assign(std::string(id->as_string()), turn->as_object());
  }
  // A method with an id is a request and gets a refusal; without an id it is a notification, to
  // which JSON-RPC sends no answer. The id is returned as it came, string or number. -32601 is
  // JSON-RPC's "method not found".
  if (const auto* id = object->if_contains("id")) {
    json::object answer;
    answer["id"] = *id;
    answer["error"] = json::object{{"code", -32601}, {"message", "not supported by this client"}};
    if (auto written = write_message(answer); !written) return std::unexpected(std::move(written.error()));
  }
  return true;
}

// Writes the request, then reads until the response with its id comes. Notifications and requests
// of the server that arrive in between are handled on the way and don't extend the deadline.
ChildResult<json::value> AppServerChild::request(std::string_view method, json::value params,
                                                 std::chrono::milliseconds limit) {
  // Ids rise from 1 and aren't reused within a child, which is what lets late responses be told
  // apart.
  const std::uint64_t id = ++counter_;
  json::object message;
  message["id"] = id;
  message["method"] = method;
  message["params"] = std::move(params);
  if (auto written = write_message(message); !written) return std::unexpected(std::move(written.error()));
  const auto deadline = Clock::now() + limit;
  for (;;) {
    json::value received;
    auto read = next_message(received, deadline);
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read == Read::Exiting) return std::unexpected(std::string(kExitCutText));
    if (*read == Read::TimedOut) return std::unexpected(std::string(method) + ": app-server did not answer");
    auto answered = answer_server_message(received);
    if (!answered) return std::unexpected(std::move(answered.error()));
    if (*answered || !received.is_object()) continue;
    const auto& object = received.as_object();
    // Drops answers to earlier requests: if request 3 timed out and its response comes while 4
    // waits, 3 != 4 and the loop reads on.
    if (response_id(object) != id) continue;
    if (const auto* error = object.if_contains("error")) {
      const auto* text = error->is_object() ? error->as_object().if_contains("message") : nullptr;
      return std::unexpected(std::string(method) + ": " +
                             (text && text->is_string() ? std::string(text->as_string()) : "request failed"));
    }
    const auto* result = object.if_contains("result");
    return result ? *result : json::value(nullptr);
  }
}

ChildResult<void> AppServerChild::notify(std::string_view method) {
  json::object message;
  message["method"] = method;
  return write_message(message);
}

ChildResult<std::optional<json::object>> AppServerChild::await_turn_completed(const std::string& turn_id,
                                                                              Clock::time_point deadline) {
  for (;;) {
    // Looked up before each read, because the turn may have completed during an earlier request.
    // It is removed when handed over, so a second wait for the same turn would not find it.
    if (auto found = completed_turns_.find(turn_id); found != completed_turns_.end()) {
      auto turn = std::move(found->second);
      completed_turns_.erase(found);
      return turn;
    }
    json::value received;
    auto read = next_message(received, deadline);
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read == Read::Exiting) return std::unexpected(std::string(kExitCutText));
    if (*read == Read::TimedOut) return std::nullopt;
    // The handler stores a completed turn for the lookup above. A message it doesn't claim, such
    // as a late response, is ignored here.
    if (auto answered = answer_server_message(received); !answered)
      return std::unexpected(std::move(answered.error()));
  }
}

ChildResult<std::unique_ptr<AppServerChild>> spawn_app_server(const std::filesystem::path& tool,
                                                              const codex_cli::ChildEnvPreparer& egress_env,
                                                              const codex_cli::EnvList& environment) {
  // No new child once the program is exiting: it would only be ended again.
  if (runtime::exit_begun()) return std::unexpected(std::string(kExitCutText));
  auto process = codex_app_server::spawn_app_server(
      codex_app_server::AppServerLaunch{tool, {}, environment, egress_env, codex_cli::Stdio::Pipe});
  if (!process) {
    // An environment failure already has a full text of its own; other failures get the tool's
    // path in front.
    if (process.error().kind == codex_app_server::StartFailure::Kind::Environment)
      return std::unexpected(std::move(process.error().text));
    return std::unexpected("Could not start " + tool.string() + " app-server: " + process.error().text);
  }
  // The pipe ends are taken out before the process is moved into the child, which receives them
  // separately.
  auto input = process->take_stdin();
  auto output = process->take_stdout();
  auto error = process->take_stderr();
  if (!input) return std::unexpected(std::string("app-server has no stdin"));
  if (!output) return std::unexpected(std::string("app-server has no stdout"));
  if (!error) return std::unexpected(std::string("app-server has no stderr"));
  auto child = std::make_unique<AppServerChild>(std::move(*process), std::move(input), std::move(output),
                                                std::move(error));
  json::object params;
  params["clientInfo"] = json::object{{"name", "larkspan"}, {"version", version::current()}};
  params["capabilities"] = json::object{{"experimentalApi", true}};
  // The answer to "initialize" is awaited before "initialized" goes out. If either step fails,
  // `child` goes out of scope and its destructor ends the process.
  if (auto initialized = child->request("initialize", std::move(params)); !initialized)
    return std::unexpected(std::move(initialized.error()));
  if (auto sent = child->notify("initialized"); !sent) return std::unexpected(std::move(sent.error()));
  return child;
}

// Takes ownership, so the object is released on return. A null pointer is accepted.
void stop_app_server(std::unique_ptr<AppServerChild> child) {
  if (child) child->stop();
}

}  // namespace larkspan::workspace::receive
