/*
 * Talks to a skills vault over HTTP: it signs requests, sends them and maps the answers to typed
 * results or an ApiError. build_client checks the address and prepares the transport; the vault
 * and object calls then go through signed_request, which adds the time, the signature and an
 * optional base revision. Each call reads the body under a size limit and judges the status, with
 * read_error turning refusals into kinds a caller can act on. Revisions link reads and writes:
 * get_object returns one, put_object takes one as base_rev, and a 409 comes back as a conflict
 * outcome, not as an error.
 */
#include "skills/sync_api.hpp"

#include <spdlog/spdlog.h>

#include <boost/url/url_view.hpp>
#include <charconv>
#include <chrono>

#include "base/support/base64.hpp"
#include "base/support/crypto.hpp"
#include "base/support/json_read.hpp"
#include "base/support/record.hpp"
#include "base/support/text.hpp"
#include "base/support/this_machine.hpp"
#include "base/support/url_port.hpp"
#include "base/support/url_read.hpp"
#include "proxy/upstream/egress.hpp"

namespace larkspan::skills::api {
namespace api_detail {
namespace {

// Limits given to read_all for a listing, for one object's bytes and for short answers. get_vault
// reads error bodies under the listing limit too, because it reads before it looks at the status.
constexpr std::size_t kMaxListingBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxObjectBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

ApiError network(std::string text) { return ApiError{ApiError::Kind::Network, 0, std::move(text)}; }
ApiError server(std::uint16_t status, std::string text) {
  return ApiError{ApiError::Kind::Server, status, std::move(text)};
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

/// The `rev` member when the body is an object whose `rev` is a non-negative integer.
std::optional<std::uint64_t> rev_member(const boost::json::value& body) {
  const auto* object = body.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* rev = object->if_contains("rev");
  if (rev == nullptr) return std::nullopt;
  // Boost.JSON stores an integer as int64 when it fits and as uint64 above that, so both must be
  // handled: 7 arrives as int64. Negative numbers, 7.0 and strings give none.
  if (rev->is_uint64()) return rev->as_uint64();
  if (rev->is_int64() && rev->as_int64() >= 0) return static_cast<std::uint64_t>(rev->as_int64());
  return std::nullopt;
}

}  // namespace
}  // namespace api_detail

using namespace api_detail;

// The switch has no default, so a compiler can warn when a new Kind lacks a case; the last return
// covers a value outside the enum.
std::string_view ApiError::code() const {
  switch (kind) {
    case Kind::VaultNotFound:
      return "vault_not_found";
    case Kind::ObjectNotFound:
      return "object_not_found";
    case Kind::ClockSkew:
      return "clock_skew";
    case Kind::BadSignature:
      return "bad_signature";
    case Kind::VaultOwnerMismatch:
      return "vault_owner_mismatch";
    case Kind::ObjectTooLarge:
      return "object_too_large";
    case Kind::VaultFull:
      return "vault_full";
    case Kind::Network:
      return "network";
    case Kind::Server:
      return "server";
  }
  return "server";
}

// Network and Server get a detail because their code alone says little: status 500 with the word
// "busy" gives "HTTP 500 busy". The other kinds carry no text, and their status is 0.
SyncError ApiError::to_sync_error() const {
  SyncError error{std::string(code()), std::nullopt};
  if (kind == Kind::Network) error.detail = text;
  if (kind == Kind::Server) error.detail = "HTTP " + std::to_string(status) + " " + text;
  return error;
}

std::string error_text(const ApiError& error) { return skills::error_text(error.to_sync_error()); }

// The status decides first and the body's error word refines it. A body that is not a JSON object
// leaves the word empty: 401 then becomes BadSignature, 413 ObjectTooLarge, and 404 falls through
// to Server.
ApiError read_error(std::uint16_t status, std::string_view body) {
  std::string word;
  boost::system::error_code ec;
  auto parsed = json_read::parse(body, ec);
  if (!ec && parsed.is_object()) {
    if (const auto* error = parsed.as_object().if_contains("error"); error != nullptr && error->is_string()) {
      word = std::string(error->as_string());
    }
  }
  using K = ApiError::Kind;
  if (status == 401) return ApiError{word == "clock_skew" ? K::ClockSkew : K::BadSignature, 0, {}};
  // 403 and 404 need the exact word, so a bare 404, such as a wrong address may give, is not taken
  // for a missing vault or object.
  if (status == 403 && word == "vault_owner_mismatch") return ApiError{K::VaultOwnerMismatch, 0, {}};
  if (status == 404 && word == "vault_not_found") return ApiError{K::VaultNotFound, 0, {}};
  if (status == 404 && word == "object_not_found") return ApiError{K::ObjectNotFound, 0, {}};
  if (status == 413) return ApiError{word == "vault_full" ? K::VaultFull : K::ObjectTooLarge, 0, {}};
  return server(status, std::move(word));
}

// An absent or unreadable header gives 0, the same as a real "0", so callers cannot tell them
// apart. "+12" gives 12, while "-1", "12 " and a number beyond 64 bits give 0.
std::uint64_t parse_revision(std::optional<std::string_view> header) {
  if (!header) return 0;
  std::string_view value = *header;
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return 0;
  }
  // std::from_chars does not accept a plus sign, so one is removed first; "++5" still fails.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return 0;
  std::uint64_t out = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), out);
  // from_chars stops at the first non-digit without an error, so comparing the end is what refuses
  // "12abc".
  if (error != std::errc() || end != value.data() + value.size()) return 0;
  return out;
}

