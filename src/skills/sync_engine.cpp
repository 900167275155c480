/*
 * Brings the local skills and the server's vault into agreement with a three-way comparison: for
 * each object id it weighs the local digest, the remote digest and the base recorded when both
 * sides last agreed. `run_sync` checks the vault, scans the disk and joins the sides by id, then
 * passes the ids one after another to `decide`, which uploads, downloads, records agreement or
 * reports a conflict. The steps share one `Context` with the stored state and the growing report.
 * A problem with a single object becomes a report item and the run goes on, while a returned
 * `SyncError` ends it.
 */
#include "skills/sync_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/runtime/blocking.hpp"
#include "base/support/clock_text.hpp"
#include "skills/sync_state.hpp"

namespace larkspan::skills::engine {
namespace run_detail {
namespace {

using Digest = std::optional<std::string>;

std::string now_rfc3339() { return clock_text::utc_now_z(); }

std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the steps of one run share. `in` refers to the parameter of `run_sync`, so a `Context` must
// not outlive that coroutine; `save` writes the whole stored state, not just one entry.
struct Context {
  RunInputs& in;
  std::string stamp;
  SyncReport report;

  std::expected<void, SyncError> save() { return state::save_stored(*in.stored, in.state_file); }
};

/// A local package as the run sees it: its files carry the base's executable flags.
struct Local {
  // Points into the scan result, which has to stay alive and unmoved while the tables are in use.
  const package::LocalPackage* package = nullptr;
  std::vector<PackageFile> files;  // folder packages only
  std::string digest;

