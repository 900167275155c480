// Internals of the outbound client: the curl multi handle on its strand and
// one transfer per request. Only http_client's own .cpp files include this.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "net/http_client/engine_registry.hpp"
#include "net/http_client/http_client.hpp"

namespace larkspan::http_client {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;
using HeadResult = std::expected<Response, TransportError>;
using BodyResult = std::expected<std::optional<std::string>, TransportError>;
using HeadHandler = std::move_only_function<void(HeadResult)>;
using BodyHandler = std::move_only_function<void(BodyResult)>;

struct SocketState {
  explicit SocketState(const Strand& strand, curl_socket_t fd) : fd(fd), descriptor(strand, fd) {}
  curl_socket_t fd;
  boost::asio::posix::stream_descriptor descriptor;
  int what = 0;
  bool alive = true;
  bool read_pending = false;
  bool write_pending = false;
  /// curl has watched the socket for reading: its connection was made (until then curl only
  /// waits for it to become writable, the end of the connect).
  bool connected = false;
  /// The transfer curl last watched the socket for.
  CURL* easy = nullptr;
  /// An idle HTTP/1 connection in curl's cache: anything it gets now (bytes past the last
  /// reply, or its end) makes it unfit for the next request.
  bool idle_watch = false;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(ClientOptions options, boost::asio::any_io_executor executor, std::vector<X509*> extra_cas);
  ~Engine();

  const ClientOptions& options() const { return options_; }
  const Strand& strand() const { return strand_; }

  /// The engine a request started on the calling thread uses. On a network thread it is
  /// this client's engine of that thread (made on first use): the transfer, its socket
  /// waits and its completions stay on the thread of the connection it serves, and the
  /// thread keeps its own idle connections. Anywhere else, and for a client given an
  /// executor of its own, it is this engine.
  std::shared_ptr<Engine> for_calling_thread();

  /// True on the network thread this engine belongs to (an engine of a network thread
  /// has no other thread): work for it may run right there instead of being queued.
  bool on_own_thread() const;

  // All of the following run on the strand.
  void start(const std::shared_ptr<Transfer>& transfer);
  void remove(Transfer& transfer);
  /// An easy handle for a new transfer: one a finished transfer gave back, or a new one with
  /// the options every transfer of this engine shares (none when curl cannot make one). The
  /// environment's proxy the handle has set comes with it (none for a new handle).
  CURL* take_easy(std::optional<std::string>& proxy_on_handle);
  /// Takes back the handle of a finished transfer (out of the multi handle) for the next one.
  void give_back_easy(CURL* easy, std::optional<std::string> proxy_on_handle);
  /// Sets the handle's proxy: none for an empty `proxy` (never one from the environment).
  static void set_proxy(CURL* easy, std::string_view proxy, std::string_view no_proxy);
  /// Ends every transfer in flight as cancelled, its caller's handler queued on the caller's
  /// executor. For a context that has stopped: no thread runs the strand meanwhile.
  void end_transfers();

 private:
  friend class Transfer;
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* userp);
  static curl_socket_t on_open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address);
  static int on_close_socket(void* clientp, curl_socket_t fd);
  static CURLcode on_ssl_ctx(CURL* easy, void* ssl_ctx, void* userp);

  /// The options of `options_` on a new handle: the same for every transfer.
  void set_handle_options(CURL* easy);

  /// With `public_peers_only`: a public address, or the explicit proxy's own endpoint.
  bool peer_allowed(const curl_sockaddr& address) const;

  /// Runs curl on a socket event or a time-out; the bytes it wrote for a transfer are handed
  /// to that transfer's reader once curl returned, in one piece.
  void action(curl_socket_t fd, int events);
  /// A transfer that took bytes inside `action`, to be handed over once curl returned.
  void hold_delivery(Transfer& transfer);
  void deliver_held();

  void arm(const std::shared_ptr<SocketState>& state);
  /// Watches the idle HTTP/1 connection of a finished transfer until curl uses it again.
  void watch_idle(curl_socket_t fd);
  /// An idle connection that has bytes past its last reply (or has ended) is shut, so that
  /// curl's check before reuse finds it dead and opens a new one; false while it is quiet.
  static bool shut_if_not_quiet(curl_socket_t fd);
  /// Sends a transfer that failed on a reused connection again, on a new connection.
  bool restart(Transfer& transfer);
  /// Keeps at most `max_idle_connections` idle: curl's cache limit counts the
  /// connections in use as well.
  void size_connection_cache();
  void forget_socket(curl_socket_t fd);
  /// Forgets the sockets of `easy` whose connect has not completed, before curl removes the
  /// transfer: curl closes those without on_close_socket (and tells of the removal only once
  /// they are closed), and a watch left behind would take the next socket of that number for
  /// its own, never waking for it.
  void drop_connecting_sockets(CURL* easy);
  void collect_done();
  /// Sets the timer to fire at `at` (earlier waits are dropped).
  void arm_timer(std::chrono::steady_clock::time_point at);

  ClientOptions options_;
  /// The explicit proxy's port, and its address when the proxy URL names one: the one
  /// non-public peer a `public_peers_only` client may connect to.
  std::optional<std::uint16_t> proxy_port_;
  std::optional<boost::asio::ip::address> proxy_address_;
  Strand strand_;
  CURLM* multi_ = nullptr;
  boost::asio::steady_timer timer_;
  /// curl's next deadline, and the one the timer is set for. A deadline that moves
  /// later leaves the timer as it is (it is set again when it fires), so the many
  /// deadline moves of every transfer cost no timer change; an earlier one sets it.
  std::optional<std::chrono::steady_clock::time_point> timeout_wanted_;
  std::optional<std::chrono::steady_clock::time_point> timeout_armed_;
  std::uint64_t timer_generation_ = 0;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketState>> sockets_;
  /// The connection sockets curl opened through this engine (closed through on_close_socket):
  /// one going back to curl's cache stays watched, ready for the transfer that reuses it.
  std::unordered_set<curl_socket_t> connection_sockets_;
  std::unordered_set<std::shared_ptr<Transfer>> active_;
  std::vector<X509*> extra_cas_;
  /// The host pins as curl takes them, set on every handle.
  curl_slist* resolve_list_ = nullptr;
  /// Easy handles of finished transfers, ready for the next ones: a handle made once serves
  /// many requests (at most kIdleEasyHandles are kept).
  struct IdleEasy {
    CURL* easy;
    std::optional<std::string> proxy;
  };
  std::vector<IdleEasy> idle_easy_;
  bool closing_ = false;
  /// Set while a transfer is being added: a due-now timeout curl asks for then runs
  /// right after the add (not queued behind other work).
  bool adding_ = false;
  bool due_now_ = false;
  /// Set while curl runs inside `action`; the transfers that took bytes meanwhile.
  bool in_action_ = false;
  std::vector<std::shared_ptr<Transfer>> held_;
  /// The network thread of an engine made for one, else -1.
  int thread_index_ = -1;
  /// The engines of this engine's context, which end its transfers when the context stops.
  EngineRegistry* registry_ = nullptr;
  /// Engines of the network threads, by thread index (only on the engine a client was built with).
  bool has_thread_engines_ = false;
  std::mutex thread_engines_mutex_;
  std::vector<std::shared_ptr<Engine>> thread_engines_;
};

