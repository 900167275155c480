/*
 * Registers the doctor's commands and connects each one to the module that does its work. The
 * handlers are coroutines of a common shape: they parse their arguments, return a CommandFailure
 * if that fails, await the work and convert the result to JSON. Hook, settings and bundle file
 * work goes to the blocking pool so that it does not hold up the awaiting thread. Two process-wide
 * flags refuse overlapping scans and overlapping hook removals. The scan, startup and versions
 * handlers keep a reference to the feature context, which must therefore outlive the command
 * table.
 */
#include "doctor/feature.hpp"

#include <spdlog/spdlog.h>

#include <atomic>

#include "base/runtime/blocking.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "codex/config/codex_config.hpp"
#include "commands/async_command.hpp"
#include "database/dao/settings.hpp"
#include "doctor/export_bundle.hpp"
#include "doctor/hook_registry.hpp"
#include "doctor/hooks.hpp"
#include "doctor/scan.hpp"
#include "doctor/scan_probes.hpp"
#include "doctor/startup_check.hpp"
#include "doctor/titles/commands.hpp"
#include "doctor/versions.hpp"
#include "proxy/core/notices.hpp"
#include "proxy/core/ui_language.hpp"
#include "proxy/forward/call_output_diagnostics.hpp"
#include "settings/accessors.hpp"
#include "usage/codex_compat/codex_compat.hpp"

