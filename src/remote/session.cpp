#include "remote/session.hpp"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <cctype>

#include "base/support/json_read.hpp"
#include "remote/method_filter.hpp"

namespace larkspan::remote::session {
namespace {

namespace prim = larkspan::crypto;
using crypto::SecureChannelError;
using Kind = SecureChannelError::Kind;

constexpr std::string_view kDataFailure = "数据帧解不开（重放、乱序或被改过）";
constexpr std::string_view kReplyFailure = "回包加密失败";

std::string_view as_text(const crypto::Bytes32& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

boost::json::value fault(std::string_view code) {
  boost::json::object body;
  body["v"] = 1;
  body["t"] = "fault";
  body["code"] = code;
  return body;
}

bool is_version_one(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64() == 1;
  if (v.is_uint64()) return v.get_uint64() == 1;
  return false;
}

std::optional<std::string> decoded_member(const boost::json::object& object, std::string_view key,
                                          std::size_t size) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  auto bytes = crypto::base64url_decode(value->get_string());
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

/// The first `limit` Unicode characters of a UTF-8 text.
std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) break;
      ++count;
    }
    ++i;
  }
  return std::string(text.substr(0, i));
}

void put_be(std::string& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t get_be(std::string_view in, std::size_t offset, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(in[offset + i]);
  return value;
}

Actions data_failure(RemoteSession& session, SessionPhase& phase, const SecureChannelError& error) {
  (void)session;
  spdlog::warn("[remote] 数据帧不可用：{}", error.display());
  phase = Closed{};
  return {EndSession{std::string(kDataFailure)}};
}

}  // namespace

std::string encode_header(const DataHeader& header) {
  std::string out;
  out.reserve(kHeaderSize);
  out.push_back(static_cast<char>(kFrameData));
  put_be(out, header.sequence, 8);
  put_be(out, header.message_id, 4);
  put_be(out, header.index, 2);
  put_be(out, header.count, 2);
  return out;
}

DataHeader decode_header(std::string_view frame) {
  DataHeader header;
  header.sequence = get_be(frame, 1, 8);
  header.message_id = static_cast<std::uint32_t>(get_be(frame, 9, 4));
  header.index = static_cast<std::uint16_t>(get_be(frame, 13, 2));
  header.count = static_cast<std::uint16_t>(get_be(frame, 15, 2));
  return header;
}

std::array<std::uint8_t, 12> frame_nonce(const std::array<std::uint8_t, 4>& prefix, std::string_view header) {
  std::array<std::uint8_t, 12> nonce{};
  std::copy(prefix.begin(), prefix.end(), nonce.begin());
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(header[1 + i]);
  return nonce;
}

Actions close_with_frame(RemoteSession& session, const boost::json::value& body, std::string_view reason) {
  session.phase_ = Closed{};
  std::string frame(1, static_cast<char>(kFrameError));
  frame += boost::json::serialize(body);
  return {SendToClient{std::move(frame)}, EndSession{std::string(reason)}};
}

Actions send_error(RemoteSession& session, std::string_view code, std::string_view reason) {
  return close_with_frame(session, fault(code), reason);
}

