/*
 * Runs a small HTTP/1.1 server on a loopback port that the system picks. The acceptor thread gives
 * each accepted socket to a detached thread, which reads the request head, records it, chooses a
 * reply from the method and the declared length, and closes the socket. The threads share one
 * State through a shared_ptr, so a connection may outlive the FakeGateway object. A request is
 * recorded before it is answered, so a client that has its reply will find the request in seen().
 */
#include "fake_gateway.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace larkspan::testing {

struct FakeGateway::State {
  // The limit is exclusive: a declared length equal to it is still waited for.
  std::uint64_t refuse_above = 0;
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  // Guards seen, which the connection threads append to while a test may be reading it.
  mutable std::mutex mutex;
  std::vector<Seen> seen;
  std::thread acceptor;
};

namespace {

// send may take only part of the text, hence the loop. MSG_NOSIGNAL keeps a peer that has closed
// from raising SIGPIPE, which would end the test process.
void fake_send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const auto n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string fake_reply(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

void fake_serve(const std::shared_ptr<FakeGateway::State>& state, int fd) {
  std::string data;
  char buffer[4096];
  std::size_t head_end = std::string::npos;
  // The blank line that ends the head can be split over two reads, so the search covers everything
  // received so far.
  while (head_end == std::string::npos) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    data.append(buffer, static_cast<std::size_t>(n));
    head_end = data.find("\r\n\r\n");
  }
  FakeGateway::Seen seen;
  const auto first_end = data.find("\r\n");
  const auto request_line = data.substr(0, first_end);
  const auto space1 = request_line.find(' ');
  const auto space2 = request_line.find(' ', space1 + 1);
  seen.method = request_line.substr(0, space1);
  // For "POST /v1/responses HTTP/1.1" the spaces are at 4 and 18, so the path is 13 characters
  // from position 5.
  seen.path = request_line.substr(space1 + 1, space2 - space1 - 1);
  std::size_t at = first_end + 2;
  while (at < head_end) {
    const auto end = data.find("\r\n", at);
    const auto line = data.substr(at, end - at);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      auto value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      seen.headers[name] = value;
    }
    at = end + 2;
  }
  std::uint64_t declared = 0;
  if (auto it = seen.headers.find("content-length"); it != seen.headers.end())
    declared = std::stoull(it->second);
  {
    std::lock_guard lock(state->mutex);
    state->seen.push_back(seen);
  }
  if (seen.method == "GET") {
    fake_send_all(fd, fake_reply(200, "OK", R"({"object":"list","data":[{"id":"gpt-5","object":"model"}]})"));
  } else if (declared > state->refuse_above) {
    fake_send_all(fd, fake_reply(413, "Payload Too Large", R"({"error":{"message":"too large"}})"));
  } else {
    // Part of the body may have arrived together with the head; those bytes count towards the
    // declared length.
    std::size_t have = data.size() - head_end - 4;
    while (have < declared) {
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;  // the prober gave up waiting
      have += static_cast<std::size_t>(n);
    }
    if (have >= declared)
      fake_send_all(fd, fake_reply(404, "Not Found", R"({"error":{"message":"no such model"}})"));
  }
  ::close(fd);
}

}  // namespace

FakeGateway::FakeGateway(std::uint64_t refuse_above) : state_(std::make_shared<State>()) {
  state_->refuse_above = refuse_above;
  state_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(state_->listener, 16);
  // The port was bound as 0, so the real one has to be read back.
  socklen_t length = sizeof address;
  ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length);
  state_->port = ntohs(address.sin_port);
  // Captures the state and not this, so the thread does not depend on the object.
  state_->acceptor = std::thread([state = state_] {
    while (!state->stopping) {
      const int fd = ::accept(state->listener, nullptr, nullptr);
      if (fd < 0) return;
      std::thread([state, fd] { fake_serve(state, fd); }).detach();
    }
  });
}

FakeGateway::~FakeGateway() {
  // The shutdown wakes the blocked accept, which then fails and lets the join return.
  state_->stopping = true;
  ::shutdown(state_->listener, SHUT_RDWR);
  ::close(state_->listener);
  state_->acceptor.join();
}

std::string FakeGateway::base_url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/v1";
}

std::vector<FakeGateway::Seen> FakeGateway::seen() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

}  // namespace larkspan::testing
