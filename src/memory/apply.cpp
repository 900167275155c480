#include "memory/apply.hpp"

#include <algorithm>

#include "base/runtime/blocking.hpp"
#include "base/runtime/runtime.hpp"
#include "memory/judge.hpp"
#include "memory/team_files.hpp"

namespace larkspan::memory {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxLocalEntries = 200;

bool suppressed_in(const team::SuppressionMap& map, const std::string& slug, const std::string& id) {
  const auto found = map.find(slug);
  return found != map.end() &&
         std::find(found->second.begin(), found->second.end(), id) != found->second.end();
}

}  // namespace

runtime::RuntimeLock& team_memory_lock() {
  static auto* const lock = new runtime::RuntimeLock();  // never destroyed (see the lock)
  return *lock;
}

ConnectionLoader managed_connection_loader() {
  return []() -> AppResult<std::optional<sync::Connection>> {
    return service_identity::auth_sync::load_managed_connection();
  };
}

namespace apply {

std::vector<sync::ContributionRepo> build_contributions(const std::vector<CollectedRepo>& groups,
                                                        const team::SuppressionMap& suppressed) {
  std::vector<sync::ContributionRepo> out;
  for (const auto& group : groups) {
    sync::ContributionRepo repo{group.repo, group.slug, {}};
    for (const auto& entry : group.entries) {
      if (!suppressed_in(suppressed, group.slug, entry.id)) repo.entries.push_back(entry);
    }
    if (!repo.entries.empty()) out.push_back(std::move(repo));
  }
  return out;
}

asio::awaitable<Exchanged> exchange(const ConnectionLoader& load_connection,
                                    std::vector<sync::ContributionRepo> contributions,
                                    std::filesystem::path data_dir) {
  Exchanged out;
  auto load = [load_connection] { return load_connection(); };
  auto loaded = co_await runtime::on_blocking_pool(std::move(load));
  if (!loaded) {
    out.channel.error = loaded.error().display();
    co_return out;
  }
  if (!*loaded) co_return out;
  const sync::Connection connection = std::move(**loaded);
  out.channel.status = team::ChannelStatus::Ready;
  out.channel.origin = connection.service_origin;

  const std::size_t count = contributions.size();
  auto pushed = co_await sync::push_contributions(connection, std::move(contributions));
  if (pushed && !*pushed) {
    out.channel.status = team::ChannelStatus::NotDeployed;
    co_return out;
  }
  if (pushed)
    out.channel.pushed = count;
  else
    out.channel.error = pushed.error();

  auto flagged = co_await sync::push_flags(connection, data_dir);
  if (!flagged) out.channel.error = flagged.error();

  auto fetched = co_await sync::fetch_resources(connection);
  if (!fetched) {
    out.channel.error = fetched.error();
  } else if (!*fetched) {
    out.channel.status = team::ChannelStatus::NotDeployed;
  } else {
    out.channel.received = (*fetched)->size();
    out.pulled = std::move(**fetched);
  }
  co_return out;
}

std::vector<team::TeamResource> local_resources(const std::vector<CollectedRepo>& groups,
                                                const team::SuppressionMap& suppressed) {
  std::vector<team::TeamResource> resources;
  for (const auto& group : groups) {
    if (!judge::is_valid_slug(group.slug)) continue;
    auto resource = std::find_if(resources.begin(), resources.end(),
                                 [&](const team::TeamResource& r) { return r.slug == group.slug; });
    if (resource == resources.end()) {
      resources.push_back(team::TeamResource{group.repo, group.slug, {}, 0});
      resource = std::prev(resources.end());
    }
    std::vector<std::string> seen_here;
    for (const auto& entry : group.entries) {
      if (suppressed_in(suppressed, group.slug, entry.id)) {
        ++resource->suppressed;
        continue;
      }
      if (std::find(seen_here.begin(), seen_here.end(), entry.id) != seen_here.end()) continue;
      seen_here.push_back(entry.id);
      auto existing = std::find_if(resource->entries.begin(), resource->entries.end(),
                                   [&](const team::TeamEntry& e) { return e.id == entry.id; });
      if (existing != resource->entries.end()) {
        ++existing->contributors;
      } else {
        resource->entries.push_back(team::TeamEntry{entry.id, entry.text, entry.group, 1, entry.kind});
      }
    }
  }
  for (auto& resource : resources) {
    std::stable_sort(resource.entries.begin(), resource.entries.end(),
                     [](const team::TeamEntry& a, const team::TeamEntry& b) {
                       if (a.kind != b.kind) return a.kind == EntryKind::Knowledge;
                       if (a.contributors != b.contributors) return a.contributors > b.contributors;
                       return a.text < b.text;
                     });
    if (resource.entries.size() > kMaxLocalEntries) resource.entries.resize(kMaxLocalEntries);
  }
  std::erase_if(resources, [](const team::TeamResource& r) { return r.entries.empty(); });
  std::stable_sort(resources.begin(), resources.end(),
                   [](const team::TeamResource& a, const team::TeamResource& b) { return a.slug < b.slug; });
  return resources;
}

std::pair<std::vector<team::TeamResource>, bool> choose_resources(
    const std::optional<team::TeamMemoryChannel>& outcome,
    std::optional<std::vector<team::TeamResource>> pulled, const team::SuppressionMap& suppressed,
    const std::vector<CollectedRepo>& groups, const std::set<std::string>& written_slugs) {
  if (pulled) {
    for (auto& resource : *pulled) {
      const auto before = resource.entries.size();
      std::erase_if(resource.entries,
                    [&](const team::TeamEntry& e) { return suppressed_in(suppressed, resource.slug, e.id); });
      resource.suppressed += before - resource.entries.size();
    }
    std::erase_if(*pulled, [](const team::TeamResource& r) { return r.entries.empty(); });
    return {std::move(*pulled), true};
  }
  auto local = local_resources(groups, suppressed);
  const bool local_only =
      !outcome || (outcome->status == team::ChannelStatus::NotConfigured && !outcome->error);
  if (local_only) {
    const bool any = !local.empty();
    return {std::move(local), any};
  }
  std::erase_if(local, [&](const team::TeamResource& r) { return written_slugs.contains(r.slug); });
  return {std::move(local), false};
}

std::map<std::string, std::vector<std::string>> hints_by_slug(const std::vector<CollectedRepo>& groups) {
  std::map<std::string, std::vector<std::string>> hints;
  for (const auto& group : groups) hints[group.slug] = group.local_dirs;
  return hints;
}

}  // namespace apply

