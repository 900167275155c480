// One remote client's encrypted session: the three-message handshake keyed by the
// pre-shared key, AES-256-GCM data frames with strict sequence numbers and
// segmentation, the method filter on every decrypted message, and the scrub of
// secret-like members from outgoing messages. Driven by the relay connection only;
// returns actions and never performs input or output itself.
#pragma once

#include <array>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "remote/crypto.hpp"

namespace larkspan::remote::session {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint8_t kFrameHello = 1;
inline constexpr std::uint8_t kFrameHostHello = 2;
inline constexpr std::uint8_t kFrameFinish = 3;
inline constexpr std::uint8_t kFrameData = 16;
inline constexpr std::uint8_t kFrameError = 17;
inline constexpr std::size_t kHeaderSize = 17;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSegmentSize = 262'144;
inline constexpr std::size_t kMaxSegmentsIn = 256;
inline constexpr std::size_t kMaxPartialMessages = 4;
inline constexpr std::uint64_t kMaxMessageBytes = 67'108'864;
inline constexpr std::uint64_t kMaxReplyBytes = 65'535ull * kSegmentSize;
inline constexpr std::string_view kTranscriptLabel = "larkspan/remote/v1";

/// The bytes of partial messages that all sessions of one relay connection hold, against one
/// cap: a client cannot pin memory with messages it never completes. Shared by the sessions of
/// one connection, which all run on its one task.
class ReassemblyBudget {
 public:
  explicit ReassemblyBudget(std::uint64_t cap) : cap_(cap) {}
  /// False when `bytes` more would pass the cap.
  bool take(std::uint64_t bytes) {
    if (held_ + bytes > cap_) return false;
    held_ += bytes;
    return true;
  }
  void give_back(std::uint64_t bytes) { held_ -= std::min(bytes, held_); }
  std::uint64_t held() const { return held_; }

 private:
  std::uint64_t cap_;
  std::uint64_t held_ = 0;
};

/// A partial message's bytes in the budget, given back when it is dropped.
class BudgetShare {
 public:
  explicit BudgetShare(std::shared_ptr<ReassemblyBudget> budget = nullptr) : budget_(std::move(budget)) {}
  BudgetShare(BudgetShare&& other) noexcept
      : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
  BudgetShare& operator=(BudgetShare&&) = delete;
  ~BudgetShare() {
    if (budget_) budget_->give_back(bytes_);
  }
  bool take(std::uint64_t bytes) {
    if (budget_ && !budget_->take(bytes)) return false;
    bytes_ += bytes;
    return true;
  }

 private:
  std::shared_ptr<ReassemblyBudget> budget_;
  std::uint64_t bytes_ = 0;
};

struct PartialMessage {
  std::uint16_t count = 0;
  std::vector<std::optional<std::string>> slots{};
  std::uint64_t total = 0;
  Clock::time_point started{};
  BudgetShare share;
};

/// The keys and counters of an established session.
struct SecureChannel {
  crypto::AeadKey seal_key;
  crypto::AeadKey open_key;
  std::array<std::uint8_t, 4> send_prefix{};
  std::array<std::uint8_t, 4> receive_prefix{};
  std::uint64_t next_send = 0;
  std::uint64_t next_receive = 0;
  std::uint32_t next_message_id = 0;
  std::map<std::uint32_t, PartialMessage> reassembly;
};

struct AwaitHello {};
struct AwaitFinish {
  std::string transcript;
  crypto::SessionKeys keys;
};
struct Established {
  SecureChannel channel;
};
struct Closed {};
using SessionPhase = std::variant<AwaitHello, AwaitFinish, Established, Closed>;

struct SendToClient {
  std::string bytes;
};
struct ForwardToAppServer {
  boost::json::value message;
};
struct LocalMethod {
  std::string method;
  boost::json::value id;
  boost::json::value params;
};
struct StartAppServer {};
struct EndSession {
  std::string reason;
};
using SessionAction = std::variant<SendToClient, ForwardToAppServer, LocalMethod, StartAppServer, EndSession>;
using Actions = std::vector<SessionAction>;

class RemoteSession {
 public:
  /// `budget`, when given, holds the bytes of this session's partial messages against the
  /// cap it shares with the other sessions of the connection.
  RemoteSession(crypto::SecretBytes pre_shared_key, Clock::time_point now,
                std::shared_ptr<ReassemblyBudget> budget = nullptr)
      : pre_shared_key_(std::move(pre_shared_key)), last_activity_(now), budget_(std::move(budget)) {}

  const std::optional<std::string>& client_name() const { return client_name_; }
  Clock::time_point last_activity() const { return last_activity_; }
  bool established() const { return std::holds_alternative<Established>(phase_); }
  bool closed() const { return std::holds_alternative<Closed>(phase_); }
  /// When the oldest message still in pieces began to arrive; none when none is.
  std::optional<Clock::time_point> oldest_partial_message() const;

 private:
  friend Actions handle_frame(RemoteSession&, std::string_view, Clock::time_point);
  friend Actions seal_reply(RemoteSession&, const boost::json::value&);
  friend Actions close_with_frame(RemoteSession&, const boost::json::value&, std::string_view);
  friend Actions on_hello(RemoteSession&, std::string_view);
  friend Actions on_finish(RemoteSession&, std::string_view);
  friend Actions on_data(RemoteSession&, std::string_view);

  crypto::SecretBytes pre_shared_key_;
  Clock::time_point last_activity_;
  std::optional<std::string> client_name_;
  std::shared_ptr<ReassemblyBudget> budget_;
  Clock::time_point now_{};
  SessionPhase phase_ = AwaitHello{};
};

Actions handle_frame(RemoteSession& session, std::string_view frame, Clock::time_point now);
Actions seal_reply(RemoteSession& session, const boost::json::value& message);
Actions close_with_frame(RemoteSession& session, const boost::json::value& body, std::string_view reason);
Actions send_error(RemoteSession& session, std::string_view code, std::string_view reason);

/// True when the normalised key names a secret (see `redact_params`).
bool redact_params(std::string_view key, const boost::json::value& value);
bool contains_secret_keys(const boost::json::value& value);
boost::json::value strip_secret_keys(const boost::json::value& value);

/// The 17-byte header of a data frame.
struct DataHeader {
  std::uint64_t sequence = 0;
  std::uint32_t message_id = 0;
  std::uint16_t index = 0;
  std::uint16_t count = 0;
};
std::string encode_header(const DataHeader& header);
DataHeader decode_header(std::string_view frame);
/// The 12-byte nonce: the direction's prefix and the sequence bytes of the header.
std::array<std::uint8_t, 12> frame_nonce(const std::array<std::uint8_t, 4>& prefix, std::string_view header);

}  // namespace larkspan::remote::session
