// The skills sync server client: the five signed calls on one vault (create,
// list, read an object, write an object, delete), the mapping of the server's
// answers to results and error kinds, and the choice of the server origin. Used
// by the sync run and the skills-sync commands. Never logs a body or a key.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client/http_client.hpp"
#include "skills/sync_records.hpp"
#include "skills/vault.hpp"

namespace larkspan::skills::api {

/// The sync server's origin when `skills-sync.json` names none.
inline constexpr std::string_view kDefaultSyncOrigin = "https://skills.larkspan.dev";
inline constexpr std::string_view kInvalidAddress = "the sync server address is invalid";

/// A failed server call.
struct ApiError {
  enum class Kind : std::uint8_t {
    VaultNotFound,
    ObjectNotFound,
    ClockSkew,
    BadSignature,
    VaultOwnerMismatch,
    ObjectTooLarge,
    VaultFull,
    Network,
    Server,
  };
  Kind kind = Kind::Network;
  std::uint16_t status = 0;  // Server
  std::string text;          // Network: the failure; Server: the server's message

  std::string_view code() const;
  SyncError to_sync_error() const;
};
/// The compact JSON of the error's `SyncError`.
std::string error_text(const ApiError& error);

/// The classification of an unaccepted answer by status and `error` member.
ApiError read_error(std::uint16_t status, std::string_view body);
/// The revision of `x-lks-rev`: digits with one optional leading "+", fitting 64 bits; else 0.
std::uint64_t parse_revision(std::optional<std::string_view> header);

struct VaultListing {
  std::string sign_pub;  // raw bytes; empty when the text does not decode
  std::string enc_pub;
  std::vector<ObjectBody> objects;
};

struct PutOutcome {
  bool conflict = false;
  std::uint64_t rev = 0;
};

struct FetchedObject {
  std::uint64_t rev = 0;
  std::string bytes;
};

template <typename T>
using Result = boost::asio::awaitable<std::expected<T, ApiError>>;

/// What the sync run and the commands need of the server.
class SkillsSyncServer {
 public:
  virtual ~SkillsSyncServer() = default;
  /// True when this request created the vault, false when it existed.
  virtual Result<bool> put_vault() = 0;
  virtual Result<VaultListing> get_vault() = 0;
  virtual Result<FetchedObject> get_object(std::string id) = 0;
  virtual Result<PutOutcome> put_object(std::string id, std::string bytes, std::uint64_t base_rev) = 0;
  virtual Result<void> delete_vault() = 0;
};

/// The configured client of one vault.
class SkillsSyncClient final : public SkillsSyncServer {
 public:
  SkillsSyncClient(std::string origin, http_client::Client client, vault::SharedKeys keys)
      : origin_(std::move(origin)), client_(std::move(client)), keys_(std::move(keys)) {}

  Result<bool> put_vault() override;
  Result<VaultListing> get_vault() override;
  Result<FetchedObject> get_object(std::string id) override;
  Result<PutOutcome> put_object(std::string id, std::string bytes, std::uint64_t base_rev) override;
  Result<void> delete_vault() override;

  /// One signed call; the answer whatever its status, or the network error.
  Result<http_client::Response> signed_request(std::string method, std::string path,
                                               std::optional<std::uint64_t> base_rev, std::string body);

  const std::string& origin() const { return origin_; }

 private:
  std::string vault_path() const;

  std::string origin_;  // "scheme://host[:port]"
  http_client::Client client_;
  vault::SharedKeys keys_;
};

/// Checks the origin (http or https with a host; plain http only for a loopback
/// host) and builds the client: no redirects, 15 s to connect, 300 s in all, the
/// outbound proxy setting applied.
std::expected<std::shared_ptr<SkillsSyncClient>, ApiError> build_client(std::string_view origin,
                                                                        vault::SharedKeys keys);
/// The stored endpoint when present and not blank, else the default origin.
std::string chosen_origin(const Stored& stored);
std::expected<std::shared_ptr<SkillsSyncClient>, ApiError> connect(const Stored& stored,
                                                                   vault::SharedKeys keys);

/// One path segment, percent-encoded (every byte but the unreserved ones).
std::string path_segment(std::string_view text);

}  // namespace larkspan::skills::api
