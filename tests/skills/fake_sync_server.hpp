// A skills sync server on loopback for tests: vaults keyed by id with their public
// keys, objects with revisions and base-revision checks, and a check of every
// request's time and Ed25519 signature against the vault's signing key.
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/mock_upstream.hpp"

namespace larkspan::testing {

class FakeSyncServer {
 public:
  FakeSyncServer();

  std::string origin() const { return upstream_.base_url(); }
  std::vector<SeenRequest> requests() const { return upstream_.requests(); }
  std::size_t request_count() const { return upstream_.request_count(); }

  struct Object {
    std::uint64_t rev = 0;
    std::string bytes;
  };
  struct Vault {
    std::string sign_pub;  // raw 32 bytes
    std::string enc_pub;
    std::map<std::string, Object> objects;
  };
  /// A copy of the vault, empty when there is none.
  std::optional<Vault> vault(const std::string& id) const;
  /// Replaces a vault (for tests that plant other keys).
  void set_vault(const std::string& id, Vault vault);
  /// The `updatedAt` every object of a listing carries (1 unless set).
  void set_listing_stamp(boost::json::value stamp);
  /// Number of requests whose signature did not verify.
  std::size_t bad_signatures() const;

 private:
  MockReply handle(const SeenRequest& request);

  mutable std::mutex mutex_;
  std::map<std::string, Vault> vaults_;
  std::size_t bad_signatures_ = 0;
  boost::json::value listing_stamp_ = 1;
  std::uint64_t next_rev_ = 1;
  MockUpstream upstream_;
};

}  // namespace larkspan::testing
