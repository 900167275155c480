#include "fake_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>

// Boost.Asio allocates a coroutine's frame with aligned_alloc and frees it through the frame's
// own operator delete; once both are inlined into a coroutine here, g++ 12 takes them for a
// mismatched pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace larkspan::remote::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct FakeRelay::State {
  explicit State(asio::io_context& io)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  RelayBehaviour behaviour;
  tcp::acceptor acceptor;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<RecordedRequest> requests;
  int upgrades = 0;
  std::deque<std::string> inbox;
  std::vector<std::pair<int, long>> raw;
  bool closed = false;
  std::shared_ptr<websocket::stream<tcp::socket>> ws;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<tcp::socket>> held;
};

namespace {

asio::awaitable<void> read_raw(std::shared_ptr<FakeRelay::State> state, std::shared_ptr<tcp::socket> socket) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    unsigned char head[2];
    auto [ec, n] = co_await asio::async_read(*socket, asio::buffer(head), kTuple);
    if (ec) break;
    std::uint64_t length = head[1] & 0x7F;
    if (length >= 126) {
      unsigned char extended[8];
      const std::size_t size = length == 126 ? 2 : 8;
      auto [e2, n2] = co_await asio::async_read(*socket, asio::buffer(extended, size), kTuple);
      if (e2) break;
      length = 0;
      for (std::size_t i = 0; i < size; ++i) length = (length << 8) | extended[i];
    }
    std::string rest(length + ((head[1] & 0x80) ? 4 : 0), '\0');
    auto [e3, n3] = co_await asio::async_read(*socket, asio::buffer(rest), kTuple);
    if (e3) break;
    const long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    std::lock_guard lock(state->mutex);
    state->raw.emplace_back(head[0] & 0x0F, ms);
    state->changed.notify_all();
  }
  std::lock_guard lock(state->mutex);
  state->closed = true;
  state->changed.notify_all();
}

asio::awaitable<void> serve(std::shared_ptr<FakeRelay::State> state, tcp::socket socket) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [ec, n] = co_await http::async_read(socket, buffer, request, kTuple);
  if (ec) co_return;
  {
    std::lock_guard lock(state->mutex);
    state->requests.push_back({std::string(request.method_string()), std::string(request.target()),
                               std::string(request[http::field::sec_websocket_protocol]),
                               std::string(request[http::field::authorization]),
                               static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - state->started)
                                                     .count())});
  }
  const auto& behaviour = state->behaviour;
  if (request.method() == http::verb::delete_) {
    http::response<http::string_body> answer{static_cast<http::status>(behaviour.delete_status), 11};
    answer.prepare_payload();
    co_await http::async_write(socket, answer, kTuple);
    co_return;
  }
  if (behaviour.silent) {
    auto held = std::make_shared<tcp::socket>(std::move(socket));
    std::lock_guard lock(state->mutex);
    state->held.push_back(held);
    co_return;
  }
  if (behaviour.answer_bytes) {
    auto [write_error, written] =
        co_await asio::async_write(socket, asio::buffer(*behaviour.answer_bytes), kTuple);
    (void)write_error;
    (void)written;
    co_return;
  }
  if (behaviour.reject_status != 0) {
    http::response<http::string_body> answer{static_cast<http::status>(behaviour.reject_status), 11};
    answer.body() = behaviour.reject_body;
    answer.prepare_payload();
    co_await http::async_write(socket, answer, kTuple);
    co_return;
  }
  auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(socket));
  ws->set_option(
      websocket::stream_base::decorator([selected = behaviour.subprotocol](websocket::response_type& answer) {
        if (!selected.empty()) answer.set(http::field::sec_websocket_protocol, selected);
      }));
  auto [accept_error] = co_await ws->async_accept(request, kTuple);
  if (accept_error) co_return;
  {
    std::lock_guard lock(state->mutex);
    ++state->upgrades;
    state->ws = ws;
    state->closed = false;
    state->changed.notify_all();
  }
  if (behaviour.raw) {
    auto socket_ptr = std::shared_ptr<tcp::socket>(ws, &ws->next_layer());
    auto raw = read_raw(state, socket_ptr);
    co_await std::move(raw);
    co_return;
  }
  for (;;) {
    beast::flat_buffer message;
    auto [read_error, size] = co_await ws->async_read(message, kTuple);
    if (read_error) break;
    std::lock_guard lock(state->mutex);
    if (ws->got_binary()) state->inbox.push_back(beast::buffers_to_string(message.data()));
    state->changed.notify_all();
  }
  std::lock_guard lock(state->mutex);
  state->closed = true;
  state->changed.notify_all();
}

asio::awaitable<void> accept_loop(std::shared_ptr<FakeRelay::State> state) {
  for (;;) {
    auto accepted = co_await state->acceptor.async_accept(kTuple);
    if (std::get<0>(accepted)) co_return;
    asio::co_spawn(state->acceptor.get_executor(), serve(state, std::move(std::get<1>(accepted))),
                   asio::detached);
  }
}

}  // namespace

FakeRelay::FakeRelay(RelayBehaviour behaviour) : state_(std::make_shared<State>(io_)) {
  state_->behaviour = std::move(behaviour);
  asio::co_spawn(io_, accept_loop(state_), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

FakeRelay::~FakeRelay() {
  asio::post(io_, [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    if (state->ws) state->ws->next_layer().close(ignored);
    for (auto& socket : state->held) socket->close(ignored);
  });
  io_.stop();
  thread_.join();
}

std::string FakeRelay::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port());
}

std::vector<RecordedRequest> FakeRelay::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

int FakeRelay::upgrades() const {
  std::lock_guard lock(state_->mutex);
  return state_->upgrades;
}

void FakeRelay::wait_upgraded() {
  // The host may see its upgrade complete a moment before this side has stored the socket.
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->ws != nullptr; });
}

void FakeRelay::send(std::string frame) {
  wait_upgraded();
  std::promise<void> done;
  asio::post(io_, [state = state_, frame = std::move(frame), &done]() mutable {
    if (state->ws) {
      state->ws->binary(true);
      boost::system::error_code ignored;
      state->ws->write(asio::buffer(frame), ignored);
    }
    done.set_value();
  });
  done.get_future().wait();
}

void FakeRelay::send_text(std::string text) {
  wait_upgraded();
  std::promise<void> done;
  asio::post(io_, [state = state_, text = std::move(text), &done]() mutable {
    if (state->ws) {
      state->ws->text(true);
      boost::system::error_code ignored;
      state->ws->write(asio::buffer(text), ignored);
      state->ws->binary(true);
    }
    done.set_value();
  });
  done.get_future().wait();
}

void FakeRelay::close(std::uint16_t code) {
  wait_upgraded();
  asio::post(io_, [state = state_, code] {
    if (!state->ws) return;
    state->ws->async_close(websocket::close_reason(code), [](boost::system::error_code) {});
  });
}

std::optional<std::string> FakeRelay::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, timeout, [&] { return !state_->inbox.empty(); })) return std::nullopt;
  std::string front = std::move(state_->inbox.front());
  state_->inbox.pop_front();
  return front;
}

std::vector<std::pair<int, long>> FakeRelay::raw_frames() const {
  std::lock_guard lock(state_->mutex);
  return state_->raw;
}

bool FakeRelay::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->closed && state_->upgrades > 0; });
}

}  // namespace larkspan::remote::testing

#pragma GCC diagnostic pop
