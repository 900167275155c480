// Records of skills sync: the state file `skills-sync.json` (`Stored`, `Base`), the
// sync server's bodies, the skill package header, the run's report and the error
// record every skills-sync failure travels in. Plain structs with their schemas;
// no file or network access here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/support/record.hpp"

namespace larkspan::skills {

/// One synced skill as of its last successful exchange with the vault.
struct Base {
  std::string root;
  std::string name;
  std::optional<std::string> digest;  // absent: the skill was deleted (tombstone)
  std::uint64_t rev = 0;
  std::uint64_t seq = 0;
  std::vector<std::string> exec;

  friend bool operator==(const Base&, const Base&) = default;

  static constexpr auto schema() {
    using namespace larkspan::record;
    return define("Base", field("root", &Base::root), field("name", &Base::name),
                  field("digest", &Base::digest), field("rev", &Base::rev), field("seq", &Base::seq),
                  field("exec", &Base::exec).defaulted().omit_empty());
  }
};

/// The error record of skills sync; its compact JSON is every failure's text.
struct SyncError {
  std::string code;
  std::optional<std::string> detail;

  friend bool operator==(const SyncError&, const SyncError&) = default;

  static constexpr auto schema() {
    using namespace larkspan::record;
    return define("SyncError", field("code", &SyncError::code), field("detail", &SyncError::detail));
  }
};

/// The compact JSON text of a `SyncError`.
std::string error_text(std::string_view code, std::optional<std::string> detail = std::nullopt);
inline std::string error_text(const SyncError& error) { return error_text(error.code, error.detail); }

enum class ItemState : std::uint8_t { Synced, Uploaded, Downloaded, Removed, Conflict, Skipped, Failed };
inline constexpr record::Spelling<ItemState> kItemStateSpellings[] = {
    {ItemState::Synced, "synced"},   {ItemState::Uploaded, "uploaded"}, {ItemState::Downloaded, "downloaded"},
    {ItemState::Removed, "removed"}, {ItemState::Conflict, "conflict"}, {ItemState::Skipped, "skipped"},
    {ItemState::Failed, "failed"}};
constexpr std::span<const record::Spelling<ItemState>> record_spellings(ItemState) {
  return kItemStateSpellings;
}

/// The side the user picked for a conflicting skill.
enum class Choice : std::uint8_t { Local, Remote };
inline constexpr record::Spelling<Choice> kChoiceSpellings[] = {{Choice::Local, "local"},
                                                                {Choice::Remote, "remote"}};
constexpr std::span<const record::Spelling<Choice>> record_spellings(Choice) { return kChoiceSpellings; }

/// One skill's line in a report.
struct ItemStatus {
  std::string id;
  std::string root;
  std::string name;
  ItemState state = ItemState::Synced;
  std::optional<std::string> reason;
  std::optional<std::string> detail;
  std::optional<std::string> remote_device;
  std::optional<std::string> remote_updated_at;

  static constexpr auto schema() {
    using namespace larkspan::record;
    using S = ItemStatus;
    return define("ItemStatus", field("id", &S::id), field("root", &S::root), field("name", &S::name),
                  field("state", &S::state), field("reason", &S::reason), field("detail", &S::detail),
                  field("remoteDevice", &S::remote_device), field("remoteUpdatedAt", &S::remote_updated_at));
  }
};

/// The outcome of one sync run.
struct SyncReport {
  std::uint64_t uploaded = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t removed = 0;
  std::uint64_t conflicts = 0;
  std::vector<ItemStatus> items;
  std::optional<SyncError> error;
  std::int64_t finished_at = 0;

  static constexpr auto schema() {
    using namespace larkspan::record;
    using S = SyncReport;
    return define("SyncReport", field("uploaded", &S::uploaded), field("downloaded", &S::downloaded),
                  field("removed", &S::removed), field("conflicts", &S::conflicts), field("items", &S::items),
                  field("error", &S::error), field("finishedAt", &S::finished_at));
  }
};

/// The content of `skills-sync.json`; every key has a default.
struct Stored {
  std::uint32_t v = 1;
  std::string key;  // plain key text in memory; protected in the file
  std::optional<std::string> endpoint;
  bool auto_sync = true;
  std::map<std::string, Base> objects;
  std::optional<SyncReport> last_report;