asio::awaitable<std::expected<status::TeamMemoryStatus, std::string>> apply_team_memory(
    std::shared_ptr<database::Database> db, MemoryPaths paths, bool use_channel,
    ConnectionLoader load_connection) {
  auto held = team_memory_lock().try_acquire();
  if (!held) co_return std::unexpected(std::string("memory.busy"));

  auto collect = [paths] { return collect::collect_notes(paths.codex_home, paths.user_home); };
  auto collected = co_await runtime::on_blocking_pool(std::move(collect));
  if (!collected) co_return std::unexpected(std::move(collected.error()));
  co_await judge::run_judge(db, *collected);

  // The marks decide what is shared and written: marks that cannot be read end the run before
  // anything is sent or written, never taken as none.
  auto read_suppressed = [paths] { return team::read_suppressed(paths.data_dir); };
  auto read = co_await runtime::on_blocking_pool(std::move(read_suppressed));
  if (!read) co_return std::unexpected(std::move(read.error()));
  const team::SuppressionMap suppressed = std::move(*read);
  // So does a manifest that cannot be read: the run could not record the files it writes.
  auto read_manifest = [paths] {
    return team::read_manifest(team::manifest_path(paths.data_dir), team::resources_dir(paths.codex_home));
  };
  if (auto manifest = co_await runtime::on_blocking_pool(std::move(read_manifest)); !manifest) {
    co_return std::unexpected(std::move(manifest.error()));
  }

  std::optional<team::TeamMemoryChannel> outcome;
  std::optional<std::vector<team::TeamResource>> pulled;
  if (use_channel) {
    auto contributions = apply::build_contributions(collected->repos, suppressed);
    auto exchanged = co_await apply::exchange(load_connection, std::move(contributions), paths.data_dir);
    outcome = std::move(exchanged.channel);
    pulled = std::move(exchanged.pulled);
  }

  auto list = [paths] { return team::list_written_resources(paths.codex_home, paths.data_dir); };
  const auto written = co_await runtime::on_blocking_pool(std::move(list));
  std::set<std::string> written_slugs;
  for (const auto& resource : written) written_slugs.insert(resource.slug);

  auto [resources, authoritative] =
      apply::choose_resources(outcome, std::move(pulled), suppressed, collected->repos, written_slugs);
  auto hints = apply::hints_by_slug(collected->repos);
  auto write = [paths, resources = std::move(resources), hints = std::move(hints),
                authoritative = authoritative] {
    return team::write_team_memory(paths.codex_home, paths.data_dir, resources, hints, authoritative);
  };
  auto wrote = co_await runtime::on_blocking_pool(std::move(write));
  if (!wrote) co_return std::unexpected(std::move(wrote.error()));

  // The answer shows the collection this run judged and shared, with the judge's count, not a
  // new one in which the notes held back would be listed again.
  auto build_status = [db, paths, outcome, judged = std::move(*collected)]() mutable {
    return status::team_memory_status(db.get(), paths, outcome, std::move(judged));
  };
  auto answer = co_await runtime::on_blocking_pool(std::move(build_status));
  co_return answer;
}

}  // namespace larkspan::memory
