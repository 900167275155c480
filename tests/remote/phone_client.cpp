/*
 * Plays the client side of the pairing handshake, then seals and opens data frames with the keys
 * it derived. The order of calls matters: hello stores the body that accept_host_hello hashes into
 * the transcript, and finish proves knowledge of the pre-shared key over that same transcript.
 * Sealing and opening dereference keys_, so they need an accept_host_hello that returned true.
 * Sending and receiving count their sequence numbers separately, both from 0.
 */
#include "phone_client.hpp"

#include "base/support/crypto_primitives.hpp"
#include "remote/session.hpp"

namespace larkspan::remote::testing {

namespace prim = larkspan::crypto;

PhoneClient::PhoneClient(crypto::SecretBytes pre_shared_key) : psk_(std::move(pre_shared_key)) {
  prim::random_bytes(secret_.bytes());
  public_ = *prim::x25519_public_key(secret_.bytes());
  prim::random_bytes(nonce_);
}

std::string PhoneClient::hello(std::optional<std::string> name) {
  boost::json::object body;
  body["v"] = 1;
  body["e"] = crypto::base64url_encode(std::string_view(reinterpret_cast<const char*>(public_.data()), 32));
  body["n"] = crypto::base64url_encode(std::string_view(reinterpret_cast<const char*>(nonce_.data()), 16));
  if (name) body["ci"] = boost::json::object{{"name", *name}};
  // Kept byte for byte, without the type byte, because the transcript hashes this exact text.
  // Serialising again with other content would change the hash.
  hello_body_ = boost::json::serialize(body);
  return std::string(1, '\x01') + hello_body_;
}

bool PhoneClient::accept_host_hello(std::string_view frame) {
  if (frame.empty() || frame[0] != 2) return false;
  auto ack = boost::json::parse(frame.substr(1)).as_object();
  auto host_public = crypto::base64url_decode(ack.at("e").as_string());
  auto host_nonce = crypto::base64url_decode(ack.at("n").as_string());
  auto mac = crypto::base64url_decode(ack.at("mac").as_string());
  // The host has to build the same bytes in the same order, since both proofs and the session keys
  // depend on them. The client's share is 19 bytes of label and zero byte, then 32 of public key,
  // 16 of nonce and 32 of hello digest.
  transcript_ = "larkspan/remote/v1";
  transcript_.push_back('\0');
  transcript_.append(reinterpret_cast<const char*>(public_.data()), 32);
  transcript_.append(reinterpret_cast<const char*>(nonce_.data()), 16);
  auto digest = prim::sha256(hello_body_);
  transcript_.append(reinterpret_cast<const char*>(digest.data()), 32);
  transcript_ += *host_public;
  transcript_ += *host_nonce;
  auto expected = crypto::host_proof_mac(psk_, transcript_);
  // A wrong proof returns before any key is derived from this hello.
  if (*mac != std::string_view(reinterpret_cast<const char*>(expected.data()), 32)) return false;
  crypto::Bytes32 peer{};
  std::copy(host_public->begin(), host_public->end(), peer.begin());
  crypto::SecretBytes shared(*prim::x25519_shared(secret_.bytes(), peer));
  keys_.emplace(std::move(*crypto::derive_session_keys(shared, psk_, transcript_)));
  return true;
}

std::string PhoneClient::finish(bool tamper) const {
  auto proof = crypto::client_proof_mac(psk_, transcript_);
  // Flipping a bit after the MAC is computed keeps length and encoding valid, so the proof check
  // is what fails.
  if (tamper) proof[0] ^= 1;
  boost::json::object body;
  body["mac"] = crypto::base64url_encode(std::string_view(reinterpret_cast<const char*>(proof.data()), 32));
  std::string frame(1, '\x03');
  frame += boost::json::serialize(body);
  return frame;
}

std::string PhoneClient::seal_raw(std::uint64_t sequence, std::uint32_t message_id, std::uint16_t index,
                                  std::uint16_t count, std::string_view plaintext) {
  // The header is the input of the nonce and also the associated data, so changing a header field
  // makes opening fail. Sequence numbers are taken as given; next_sequence is left to the caller.
  std::string frame = session::encode_header({sequence, message_id, index, count});
  auto nonce = session::frame_nonce(keys_->client_prefix, frame);
  frame += crypto::aead_key(keys_->client_to_host).seal(nonce, std::string_view(frame), plaintext);
  return frame;
}

std::vector<std::string> PhoneClient::seal_text(std::string_view text, std::size_t segment_size) {
  const std::uint32_t id = next_message_++;
  // Rounds up, with at least one segment so that empty text still yields a frame: 600,000 bytes at
  // 262,144 a segment give 3.
  const std::size_t count = std::max<std::size_t>(1, (text.size() + segment_size - 1) / segment_size);
  std::vector<std::string> frames;
  for (std::size_t i = 0; i < count; ++i) {
    frames.push_back(seal_raw(next_sequence++, id, static_cast<std::uint16_t>(i),
                              static_cast<std::uint16_t>(count),
                              text.substr(i * segment_size, segment_size)));
  }
  return frames;
}

std::vector<std::string> PhoneClient::seal(const boost::json::value& message, std::size_t segment_size) {
  return seal_text(boost::json::serialize(message), segment_size);
}

std::optional<boost::json::value> PhoneClient::open(std::string_view frame) {
  // 33 is the 17-byte header plus a 16-byte tag, the size of a frame with empty plaintext. An
  // unencrypted fault frame starts with 17, not 16, so it lands here too. Both failure and an
  // incomplete message return nullopt; open_failed() tells them apart and stays set.
  if (frame.size() < 33 || frame[0] != 16) {
    open_failed_ = true;
    return std::nullopt;
  }
  auto header = session::decode_header(frame);
  // Frames must arrive in unbroken sequence. The counter advances even on a mismatch.
  if (header.sequence != next_receive_++) {
    open_failed_ = true;
    return std::nullopt;
  }
  auto nonce = session::frame_nonce(keys_->host_prefix, frame.substr(0, 17));
  auto plain = crypto::aead_key(keys_->host_to_client).open(nonce, frame.substr(0, 17), frame.substr(17));
  if (!plain) {
    open_failed_ = true;
    return std::nullopt;
  }
  // The inner map is ordered by index, so segments join in the right order below; a repeated index
  // overwrites the earlier part.
  auto& parts = parts_[header.message_id];
  parts[header.index] = std::move(*plain);
  if (parts.size() < header.count) return std::nullopt;
  std::string whole;
  for (auto& [index, part] : parts) whole += part;
  parts_.erase(header.message_id);
  return boost::json::parse(whole);
}

}  // namespace larkspan::remote::testing