// Keeps the unreserved URL characters and escapes other bytes, so a slash in an id cannot start a
// new path segment: "a/b" becomes "a%2Fb". It works on bytes, so a character of two UTF-8 bytes
// gives two escapes.
std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // A plain char may be negative, and its shifted value would then index outside kHex.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
        c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::string SkillsSyncClient::vault_path() const {
  return "/api/skills/v1/vaults/" + path_segment(keys_->vault_id);
}

// The strings are taken by value because the coroutine keeps its parameters across suspension.
// Callers store the operation and await it in a later statement, when temporaries such as a built
// path are already gone.
Result<http_client::Response> SkillsSyncClient::signed_request(std::string method, std::string path,
                                                               std::optional<std::uint64_t> base_rev,
                                                               std::string body) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // This one string is both signed and sent, so the signed time and the header cannot differ.
  const std::string time = std::to_string(now);
  // Must be computed before the body is moved into the request below.
  const std::string body_hash = crypto::sha256_hex(body);
  http_client::Request request;
  request.method = method;
  request.url = origin_ + path;
  request.headers.append("x-lks-time", time);
  // The path is signed as it is sent, with its escapes but without the origin.
  request.headers.append("x-lks-signature", vault::sign_request(*keys_, method, path, time, body_hash));
  if (base_rev) request.headers.append("x-lks-base-rev", std::to_string(*base_rev));
  if (method == "PUT") {
    // Object uploads are recognised by this part of the path. path_segment escapes slashes, so a
    // vault id cannot produce it.
    request.headers.append("content-type", path.find("/objects/") != std::string::npos
                                               ? "application/octet-stream"
                                               : "application/json");
    request.body = std::move(body);
  }
  auto send_op = client_.send(std::move(request));
  auto sent = co_await std::move(send_op);
  // Network covers a send that gave no response. A response with an error status passes through
  // here and is judged by the caller.
  if (!sent) {
    spdlog::warn("[skills-sync] {} {} failed: {}", method, path, sent.error().message);
    co_return std::unexpected(network(sent.error().message));
  }
  co_return std::move(*sent);
}

// Gives true for 201, the HTTP status for a newly created resource, and false for 200. The body
// matters just for other statuses, so a failed read becomes empty text and does not spoil a
// success.
Result<bool> SkillsSyncClient::put_vault() {
  CreateVaultBody body{base64::url_encode(keys_->signing_public_view()),
                       base64::url_encode(keys_->encryption_public_view())};
  auto send_op = signed_request("PUT", vault_path(), std::nullopt, record::to_compact(body));
  auto sent = co_await std::move(send_op);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto read_op = sent->read_all(kMaxAnswerBytes);
  auto answer = co_await std::move(read_op);
  const std::string text = answer ? std::move(*answer) : std::string();
  if (sent->status() == 201) co_return true;
  if (sent->status() == 200) co_return false;
  co_return std::unexpected(read_error(sent->status(), text));
}

Result<VaultListing> SkillsSyncClient::get_vault() {
  auto send_op = signed_request("GET", vault_path(), std::nullopt, {});
  auto sent = co_await std::move(send_op);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto read_op = sent->read_all(kMaxListingBytes);
  auto answer = co_await std::move(read_op);
  // Judged before the read failure, so a refusal keeps its kind even when its body could not be
  // read.
  if (!is_success(sent->status()))
    co_return std::unexpected(read_error(sent->status(), answer ? *answer : ""));
  if (!answer) co_return std::unexpected(server(200, answer.error().message));
  auto listing = record::from_text<ListingBody>(*answer);
  if (!listing) co_return std::unexpected(server(200, listing.error().text()));
  VaultListing out;
  // A key that does not decode becomes an empty string and does not fail the listing, so callers
  // must expect an empty key.
  out.sign_pub = base64::url_decode(listing->sign_pub).value_or(std::string());
  out.enc_pub = base64::url_decode(listing->enc_pub).value_or(std::string());
  out.objects = std::move(listing->objects);
  co_return out;
}

