#include "net/egress/byte_stream.hpp"

#include "net/egress/stream_adapter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace larkspan::net::egress_shim {
namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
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

asio::awaitable<RelayResult> relay(BoxedStream& client, BoxedStream& target, std::chrono::steady_clock::duration idle_limit) {
  RelayShared shared;
  RelayResult result;
  if (idle_limit.count() > 0) {
    auto outcome = co_await ((copy_one_way(client, target, shared) && copy_one_way(target, client, shared)) ||
                             idle_watch(client, target, shared, idle_limit));
    if (outcome.index() == 0) {
      auto [up, down] = std::get<0>(outcome);
      result.up = up;
      result.down = down;
    }
  } else {
    auto [up, down] = co_await (copy_one_way(client, target, shared) && copy_one_way(target, client, shared));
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

}  // namespace larkspan::net::egress_shim
