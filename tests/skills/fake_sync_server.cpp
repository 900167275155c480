/*
 * Answers the sync protocol from memory, so that client code can be tested over real HTTP. Each
 * request goes through handle, which splits the target into vault and object, finds the signing
 * key, checks time and signature, and only then reads or changes the vaults. Tests call the other
 * methods from their own thread to plant or inspect state, and one mutex guards all of it. Writes
 * follow optimistic locking: the client names the revision it last saw and gets a conflict if that
 * is no longer current.
 */
#include "fake_sync_server.hpp"

#include <boost/json.hpp>
#include <chrono>

#include "base/support/base64.hpp"
#include "base/support/crypto.hpp"
#include "skills/vault.hpp"

namespace larkspan::testing {

FakeSyncServer::FakeSyncServer() {
  // The handler keeps a pointer to this object. The upstream member is declared last and so
  // destroyed first, while the mutex and maps are still there.
  upstream_.set_handler([this](const SeenRequest& request) { return handle(request); });
}

std::optional<FakeSyncServer::Vault> FakeSyncServer::vault(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = vaults_.find(id);
  if (it == vaults_.end()) return std::nullopt;
  return it->second;
}

void FakeSyncServer::set_vault(const std::string& id, Vault vault) {
  std::lock_guard lock(mutex_);
  vaults_[id] = std::move(vault);
}

void FakeSyncServer::set_listing_stamp(boost::json::value stamp) {
  std::lock_guard lock(mutex_);
  listing_stamp_ = std::move(stamp);
}

std::size_t FakeSyncServer::bad_signatures() const {
  std::lock_guard lock(mutex_);
  return bad_signatures_;
}

MockReply FakeSyncServer::handle(const SeenRequest& request) {
  // Held for the whole request, so the revision check and the write that follows cannot be split
  // by another request.
  std::lock_guard lock(mutex_);
  constexpr std::string_view kPrefix = "/api/skills/v1/vaults/";
  std::string_view target = request.target;
  if (!target.starts_with(kPrefix)) return MockReply::json(404, R"({"error":"nope"})");
  std::string_view rest = target.substr(kPrefix.size());
  // Without a slash, find gives npos and substr takes all the rest. For "v1/objects/a/b" the vault
  // is "v1" and the object "a/b", as 9 is the length of "/objects/".
  const std::string vault_id(rest.substr(0, rest.find('/')));
  std::string object_id;
  if (auto slash = rest.find("/objects/"); slash != std::string_view::npos)
    object_id = rest.substr(slash + 9);
  auto vault = vaults_.find(vault_id);

  // The signing key: the vault's, or the one a create request brings.
  std::string sign_pub;
  std::string enc_pub;
  if (vault != vaults_.end()) sign_pub = vault->second.sign_pub;
  if (request.method == "PUT" && object_id.empty()) {
    auto body = boost::json::parse(request.body).as_object();
    sign_pub = base64::url_decode(std::string(body.at("signPub").as_string())).value_or("");
    enc_pub = base64::url_decode(std::string(body.at("encPub").as_string())).value_or("");
  }
  // From here on, any request other than a vault PUT has a vault behind it, because its key can
  // only come from there. The iterator uses below rely on this.
  if (sign_pub.empty()) return MockReply::json(404, R"({"error":"vault_not_found"})");
  const std::string time = request.header("x-lks-time").value_or("");
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The empty check comes first because stoll throws on empty text. A stamp 300 seconds off still
  // passes, 301 does not.
  if (time.empty() || std::llabs(std::stoll(time) - now) > 300)
    return MockReply::json(401, R"({"error":"clock_skew"})");
  std::string message(skills::vault::kRequestLabel);
  for (const std::string& part : {request.method, request.target, time, crypto::sha256_hex(request.body)}) {
    // Each field follows a NUL, so no two different splits give the same message. A "\0" literal
    // passed to append would add nothing.
    message.push_back('\0');
    message.append(part);
  }
  const std::string signature_text = request.header("x-lks-signature").value_or("");
  auto signature = base64::url_decode(signature_text);
  // 64 signature bytes make 86 base64 characters without padding, so a padded text of 88 is
  // refused. A missing header arrives here as empty text and is counted as well.
  if (signature_text.size() != 86 || !signature || !crypto::ed25519_verify(sign_pub, message, *signature)) {
    ++bad_signatures_;
    return MockReply::json(401, R"({"error":"bad_signature"})");
  }
  if (object_id.empty()) {
    if (request.method == "PUT") {
      // Repeating a create is harmless: the stored keys and objects stay as they are.
      if (vault != vaults_.end()) return MockReply::json(200, "{}");
      vaults_[vault_id] = Vault{sign_pub, enc_pub, {}};
      return MockReply::json(201, "{}");
    }
    if (request.method == "DELETE") {
      vaults_.erase(vault);
      return MockReply::json(200, "{}");
    }
    boost::json::array objects;
    for (const auto& [id, object] : vault->second.objects) {
      objects.push_back(boost::json::object{
          {"id", id}, {"rev", object.rev}, {"size", object.bytes.size()}, {"updatedAt", listing_stamp_}});
    }
    boost::json::object listing{{"signPub", base64::url_encode(vault->second.sign_pub)},
                                {"encPub", base64::url_encode(vault->second.enc_pub)},
                                {"objects", std::move(objects)}};
    return MockReply::json(200, boost::json::serialize(listing));
  }
  auto& objects = vault->second.objects;
  if (request.method == "GET") {
    auto it = objects.find(object_id);
    if (it == objects.end()) return MockReply::json(404, R"({"error":"object_not_found"})");
    MockReply reply;
    reply.status = 200;
    reply.headers = {{"x-lks-rev", std::to_string(it->second.rev)},
                     {"content-type", "application/octet-stream"}};
    reply.chunks = {it->second.bytes};
    return reply;
  }
  const std::uint64_t base = std::stoull(request.header("x-lks-base-rev").value_or("0"));
  auto it = objects.find(object_id);
  // Revisions handed out start at 1, so 0 stands for "no such object", and a write without the
  // base header can only create.
  const std::uint64_t current = it == objects.end() ? 0 : it->second.rev;
  if (base != current)
    return MockReply::json(409, boost::json::serialize(boost::json::object{{"rev", current}}));
  // One counter serves all vaults and objects. If A is written, then B, then A again, they get 1,
  // 2 and 3, so a client must not expect steps of one.
  const std::uint64_t rev = next_rev_++;
  objects[object_id] = Object{rev, request.body};
  return MockReply::json(200, boost::json::serialize(boost::json::object{{"rev", rev}}));
}

}  // namespace larkspan::testing