Actions on_hello(RemoteSession& session, std::string_view body) {
  boost::system::error_code ec;
  boost::json::value hello = json_read::parse(body, ec);
  if (ec) return send_error(session, "bad_hello", "hello 不是 JSON");
  const auto* object = hello.if_object();
  const auto* version = object ? object->if_contains("v") : nullptr;
  if (version == nullptr || !is_version_one(*version)) {
    boost::json::object refusal = fault("unsupported_version").as_object();
    refusal["supported"] = boost::json::array{1};
    return close_with_frame(session, refusal, "协议版本不认识");
  }
  auto client_public = decoded_member(*object, "e", 32);
  auto client_nonce = decoded_member(*object, "n", 16);
  if (!client_public || !client_nonce) return send_error(session, "bad_hello", "hello 缺少临时公钥或随机数");
  session.client_name_.reset();
  if (const auto* ci = object->if_contains("ci"); ci && ci->is_object()) {
    if (const auto* name = ci->as_object().if_contains("name"); name && name->is_string()) {
      session.client_name_ = first_characters(name->get_string(), 64);
    }
  }
  crypto::SecretBytes host_secret;
  std::array<std::uint8_t, 16> host_nonce{};
  if (!prim::random_bytes(host_secret.bytes()) || !prim::random_bytes(host_nonce)) {
    spdlog::warn("[remote] 握手时主机侧出错：{}",
                 SecureChannelError{Kind::RandomUnavailable, prim::random_failure_text()}.display());
    return send_error(session, "host_error", "主机侧握手失败");
  }
  auto host_public = prim::x25519_public_key(host_secret.bytes());
  if (!host_public) {
    spdlog::warn("[remote] 握手时主机侧出错：{}",
                 SecureChannelError{Kind::RandomUnavailable, "X25519"}.display());
    return send_error(session, "host_error", "主机侧握手失败");
  }
  std::string transcript(kTranscriptLabel);
  transcript.push_back('\0');
  transcript += *client_public;
  transcript += *client_nonce;
  transcript += as_text(prim::sha256(body));
  transcript += as_text(*host_public);
  transcript.append(reinterpret_cast<const char*>(host_nonce.data()), host_nonce.size());

  crypto::Bytes32 peer{};
  std::copy(client_public->begin(), client_public->end(), peer.begin());
  // OpenSSL refuses a low-order peer key, whose result would be all zeros.
  crypto::SecretBytes shared(prim::x25519_shared(host_secret.bytes(), peer).value_or(crypto::Bytes32{}));
  auto keys = crypto::derive_session_keys(shared, session.pre_shared_key_, transcript);
  if (!keys) return send_error(session, "bad_key", "对端临时公钥不可用");
  const auto proof = crypto::host_proof_mac(session.pre_shared_key_, transcript);

  boost::json::object ack;
  ack["v"] = 1;
  ack["t"] = "hello_ack";
  ack["e"] = crypto::base64url_encode(as_text(*host_public));
  ack["n"] = crypto::base64url_encode(std::string_view(reinterpret_cast<const char*>(host_nonce.data()), 16));
  ack["mac"] = crypto::base64url_encode(as_text(proof));
  session.phase_ = AwaitFinish{std::move(transcript), std::move(*keys)};
  std::string frame(1, static_cast<char>(kFrameHostHello));
  frame += boost::json::serialize(ack);
  return {SendToClient{std::move(frame)}};
}

Actions on_finish(RemoteSession& session, std::string_view body) {
  AwaitFinish pending = std::move(std::get<AwaitFinish>(session.phase_));
  session.phase_ = Closed{};
  boost::system::error_code ec;
  boost::json::value finish = json_read::parse(body, ec);
  std::optional<std::string> mac;
  if (!ec && finish.is_object()) {
    if (const auto* m = finish.as_object().if_contains("mac"); m && m->is_string()) {
      mac = crypto::base64url_decode(m->get_string());
    }
  }
  if (!mac) {
    prim::wipe(pending.transcript);
    return send_error(session, "bad_finish", "finish 缺少 MAC");
  }
  const auto expected = crypto::client_proof_mac(session.pre_shared_key_, pending.transcript);
  prim::wipe(pending.transcript);
  if (!prim::constant_time_equal(*mac, as_text(expected)))
    return send_error(session, "bad_mac", "客户端 MAC 不对");
  session.phase_ = Established{SecureChannel{crypto::aead_key(pending.keys.host_to_client),
                                             crypto::aead_key(pending.keys.client_to_host),
                                             pending.keys.host_prefix,
                                             pending.keys.client_prefix,
                                             0,
                                             0,
                                             0,
                                             {}}};
  return {StartAppServer{}};
}

