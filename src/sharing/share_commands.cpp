#include "sharing/share_commands.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/runtime/blocking.hpp"
#include "commands/async_command.hpp"
#include "sharing/control.hpp"
#include "sharing/job_requests.hpp"
#include "sharing/links.hpp"
#include "sharing/share_create.hpp"
#include "sharing/state_files.hpp"

namespace larkspan::sharing {

namespace asio = boost::asio;

asio::awaitable<SharingResult<std::vector<std::string>>> share_branch_threads(const ServiceContext& context,
                                                                              std::string share_id) {
  ServiceRequestOptions options;
  options.time_limit = std::chrono::seconds(20);
  auto listing = service_request(context, "/api/owner/shares", std::move(options));
  auto reply = co_await std::move(listing);
  if (!reply) co_return std::unexpected(reply.error());
  const auto* object = reply->if_object();
  const auto* shares = object ? object->if_contains("shares") : nullptr;
  if (shares != nullptr && shares->is_array()) {
    for (const auto& share : shares->get_array()) {
      const auto* id = share.is_object() ? share.get_object().if_contains("id") : nullptr;
      if (id == nullptr || !id->is_string() || id->get_string() != share_id) continue;
      std::vector<std::string> threads;
      const auto* branches = share.get_object().if_contains("branches");
      if (branches != nullptr && branches->is_array()) {
        for (const auto& branch : branches->get_array()) {
          auto thread = value_str(branch, "threadId");
          if (thread && std::find(threads.begin(), threads.end(), *thread) == threads.end())
            threads.emplace_back(*thread);
        }
      }
      co_return threads;
    }
  }
  co_return std::unexpected(error("Sharing link was not found"));
}

asio::awaitable<SharingResult<boost::json::value>> handoff(SharingConfig connection, std::string share_id,
                                                           std::string thread_id) {
  auto context = http_client(connection);
  if (!context) co_return std::unexpected(context.error());
  ServiceRequestOptions options;
  options.time_limit = std::chrono::seconds(20);
  auto asking = service_request(
      *context, share_path(share_id, "/branches/" + encode_path_segment(thread_id) + "/handoff"),
      std::move(options));
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(reply.error());
  const auto state_path = path_in_dir(connection.path, "state.json");
  auto reading = runtime::on_blocking_pool([state_path] {
    return read_json_file(state_path, boost::json::object{{"jobs", boost::json::object{}}});
  });
  auto state = co_await std::move(reading);
  if (!state) co_return std::unexpected(state.error());
  bool busy = false;
  const auto* object = state->if_object();
  const auto* jobs = object ? object->if_contains("jobs") : nullptr;
  if (jobs != nullptr && jobs->is_object()) {
    for (const auto& entry : jobs->get_object()) {
      const auto* job = entry.value().is_object() ? entry.value().get_object().if_contains("job") : nullptr;
      if (job == nullptr || !job->is_object()) continue;
      const auto* share = job->get_object().if_contains("shareId");
      if (share == nullptr || !share->is_string() || share->get_string() != share_id) continue;
      const auto* outer = entry.value().get_object().if_contains("threadId");
      const auto* inner = job->get_object().if_contains("threadId");
      auto names = [&](const boost::json::value* v) {
        return v != nullptr && v->is_string() && v->get_string() == thread_id;
      };
      if (names(outer) || names(inner)) busy = true;
    }
  }
  auto flag = [&](std::string_view key) {
    const auto* member = reply->is_object() ? reply->get_object().if_contains(key) : nullptr;
    return member != nullptr && member->is_bool() && member->get_bool();
  };
  const bool paused = flag("paused");
  const bool ready = paused && flag("ready") && !busy;
  co_return boost::json::value(boost::json::object{{"paused", paused}, {"ready", ready}});
}

namespace {

using commands::CommandArgs;
using commands::CommandFailure;
using commands::CommandResult;

CommandResult refused(std::string text) { return std::unexpected(CommandFailure(std::move(text))); }

boost::json::value input_value(CommandArgs& args) {
  auto member = args.optional("input");
  if (!member || *member == nullptr) return boost::json::object{};
  return **member;
}

/// The Codex path of the active connection; none without a configured connection.
asio::awaitable<std::expected<std::optional<std::filesystem::path>, std::string>> codex_path_of_connection(
    std::shared_ptr<database::Database> db) {
  if (!db) co_return std::unexpected(std::string("database is not open"));
  auto loading = load_active_connection(db);
  auto outcome = co_await std::move(loading);
  if (auto* failure = std::get_if<SharingError>(&outcome)) co_return std::unexpected(error_message(*failure));
  if (auto* connection = std::get_if<SharingConfig>(&outcome)) co_return connection->codex_path;
  co_return std::optional<std::filesystem::path>{};
}

asio::awaitable<CommandResult> pause_body(SharingConfig connection, boost::json::value input) {
  const auto* object = input.if_object();
  auto share = input_str(input, "shareId");
  const auto* paused = object ? object->if_contains("paused") : nullptr;
  const auto* wait = object ? object->if_contains("waitForIdle") : nullptr;
  if (object == nullptr || !share || !valid_id(*share, 8, 101) || paused == nullptr || !paused->is_bool() ||
      (wait != nullptr && !wait->is_bool())) {
    co_return refused("Invalid sharing pause request");
  }
  auto context = http_client(connection);
  if (!context) co_return refused(user_error(context.error()));
  const auto path = share_path(*share, "");
  auto patch = [&](bool value) {
    ServiceRequestOptions options;
    options.method = ServiceMethod::Patch;
    options.body = boost::json::object{{"paused", value}};
    options.time_limit = std::chrono::seconds(20);
    return service_request(*context, path, std::move(options));
  };
  if (!paused->get_bool()) {
    auto listing = share_branch_threads(*context, *share);
    if (auto threads = co_await std::move(listing); !threads) co_return refused(user_error(threads.error()));
    auto resuming = patch(false);
    auto reply = co_await std::move(resuming);
    if (!reply) co_return refused(user_error(reply.error()));
    co_return std::move(*reply);
  }
  auto pausing = patch(true);
  if (auto reply = co_await std::move(pausing); !reply) co_return refused(user_error(reply.error()));
  if (wait == nullptr || !wait->get_bool()) co_return boost::json::value(boost::json::object{{"ok", true}});
  auto listing = share_branch_threads(*context, *share);
  auto threads = co_await std::move(listing);
  if (!threads) co_return refused(user_error(threads.error()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
  while (!threads->empty()) {
    bool all_ready = true;
    for (const auto& thread : *threads) {
      auto asking = handoff(connection, *share, thread);
      auto state = co_await std::move(asking);
      if (!state) co_return refused(user_error(state.error()));
      const auto* ready = state->as_object().if_contains("ready");
      if (ready == nullptr || !ready->is_bool() || !ready->get_bool()) all_ready = false;
    }
    if (all_ready) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return refused("分享已暂停，当前回答仍在生成。\n请稍后再打开聊天。");
    }
    auto sleeping = sleep_or_stop(std::chrono::seconds(1), StopSignal());
    co_await std::move(sleeping);
  }
  co_return boost::json::value(boost::json::object{{"ok", true}});
}

}  // namespace

AppResult<void> register_share_commands(commands::CommandTable& table, DatabaseSource database) {
  auto list = [database](CommandArgs) -> asio::awaitable<CommandResult> {
    auto loading = command_connection(database());
    auto connection = co_await std::move(loading);
    if (!connection) co_return refused(connection.error());
    auto context = http_client(*connection);
    if (!context) co_return refused(user_error(context.error()));
    ServiceRequestOptions options;
    options.time_limit = std::chrono::seconds(20);
    auto listing = service_request(*context, "/api/owner/shares", std::move(options));
    auto reply = co_await std::move(listing);
    if (!reply) co_return refused(user_error(reply.error()));
    const auto file = connection->path;
    auto reading = runtime::on_blocking_pool(
        [file] { return read_json_file(path_in_dir(file, "links.json"), boost::json::object{}); });
    auto links_read = co_await std::move(reading);
    const boost::json::value links = links_read ? *links_read : boost::json::value(boost::json::object{});
    const double now = now_millis();
    boost::json::array shares;
    if (const auto* object = reply->if_object()) {
      if (const auto* listed = object->if_contains("shares"); listed != nullptr && listed->is_array())
        shares = listed->get_array();
    }
    std::vector<std::string> ended;
    for (auto& share : shares) merge_share_link(share, links, now, ended);
    bool stale_snapshots = false;
    if (const auto* all = links.if_object()) {
      for (const auto& entry : *all) {
        if (entry.value().is_object() && entry.value().get_object().contains("sourceMessages"))
          stale_snapshots = true;
      }
    }
    if (!ended.empty() || stale_snapshots) {
      auto pruning = runtime::on_blocking_pool([file, ended] {
        prune_links(file, ended);
        return true;
      });
      co_await std::move(pruning);
    }
    co_return boost::json::value(boost::json::object{{"shares", std::move(shares)}});
  };
  auto revoke = [database](CommandArgs args) -> asio::awaitable<CommandResult> {
    auto loading = command_connection(database());
    auto connection = co_await std::move(loading);
    if (!connection) co_return refused(connection.error());
    auto share = parse_share_id(input_value(args));
    if (!share) co_return refused(share.error());
    auto context = http_client(*connection);
    if (!context) co_return refused(user_error(context.error()));
    ServiceRequestOptions options;
    options.method = ServiceMethod::Delete;
    options.time_limit = std::chrono::seconds(20);
    auto deleting = service_request(*context, share_path(*share, ""), std::move(options));
    auto reply = co_await std::move(deleting);
    if (!reply) co_return refused(user_error(reply.error()));
    auto pruning = runtime::on_blocking_pool([file = connection->path, id = *share] {
      prune_links(file, {id});
      return true;
    });
    co_await std::move(pruning);
    co_return std::move(*reply);
  };
  auto handoff_status = [database](CommandArgs args) -> asio::awaitable<CommandResult> {
    auto loading = command_connection(database());
    auto connection = co_await std::move(loading);
    if (!connection) co_return refused(connection.error());
    const auto input = input_value(args);
    auto share = input_str(input, "shareId");
    auto thread = input_str(input, "threadId");
    if (!share || !valid_id(*share, 8, 101) || !thread || !valid_id(*thread, 16, 100)) {
      co_return refused("Invalid sharing handoff request");
    }
    auto asking = handoff(*connection, *share, *thread);
    auto state = co_await std::move(asking);
    if (!state) co_return refused(user_error(state.error()));
    co_return std::move(*state);
  };
  auto pause = [database](CommandArgs args) -> asio::awaitable<CommandResult> {
    auto loading = command_connection(database());
    auto connection = co_await std::move(loading);
    if (!connection) co_return refused(connection.error());
    const auto started = std::chrono::steady_clock::now();
    const auto input = input_value(args);
    auto running = pause_body(*connection, input);
    auto result = co_await std::move(running);
    const auto* object = input.if_object();
    const auto* paused = object ? object->if_contains("paused") : nullptr;
    const bool valid_request = result || !result.error().error.is_string() ||
                               result.error().error.get_string() != "Invalid sharing pause request";
    if (valid_request) {
      spdlog::info(
          "[sharing] pause requested={} success={} elapsed_ms={}",
          paused != nullptr && paused->is_bool() && paused->get_bool(), result.has_value(),
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
              .count());
    }
    co_return result;
  };
  auto create = [database](CommandArgs args) -> asio::awaitable<CommandResult> {
    auto loading = command_connection(database());
    auto connection = co_await std::move(loading);
    if (!connection) co_return refused(connection.error());
    auto creating = create_share(input_value(args), std::move(*connection));
    auto created = co_await std::move(creating);
    if (!created) co_return refused(user_error(created.error()));
    if (auto* object = created->if_object()) object->erase("key");
    co_return std::move(*created);
  };
  auto read = [database](CommandArgs args) -> asio::awaitable<CommandResult> {
    auto loading = codex_path_of_connection(database());
    auto codex_path = co_await std::move(loading);
    if (!codex_path) co_return refused(codex_path.error());
    const std::string thread = input_str(input_value(args), "threadId").value_or("");
    if (!valid_id(thread, 16, 100)) co_return refused("Invalid thread ID");
    auto reading =
        runtime::on_blocking_pool([path = *codex_path, thread] { return read_shared_thread(path, thread); });
    auto answer = co_await std::move(reading);
    if (!answer) co_return refused(user_error(answer.error()));
    co_return boost::json::value(std::move(*answer));
  };
  auto threads = [database](CommandArgs) -> asio::awaitable<CommandResult> {
    auto loading = codex_path_of_connection(database());
    auto codex_path = co_await std::move(loading);
    if (!codex_path) co_return refused(codex_path.error());
    auto listing = runtime::on_blocking_pool([path = *codex_path] { return thread_picker(path); });
    auto answer = co_await std::move(listing);
    if (!answer) co_return refused(user_error(answer.error()));
    co_return boost::json::value(std::move(*answer));
  };
  using commands::register_async_awaitable;
  if (auto r = register_async_awaitable(table, "sharing_create", create); !r) return r;
  if (auto r = register_async_awaitable(table, "sharing_read", read); !r) return r;
  if (auto r = register_async_awaitable(table, "sharing_threads", threads); !r) return r;
  if (auto r = register_async_awaitable(table, "sharing_list", list); !r) return r;
  if (auto r = register_async_awaitable(table, "sharing_revoke", revoke); !r) return r;
  if (auto r = register_async_awaitable(table, "sharing_handoff_status", handoff_status); !r) return r;
  return register_async_awaitable(table, "sharing_pause", pause);
}

}  // namespace larkspan::sharing