Result<FetchedObject> SkillsSyncClient::get_object(std::string id) {
  auto send_op = signed_request("GET", vault_path() + "/objects/" + path_segment(id), std::nullopt, {});
  auto sent = co_await std::move(send_op);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // The status comes before the body here, so an error body is read under the small limit and an
  // object under the large one.
  if (!is_success(sent->status())) {
    auto read_op = sent->read_all(kMaxAnswerBytes);
    auto answer = co_await std::move(read_op);
    co_return std::unexpected(read_error(sent->status(), answer ? *answer : ""));
  }
  FetchedObject out;
  // A missing or unreadable revision gives 0 and does not fail the fetch.
  out.rev = parse_revision(sent->headers().get("x-lks-rev"));
  auto read_op = sent->read_all(kMaxObjectBytes);
  auto answer = co_await std::move(read_op);
  if (!answer) co_return std::unexpected(network(answer.error().message));
  out.bytes = std::move(*answer);
  co_return out;
}

Result<PutOutcome> SkillsSyncClient::put_object(std::string id, std::string bytes, std::uint64_t base_rev) {
  auto send_op =
      signed_request("PUT", vault_path() + "/objects/" + path_segment(id), base_rev, std::move(bytes));
  auto sent = co_await std::move(send_op);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto read_op = sent->read_all(kMaxAnswerBytes);
  auto answer = co_await std::move(read_op);
  const std::uint16_t status = sent->status();
  // A conflict carries the server's current revision when the body names one, and otherwise 0.
  if (status == 409) {
    std::optional<std::uint64_t> rev;
    if (answer) {
      boost::system::error_code ec;
      auto parsed = json_read::parse(*answer, ec);
      if (!ec) rev = rev_member(parsed);
    }
    co_return PutOutcome{true, rev.value_or(0)};
  }
  if (is_success(status)) {
    if (!answer) co_return std::unexpected(server(status, answer.error().message));
    boost::system::error_code ec;
    auto parsed = json_read::parse(*answer, ec);
    if (ec) co_return std::unexpected(server(status, ec.message()));
    auto rev = rev_member(parsed);
    // The new revision is required: the server has accepted the write, but without it there is no
    // base for the next one. A retry with the old base_rev may therefore meet a conflict.
    if (!rev) co_return std::unexpected(server(status, "missing rev"));
    co_return PutOutcome{false, *rev};
  }
  co_return std::unexpected(read_error(status, answer ? *answer : ""));
}

Result<void> SkillsSyncClient::delete_vault() {
  auto send_op = signed_request("DELETE", vault_path(), std::nullopt, {});
  auto sent = co_await std::move(send_op);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto read_op = sent->read_all(kMaxAnswerBytes);
  auto answer = co_await std::move(read_op);
  if (is_success(sent->status())) co_return std::expected<void, ApiError>{};
  co_return std::unexpected(read_error(sent->status(), answer ? *answer : ""));
}

std::expected<std::shared_ptr<SkillsSyncClient>, ApiError> build_client(std::string_view origin,
                                                                        vault::SharedKeys keys) {
  auto parsed = url_read::uri(text::trim(origin));
  // Unparsable text, an address without a host and a port out of range all give the same error as
  // a refused scheme.
  if (!parsed || !parsed->has_authority() || parsed->host().empty() || !url_port::in_range(*parsed)) {
    return std::unexpected(network(std::string(kInvalidAddress)));
  }
  const std::string scheme = text::ascii_lower(parsed->scheme());
  // Plain HTTP carries no server authentication: only this computer may be reached that way.
  if (scheme != "https" && !(scheme == "http" && this_machine::is_this_machine(*parsed))) {
    return std::unexpected(network(std::string(kInvalidAddress)));
  }
  std::string base = scheme + "://" + std::string(parsed->encoded_host_and_port());
  http_client::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  options.total_timeout = std::chrono::seconds(300);
  // The options are moved in and the client is built from what comes back, so settings have to be
  // made before this call.
  auto applied =
      proxy::upstream::apply_to_client_options(std::move(options), net::egress::EgressRoute::Relay);
  if (!applied) return std::unexpected(network(applied.error().display()));
  auto client = http_client::Client::build(std::move(*applied));
  if (!client) return std::unexpected(network(client.error().display()));
  return std::make_shared<SkillsSyncClient>(std::move(base), std::move(*client), std::move(keys));
}

// A blank endpoint counts as unset and gives the default. The text is just trimmed here;
// build_client checks that it is a usable address.
std::string chosen_origin(const Stored& stored) {
  if (stored.endpoint && !text::trim(*stored.endpoint).empty())
    return std::string(text::trim(*stored.endpoint));
  return std::string(kDefaultSyncOrigin);
}

std::expected<std::shared_ptr<SkillsSyncClient>, ApiError> connect(const Stored& stored,
                                                                   vault::SharedKeys keys) {
  return build_client(chosen_origin(stored), std::move(keys));
}

}  // namespace larkspan::skills::api
