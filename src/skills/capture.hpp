// The skills scan's capture provider: a model endpoint on 127.0.0.1 that records
// the request bodies Codex sends (at most 32) and answers every Responses request
// with a fixed three-event stream, so a scan sees what Codex would send without any
// model being called. Owned by one scan; never outlives it; never logs a body.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::skills::capture {

inline constexpr std::size_t kMaxCaptured = 32;
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;
inline constexpr std::string_view kRefusal = "skills scan capture only answers /responses";

/// The captured request bodies.
struct CaptureStore {
  std::mutex mutex;
  std::vector<boost::json::value> entries;
};

struct CaptureReply {
  unsigned status = 200;
  std::string content_type;
  std::string body;
};

/// The fixed event stream of every model request.
std::string fixed_events();

/// Answers one request; records a JSON body of a model request while fewer than 32 are kept.
CaptureReply serve_capture(std::string_view method, std::string_view target,
                           std::optional<std::string_view> content_encoding, std::string_view body,
                           CaptureStore& store);

/// Empties the store and gives what it held.
std::vector<boost::json::value> take_captured(CaptureStore& store);

/// The running provider; dropping it stops the listener and every open connection.
class CaptureServer {
 public:
  /// Binds 127.0.0.1 port 0 and starts serving; or the bind error's text.
  static std::expected<std::unique_ptr<CaptureServer>, std::string> start();
  ~CaptureServer();
  CaptureServer(const CaptureServer&) = delete;
  CaptureServer& operator=(const CaptureServer&) = delete;

  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:{port}/v1"
  std::string base_url() const;
  CaptureStore& store() { return *store_; }

  struct Shared;

 private:
  CaptureServer() = default;
  std::uint16_t port_ = 0;
  std::shared_ptr<CaptureStore> store_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace larkspan::skills::capture