Actions on_data(RemoteSession& session, std::string_view frame) {
  auto& channel = std::get<Established>(session.phase_).channel;
  auto fail = [&](SecureChannelError error) { return data_failure(session, session.phase_, error); };
  if (frame.size() < kHeaderSize) return fail(SecureChannelError::malformed("收到的内容不是数据消息。"));
  const DataHeader header = decode_header(frame);
  if (header.sequence != channel.next_receive) {
    return fail(SecureChannelError{Kind::OutOfOrder, {}, channel.next_receive, header.sequence});
  }
  ++channel.next_receive;
  if (header.index >= header.count) return fail(SecureChannelError::malformed("分段编号不正确。"));
  if (frame.size() - kHeaderSize < kTagSize) return fail(SecureChannelError::of(Kind::DecryptFailed));
  const std::string_view head = frame.substr(0, kHeaderSize);
  const auto nonce = frame_nonce(channel.receive_prefix, head);
  auto plaintext = channel.open_key.open(nonce, head, frame.substr(kHeaderSize));
  if (!plaintext) return fail(SecureChannelError::of(Kind::DecryptFailed));

  std::string message;
  if (header.count == 1) {
    message = std::move(*plaintext);
  } else {
    if (header.count > kMaxSegmentsIn) return fail(SecureChannelError::of(Kind::ReassemblyOverflow));
    auto it = channel.reassembly.find(header.message_id);
    if (it == channel.reassembly.end()) {
      if (channel.reassembly.size() >= kMaxPartialMessages)
        return fail(SecureChannelError::of(Kind::ReassemblyOverflow));
      PartialMessage fresh{
          .count = header.count, .started = session.now_, .share = BudgetShare(session.budget_)};
      fresh.slots.resize(header.count);
      it = channel.reassembly.emplace(header.message_id, std::move(fresh)).first;
    }
    PartialMessage& partial = it->second;
    if (partial.count != header.count) return fail(SecureChannelError::malformed("分段总数不一致。"));
    if (partial.slots[header.index]) {
      channel.reassembly.erase(it);
      return fail(SecureChannelError::malformed("分片重复"));
    }
    partial.total += plaintext->size();
    if (partial.total > kMaxMessageBytes || !partial.share.take(plaintext->size())) {
      channel.reassembly.erase(it);
      return fail(SecureChannelError::of(Kind::ReassemblyOverflow));
    }
    partial.slots[header.index] = std::move(*plaintext);
    for (const auto& slot : partial.slots) {
      if (!slot) return {};
    }
    message.reserve(partial.total);
    for (const auto& slot : partial.slots) message += *slot;
    channel.reassembly.erase(it);
  }

  boost::system::error_code ec;
  boost::json::value parsed = json_read::parse(message, ec);
  if (ec) return send_error(session, "bad_payload", "解出来不是 JSON");
  method_filter::Verdict verdict = method_filter::method_verdict(parsed);
  if (std::holds_alternative<method_filter::Forward>(verdict)) return {ForwardToAppServer{std::move(parsed)}};
  if (auto* host = std::get_if<method_filter::HostMethod>(&verdict)) {
    return {LocalMethod{std::move(host->method), std::move(host->id), std::move(host->params)}};
  }
  if (auto* refuse = std::get_if<method_filter::Refuse>(&verdict); refuse && !refuse->reply.is_null()) {
    return seal_reply(session, refuse->reply);
  }
  return {};
}

std::optional<Clock::time_point> RemoteSession::oldest_partial_message() const {
  const auto* established = std::get_if<Established>(&phase_);
  if (established == nullptr) return std::nullopt;
  std::optional<Clock::time_point> oldest;
  for (const auto& [id, partial] : established->channel.reassembly) {
    if (!oldest || partial.started < *oldest) oldest = partial.started;
  }
  return oldest;
}

