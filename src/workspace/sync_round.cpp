// One sync round: content (channels, config, projects), memory, commands, then the
// outcome. A failed content step does not stop memory and commands.
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include "base/config/paths.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/exit_signal.hpp"
#include "commands/citation_reporter.hpp"
#include "proxy/core/notices.hpp"
#include "service_identity/workspace_state.hpp"
#include "workspace/apply/apply.hpp"
#include "workspace/apply/memory_sync.hpp"
#include "workspace/codex_child.hpp"
#include "workspace/launch/launch.hpp"
#include "workspace/launch_run.hpp"
#include "workspace/protocol/protocol.hpp"
#include "workspace/receive/import.hpp"
#include "workspace/receive/receive.hpp"
#include "workspace/service/service_client.hpp"
#include "workspace/sync_worker.hpp"

namespace larkspan::workspace {
namespace {

namespace asio = boost::asio;
using service_identity::auth_sync::ManagedConnection;
namespace fs = std::filesystem;

asio::awaitable<AppResult<void>> sync_channels(const ManagedConnection& connection, const fs::path& data_dir,
                                               std::shared_ptr<database::Database> database) {
  auto getting = service::get_json(connection, "/desktop/v1/channels");
  auto answer = co_await std::move(getting);
  if (!answer) co_return fail(std::move(answer.error()));
  if (!*answer) co_return AppResult<void>{};
  auto channels = protocol::parse_channels(**answer);
  if (!channels) co_return fail(std::move(channels.error()));
  auto services = protocol::parse_decision_services(**answer);
  if (!services) co_return fail(std::move(services.error()));
  if (!database) co_return fail(AppError::msg("workspace channels need the database, which is not open"));
  auto applying = runtime::on_blocking_pool(
      [&] { return apply::apply_channels(*database, data_dir, *channels, *services); });
  auto applied = co_await std::move(applying);
  if (!applied) co_return fail(std::move(applied.error()));
  spdlog::info("workspace sync applied {} relay channel(s) and {} decision service(s)", *applied,
               services->size());
  co_return AppResult<void>{};
}

asio::awaitable<AppResult<void>> sync_config(const ManagedConnection& connection, const fs::path& data_dir,
                                             const fs::path& codex_home,
                                             std::shared_ptr<database::Database> database) {
  auto getting = service::get_json(connection, "/desktop/v1/config");
  auto answer = co_await std::move(getting);
  if (!answer) co_return fail(std::move(answer.error()));
  if (!*answer) co_return AppResult<void>{};
  auto config = protocol::parse_config_response(**answer);
  if (!config) co_return fail(std::move(config.error()));
  auto applying = runtime::on_blocking_pool(
      [&] { return apply::apply_policy_overlay(data_dir, codex_home, *config, database.get()); });
  co_return co_await std::move(applying);
}

/// One project's materials and distillations (not offered: none of that kind).
asio::awaitable<AppResult<void>> sync_project_documents(const ManagedConnection& connection,
                                                        const fs::path& data_dir, const fs::path& codex_home,
                                                        const std::string& project_id) {
  std::vector<protocol::MemoryItem> documents;
  for (std::string_view kind : {"materials", "distillations"}) {
    std::string path =
        "/desktop/v1/projects/" + service::encode_path_segment(project_id) + "/" + std::string(kind);
    auto getting = service::get_json(connection, std::move(path));
    auto answer = co_await std::move(getting);
    if (!answer) co_return fail(std::move(answer.error()));
    if (!*answer) continue;
    auto read = protocol::parse_project_documents(**answer, protocol::DocumentKind::Asset);
    if (!read) co_return fail(std::move(read.error()));
    for (auto& document : *read) documents.push_back(std::move(document));
  }
  auto applying = runtime::on_blocking_pool(
      [&] { return apply::apply_project_documents(data_dir, codex_home, project_id, documents); });
  auto applied = co_await std::move(applying);
  if (!applied) co_return fail(std::move(applied.error()));
  co_return AppResult<void>{};
}

/// The projects answer and each project's materials and distillations.
asio::awaitable<AppResult<void>> sync_projects(const ManagedConnection& connection, const fs::path& data_dir,
                                               const fs::path& codex_home) {
  auto getting = service::get_json(connection, "/desktop/v1/projects");
  auto answer = co_await std::move(getting);
  if (!answer) co_return fail(std::move(answer.error()));
  if (!*answer) co_return AppResult<void>{};
  auto projects = protocol::parse_projects(**answer);
  if (!projects) co_return fail(std::move(projects.error()));
  auto listing =
      runtime::on_blocking_pool([&] { return apply::apply_project_list(data_dir, codex_home, *projects); });
  if (auto listed = co_await std::move(listing); !listed) co_return fail(std::move(listed.error()));
  for (const auto& project : *projects) {
    auto syncing = sync_project_documents(connection, data_dir, codex_home, project.id);
    if (auto synced = co_await std::move(syncing); !synced)
      spdlog::warn("workspace documents for one project failed: {}", synced.error().display());
  }
  // A full page may be cut short: documents of unlisted projects stay then.
  if (projects->size() < protocol::kListCap) {
    std::set<std::string> listed;
    for (const auto& project : *projects) listed.insert(project.id);
    auto clearing = runtime::on_blocking_pool(
        [&] { return apply::clear_removed_project_documents(data_dir, codex_home, listed); });
    if (auto cleared = co_await std::move(clearing); !cleared)
      spdlog::warn("workspace documents of removed projects not cleared: {}", cleared.error().display());
  }
  co_return AppResult<void>{};
}

/// The deliveries: applied, then acknowledged in order until one acknowledgement fails.
asio::awaitable<AppResult<void>> sync_deliveries(const ManagedConnection& connection,
                                                 const fs::path& data_dir, const fs::path& codex_home) {
  auto getting = service::get_json(connection, "/desktop/v1/deliveries");
  auto answer = co_await std::move(getting);
  if (!answer) co_return fail(std::move(answer.error()));
  if (!*answer) co_return AppResult<void>{};
  auto deliveries = protocol::parse_deliveries(**answer);
  if (!deliveries) co_return fail(std::move(deliveries.error()));
  auto importing = runtime::on_blocking_pool([&] {
    apply::record_pending_deliveries(data_dir, deliveries->size());
    return apply::import_thread_sessions(data_dir, codex_home, *deliveries);
  });
  auto applied = co_await std::move(importing);
  if (!applied) co_return fail(std::move(applied.error()));
  for (const auto& id : *applied) {
    std::string path = "/desktop/v1/deliveries/" + service::encode_path_segment(id) + "/ack";
    auto acking = service::send_json_body(connection, "POST", std::move(path), "{}");
    auto acked = co_await std::move(acking);
    if (!acked) co_return fail(std::move(acked.error()));
    if (auto mapped = service::check_response_status(*acked); !mapped)
      co_return fail(std::move(mapped.error()));
  }
  co_return AppResult<void>{};
}

asio::awaitable<AppResult<void>> sync_content(const ManagedConnection& connection, const fs::path& data_dir,
                                              const fs::path& codex_home,
                                              std::shared_ptr<database::Database> database) {
  auto channels = sync_channels(connection, data_dir, database);
  if (auto done = co_await std::move(channels); !done) co_return done;
  auto config = sync_config(connection, data_dir, codex_home, database);
  if (auto done = co_await std::move(config); !done) co_return done;
  auto projects = sync_projects(connection, data_dir, codex_home);
  if (auto done = co_await std::move(projects); !done) co_return done;
  auto deliveries = sync_deliveries(connection, data_dir, codex_home);
  if (auto done = co_await std::move(deliveries); !done) co_return done;
  // Delivered threads without a rollout become Codex threads; outcomes stay on the threads.
  auto importing = runtime::on_blocking_pool([&] {
    const auto pending = receive::pending_imports(data_dir);
    if (pending.empty()) return true;
    auto child = start_codex_child(codex_home);
    if (!child) {
      // A start refused or cut short by the program's exit is no error of the threads.
      if (!runtime::exit_begun()) receive::mark_import_errors(data_dir, pending, child.error());
      return true;
    }
    receive::import_deliveries(data_dir, codex_home, pending, **child);
    receive::stop_app_server(std::move(*child));
    return true;
  });
  co_await std::move(importing);
  // Merge into Codex's global state only while ChatGPT is closed; the inbox keeps the work.
  auto merging = runtime::on_blocking_pool([&] {
    if (!receive::has_threads_to_file(data_dir) || receive::chatgpt_control().is_running()) return true;
    auto merged = receive::merge_projects_into_codex_state(data_dir, codex_home);
    if (merged)
      spdlog::info("workspace content applied while ChatGPT was closed: {} project(s), {} thread(s)",
                   merged->projects.size(), merged->threads.size());
    else
      spdlog::warn("workspace content not applied: {}", merged.error().display());
    return true;
  });
  co_await std::move(merging);
  co_return AppResult<void>{};
}

/// The memory sync: the missing documents written, then the member's items and the
/// deletions of vanished chats uploaded batch by batch.
asio::awaitable<AppResult<void>> sync_memory(const ManagedConnection& connection, const fs::path& data_dir,
                                             const fs::path& codex_home) {
  auto getting = service::get_json(connection, "/desktop/v1/memory/sync");
  auto answer = co_await std::move(getting);
  if (!answer) co_return fail(std::move(answer.error()));
  if (!*answer) co_return AppResult<void>{};
  auto parsed = protocol::parse_memory_sync(**answer);
  if (!parsed) co_return fail(std::move(parsed.error()));
  auto preparing = runtime::on_blocking_pool([&]() -> AppResult<std::vector<apply::MemoryBatch>> {
    auto local = apply::collect_local_memory_items(codex_home, config::get_home_dir());
    const auto documents = apply::documents_to_write(parsed->items, local, codex_home);
    if (auto written = apply::write_sync_documents(codex_home, documents); !written)
      return fail(std::move(written.error()));
    apply::drop_delivered_documents(data_dir, local);
    auto batches = apply::build_upload_batches(local, *parsed);
    for (auto& deletions : apply::build_chat_deletions(data_dir, *parsed, codex_home))
      batches.push_back(std::move(deletions));
    return batches;
  });
  auto batches = co_await std::move(preparing);
  if (!batches) co_return fail(std::move(batches.error()));
  for (const auto& batch : *batches) {
    auto putting =
        service::put_json(connection, "/desktop/v1/memory/sync", apply::encode_memory_batch(batch));
    if (auto put = co_await std::move(putting); !put) co_return put;
    auto recording = runtime::on_blocking_pool([&] {
      apply::record_uploaded_chats(data_dir, batch);
      return true;
    });
    co_await std::move(recording);
  }
  co_return AppResult<void>{};
}

/// Records the launch commands, starts the launches to open now (not waited for) and
/// delivers the launches' pending reports until one fails.
asio::awaitable<void> handle_launch_commands(const ManagedConnection& connection, const fs::path& data_dir,
                                             const fs::path& codex_home,
                                             const std::vector<protocol::WorkspaceCommand>& commands) {
  auto recording = runtime::on_blocking_pool([&] {
    const bool running = receive::chatgpt_control().is_running();
    return launch::record_launch_commands(data_dir, codex_home, commands, running, launch::Clock::now(),
                                          commands.size() < protocol::kListCap);
  });
  auto to_open = co_await std::move(recording);
  if (!to_open) {
    spdlog::warn("workspace launches not recorded: {}", to_open.error());
  } else {
    auto executor = co_await asio::this_coro::executor;
    for (const auto& id : *to_open) {
      auto task = open_launch_task(data_dir, id, codex_home);
      asio::co_spawn(executor, std::move(task), asio::detached);
    }
  }
  auto reading = runtime::on_blocking_pool([&] { return launch::pending_reports(data_dir); });
  auto reports = co_await std::move(reading);
  for (const auto& [id, body] : reports) {
    auto sending = service::complete_command(connection, id, body);
    auto delivered = co_await std::move(sending);
    if (!delivered) {
      spdlog::warn("workspace launch {} report not delivered: {}", id, delivered.error().display());
      break;
    }
    const std::string launch_id = id;
    const std::string sent_body = body;
    auto marking = runtime::on_blocking_pool([&] {
      launch::mark_report_delivered(data_dir, launch_id, sent_body);
      return true;
    });
    co_await std::move(marking);
  }
}

/// The team-memory citations since the last report. Never fails the round: every
/// problem is logged and the batch stays pending for a later round.
asio::awaitable<void> report_citations(const ManagedConnection& connection, const fs::path& data_dir,
                                       const fs::path& codex_home,
                                       std::shared_ptr<database::Database> database) {
  const auto reporter = commands::citation_reporter::reporter();
  if (!reporter.build || !reporter.settle || !database) co_return;
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  auto building =
      runtime::on_blocking_pool([&] { return reporter.build(*database, data_dir, codex_home, now_ms()); });
  auto built = co_await std::move(building);
  if (!built) {
    spdlog::warn("team memory citation report skipped: {}", built.error());
    co_return;
  }
  if (!*built) co_return;
  const auto batch = std::move(**built);
  auto sending = service::send_json_body(connection, "POST", "/desktop/v1/team-memory/citations", batch.body);
  auto sent = co_await std::move(sending);
  if (!sent) {
    spdlog::warn("team memory citation report skipped: {}", sent.error().display());
    co_return;
  }
  const auto status = sent->status;
  const bool accepted = status >= 200 && status < 300;
  const bool rejected = status == 400 || status == 413 || status == 422;
  if (status == 404 || status == 501) co_return;
  if (!accepted && !rejected) {
    spdlog::warn("team memory citation report skipped: upload failed: HTTP {}", status);
    co_return;
  }
  auto settling =
      runtime::on_blocking_pool([&] { return reporter.settle(data_dir, batch.batch_id, now_ms()); });
  if (auto settled = co_await std::move(settling); !settled) {
    spdlog::warn("team memory citation report skipped: {}", settled.error());
    co_return;
  }
  if (accepted)
    spdlog::info("team memory citations reported for {} entr(ies)", batch.entries);
  else
    spdlog::warn("team memory citation batch rejected (HTTP {}); dropped {} entr(ies)", status,
                 batch.entries);
}

/// One reclaim: the member's items uploaded (the service must take them when it offers the
/// memory sync), the completion acknowledged, the marker written, then the wipe.
asio::awaitable<AppResult<void>> reclaim_workspace(const ManagedConnection& connection,
                                                   const fs::path& data_dir, const fs::path& codex_home,
                                                   std::shared_ptr<database::Database> database,
                                                   const std::string& command_id) {
  auto getting = service::get_json(connection, "/desktop/v1/memory/sync");
  auto answer = co_await std::move(getting);
  if (!answer) co_return fail(std::move(answer.error()));
  const bool offered = answer->has_value();
  protocol::MemorySyncAnswer parsed;
  if (offered) {
    auto read = protocol::parse_memory_sync(**answer);
    if (!read) co_return fail(std::move(read.error()));
    parsed = std::move(*read);
  }
  auto preparing = runtime::on_blocking_pool([&] {
    auto local = apply::collect_local_memory_items(codex_home, config::get_home_dir());
    apply::drop_delivered_documents(data_dir, local);
    return apply::build_upload_batches(local, parsed);
  });
  const auto batches = co_await std::move(preparing);
  boost::json::array items;
  for (const auto& batch : batches) {
    auto body = apply::encode_memory_batch(batch);
    auto putting = offered
                       ? service::put_json_required(connection, "/desktop/v1/memory/sync", std::move(body))
                       : service::put_json(connection, "/desktop/v1/memory/sync", std::move(body));
    if (auto put = co_await std::move(putting); !put) co_return put;
    for (const auto& object : batch) items.emplace_back(object.client_id);
  }
  auto report = apply::encode_reclaim_report(items);
  if (!report) co_return fail(std::move(report.error()));
  auto completing = service::complete_reclaim_command(connection, command_id, std::move(*report));
  if (auto completed = co_await std::move(completing); !completed) co_return completed;

  auto wiping = runtime::on_blocking_pool([&]() -> AppResult<void> {
    if (auto marked = apply::write_reclaim_marker(data_dir); !marked)
      spdlog::warn("{}; wiping now without the marker", marked.error().display());
    if (!database) return fail(AppError::msg("the workspace wipe needs the database, which is not open"));
    auto wiped = apply::clear_connection_files(*database, data_dir, codex_home);
    if (!wiped) return wiped;
    launch::clear_launches(data_dir);
    return {};
  });
  if (auto wiped = co_await std::move(wiping); !wiped) co_return wiped;
  proxy::notices::push_notice("workspace_reclaim", std::nullopt, std::nullopt,
                              proxy::notices::NoticeSeverity::Warning,
                              std::string("workspace reclaim completed"));
  co_return AppResult<void>{};
}

}  // namespace

asio::awaitable<AppResult<void>> sync_round(ManagedConnection connection, fs::path data_dir,
                                            fs::path codex_home,
                                            std::shared_ptr<database::Database> database) {
  auto content = sync_content(connection, data_dir, codex_home, database);
  auto content_result = co_await std::move(content);
  if (!content_result)
    spdlog::warn("workspace content sync failed; continuing with memory and commands: {}",
                 content_result.error().display());
  auto memory = sync_memory(connection, data_dir, codex_home);
  auto memory_result = co_await std::move(memory);
  auto citations = report_citations(connection, data_dir, codex_home, database);
  co_await std::move(citations);

  // Project removals a wipe put off while ChatGPT ran; then a wipe an earlier reclaim left due.
  auto finishing = runtime::on_blocking_pool([&]() -> AppResult<void> {
    apply::retry_pending_project_removals(data_dir, codex_home);
    if (!apply::reclaim_marker_exists(data_dir)) return {};
    if (!database) return fail(AppError::msg("the workspace wipe needs the database, which is not open"));
    auto wiped = apply::clear_connection_files(*database, data_dir, codex_home);
    if (wiped) launch::clear_launches(data_dir);
    return wiped;
  });
  if (auto finished = co_await std::move(finishing); !finished) co_return finished;

  auto getting = service::get_json(connection, "/desktop/v1/commands");
  auto commands_answer = co_await std::move(getting);
  if (!commands_answer) co_return fail(std::move(commands_answer.error()));
  if (!*commands_answer) {
    auto clearing = runtime::on_blocking_pool([&] {
      apply::set_pending_reclaim(data_dir, false);
      return true;
    });
    co_await std::move(clearing);
  } else {
    auto commands = protocol::parse_commands(**commands_answer);
    if (!commands) co_return fail(std::move(commands.error()));
    auto launching = handle_launch_commands(connection, data_dir, codex_home, *commands);
    co_await std::move(launching);
    std::vector<std::string> reclaims;
    for (const auto& command : *commands)
      if (protocol::is_reclaim_command(command)) reclaims.push_back(command.id);
    const bool pending = !reclaims.empty();
    auto marking = runtime::on_blocking_pool([&] {
      apply::set_pending_reclaim(data_dir, pending);
      return true;
    });
    co_await std::move(marking);
    // One reclaim after another; the first failure leaves the rest for a later round.
    for (const auto& id : reclaims) {
      auto reclaiming = reclaim_workspace(connection, data_dir, codex_home, database, id);
      if (auto reclaimed = co_await std::move(reclaiming); !reclaimed) co_return reclaimed;
    }
  }

  if (!content_result) co_return content_result;
  if (!memory_result) co_return memory_result;
  auto recording = runtime::on_blocking_pool([&] {
    apply::persist_sync_status(data_dir, workspace_state::load_state_summary(data_dir), std::nullopt);
    return true;
  });
  co_await std::move(recording);
  co_return AppResult<void>{};
}

}  // namespace larkspan::workspace
