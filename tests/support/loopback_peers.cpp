#include "support/loopback_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>

namespace larkspan::testing {
namespace {

int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // sin_port stays 0, so the kernel picks a free port; getsockname below reads it back for the
  // caller.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    throw std::runtime_error("listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

bool readable(int fd, std::chrono::milliseconds limit) {
  // Hangup and error also make poll return 1, so true does not promise data. A timeout and a
  // failed poll both give false.
  pollfd watched{fd, POLLIN, 0};
  return ::poll(&watched, 1, static_cast<int>(limit.count())) == 1;
}

bool send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and could end the
    // whole test process. A short send is continued by the loop.
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Shared shape of the threaded servers: accept until stopped, one thread per connection.
struct ThreadedServer {
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::mutex mutex;
  bool stopping = false;
  // Descriptors stay here, open, until stop() closes them, so handlers must not close theirs: the
  // number could be reused and stop() would then hit another socket.
  std::set<int> fds;
  std::vector<std::thread> threads;
  std::thread accept_thread;

  void start(std::function<void(int)> serve) {
    listen_fd = listen_loopback(port);
    accept_thread = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        int fd = ::accept(listen_fd, nullptr, nullptr);
        // Locked only after accept returns, so stop() can get the mutex while accept blocks. A
        // connection that slips in during stop() meets `stopping` here and is closed, so no thread
        // is added after that.
        std::lock_guard lock(mutex);
        if (stopping) {
          if (fd >= 0) ::close(fd);
          return;
        }
        if (fd < 0) continue;
        fds.insert(fd);
        threads.emplace_back([serve, fd] { serve(fd); });
      }
    });
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      // Makes a recv blocked in a handler return; otherwise the joins below could wait forever.
      for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listen_fd, SHUT_RDWR);
    if (accept_thread.joinable()) accept_thread.join();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    for (int fd : fds) ::close(fd);
    ::close(listen_fd);
  }
};

}  // namespace

ScriptedPeer::ScriptedPeer(std::vector<PeerStep> script) {
  listen_fd_ = listen_loopback(port_);
  thread_ = std::thread([this, script = std::move(script)] {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    std::string got;
    bool open = fd >= 0;
    for (const auto& step : script) {
      if (!open) break;
      if (step.kind == PeerStep::Kind::ReadExact) {
        // Counts from what earlier steps read: with 10 bytes in `got` and a count of 5, reading
        // stops at 15, and the cap on recv leaves later bytes in the socket for the next step.
        std::size_t want = got.size() + step.count;
        while (got.size() < want) {
          char buf[4096];
          ssize_t r = ::recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
          if (r <= 0) {
            open = false;
            break;
          }
          got.append(buf, static_cast<std::size_t>(r));
        }
      } else if (step.kind == PeerStep::Kind::ReadHead) {
        // Starting past the earlier bytes keeps an older blank line from ending this step. Reading
        // byte by byte leaves whatever follows the head to the next step.
        const std::size_t from = got.size();
        while (got.find("\r\n\r\n", from) == std::string::npos) {
          char c;
          if (::recv(fd, &c, 1, 0) != 1) {
            open = false;
            break;
          }
          got.push_back(c);
        }
      } else if (step.kind == PeerStep::Kind::Send) {
        send_all(fd, step.bytes.data(), step.bytes.size());
      } else {
        ::close(fd);
        fd = -1;
        open = false;
      }
    }
    // Skipped after a Close step or a failed accept. Otherwise bytes the script never asked for
    // are still collected, until the client ends the connection.
    if (fd >= 0) {
      char buf[4096];
      for (;;) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        got.append(buf, static_cast<std::size_t>(r));
      }
      ::close(fd);
    }
    std::lock_guard lock(mutex_);
    received_ = std::move(got);
    done_ = true;
    done_cv_.notify_all();
  });
}

ScriptedPeer::~ScriptedPeer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The shutdown above frees a thread still in accept. A connection already taken is not shut
  // down, so the join waits for the client or the script to end it.
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::string ScriptedPeer::received() {
  std::unique_lock lock(mutex_);
  done_cv_.wait(lock, [&] { return done_; });
  return received_;
}

SilentPeer::SilentPeer() { listen_fd_ = listen_loopback(port_); }

SilentPeer::~SilentPeer() {
  if (fd_ >= 0) ::close(fd_);
  ::close(listen_fd_);
}

bool SilentPeer::take_connection(std::chrono::milliseconds limit) {
  // With a connection already held, this accepts no other and returns true at once.
  if (fd_ < 0 && readable(listen_fd_, limit)) fd_ = ::accept(listen_fd_, nullptr, nullptr);
  return fd_ >= 0;
}