  static constexpr auto schema() {
    using namespace larkspan::record;
    using S = Stored;
    return define("Stored", field("v", &S::v), field("key", &S::key), field("endpoint", &S::endpoint),
                  field("autoSync", &S::auto_sync), field("objects", &S::objects),
                  field("lastReport", &S::last_report))
        .defaulted();
  }
};

/// When the server last changed an object, in the server's own form: servers send a text or
/// an integer. The client compares nothing by it and writes back what it read.
struct ServerStamp {
  std::variant<std::int64_t, std::uint64_t, std::string> value;
  ServerStamp(std::int64_t number = 0) : value(number) {}    // NOLINT: a number is a stamp
  ServerStamp(std::string text) : value(std::move(text)) {}  // NOLINT: so is a text
  bool operator==(const ServerStamp&) const = default;
};

}  // namespace larkspan::skills

namespace larkspan::record {
template <>
struct Codec<skills::ServerStamp> {
  static bool read(const Node& in, skills::ServerStamp& out, Reader& r);
  static boost::json::value write(const skills::ServerStamp& v);
};
}  // namespace larkspan::record

namespace larkspan::skills {

/// One object of a vault listing.
struct ObjectBody {
  std::string id;
  std::uint64_t rev = 0;
  std::uint64_t size = 0;
  ServerStamp updated_at;

  static constexpr auto schema() {
    using namespace larkspan::record;
    return define("ObjectBody", field("id", &ObjectBody::id), field("rev", &ObjectBody::rev),
                  field("size", &ObjectBody::size), field("updatedAt", &ObjectBody::updated_at));
  }
};

/// The vault listing's body.
struct ListingBody {
  std::string sign_pub;
  std::string enc_pub;
  std::vector<ObjectBody> objects;

  static constexpr auto schema() {
    using namespace larkspan::record;
    return define("ListingBody", field("signPub", &ListingBody::sign_pub),
                  field("encPub", &ListingBody::enc_pub), field("objects", &ListingBody::objects));
  }
};

/// The body that creates a vault.
struct CreateVaultBody {
  std::string sign_pub;
  std::string enc_pub;

  static constexpr auto schema() {
    using namespace larkspan::record;
    return define("CreateVaultBody", field("signPub", &CreateVaultBody::sign_pub),
                  field("encPub", &CreateVaultBody::enc_pub));
  }
};

/// One file of a folder package.
struct PackageFile {
  std::string path;
  std::uint64_t size = 0;
  bool exec = false;
  std::string sha256;

  friend bool operator==(const PackageFile&, const PackageFile&) = default;

  static constexpr auto schema() {
    using namespace larkspan::record;
    return define("FileMeta", field("path", &PackageFile::path), field("size", &PackageFile::size),
                  field("exec", &PackageFile::exec), field("sha256", &PackageFile::sha256));
  }
};

/// The skill of the other root a link package points to.
struct SkillRef {
  std::string root;
  std::string name;

  friend bool operator==(const SkillRef&, const SkillRef&) = default;

  static constexpr auto schema() {
    using namespace larkspan::record;
    return define("LinkTarget", field("root", &SkillRef::root), field("name", &SkillRef::name));
  }
};

/// The header of a skill package.
struct PackageHeader {
  std::uint32_t v = 1;
  std::string root;
  std::string name;
  std::uint64_t seq = 0;
  bool deleted = false;
  std::optional<SkillRef> link;
  std::string device;
  std::string updated_at;
  std::string digest;
  std::vector<PackageFile> files;

  static constexpr auto schema() {
    using namespace larkspan::record;
    using S = PackageHeader;
    return define("Header", field("v", &S::v), field("root", &S::root), field("name", &S::name),
                  field("seq", &S::seq), field("deleted", &S::deleted), field("link", &S::link).write_null(),
                  field("device", &S::device), field("updatedAt", &S::updated_at),
                  field("digest", &S::digest), field("files", &S::files));
  }
};

/// The answer of the status and set-auto commands.
struct SyncStatus {
  bool configured = false;
  bool auto_sync = true;
  bool running = false;
  std::string device_name;
  std::string codex_dir;
  std::string agents_dir;
  std::optional<SyncReport> last_report;

  static constexpr auto schema() {
    using namespace larkspan::record;
    using S = SyncStatus;
    return define("Status", field("configured", &S::configured), field("autoSync", &S::auto_sync),
                  field("running", &S::running), field("deviceName", &S::device_name),
                  field("codexDir", &S::codex_dir), field("agentsDir", &S::agents_dir),
                  field("lastReport", &S::last_report).write_null());
  }
};

}  // namespace larkspan::skills