/// One request in flight. Lives on the engine's strand.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::shared_ptr<Engine> engine, Request request);
  ~Transfer();

  // On the strand.
  void begin(HeadHandler handler, boost::asio::cancellation_slot slot, boost::asio::any_io_executor ex);
  void take(BodyHandler handler, boost::asio::cancellation_slot slot, boost::asio::any_io_executor ex);
  /// The body's next piece, its end or its error when one is at hand and no reader waits (a
  /// waiting reader's call takes it too); none otherwise.
  std::optional<BodyResult> take_now(bool for_waiting_reader = false);
  /// A read now would complete at once: a piece, the end or an error is at hand.
  bool body_at_hand() const;
  void abort(TransportError error);
  void done(CURLcode code);

  const std::shared_ptr<Engine>& engine() const { return engine_; }
  /// True once the reader was handed the body's last bytes with the clean end (any thread).
  bool end_handed() const { return end_handed_.load(std::memory_order_acquire); }

 private:
  static size_t on_header(char* data, size_t size, size_t count, void* userp);
  static size_t on_write(char* data, size_t size, size_t count, void* userp);

  std::optional<TransportError> configure();
  /// Checks the request's header lines and lays them out for curl.
  std::optional<TransportError> build_header_list();
  void finish_head();
  /// Frees the request body once a final answer came and curl has sent all of it.
  void release_sent_body();
  /// The send and first-byte stages of the request's trace, from curl's times.
  void mark_upstream_stages();
  void fail_head(TransportError error);
  /// A failure on a reused connection before any reply came: the connection had gone bad
  /// while idle (the peer closed it, or it sent bytes past its last reply), and the request
  /// goes once more on a new one.
  bool worth_restart(CURLcode code) const;
  void deliver_body();
  /// A transfer paused for a slow reader goes on once its piece was taken.
  void resume_after_take();
  void arm_idle();
  /// Arms the transfer's one timer for `limit`: the reply head's limit until the head came,
  /// then the idle limit between pieces of the body (a new arming replaces the last).
  void arm_timer(Duration limit, bool head);
  void stop_timer();
  /// Frees the easy handle and its lists; a handle out of the multi handle, on the strand,
  /// goes back to the engine for the next transfer.
  void release_easy(bool reuse = true);

  std::shared_ptr<Engine> engine_;
  Request request_;
  stage_trace::Clock::time_point started_at_;  // tracing on: when curl got the transfer
  CURL* easy_ = nullptr;
  /// The environment's proxy set on the handle (a client in System mode), none before the first.
  std::optional<std::string> proxy_on_handle_;
  /// The request's header lines for curl: the lines in one text, the list's nodes in one array.
  std::string header_text_;
  std::vector<curl_slist> header_nodes_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  bool in_multi_ = false;
  /// Sent once more on a new connection after a failure on a reused one.
  bool restarted_ = false;

  // Head.
  HeadHandler head_handler_;
  boost::asio::any_io_executor head_ex_;
  boost::asio::cancellation_slot head_slot_;
  std::uint16_t status_ = 0;
  Headers headers_;
  bool head_done_ = false;

  // Body.
  BodyHandler body_handler_;
  boost::asio::any_io_executor body_ex_;
  boost::asio::cancellation_slot body_slot_;
  std::string buffer_;
  bool finished_ = false;
  bool paused_ = false;
  bool delivery_held_ = false;  // in the engine's list of transfers to hand bytes to
  std::atomic<bool> end_handed_{false};
  std::optional<TransportError> error_;
  Duration idle_limit_{0};

  /// One timer for the head limit and then the idle limit; a wait whose generation is no
  /// longer the current one is stale.
  boost::asio::steady_timer timer_;
  std::uint64_t timer_generation_ = 0;

  friend class Engine;
};

/// Every URL in a text reduced to its display form (no user-info, path or query).
std::string scrub_urls(std::string_view text);

/// Maps a curl result to the client's error kinds.
TransportError transport_error(CURLcode code, const char* detail);

}  // namespace larkspan::http_client
