// The open connections of one proxy server: counted and capped, the ones silent for a while
// evicted oldest first when too many wait for a request head (never one whose request has
// arrived), a full set making room by pushing out a silent one or else the one whose head has
// been arriving longest. When the server stops, the idle ones end at once and the others finish
// what they handle; at the program's exit (`end_in_flight`) their requests are cut after a grace
// time, and at the stop's limit every one left is ended. Used by the server's accept loop, its
// connection tasks and the stops; it never touches a socket outside that socket's own executor.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proxy/core/server_stop.hpp"

namespace larkspan::proxy::server {

/// File handles kept for everything but the listeners' connections (database, log files, the runtime's own).
inline constexpr std::uint64_t kHandlesKeptBack = 256;
/// The cap on open connections however many file handles there are.
inline constexpr std::size_t kMostOpenConnections = 4096;

/// How long the exit lets the requests in flight finish before it cuts them: the rest of its
/// limit is for their cut ends (an error reply, a stream's failure event) to go out.
inline constexpr std::chrono::seconds kStopGrace{4};
/// Longest wait of a stop: for the accept loop, and at the exit for the open connections.
inline constexpr std::chrono::seconds kStopLimit{5};

/// The cap on open connections that `open_file_limit` handles allow: the proxy's half of the
/// handles above `kHandlesKeptBack` (the other listeners share the rest), two for each proxied
/// stream (the client's socket and the upstream's); at least 16, at most `kMostOpenConnections`.
std::size_t connection_cap_for(std::uint64_t open_file_limit);

class ConnectionSet : public std::enable_shared_from_this<ConnectionSet> {
 public:
  struct Limits {
    /// Most connections open at once; more are closed as soon as they are accepted.
    std::size_t max_open = kMostOpenConnections;
    /// Most connections waiting for a request head before silent ones are evicted: one more
    /// evicts the one waiting longest that has sent nothing for `silent_after`. A connection
    /// whose bytes have been seen or wait unread by the time it is ended stays (the server is
    /// behind, not the client); while none is silent long enough, more may wait.
    std::size_t max_waiting = 64;
    /// How long a connection waits without a byte before it counts as silent.
    std::chrono::milliseconds silent_after{std::chrono::seconds(10)};
    /// How long a head must have been arriving before a full set may push its connection out
    /// for a newcomer: a client sends its head at once, a slow sender keeps it coming.
    std::chrono::milliseconds slow_head_after{std::chrono::seconds(1)};
  };

  /// Where the stop's cut reaches one connection: the stop of the request it handles (none
  /// between requests). Owned by the connection's task, touched on its executor only.
  struct CutPoint {
    std::shared_ptr<core::ServerStop> request;
    bool cut = false;
  };

  /// A registered connection; dropping it removes the connection from the set.
  class Ticket {
   public:
    Ticket(std::shared_ptr<ConnectionSet> set, std::uint64_t id) : set_(std::move(set)), id_(id) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { set_->remove(id_); }
    /// The connection waits for a request head (true) or has one (false).
    void waiting_for_head(bool waiting) { set_->set_waiting(id_, waiting); }
    /// The first bytes of the awaited head have arrived.
    void head_arriving() { set_->set_arriving(id_); }

   private:
    std::shared_ptr<ConnectionSet> set_;
    std::uint64_t id_;
  };

  explicit ConnectionSet(Limits limits) : limits_(limits) {}

  /// Registers a connection whose task runs on `executor` and owns `socket` and `cut` (which
  /// must outlive the ticket; none: its requests are not cut); `stop` is the cancellation signal
  /// bound to that task. Nothing when the set is full or stopping: the caller closes the socket.
  std::unique_ptr<Ticket> add(boost::asio::any_io_executor executor, boost::asio::ip::tcp::socket& socket,
                              std::shared_ptr<boost::asio::cancellation_signal> stop,
                              CutPoint* cut = nullptr);

  /// After an accept on `listener_fd` failed for want of a descriptor: the client waiting
  /// longest is refused (see `runtime::refuse_waiting_connection`); when not even the reserve
  /// was there to take it with, this set's connection waiting longest for a request head that
  /// has sent nothing at all, however short its wait (an idle keep-alive connection, or a
  /// client that connected and said nothing), is pushed out so its descriptor can take the
  /// waiting ones. True when a client was refused (the caller accepts again at once).
  bool refuse_waiting(int listener_fd, std::string_view listener_name);