namespace larkspan::doctor {
namespace {

using boost::asio::awaitable;
using commands::CommandArgs;
using commands::CommandFailure;
using commands::CommandResult;

/// The one scan permit: a second scan while one runs is refused, not queued.
std::atomic<bool>& scan_permit() {
  // A function-local static gives the whole process one flag, initialised on first use.
  static std::atomic<bool> taken{false};
  return taken;
}

/// Gives the permit back on every way out of the scan, a dropped task included.
struct PermitHold {
  // Create a hold only after winning the permit; one made on the refused path would release the
  // running scan's permit when destroyed.
  ~PermitHold() { scan_permit().store(false); }
};

// The arguments are taken by value because a coroutine can outlive the caller's variables;
// by-value parameters live in its frame across each suspension.
awaitable<CommandResult> scan_command(CommandArgs args, ScanProbes probes) {
  auto request = args.record<DoctorRequest>("request");
  if (!request) co_return std::unexpected(CommandFailure(request.error()));
  if (auto checked = args.check_path("request", request->project_path.value_or("")); !checked)
    co_return std::unexpected(CommandFailure(checked.error()));
  // exchange sets the flag and returns its old value in one atomic step, so two callers cannot
  // both see it free. It comes after the argument checks, whose early returns therefore have
  // nothing to release.
  if (scan_permit().exchange(true)) co_return std::unexpected(CommandFailure(std::string("doctor.busy")));
  PermitHold hold;
  auto scanning = run_scan(std::move(*request), std::move(probes));
  auto report = co_await std::move(scanning);
  if (!report) co_return std::unexpected(CommandFailure(std::move(report.error())));
  co_return record::to_value(*report);
}

/// Removals run one at a time; a second one is refused at once.
std::atomic<bool>& hook_removal_lock() {
  static std::atomic<bool> taken{false};
  return taken;
}

awaitable<CommandResult> hooks_scan_command(CommandArgs args) {
  auto project = args.opt_path("projectPath");
  if (!project) co_return std::unexpected(CommandFailure(project.error()));
  // The path is moved into the closure, so the pool thread works on its own data and not on this
  // coroutine's frame.
  auto task = [project = std::move(*project)] { return hooks::scan_hooks(project); };
  auto scanning = ::larkspan::runtime::on_blocking_pool(std::move(task));
  auto reports = co_await std::move(scanning);
  if (!reports) co_return std::unexpected(CommandFailure(std::move(reports.error())));
  boost::json::array out;
  for (const auto& report : *reports) out.push_back(record::to_value(report));
  co_return boost::json::value(std::move(out));
}

awaitable<CommandResult> hooks_remove_command(CommandArgs args) {
  auto request = args.record<hooks::RemoveHooksRequest>("request");
  if (!request) co_return std::unexpected(CommandFailure(request.error()));
  if (auto checked = args.check_path("request", request->project_path.value_or("")); !checked)
    co_return std::unexpected(CommandFailure(checked.error()));
  if (hook_removal_lock().exchange(true))
    co_return std::unexpected(CommandFailure(std::string("doctor.hooks.busy")));
  // The task gives the lock back as soon as the removal returns.
  auto task = [request = std::move(*request)] {
    // The release sits inside the pool task, unlike PermitHold, which lives in the coroutine. If
    // the coroutine is dropped while remove_hooks is still running, the lock stays taken until the
    // files are no longer being changed.
    struct Unlock {
      ~Unlock() { hook_removal_lock().store(false); }
    } unlock;
    return hooks::remove_hooks(request);
  };
  auto removing = ::larkspan::runtime::on_blocking_pool(std::move(task));
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(CommandFailure(std::move(removed.error())));
  co_return record::to_value(*removed);
}

/// The update sources: the public hosts, or what the database's settings name instead
/// (an https address, or plain http on this machine).
versions::VersionSources version_sources(database::Database* db) {
  versions::VersionSources sources;
  if (db == nullptr) return sources;
  // Each key is paired with a pointer to the field it overrides, so storing through slot below
  // writes straight into sources.
  const std::pair<std::string_view, std::string*> settings[] = {
      {"codex_release_api_origin", &sources.release_api_origin},
      {"codex_release_page_origin", &sources.release_page_origin},
      {"codex_store_manifest_url", &sources.store_manifest_url},
      {"codex_store_page_url", &sources.store_page_url},
  };
  for (const auto& [key, slot] : settings) {
    auto stored = database::dao::settings::get_setting(*db, key);
    // A read error and an absent setting are treated alike: the default source stays.
    if (!stored || !*stored) continue;
    const auto value = text::trim(**stored);
    // The prefix test is case-sensitive. A value that fails both tests is logged and ignored,
    // while a blank one is ignored silently.
    if (value.starts_with("https://") || codex_config::is_loopback_http_url(value)) {
      *slot = std::string(value);
    } else if (!value.empty()) {
      spdlog::warn("[Doctor] setting {} is not an https address; the public source is used", key);
    }
  }
  return sources;
}

/// The versions checks' windows onto the program: the update sources, the interface
/// language and the compatibility verdicts.
versions::VersionProbes version_probes(versions::VersionSources sources) {
  versions::VersionProbes probes;
  probes.sources = std::move(sources);
  // This is a callback, not a stored value, so the language is looked up when the check asks for
  // it and a change made meanwhile is seen.
  probes.ui_language = [] { return proxy::core::current_ui_language(); };
  probes.compatibility = [](std::string version) {
    return codex_compat::version_compatibility(std::move(version));
  };
  return probes;
}

// db and cache are shared pointers held by value, so both stay alive while the coroutine is
// suspended, even if their other owners let go.
awaitable<CommandResult> versions_command(CommandArgs args, std::shared_ptr<database::Database> db,
                                          std::shared_ptr<versions::VersionsCache> cache) {
  auto refresh = args.opt_boolean("refresh");
  if (!refresh) co_return std::unexpected(CommandFailure(refresh.error()));
  // Reading the settings queries the database, so it runs on the pool; db may be null, in which
  // case version_sources returns the defaults.
  auto read_sources = [db] { return version_sources(db.get()); };
  auto reading = ::larkspan::runtime::on_blocking_pool(std::move(read_sources));
  auto sources = co_await std::move(reading);
  // The cache is passed as a dereferenced object, so it is this frame's shared_ptr that keeps it
  // valid until the report is finished.
  auto checking =
      versions::versions_report(*cache, refresh->value_or(false), version_probes(std::move(sources)));
  auto report = co_await std::move(checking);
  co_return record::to_value(report);
}

// A missing "force" means false. The check does not take scan_permit, so a running
// codex_doctor_scan does not make it return "doctor.busy".
awaitable<CommandResult> startup_check_command(CommandArgs args, ScanProbes scan) {
  auto force = args.opt_boolean("force");
  if (!force) co_return std::unexpected(CommandFailure(force.error()));
  startup_check::StartupProbes probes;
  probes.scan = std::move(scan);
  probes.compat_status = [](std::optional<std::string> version) {
    return codex_compat::compat_status(std::move(version));
  };
  auto running = startup_check::run(force->value_or(false), std::move(probes));
  auto report = co_await std::move(running);
  if (!report) co_return std::unexpected(CommandFailure(std::move(report.error())));
  co_return record::to_value(*report);
}

/// The latest call-output diagnostic, when one can be read.
std::optional<std::string> latest_call_output_diagnostic() {
  // A failed read gives nullopt, and write_export_bundle then leaves the diagnostics entry out
  // without failing the export.
  auto bytes = codex_config::read_file_bytes(proxy::call_output_diagnostics::report_path(),
                                             proxy::call_output_diagnostics::kReportLimit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

/// The notice ring as the bundle's notices file holds it: each notice with these keys in
/// this order (no ring id).
std::string notices_json() {
  static constexpr std::string_view kKeys[] = {"kind",  "model",      "detail", "severity",
                                               "count", "providerId", "atMs",   "lastAtMs"};
  boost::json::array notices;
  for (const auto& notice : proxy::notices::snapshot()) {
    const auto full = proxy::notices::to_json(notice);
    boost::json::object kept;
    // Copying by this list fixes the key order and drops other fields. A key the notice lacks is
    // written as null, so each exported notice has all eight keys.
    for (const auto key : kKeys) {
      const auto* value = full.as_object().if_contains(key);
      kept[key] = value != nullptr ? *value : boost::json::value(nullptr);
    }
    notices.push_back(std::move(kept));
  }
  return json_text::pretty(notices);
}

awaitable<CommandResult> export_bundle_command(CommandArgs args) {
  auto destination = args.path("destination");
  if (!destination) co_return std::unexpected(CommandFailure(destination.error()));
  auto report_json = args.text("reportJson");
  if (!report_json) co_return std::unexpected(CommandFailure(report_json.error()));
  // The destination is checked before anything is collected, so a bad path fails early with its
  // own error code and not the general export failure.
  auto path = check_destination(*destination);
  if (!path) co_return std::unexpected(CommandFailure(std::move(path.error())));
  auto reading = ::larkspan::runtime::on_blocking_pool(&latest_call_output_diagnostic);
  auto diagnostics = co_await std::move(reading);
  // notices_json() runs here, while the closure is being built, so the bundle holds the notices as
  // they stood just before the write was queued. path is copied, not moved, because the reply
  // below still needs it.
  auto task = [path = *path, report = std::move(*report_json), notices = notices_json(),
               diagnostics = std::move(diagnostics)] {
    return write_export_bundle(path, report, notices, diagnostics);
  };
  auto writing = ::larkspan::runtime::on_blocking_pool(std::move(task));
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(CommandFailure(std::move(written.error())));
  // The reply is display text: bytes in the path that are not valid UTF-8 are replaced, so it can
  // differ from the real file name.
  co_return boost::json::value(text::lossy_utf8(path->string()));
}

awaitable<CommandResult> hooks_registry_command(CommandArgs) {
  auto url = hook_registry::registry_url(settings::get_model_catalog_source().mirror_url);
  // Having no registry address is a normal result, reported as JSON null and not as an error.
  if (!url) co_return boost::json::value(nullptr);
  auto looking = hook_registry::registry_state().lookup(std::move(*url));
  co_return co_await std::move(looking);
}

AppResult<void> register_commands(commands::CommandTable& table, commands::FeatureContext& context) {
  auto scan = commands::register_async_awaitable(
      table, "codex_doctor_scan",
      [&context](CommandArgs args) { return scan_command(std::move(args), program_probes(context)); },
      "doctor.scanFailed");
  if (!scan) return scan;
  auto startup =
      commands::register_async_awaitable(table, "startup_environment_check", [&context](CommandArgs args) {
        return startup_check_command(std::move(args), program_probes(context));
      });
  if (!startup) return startup;
  // One cache is made per registration and captured by the versions handler, so results can carry
  // over between calls.
  auto versions_cache = std::make_shared<versions::VersionsCache>();
  // All five registrations run, in this order, before the loop looks at any result, so a failure
  // in one does not stop those after it; the first error in the list is returned. The two
  // registrations above return at once instead.
  const auto steps = {
      commands::register_async_awaitable(table, "codex_doctor_hooks_scan", &hooks_scan_command,
                                         "doctor.hooks.readFailed"),
      commands::register_async_awaitable(table, "codex_doctor_hooks_remove", &hooks_remove_command,
                                         "doctor.hooks.writeFailed"),
      commands::register_async_awaitable(table, "codex_doctor_versions",
                                         [&context, versions_cache](CommandArgs args) {
                                           // context.database is read at call time, so the handler
                                           // uses the handle the context holds then, not the one
                                           // it held at registration.
                                           return versions_command(std::move(args), context.database,
                                                                   versions_cache);
                                         }),
      commands::register_async_awaitable(table, "codex_doctor_export_bundle", &export_bundle_command,
                                         "doctor.exportFailed"),
      commands::register_async_awaitable(table, "codex_doctor_hooks_registry", &hooks_registry_command),
  };
  for (const auto& step : steps)
    if (!step) return step;
  // The title commands come last and are registered only if every step above succeeded.
  return titles::register_title_commands(table);
}

}  // namespace

// Building the feature registers nothing; the commands appear once the holder calls
// register_commands with a table and a context.
commands::Feature feature() {
  commands::Feature doctor;
  doctor.name = "doctor";
  doctor.register_commands = &register_commands;
  return doctor;
}

}  // namespace larkspan::doctor
