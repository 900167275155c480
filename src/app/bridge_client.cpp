/*
 * Talks to a running instance over its Unix socket in lines of JSON. Each call opens a connection
 * of its own, makes sure of the peer's user before sending anything, sends one request line and
 * then reads lines. An invocation and a second launch stop at the first line, while a subscription
 * reads on until the stream ends or its callback stops it. Only the second launch carries a
 * deadline, one fixed point in time handed down to the connect, the send and the read.
 */
#include "app/bridge_client.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "app/command_bridge.hpp"
#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/unique_fd.hpp"

namespace larkspan::app {
namespace {

AppError not_running(const std::filesystem::path& socket) {
  return AppError::msg(
      fmt::format("Larkspan is not running (no command bridge at {})", error::path_text(socket)));
}

using Clock = std::chrono::steady_clock;
/// When a call gives up on an instance that does not answer; none: it waits for its answer.
using Deadline = std::optional<Clock::time_point>;

AppError no_answer() { return AppError::msg("command bridge: the running instance did not answer in time"); }

/// What is left until `deadline`, at least a millisecond (a zero socket time-out means none).
std::chrono::milliseconds time_left(Clock::time_point deadline) {
  // Rounding up keeps a wait from ending early: 2.3 ms left becomes 3 ms. A deadline already past
  // would give a negative number, which poll takes as waiting without end; the lower bound
  // prevents that.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

// When SO_SNDTIMEO runs out, a send fails with EAGAIN or EWOULDBLOCK and a connect may report
// EINPROGRESS, as on a non-blocking socket. Callers ask this only when they have a deadline;
// without one, these codes are reported as plain errors.
bool timed_out(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT || err == EINPROGRESS;
}

AppResult<std::unique_ptr<UniqueFd>> connect_bridge(const std::filesystem::path& socket,
                                                    Deadline deadline = std::nullopt) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket.string();
  // A path of exactly the array's size is refused too, because the copy below also takes the
  // terminating zero. With the 108 bytes Linux gives sun_path, 107 bytes is the longest path that
  // fits.
  if (path.size() >= sizeof(addr.sun_path)) {
    return fail(AppError::msg(fmt::format("socket path too long: {}", path)));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  auto fd = std::make_unique<UniqueFd>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd->get() < 0) return fail(error::io_at(socket, std::error_code(errno, std::generic_category())));
  if (deadline) {
    // The connect (to a full backlog) and the send give up in time; the reply's wait is polled.
    const auto left = time_left(*deadline).count();
    // Split into whole seconds and microseconds: 2500 ms left gives 2 s and 500000 µs.
    const timeval limit{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
    ::setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  }
  if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // ENOENT means there is no socket file, ECONNREFUSED that the file is there but nobody listens
    // on it, as after a crash. Both tell the user that no instance is running.
    if (errno == ENOENT || errno == ECONNREFUSED) return fail(not_running(socket));
    if (deadline && timed_out(errno)) return fail(no_answer());
    return fail(error::io_at(socket, std::error_code(errno, std::generic_category())));
  }
  ucred cred{};
  socklen_t len = sizeof(cred);
  // This comes before any byte is sent, so arguments and payloads do not reach a process of
  // another user. A failed lookup refuses the peer as well.
  if (::getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
    return fail(AppError::msg(fmt::format("refusing the command bridge at {}: it belongs to another user",
                                          error::path_text(socket))));
  }
  return fd;
}

AppResult<void> send_all(const UniqueFd& fd, std::string_view data, Deadline deadline = std::nullopt) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a vanished peer an EPIPE error; otherwise SIGPIPE would by default end
    // the process. One call may take only part of the data, so the loop drops what was taken and
    // sends the rest.
    const ssize_t n = ::send(fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (deadline && timed_out(errno)) return fail(no_answer());
      return fail(AppError::msg(fmt::format("command bridge: {}", std::strerror(errno))));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

/// Reads lines; `on_line` returns false to stop. Ends with success at the end of the stream.
/// Each byte is searched for the line end once, so a long reply line costs time in
/// proportion to its length.
AppResult<void> read_lines(const UniqueFd& fd, const std::function<bool(std::string)>& on_line,
                           Deadline deadline = std::nullopt) {
  std::vector<char> chunk(1 << 20);
  std::string buffer;
  std::size_t scanned = 0;  // bytes of `buffer` known to hold no line end
  for (;;) {
    if (deadline) {
      pollfd readable{fd.get(), POLLIN, 0};
      // The time left is worked out anew in each round, so a signal or a reply arriving in small
      // pieces does not restart the limit.
      const int ready = ::poll(&readable, 1, static_cast<int>(time_left(*deadline).count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return fail(AppError::msg(fmt::format("command bridge: {}", std::strerror(errno))));
      if (ready == 0) return fail(no_answer());
    }
    const ssize_t n = ::recv(fd.get(), chunk.data(), chunk.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::msg(fmt::format("command bridge: {}", std::strerror(errno))));
    }
    // Bytes still in `buffer` without a line end are not handed on, so a reply cut off midway
    // counts as no reply in `request`.
    if (n == 0) return {};
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    // With "ab\ncd\nef" in the buffer, the loop hands on "ab" and "cd" and leaves `start` at 6.
    // The erase then keeps "ef" and `scanned` becomes 2, so the next search begins behind it while
    // the line itself still starts at 0.
    for (std::size_t pos; (pos = buffer.find('\n', scanned)) != std::string::npos;
         start = scanned = pos + 1) {
      if (!on_line(buffer.substr(start, pos - start))) return {};
    }
    buffer.erase(0, start);
    scanned = buffer.size();
  }
}

/// The reply line read as {"ok":BOOL,...}: the result or the failure.
AppResult<BridgeReply> read_reply(const std::string& line) {
  boost::system::error_code ec;
  auto reply = json_read::parse(line, ec);
  if (ec || !reply.is_object() || !reply.as_object().contains("ok") ||
      !reply.as_object().at("ok").is_bool()) {
    return fail(AppError::msg("command bridge: malformed reply"));
  }
  auto& obj = reply.as_object();
  const bool ok = obj.at("ok").get_bool();
  boost::json::value value = nullptr;
  // A reply without the member that matches its `ok` is still accepted, and its value stays null.
  if (auto* v = obj.if_contains(ok ? "result" : "error")) value = std::move(*v);
  return BridgeReply{ok, std::move(value)};
}

// A string is returned bare, without JSON quotes, since this text becomes an error message.
std::string failure_text(const boost::json::value& value) {
  return value.is_string() ? std::string(value.get_string()) : json_text::compact(value);
}

AppResult<BridgeReply> request(const std::filesystem::path& socket, const boost::json::object& message,
                               Deadline deadline = std::nullopt) {
  std::string line_out = json_text::compact(message);
  // The instance reads no further than its limit and drops the connection, which a sender
  // in mid-send sees only as a broken pipe: a request it would refuse is not sent.
  if (line_out.size() > kMaxBridgeLine) {
    return fail(AppError::msg(
        fmt::format("command bridge: the request is {} bytes, more than the bridge takes ({} bytes, 64 MiB)",
                    line_out.size(), kMaxBridgeLine)));
  }
  // Added after the size check because the instance also measures a line without its line end; a
  // request of exactly the limit passes on both sides.
  line_out += '\n';
  auto fd = connect_bridge(socket, deadline);
  if (!fd) return std::unexpected(fd.error());
  if (auto sent = send_all(**fd, line_out, deadline); !sent) return std::unexpected(sent.error());
  std::optional<std::string> line;
  auto read = read_lines(
      **fd,
      [&](std::string l) {
        line = std::move(l);
        // Stops after the first line, which is the whole answer; `read_lines` reports this stop as
        // success.
        return false;
      },
      deadline);
  if (!read) return std::unexpected(read.error());
  if (!line) return fail(AppError::msg("command bridge: the instance closed the connection without a reply"));
  return read_reply(*line);
}

}  // namespace

AppResult<BridgeReply> bridge_invoke(const std::filesystem::path& socket, std::string_view command,
                                     std::string_view payload_text) {
  boost::json::object message;
  message["type"] = "invoke";
  message["command"] = command;
  // The payload travels as a string of JSON text that the instance parses. Text it cannot parse
  // therefore comes back as a reply with `ok` false, not as an error of this call.
  message["payload"] = payload_text;
  return request(socket, message);
}

AppResult<void> bridge_second_instance(const std::filesystem::path& socket,
                                       const std::vector<std::string>& args, const std::string& cwd,
                                       std::chrono::milliseconds time_limit) {
  // Taken before the message is built and the socket opened, so that work counts against the limit
  // too.
  const auto deadline = Clock::now() + time_limit;
  boost::json::object message;
  message["type"] = "second-instance";
  boost::json::array list;
  for (const auto& a : args) list.emplace_back(a);
  message["args"] = std::move(list);
  message["cwd"] = cwd;
  auto reply = request(socket, message, deadline);
  if (!reply) return std::unexpected(reply.error());
  // Refused: the instance is exiting.
  if (!reply->ok) return fail(AppError::msg(failure_text(reply->value)));
  return {};
}

AppResult<void> bridge_events(const std::filesystem::path& socket, const std::function<void()>& on_subscribed,
                              const std::function<bool(const std::string&)>& on_event) {
  auto fd = connect_bridge(socket);
  if (!fd) return std::unexpected(fd.error());
  if (auto sent = send_all(**fd, "{\"type\":\"events\"}\n"); !sent) return std::unexpected(sent.error());
  bool subscribed = false;
  std::optional<AppError> refused;  // the instance's answer instead of a stream (too many subscribers)
  auto streamed = read_lines(**fd, [&](std::string line) {
    // The first line answers the subscription itself and is not passed to `on_event`; the lines
    // after it are events and go on unparsed.
    if (!subscribed) {
      auto answer = read_reply(line);
      if (!answer || !answer->ok) {
        refused = answer ? AppError::msg(failure_text(answer->value)) : answer.error();
        return false;
      }
      subscribed = true;
      if (on_subscribed) on_subscribed();
      return true;
    }
    return on_event(line);
  });
  // Must be looked at before `streamed`: stopping from the callback counts as success there, so
  // the refusal would otherwise be lost.
  if (refused) return fail(std::move(*refused));
  return streamed;
}

}  // namespace larkspan::app
