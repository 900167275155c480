/*
 * Starts short-lived Codex runtimes for the skills scan, with selected features switched off, and
 * uses them to list MCP servers or toggle a skill. The path is locate_runtime, then
 * start_scan_runtime, one request, then shutdown_runtime. Requests block on their reply, so this
 * work belongs on the blocking pool, as the toggle command does. One process-wide flag, held
 * through ScanPermit, lets a single holder work at a time. Errors are a message key, in some cases
 * followed by a newline and detail.
 */
#include "skills/scan_runtime.hpp"

#include <atomic>

#include "base/runtime/blocking.hpp"
#include "base/support/text.hpp"
#include "codex/cli/discovery.hpp"
#include "codex/config/codex_config.hpp"
#include "commands/async_command.hpp"
#include "proxy/upstream/egress.hpp"

namespace larkspan::skills::scan {
namespace runtime_detail {
namespace {

namespace asio = boost::asio;

std::atomic<bool>& scan_lock_flag() {
  static std::atomic<bool> held{false};
  return held;
}

// Accepts ASCII letters, digits, hyphen and underscore. A dot is refused because the name becomes
// one segment of a dotted config key, where "a.b" would read as two.
bool is_plain_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

/// Unicode scalar values of UTF-8 text.
std::size_t count_characters(std::string_view text) {
  // Counts the bytes that aren't continuation bytes, which is one per character in valid UTF-8.
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace
}  // namespace runtime_detail

using namespace runtime_detail;

ScanPermit::~ScanPermit() {
  // Only the permit that holds the flag clears it, so destroying an empty one can't release
  // another caller's lock.
  if (held_) scan_lock_flag().store(false);
}

std::optional<ScanPermit> try_scan_lock() {
  bool expected = false;
  // Swaps false for true in one atomic step and never waits: a second caller gets nullopt at once.
  if (!scan_lock_flag().compare_exchange_strong(expected, true)) return std::nullopt;
  ScanPermit permit;
  permit.held_ = true;
  // The local permit is destroyed on return, so moving it into the optional must leave its held_
  // false; otherwise the lock would be freed before the caller has it.
  return permit;
}

// Whatever the reason a search fails, the caller gets the same general runtime error.
std::expected<ScanRuntimeTarget, std::string> locate_runtime() {
  const auto home = codex_config::get_codex_config_dir();
  auto found = codex_cli::locate_codex_cli(home);
  if (!found) return std::unexpected(std::string(kRuntimeError));
  return ScanRuntimeTarget{home, found->path, found->version};
}

std::vector<codex_app_server::OverrideEntry> isolation_overrides(
    const std::vector<std::string>& mcp_server_names) {
  // These entries apply to each runtime started here, whether or not server names are given.
  std::vector<codex_app_server::OverrideEntry> out{{"analytics.enabled", false},
                                                   {"notify", boost::json::array{}},
                                                   {"features.hooks", false},
                                                   {"features.remote_control", false}};
  // A name that isn't plain gets no entry, so its server keeps the configured setting.
  for (const auto& name : mcp_server_names) {
    if (is_plain_name(name)) out.push_back({"mcp_servers." + name + ".enabled", false});
  }
  return out;
}

std::expected<std::unique_ptr<codex_app_server::NativeRuntime>, std::string> start_scan_runtime(
    const ScanRuntimeTarget& target, const std::vector<std::string>& mcp_server_names,
    const std::optional<std::string>& capture_base_url) {
  auto overrides = isolation_overrides(mcp_server_names);
  if (capture_base_url) {
    // Selects the provider defined a few lines below, so this value and the suffix of the
    // "model_providers." key must stay equal. Without a capture address neither entry is added and
    // the configured provider stays in use.
    overrides.push_back({"model_provider", "larkspan_skills_scan"});
    boost::json::object provider;
    provider["name"] = "Larkspan skills scan";
    provider["base_url"] = *capture_base_url;
    provider["wire_api"] = "responses";
    provider["supports_websockets"] = false;
    overrides.push_back({"model_providers.larkspan_skills_scan", std::move(provider)});
  }
  // Points the child at the same home directory that was used to locate the program, so both work
  // from one configuration.
  const std::vector<codex_app_server::EnvEntry> environment{{"CODEX_HOME", target.codex_home.string()}};
  auto started = codex_app_server::start_runtime(target.program, overrides, environment,
                                                 proxy::upstream::codex_child_env());
  if (!started) return std::unexpected(std::string(kRuntimeError) + "\n" + started.error().display());
  return std::move(*started);
}

// Starts its runtime with no server names, because finding them is the purpose of the call. It
// fails only if the runtime can't start; a failed request or a reply without the expected objects
// gives an empty list.
std::expected<std::vector<std::string>, std::string> mcp_server_names(const ScanRuntimeTarget& target,
                                                                      const std::filesystem::path& folder) {
  auto started = start_scan_runtime(target, {}, std::nullopt);
  if (!started) return std::unexpected(std::move(started.error()));
  auto runtime = std::move(*started);
  auto reply = runtime->boxed_request("config/read", boost::json::object{{"cwd", folder.string()}}).get();
  // The reply has already been received, so the runtime can be shut down before the reply is read,
  // and this happens whether or not the request succeeded.
  codex_app_server::shutdown_runtime(std::move(runtime));
  std::vector<std::string> names;
  const auto* root = reply ? reply->if_object() : nullptr;
  const auto* config = root ? root->if_contains("config") : nullptr;
  const auto* servers =
      config && config->is_object() ? config->get_object().if_contains("mcp_servers") : nullptr;
  if (servers == nullptr || !servers->is_object()) return names;
  for (const auto& entry : servers->get_object()) names.emplace_back(entry.key());
  return names;
}

std::string model_error(std::optional<std::string_view> message) {
  std::string text(text::trim(message.value_or("")));
  // Drops a trailing address: "request failed, url: http..." becomes "request failed". The
  // separator is 7 characters long, hence cut + 7, and the text is left alone when no "http"
  // follows it.
  if (const auto cut = text.find(", url: "); cut != std::string::npos) {
    const std::string_view after = std::string_view(text).substr(cut + 7);
    if (after.size() >= 4 && after.starts_with("http")) {
      text.resize(cut);
      text = std::string(text::trim(text));
    }
  }
  // Tested after the cut, so a message made up of nothing but an address also gets the plain key
  // without detail.
  if (text.empty()) return "doctor.skills.errors.model";
  // Redaction comes before shortening, so the redactor sees whole tokens and not one split at the
  // 500 mark.
  text = codex_config::redact_route_tokens(text);
  // Exactly 500 characters pass unchanged; 501 are cut to 500 plus an ellipsis. The loop moves by
  // whole characters, so `at` ends on a boundary.
  if (count_characters(text) > 500) {
    std::size_t kept = 0;
    std::size_t at = 0;
    while (at < text.size() && kept < 500) {
      ++at;
      while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
      ++kept;
    }
    text.resize(at);
    text += "\u2026";
  }
  return "doctor.skills.errors.modelDetail\n" + text;
}

AppResult<void> register_set_enabled_command(commands::CommandTable& table) {
  return commands::register_async_awaitable(
      table, "skills_scan_set_enabled",
      [](commands::CommandArgs args) -> asio::awaitable<commands::CommandResult> {
        auto fail = [](std::string text) {
          return commands::CommandResult(std::unexpect, commands::CommandFailure(std::move(text)));
        };
        auto name = args.opt_text("name");
        if (!name) co_return std::unexpected(commands::CommandFailure(name.error()));
        auto path = args.opt_path("path");
        if (!path) co_return std::unexpected(commands::CommandFailure(path.error()));
        auto enabled = args.boolean("enabled");
        if (!enabled) co_return std::unexpected(commands::CommandFailure(enabled.error()));
        // The permit lives in the coroutine until it returns, so it covers both the lookup and the
        // write below. A caller that finds the lock taken is turned away and not queued.
        auto permit = try_scan_lock();
        if (!permit) co_return fail(std::string(kBusy));
        auto locate_op = runtime::on_blocking_pool([] { return locate_runtime(); });
        auto target = co_await std::move(locate_op);
        if (!target) co_return fail(std::move(target.error()));
        // A blank value counts as missing, though the original untrimmed text is what gets sent.
        const bool has_name = *name && !text::trim(**name).empty();
        const bool has_path = *path && !text::trim(**path).empty();
        // The equality is true when both selectors are given or neither is, so exactly one must be
        // present, and a path must be absolute. This runs after the lookup, so a missing runtime
        // is reported ahead of a bad selector.
        if (has_name == has_path || (has_path && !std::filesystem::path(**path).is_absolute())) {
          co_return fail("doctor.skills.errors.selector");
        }
        boost::json::object params;
        if (has_path) {
          params["path"] = **path;
        } else {
          params["name"] = **name;
        }
        params["enabled"] = *enabled;
        // Owns copies of the target and parameters because it runs on a pool thread.
        auto work = [target = *target, params = std::move(params)]() -> std::expected<bool, std::string> {
          auto started = start_scan_runtime(target, {}, std::nullopt);
          if (!started) return std::unexpected(std::move(started.error()));
          auto runtime = std::move(*started);
          auto reply = runtime->boxed_request("skills/config/write", params).get();
          // Shut down before the reply is checked, so the error returns below don't leave the
          // runtime running.
          codex_app_server::shutdown_runtime(std::move(runtime));
          if (!reply) return std::unexpected("doctor.skills.errors.toggle\n" + reply.error().display());
          const auto* object = reply->if_object();
          // Returns the state the runtime reports, which may differ from the one requested. A
          // missing or non-boolean value is a protocol error and isn't taken as false.
          const auto* effective = object ? object->if_contains("effectiveEnabled") : nullptr;
          if (effective == nullptr || !effective->is_bool())
            return std::unexpected(std::string(kProtocolError));
          return effective->as_bool();
        };
        auto work_op = runtime::on_blocking_pool(std::move(work));
        auto result = co_await std::move(work_op);
        if (!result) co_return fail(std::move(result.error()));
        co_return boost::json::value(*result);
      });
}

}  // namespace larkspan::skills::scan