  /// The server stops: new connections are refused and the ones without a request (waiting for
  /// a head, idle between requests) are ended; the others go on with what they handle.
  void drain();
  /// True once the server stops: a connection closes after the reply it is writing.
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  /// Cuts the request each open connection handles (see core::ServerStop).
  void cut_all();
  /// Ends every open connection (its task is cancelled and its socket closed) and refuses new ones.
  void end_all();

  std::size_t open() const;

  /// Waits until no connection is open; false when `deadline` came first.
  boost::asio::awaitable<bool> drained(std::chrono::steady_clock::time_point deadline);

 private:
  struct Entry {
    boost::asio::any_io_executor executor;
    boost::asio::ip::tcp::socket* socket = nullptr;
    std::shared_ptr<boost::asio::cancellation_signal> stop;
    CutPoint* cut = nullptr;
    std::optional<std::list<std::uint64_t>::iterator> waiting{};  // place in the waiting order
    std::chrono::steady_clock::time_point waiting_since{};        // start of this wait for a head
    std::chrono::steady_clock::time_point arriving_since{};       // first byte of the awaited head
    bool evicting = false;                                        // pushed out over the cap, not yet ended
    bool slow_head = false;                                       // pushed out for a head arriving too slowly
    bool arriving = false;                                        // bytes of the awaited head have been seen
  };
  using Evicted = std::vector<std::pair<std::uint64_t, boost::asio::any_io_executor>>;

  void remove(std::uint64_t id);
  /// Pushes out the connection waiting longest for a head that has sent nothing; false when none.
  bool end_one_silent_for_room();
  void set_waiting(std::uint64_t id, bool waiting);
  void set_arriving(std::uint64_t id);
  /// Puts an open connection last in the waiting order (lock held) and pushes out the
  /// silent ones over the cap, to be ended after the lock is released.
  void mark_waiting(std::unordered_map<std::uint64_t, Entry>::iterator it, Evicted& evicted);
  /// Pushes out up to `count` waiting connections silent since `silent_since` or before
  /// (by default `silent_after` ago), oldest first (lock held); returns how many.
  std::size_t evict_silent(std::size_t count, Evicted& evicted);
  std::size_t evict_silent(std::size_t count, Evicted& evicted,
                           std::chrono::steady_clock::time_point silent_since);
  /// Pushes out the waiting connection whose head has been arriving longest, when that is
  /// `slow_head_after` or longer (lock held); true when one was.
  bool evict_slow_head(Evicted& evicted);
  /// Ends the connections pushed out (lock not held).
  void end_evicted(const Evicted& evicted);
  /// Why a connection is ended.
  enum class Ending {
    Stop,     // the stop's limit: whatever it does
    Idle,     // the stop, for a connection without a request (spared when one came meanwhile)
    Evicted,  // too many connections (see end_later)
  };
  /// Ends one connection on its own executor (it may have ended meanwhile). An evicted one
  /// is spared when its head was read meanwhile or its bytes wait unread, and one evicted as
  /// silent also when its head's bytes have been seen meanwhile.
  void end_later(std::uint64_t id, const boost::asio::any_io_executor& executor, Ending ending);

  Limits limits_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> open_;
  std::list<std::uint64_t> waiting_;  // oldest first
  std::size_t evicting_ = 0;          // entries pushed out, not yet ended or spared
  std::uint64_t next_id_ = 0;
  std::atomic<bool> stopping_{false};
};

/// The exit's end of the connections of stopping `sets`: a request in flight may finish until
/// `grace`, is then cut (see core::ServerStop), and what is still open at `limit` is ended as it
/// is. False when something was still open at `limit`. The sets must be stopping already.
boost::asio::awaitable<bool> end_in_flight(std::vector<std::shared_ptr<ConnectionSet>> sets,
                                           std::chrono::steady_clock::time_point grace,
                                           std::chrono::steady_clock::time_point limit);

}  // namespace larkspan::proxy::server