  // A linked skill has no files here and so gives an empty list.
  std::vector<std::string> exec_paths() const {
    std::vector<std::string> out;
    for (const auto& file : files) {
      if (file.exec) out.push_back(file.path);
    }
    return out;
  }
};

ItemStatus make_item(const std::string& id, std::string root, std::string name, ItemState state,
                     std::optional<std::string> reason = std::nullopt,
                     std::optional<std::string> detail = std::nullopt) {
  ItemStatus out;
  out.id = id;
  out.root = std::move(root);
  out.name = std::move(name);
  out.state = state;
  out.reason = std::move(reason);
  out.detail = std::move(detail);
  return out;
}

using Step = boost::asio::awaitable<std::expected<void, SyncError>>;

/// Seals and writes one package, then records the base.
Step seal_and_put(Context& context, const std::string& id, const PackageHeader& header,
                  const std::string& encoded, std::uint64_t base_rev) {
  auto sealed = vault::seal_object(*context.in.keys, id, encoded);
  if (!sealed) co_return std::unexpected(SyncError{"io", sealed.error()});
  auto put_op = context.in.server->put_object(id, std::move(*sealed), base_rev);
  auto put = co_await std::move(put_op);
  if (!put) {
    // Errors about this one object become a failed item and the step still succeeds, so later ids
    // get their turn. Any other error, such as a lost network or a bad signature, is returned and
    // ends the run.
    const auto& error = put.error();
    using K = api::ApiError::Kind;
    if (error.kind == K::ObjectTooLarge || error.kind == K::VaultFull) {
      context.report.items.push_back(
          make_item(id, header.root, header.name, ItemState::Failed, std::string(error.code())));
      co_return std::expected<void, SyncError>{};
    }
    if (error.kind == K::Server) {
      context.report.items.push_back(
          make_item(id, header.root, header.name, ItemState::Failed, "server", error.to_sync_error().detail));
      co_return std::expected<void, SyncError>{};
    }
    co_return std::unexpected(error.to_sync_error());
  }
  // The server holds a newer revision than the one this upload was based on. The base stays as it
  // was, so the next run compares against the revision listed then.
  if (put->conflict) {
    context.report.items.push_back(
        make_item(id, header.root, header.name, ItemState::Failed, "changed_elsewhere"));
    co_return std::expected<void, SyncError>{};
  }
  Base base;
  base.root = header.root;
  base.name = header.name;
  // A tombstone leaves the digest empty. On the next run that matches a missing local skill, and
  // nothing more is sent.
  if (!header.deleted) base.digest = header.digest;
  base.rev = put->rev;
  base.seq = header.seq;
  for (const auto& file : header.files) {
    if (file.exec) base.exec.push_back(file.path);
  }
  context.in.stored->objects[id] = std::move(base);
  // Saved after each object, so a run that stops later still knows that this upload was accepted.
  if (auto saved = context.save(); !saved) co_return std::unexpected(std::move(saved.error()));
  context.report.items.push_back(
      make_item(id, header.root, header.name, header.deleted ? ItemState::Removed : ItemState::Uploaded));
  co_return std::expected<void, SyncError>{};
}

/// Uploads the local skill, or a tombstone of `root`/`name` when there is none.
Step upload(Context& context, const std::string& id, const Local* local, const std::string& root,
            const std::string& name, std::uint64_t base_rev, std::uint64_t seq_base) {
  PackageHeader header;
  header.root = root;
  header.name = name;
  // One above the highest sequence known here: with base 4 and fetched 6 the caller passes 6 and
  // the header gets 7. A device whose base is at 6 then does not take the object for a rollback.
  header.seq = seq_base + 1;
  header.device = context.in.device;
  header.updated_at = now_rfc3339();
  std::optional<package::FolderSource> folder;
  if (local != nullptr) {
    header.digest = local->digest;
    // A linked skill travels as its reference alone, with neither files nor a source folder.
    if (const auto* link = std::get_if<SkillRef>(&local->package->content)) {
      header.link = *link;
    } else {
      header.files = local->files;
      folder =
          package::FolderSource{std::get<package::LocalFolder>(local->package->content).dir, local->files};
    }
  } else {
    header.deleted = true;
  }
  std::expected<std::string, std::string> encoded;
  if (local != nullptr) {
    // The lambda owns copies of both values, so the pool thread shares nothing with this
    // coroutine, and `header` is still needed below for the base.
    auto op = runtime::on_blocking_pool([header, folder] { return package::encode_package(header, folder); });
    encoded = co_await std::move(op);
  } else {
    encoded = package::encode_package(header, std::nullopt);
  }
  // A package that cannot be encoded fails alone, before anything is sent and with its base
  // unchanged.
  if (!encoded) {
    context.report.items.push_back(
        make_item(id, root, name, ItemState::Failed, "unreadable", encoded.error()));
    co_return std::expected<void, SyncError>{};
  }
  auto op = seal_and_put(context, id, header, *encoded, base_rev);
  co_return co_await std::move(op);
}

/// The fetched and checked package, a failed item (none), or a run error.
using Fetched = std::expected<std::optional<package::DecodedPackage>, SyncError>;

// Fetches one listed object and lets it through only if it opens, decodes, belongs to this id and
// is no older than the base. The caller tells three outcomes apart: a package, an empty optional
// whose failed item is already reported, and an error that ends the run.
boost::asio::awaitable<Fetched> fetch_and_check(Context& context, const std::string& id, const Base* base,
                                                const ObjectBody& listed, const std::string& fallback_root,
                                                const std::string& fallback_name) {
  // Reports under the caller's names, since the object's own names are unknown or not yet checked
  // when a test fails.
  auto integrity = [&](std::string detail) {
    context.report.items.push_back(
        make_item(id, fallback_root, fallback_name, ItemState::Failed, "integrity", std::move(detail)));
    return Fetched(std::nullopt);
  };
  auto get_op = context.in.server->get_object(id);
  auto got = co_await std::move(get_op);
  if (!got) {
    if (got.error().kind == api::ApiError::Kind::ObjectNotFound)
      co_return integrity("listed object is missing");
    co_return std::unexpected(got.error().to_sync_error());
  }
  auto opened = vault::open_sealed_object(*context.in.keys, id, got->bytes);
  if (!opened) co_return integrity(std::string(vault::sealed_object_error_text(opened.error())));
  auto op =
      runtime::on_blocking_pool([bytes = std::move(*opened)] { return package::decode_package(bytes); });
  auto decoded = co_await std::move(op);
  if (!decoded) co_return integrity(decoded.error());
  // The id is computed again from the names inside the package, so content stored under another
  // skill's id is refused.
  if (vault::object_id(*context.in.keys, decoded->header.root, decoded->header.name) != id) {
    co_return integrity("object id does not match its name");
  }
  // An equal sequence passes: with base 5, a package at 5 is accepted and one at 4 is refused.
  // Without a base there is nothing to compare with.
  if (base != nullptr && decoded->header.seq < base->seq) {
    co_return integrity(fmt::format("rollback: version {} is older than {} (server rev {})",
                                    decoded->header.seq, base->seq, listed.rev));
  }
  co_return std::optional<package::DecodedPackage>(std::move(*decoded));
}

// The sides of the comparison, keyed by object id. Since the id is derived from the vault keys,
// the root and the name, the same skill meets itself across the maps.
struct Tables {
  std::map<std::string, Local> locals;
  std::map<std::string, const package::SkippedSkill*> skipped;
  std::map<std::string, ObjectBody> listed;
};

// Settles one id and adds at most one item to the report. An id may be missing from any of the
// tables, and an absent digest stands for "no skill on that side", so deletions go through the
// same comparisons as edits.
Step decide(Context& context, const std::string& id, Tables& tables) {
  auto& stored = *context.in.stored;
  const Local* local = tables.locals.contains(id) ? &tables.locals.at(id) : nullptr;
  const ObjectBody* listed = tables.listed.contains(id) ? &tables.listed.at(id) : nullptr;
  // A copy, so it stays valid when the stored entry is erased or replaced.
  std::optional<Base> base;
  if (auto it = stored.objects.find(id); it != stored.objects.end()) base = it->second;

  // Has to come first. A skipped skill is on disk but has no digest; treated as absent, it would
  // look deleted here and could send a tombstone to the server.
  if (auto it = tables.skipped.find(id); it != tables.skipped.end()) {
    const auto* skip = it->second;
    context.report.items.push_back(
        make_item(id, skip->root, skip->name, ItemState::Skipped, skip->code, skip->detail));
    co_return std::expected<void, SyncError>{};
  }
  // An id known only from the listing has no names until its package is fetched, so both start
  // empty.
  std::string root = local ? local->package->root : base ? base->root : std::string();
  std::string name = local ? local->package->name : base ? base->name : std::string();
  // Not on the server: a local skill is uploaded with base revision 0, even if it has a base, and
  // its sequence goes on from that base. With no local skill either, the leftover base is dropped.
  if (listed == nullptr) {
    if (local != nullptr) {
      auto op = upload(context, id, local, root, name, 0, base ? base->seq : 0);
      co_return co_await std::move(op);
    }
    if (base) {
      stored.objects.erase(id);
      if (auto saved = context.save(); !saved) co_return std::unexpected(std::move(saved.error()));
    }
    co_return std::expected<void, SyncError>{};
  }
  const Digest local_digest = local ? Digest(local->digest) : std::nullopt;
  const Digest base_digest = base ? base->digest : std::nullopt;
  Digest remote_digest;
  std::optional<package::DecodedPackage> fetched;
  // The same revision means the same content, so the recorded digest stands in for a download.
  if (base && listed->rev == base->rev) {
    remote_digest = base_digest;
  } else {
    auto fetch_op = fetch_and_check(context, id, base ? &*base : nullptr, *listed, root, name);
    auto got = co_await std::move(fetch_op);
    if (!got) co_return std::unexpected(std::move(got.error()));
    // The failed item is already in the report. The base is left alone, so the object is fetched
    // again on the next run.
    if (!*got) co_return std::expected<void, SyncError>{};
    fetched = std::move(**got);
    root = fetched->header.root;
    name = fetched->header.name;
    if (!fetched->header.deleted) remote_digest = fetched->header.digest;
  }
  std::uint64_t seq_base = base ? base->seq : 0;
  if (fetched) seq_base = std::max(seq_base, fetched->header.seq);

  // Covers a first run where both sides already hold the same skill, and one missing on both
  // sides. Both get a base, but the second gives no report item.
  if (local_digest == remote_digest) {
    Base next;
    next.root = root;
    next.name = name;
    next.digest = remote_digest;
    next.rev = listed->rev;
    next.seq = seq_base;
    if (local) next.exec = local->exec_paths();
    // An unchanged base needs no write: a run over unchanged skills writes nothing.
    if (!base || *base != next) {
      stored.objects[id] = std::move(next);
      if (auto saved = context.save(); !saved) co_return std::unexpected(std::move(saved.error()));
    }
    if (remote_digest) context.report.items.push_back(make_item(id, root, name, ItemState::Synced));
    co_return std::expected<void, SyncError>{};
  }
  // Local and remote differ from here on, so at most one of these can be true. With base A: local
  // A and remote B downloads, local B and remote A uploads, local B and remote C needs a choice.
  // With no base, two different skills count as both changed.
  const bool local_unchanged = local_digest == base_digest;
  const bool remote_unchanged = remote_digest == base_digest;
  const auto choice = context.in.choices.find(id);
  const bool chose_local = choice != context.in.choices.end() && choice->second == Choice::Local;
  const bool chose_remote = choice != context.in.choices.end() && choice->second == Choice::Remote;
  // A choice matters only when both sides changed; if the local side is unchanged, the download
  // happens even with `Choice::Local`. A fetched tombstone takes this branch too.
  if (fetched && (local_unchanged || (!remote_unchanged && chose_remote))) {
    auto applied = apply_download(context.in.roots, id, *fetched, listed->rev, local != nullptr, stored,
                                  context.in.state_file, context.stamp);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    context.report.items.push_back(std::move(*applied));
    co_return std::expected<void, SyncError>{};
  }
  if (remote_unchanged || chose_local) {
    // The listed revision goes along as the base revision, so a write by another device since the
    // listing comes back as a conflict. When `local` is null this sends a tombstone.
    auto op = upload(context, id, local, root, name, listed->rev, seq_base);
    co_return co_await std::move(op);
  }
  // Both digests cannot be absent here, as equal ones were settled above. Nothing is written, so
  // the conflict returns on later runs until it is chosen or one side changes to match.
  auto conflict = make_item(id, root, name, ItemState::Conflict,
                            !local_digest    ? "deleted_here"
                            : !remote_digest ? "deleted_there"
                                             : "both_changed");
  if (fetched) {
    conflict.remote_device = fetched->header.device;
    conflict.remote_updated_at = fetched->header.updated_at;
  }
  context.report.items.push_back(std::move(conflict));
  co_return std::expected<void, SyncError>{};
}

}  // namespace
}  // namespace run_detail

using namespace run_detail;

SyncError too_many_objects(std::size_t count) {
  return SyncError{"too_many_objects",
                   fmt::format("{} skills in the vault and on this computer; one sync handles at most {}",
                               count, kMaxRunObjects)};
}

// Milliseconds are the remainder after the whole seconds, padded to three digits: 07:08:09 and 45
// ms ends in "T070809.045Z". The fixed width makes later stamps sort after earlier ones as text.
std::string run_stamp(std::chrono::system_clock::time_point now) {
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(now);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(millis);
  return clock_text::format_utc(seconds, "%Y%m%dT%H%M%S") +
         fmt::format(".{:03d}Z", (millis - seconds).count());
}

// The listing's size and public keys are checked before the disk is touched. A key mismatch would
// otherwise compare local skills with a vault these keys do not belong to.
boost::asio::awaitable<std::expected<SyncReport, SyncError>> run_sync(RunInputs inputs) {
  auto listing_op = inputs.server->get_vault();
  auto listing = co_await std::move(listing_op);
  if (!listing) co_return std::unexpected(listing.error().to_sync_error());
  if (listing->objects.size() > kMaxRunObjects)
    co_return std::unexpected(too_many_objects(listing->objects.size()));
  if (listing->sign_pub.size() != 32 || listing->enc_pub.size() != 32 ||
      listing->sign_pub != inputs.keys->signing_public_view() ||
      listing->enc_pub != inputs.keys->encryption_public_view()) {
    co_return std::unexpected(SyncError{"vault_keys_mismatch", std::nullopt});
  }
  // Staging directories are cleared before the scan, and both run on the blocking pool with their
  // own copy of the roots.
  auto scan_op = runtime::on_blocking_pool([roots = inputs.roots] {
    clear_staging_dirs(roots);
    return package::scan_local_skills(roots);
  });
  const package::LocalScan scan = co_await std::move(scan_op);

  Context context{inputs, run_stamp(std::chrono::system_clock::now()), {}};
  Tables tables;
  const auto& keys = *inputs.keys;
  for (const auto& pkg : scan.packages) {
    const std::string id = vault::object_id(keys, pkg.root, pkg.name);
    Local local;
    local.package = &pkg;
    local.digest = pkg.digest;
    if (const auto* folder = std::get_if<package::LocalFolder>(&pkg.content)) {
      // The scan read each file's execute bit from the file itself.
      local.files = folder->files;
    }
    tables.locals.emplace(id, std::move(local));
  }
  for (const auto& skip : scan.skipped)
    tables.skipped.emplace(vault::object_id(keys, skip.root, skip.name), &skip);
  for (const auto& object : listing->objects) tables.listed.emplace(object.id, object);
  // The union counts a skill once even when it is local, listed and in the base. Ids found only in
  // the stored state are included so that their bases can be dropped.
  std::set<std::string> ids;
  for (const auto& [id, _] : tables.locals) ids.insert(id);
  for (const auto& [id, _] : tables.skipped) ids.insert(id);
  for (const auto& [id, _] : tables.listed) ids.insert(id);
  for (const auto& [id, _] : inputs.stored->objects) ids.insert(id);
  // Every id costs at most one request and one report item: a run handles a bounded
  // number, and one over it changes nothing.
  if (ids.size() > kMaxRunObjects) co_return std::unexpected(too_many_objects(ids.size()));

  // Walks the separate set, since `decide` may erase from or add to the stored map on the way.
  for (const auto& id : ids) {
    auto decide_op = decide(context, id, tables);
    auto step = co_await std::move(decide_op);
    if (!step) {
      // The state is saved before the error is returned. The report gathered so far is discarded,
      // and a failed save takes the place of the step's own error.
      if (auto saved = context.save(); !saved) co_return std::unexpected(std::move(saved.error()));
      co_return std::unexpected(std::move(step.error()));
    }
  }
  // Reached only when no step ended the run, so an aborted run prunes no backups.
  auto prune_op = runtime::on_blocking_pool([roots = inputs.roots] {
    prune_backups(roots);
    return true;
  });
  co_await std::move(prune_op);

  auto& report = context.report;
  // Items arrive in id order, which means nothing to a reader, so they are put in order of root
  // and then name.
  std::stable_sort(report.items.begin(), report.items.end(), [](const auto& a, const auto& b) {
    return a.root != b.root ? a.root < b.root : a.name < b.name;
  });
  // Synced, skipped and failed items have no counter here and appear just in the list.
  for (const auto& item : report.items) {
    if (item.state == ItemState::Uploaded) ++report.uploaded;
    if (item.state == ItemState::Downloaded) ++report.downloaded;
    if (item.state == ItemState::Removed) ++report.removed;
    if (item.state == ItemState::Conflict) ++report.conflicts;
  }
  report.finished_at = now_millis();
  co_return std::move(report);
}

}  // namespace larkspan::skills::engine