bool SilentPeer::closed_within(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0 && std::chrono::steady_clock::now() < until) {
    // Waiting in slices of 100 ms means the answer can come up to about that long after `limit`.
    if (!readable(fd_, std::chrono::milliseconds(100))) continue;
    char buffer[4096];
    // 0 is an orderly close; a negative result, such as a reset, counts as closed too.
    if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
  }
  return false;
}

struct EchoServer::State : ThreadedServer {};

EchoServer::EchoServer() : state_(std::make_shared<State>()) {
  state_->start([](int fd) {
    char buf[65536];
    for (;;) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      // Leaves the loop instead of returning, because the descriptor stays open until stop(): the
      // shutdown after the loop is what shows the client the end of the stream.
      if (r <= 0) break;
      if (!send_all(fd, buf, static_cast<std::size_t>(r))) break;
    }
    ::shutdown(fd, SHUT_WR);
  });
}

EchoServer::~EchoServer() { state_->stop(); }
std::uint16_t EchoServer::port() const { return state_->port; }

struct HeadRecorder::State : ThreadedServer {
  std::string reply;
  std::mutex heads_mutex;
  std::condition_variable heads_cv;
  std::vector<std::string> heads;
};

HeadRecorder::HeadRecorder(std::string reply) : state_(std::make_shared<State>()) {
  state_->reply = std::move(reply);
  // A raw pointer is enough, since stop() joins the handlers before the destructor releases the
  // state.
  State* s = state_.get();
  state_->start([s](int fd) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    {
      // Recorded before the reply goes out, so a client that has its reply finds the head already
      // there. A connection that ends early is recorded as well, with whatever arrived.
      std::lock_guard lock(s->heads_mutex);
      s->heads.push_back(got);
      s->heads_cv.notify_all();
    }
    send_all(fd, s->reply.data(), s->reply.size());
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
}

HeadRecorder::~HeadRecorder() { state_->stop(); }
std::uint16_t HeadRecorder::port() const { return state_->port; }

std::string HeadRecorder::head(std::size_t n) {
  std::unique_lock lock(state_->heads_mutex);
  // Heads are numbered in the order they were recorded, which can differ from the order of
  // connecting.
  state_->heads_cv.wait(lock, [&] { return state_->heads.size() >= n; });
  return state_->heads[n - 1];
}

struct KeepAlivePeer::State : ThreadedServer {
  Reply reply;
  std::atomic<std::size_t> requests{0};
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> pieces{0};
};

KeepAlivePeer::KeepAlivePeer(Reply reply) : state_(std::make_shared<State>()) {
  state_->reply = std::move(reply);
  State* s = state_.get();
  state_->start([s](int fd) {
    s->connections.fetch_add(1);
    std::string got;
    char buf[4096];
    for (;;) {
      // `got` may already hold the next request, read together with the last one, so it is
      // searched before any recv.
      std::size_t end = got.find("\r\n\r\n");
      while (end == std::string::npos) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return;
        got.append(buf, static_cast<std::size_t>(r));
        end = got.find("\r\n\r\n");
      }
      std::string head = got.substr(0, end + 4);
      std::size_t body = 0;
      std::string lower = head;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // 17 is the length of the searched text, line break and colon included; stoul skips the
      // space after it. Without the header the body counts as empty.
      if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        body = std::stoul(lower.substr(at + 17));
      while (got.size() < head.size() + body) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return;
        got.append(buf, static_cast<std::size_t>(r));
      }
      // Drops just this request: after a head of 80 bytes and a body of 5, byte 85 onwards stays
      // for the next round.
      got.erase(0, head.size() + body);
      // fetch_add returns the old value, so the first request gets number 1. The counter is shared
      // by all connections.
      const std::size_t number = s->requests.fetch_add(1) + 1;
      bool first = true;
      for (const auto& piece : s->reply(number, head)) {
        // The pause makes it likely that the client reads the pieces separately instead of merged
        // into one.
        if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        first = false;
        if (!send_all(fd, piece.data(), piece.size())) return;
        s->pieces.fetch_add(1);
      }
    }
  });
}

KeepAlivePeer::~KeepAlivePeer() { state_->stop(); }
std::uint16_t KeepAlivePeer::port() const { return state_->port; }
std::size_t KeepAlivePeer::request_count() const { return state_->requests.load(); }
std::size_t KeepAlivePeer::connection_count() const { return state_->connections.load(); }
std::size_t KeepAlivePeer::pieces_sent() const { return state_->pieces.load(); }

RawClient::RawClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect failed");
}

RawClient::~RawClient() { ::close(fd_); }

void RawClient::send(const std::string& bytes) { send_all(fd_, bytes.data(), bytes.size()); }

std::string RawClient::read(std::size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    // The cap leaves bytes past `n` in the socket for the next read; a result shorter than `n`
    // means the stream ended or failed.
    ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

std::string RawClient::read_all() {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// Ends only the sending direction: the peer reads an end of stream while its answer can still be
// read here.
void RawClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

}  // namespace larkspan::testing
