// The projection's loopback model provider: an HTTP/1.1 server on 127.0.0.1 that answers
// one POST "/responses" per projected turn with the answer it was handed, as a complete
// Responses stream, guarded by the projection token. Started by the native projection;
// never calls a model, never logs the token.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sharing/errors.hpp"

namespace larkspan::sharing {

struct ProjectionServerState {
  std::string token;
  std::string model;
  std::mutex mutex;
  std::optional<std::string> pending_answer;
  std::atomic<bool> claimed{false};
};

/// 64 lower-case hexadecimal characters from two random v4 UUIDs.
std::string new_token();

/// One request as the server sees it; the status and body of its answer.
struct ProviderRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
};

/// The seven server-sent events of a complete reply carrying `text`.
std::string completed_stream(std::string_view text, std::string_view model);

/// A running loopback server; stopping (or dropping) it closes the listener.
class ProviderServer {
 public:
  ProviderServer(const ProviderServer&) = delete;
  ProviderServer& operator=(const ProviderServer&) = delete;
  ~ProviderServer();

  /// Binds 127.0.0.1 on a port the system chooses; "Native projection transport could not start".
  static SharingResult<std::unique_ptr<ProviderServer>> start(std::shared_ptr<ProjectionServerState> state);
  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:{port}".
  std::string base_url() const;
  void stop();

 private:
  struct Listener;
  ProviderServer(std::shared_ptr<Listener> listener, std::uint16_t port)
      : listener_(std::move(listener)), port_(port) {}
  std::shared_ptr<Listener> listener_;
  std::uint16_t port_ = 0;
};

inline constexpr std::size_t kProjectionBodyLimit = 33'554'432;

}  // namespace larkspan::sharing
