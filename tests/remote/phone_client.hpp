// A remote client for tests: builds the hello and the finish, checks the host
// proof, seals data frames towards the host and opens the host's replies, with the
// same real primitives the host uses.
#pragma once

#include <array>
#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "remote/crypto.hpp"

namespace larkspan::remote::testing {

class PhoneClient {
 public:
  explicit PhoneClient(crypto::SecretBytes pre_shared_key);

  /// Type byte 1 and the hello body.
  std::string hello(std::optional<std::string> name = std::nullopt);
  /// Reads the host hello (type byte 2 included); false when its proof is wrong.
  bool accept_host_hello(std::string_view frame);
  /// Type byte 3 and the finish; `tamper` flips a proof bit.
  std::string finish(bool tamper = false) const;
  /// The data frames of one message (segments of `segment_size`).
  std::vector<std::string> seal(const boost::json::value& message, std::size_t segment_size = 262'144);
  std::vector<std::string> seal_text(std::string_view text, std::size_t segment_size = 262'144);
  /// One data frame with a chosen header (for malformed cases).
  std::string seal_raw(std::uint64_t sequence, std::uint32_t message_id, std::uint16_t index,
                       std::uint16_t count, std::string_view plaintext);
  /// Opens one data frame from the host; the whole message once its last segment arrived.
  std::optional<boost::json::value> open(std::string_view frame);
  bool open_failed() const { return open_failed_; }

  std::uint64_t next_sequence = 0;

 private:
  crypto::SecretBytes psk_;
  crypto::SecretBytes secret_;
  crypto::Bytes32 public_{};
  std::array<std::uint8_t, 16> nonce_{};
  std::string hello_body_;
  std::string transcript_;
  std::optional<crypto::SessionKeys> keys_;
  std::uint32_t next_message_ = 0;
  std::uint64_t next_receive_ = 0;
  std::map<std::uint32_t, std::map<std::uint16_t, std::string>> parts_;
  bool open_failed_ = false;
};

}  // namespace larkspan::remote::testing