Actions handle_frame(RemoteSession& session, std::string_view frame, Clock::time_point now) {
  if (session.closed()) return {};
  session.last_activity_ = now;
  session.now_ = now;
  if (frame.empty()) return send_error(session, "bad_frame", "空帧");
  const auto type = static_cast<std::uint8_t>(frame[0]);
  const std::string_view body = frame.substr(1);
  if (type == kFrameError) return {EndSession{"对端报告握手失败"}};
  if (type == kFrameHello && std::holds_alternative<AwaitHello>(session.phase_))
    return on_hello(session, body);
  if (type == kFrameFinish && std::holds_alternative<AwaitFinish>(session.phase_))
    return on_finish(session, body);
  if (type == kFrameData && session.established()) return on_data(session, frame);
  return send_error(session, "unexpected_frame", "帧与当前握手阶段对不上");
}

Actions seal_reply(RemoteSession& session, const boost::json::value& message) {
  auto* established = std::get_if<Established>(&session.phase_);
  if (established == nullptr) {
    spdlog::warn("[remote] 回包加密失败：连接尚未建立，暂时无法发送内容。");
    session.phase_ = Closed{};
    return {EndSession{std::string(kReplyFailure)}};
  }
  auto& channel = established->channel;
  boost::json::serializer writer;
  writer.reset(&message);
  std::string text;
  text.reserve(128);
  char buffer[4096];
  while (!writer.done()) text.append(writer.read(buffer));
  if (text.size() > kMaxReplyBytes) {
    spdlog::warn("[remote] 回包加密失败：{}", SecureChannelError::of(Kind::TooLarge).display());
    session.phase_ = Closed{};
    return {EndSession{std::string(kReplyFailure)}};
  }
  const std::uint32_t message_id = channel.next_message_id++;
  const std::size_t count = std::max<std::size_t>(1, (text.size() + kSegmentSize - 1) / kSegmentSize);
  Actions actions;
  actions.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    DataHeader header{channel.next_send++, message_id, static_cast<std::uint16_t>(index),
                      static_cast<std::uint16_t>(count)};
    std::string frame = encode_header(header);
    const auto nonce = frame_nonce(channel.send_prefix, frame);
    const std::string_view segment = std::string_view(text).substr(index * kSegmentSize, kSegmentSize);
    frame += channel.seal_key.seal(nonce, std::string_view(frame), segment);
    actions.emplace_back(SendToClient{std::move(frame)});
  }
  return actions;
}

bool redact_params(std::string_view key, const boost::json::value& value) {
  std::string normal;
  normal.reserve(key.size());
  for (char c : key) {
    if (c == '-' || c == '_') continue;
    normal.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (normal == "envkey" || normal == "httpheaders" || normal == "authorization" ||
      normal == "envhttpheaders" || normal == "proxyauthorization") {
    return true;
  }
  if (normal.ends_with("token")) return true;
  for (std::string_view part : {"apikey", "secret", "password", "passwd", "accesskey", "privatekey"}) {
    if (normal.find(part) != std::string::npos) return true;
  }
  return (normal == "env" || normal == "envvars") && value.is_object();
}

bool contains_secret_keys(const boost::json::value& value) {
  if (const auto* object = value.if_object()) {
    for (const auto& member : *object) {
      if (redact_params(member.key(), member.value()) || contains_secret_keys(member.value())) return true;
    }
  } else if (const auto* array = value.if_array()) {
    for (const auto& item : *array) {
      if (contains_secret_keys(item)) return true;
    }
  }
  return false;
}

boost::json::value strip_secret_keys(const boost::json::value& value) {
  if (const auto* object = value.if_object()) {
    boost::json::object out;
    for (const auto& member : *object) {
      if (redact_params(member.key(), member.value())) continue;
      out[member.key()] = strip_secret_keys(member.value());
    }
    return out;
  }
  if (const auto* array = value.if_array()) {
    boost::json::array out;
    out.reserve(array->size());
    for (const auto& item : *array) out.push_back(strip_secret_keys(item));
    return out;
  }
  return value;
}

}  // namespace larkspan::remote::session
