#include "net/egress/byte_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "net/egress/line_words.hpp"
#include "net/egress/stream_adapter.hpp"

namespace larkspan::net::egress {
namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kRelayChunk = 64 * 1024;

struct RelayShared {
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  error_code first_error;
  bool idle_expired = false;
};

asio::awaitable<std::uint64_t> copy_one_way(BoxedStream& from, BoxedStream& to, RelayShared& shared) {
  std::unique_ptr<char[]> buffer(new char[kRelayChunk]);
  std::uint64_t moved = 0;
  for (;;) {
    auto [read_ec, n] = co_await from.async_read_some(asio::buffer(buffer.get(), kRelayChunk), kTuple);
    if (n > 0) {
      auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer.get(), n), kTuple);
      if (write_ec) {
        if (!shared.first_error) shared.first_error = write_ec;
        from.close();
        to.close();
        co_return moved;
      }
      moved += n;
      shared.last_activity = std::chrono::steady_clock::now();
    }
    if (read_ec == asio::error::eof) {
      to.shutdown_write();
      co_return moved;
    }
    if (read_ec) {
      if (!shared.first_error && !shared.idle_expired) shared.first_error = read_ec;
      from.close();
      to.close();
      co_return moved;
    }
  }
}

/// A kernel pipe through which splice(2) moves a plain TCP tunnel's bytes from one socket
/// to the other without copying them through the program.
class SplicePipe {
 public:
  static constexpr int kCapacity = 1024 * 1024;
  SplicePipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
    read_end_ = fds[0];
    write_end_ = fds[1];
    ::fcntl(write_end_, F_SETPIPE_SZ, kCapacity);  // the default 64 KiB when refused
  }
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  ~SplicePipe() {
    if (read_end_ >= 0) ::close(read_end_);
    if (write_end_ >= 0) ::close(write_end_);
  }
  bool valid() const { return read_end_ >= 0; }
  int read_end() const { return read_end_; }
  int write_end() const { return write_end_; }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
};

/// copy_one_way for two plain TCP sockets: the bytes go socket -> pipe -> socket inside the
/// kernel. Falls back to copying when no pipe can be had.
asio::awaitable<std::uint64_t> splice_one_way(BoxedStream& from_box, BoxedStream& to_box,
                                              RelayShared& shared) {
  SplicePipe pipe;
  if (!pipe.valid()) co_return co_await copy_one_way(from_box, to_box, shared);
  asio::ip::tcp::socket& from = *from_box.plain_tcp();
  asio::ip::tcp::socket& to = *to_box.plain_tcp();
  error_code ignored;
  from.native_non_blocking(true, ignored);
  to.native_non_blocking(true, ignored);

  std::uint64_t moved = 0;
  const auto fail = [&](error_code ec) {
    if (!shared.first_error && !shared.idle_expired) shared.first_error = ec;
    from_box.close();
    to_box.close();
  };
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  for (;;) {
    const ssize_t in =
        ::splice(from.native_handle(), nullptr, pipe.write_end(), nullptr, SplicePipe::kCapacity, kFlags);
    if (in == 0) {
      to_box.shutdown_write();
      co_return moved;
    }
    if (in < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        fail(error_code(errno, boost::system::system_category()));
        co_return moved;
      }
      auto [wait_ec] = co_await from.async_wait(asio::socket_base::wait_read, kTuple);
      if (wait_ec) {
        fail(wait_ec);
        co_return moved;
      }
      continue;
    }
    auto pending = static_cast<std::size_t>(in);
    while (pending > 0) {
      const ssize_t out = ::splice(pipe.read_end(), nullptr, to.native_handle(), nullptr, pending, kFlags);
      if (out >= 0) {
        pending -= static_cast<std::size_t>(out);
        moved += static_cast<std::uint64_t>(out);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        fail(error_code(errno, boost::system::system_category()));
        co_return moved;
      }
      auto [wait_ec] = co_await to.async_wait(asio::socket_base::wait_write, kTuple);
      if (wait_ec) {
        fail(wait_ec);
        co_return moved;
      }
    }
    shared.last_activity = std::chrono::steady_clock::now();
  }
}

/// One direction of the relay, spliced when both ends are plain TCP sockets.
asio::awaitable<std::uint64_t> one_way(BoxedStream& from, BoxedStream& to, RelayShared& shared) {
  if (from.plain_tcp() != nullptr && to.plain_tcp() != nullptr)
    co_return co_await splice_one_way(from, to, shared);
  co_return co_await copy_one_way(from, to, shared);
}

asio::awaitable<void> idle_watch(BoxedStream& a, BoxedStream& b, RelayShared& shared,
                                 std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_at(shared.last_activity + limit);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return;
    if (std::chrono::steady_clock::now() - shared.last_activity >= limit) {
      shared.idle_expired = true;
      shared.first_error = asio::error::timed_out;
      a.close();
      b.close();
      co_return;
    }
  }
}

}  // namespace

void teardown(boost::beast::role_type, BoxedStream& stream, error_code& ec) {
  ec = {};
  stream.shutdown_write();
  stream.close();
}

BoxedStream box_tcp(asio::ip::tcp::socket socket) { return detail::box(std::move(socket)); }

asio::awaitable<RelayResult> relay(BoxedStream& client, BoxedStream& target,
                                   std::chrono::steady_clock::duration idle_limit) {
  RelayShared shared;
  RelayResult result;
  if (idle_limit.count() > 0) {
    auto outcome = co_await ((one_way(client, target, shared) && one_way(target, client, shared)) ||
                             idle_watch(client, target, shared, idle_limit));
    if (outcome.index() == 0) {
      auto [up, down] = std::get<0>(outcome);
      result.up = up;
      result.down = down;
    }
  } else {
    auto [up, down] = co_await (one_way(client, target, shared) && one_way(target, client, shared));
    result.up = up;
    result.down = down;
  }
  result.error = shared.first_error;
  co_return result;
}

asio::awaitable<error_code> write_all(BoxedStream& stream, std::string_view bytes) {
  if (bytes.empty()) co_return error_code{};
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), kTuple);
  co_return ec;
}

}  // namespace larkspan::net::egress
