#include "mission/trust.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/config/config.hpp"
#include "base/runtime/exit_signal.hpp"
#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "base/support/version.hpp"
#include "codex/app_server/app_server_start.hpp"
#include "codex/cli/child_process.hpp"
#include "codex/cli/discovery.hpp"
#include "codex/config/codex_config.hpp"
#include "mission/state.hpp"
#include "providers/takeover/proxy_service.hpp"
#include "proxy/upstream/egress.hpp"

namespace larkspan::mission::trust {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kLineBuffer = 8192;
/// A line longer than this is refused (Codex's lines are far shorter).
constexpr std::size_t kMaxLine = 16 * 1024 * 1024;
/// The error of a check that the program's exit cut short.
constexpr std::string_view kExitingText = "app-server stopped: the program is exiting";

using Outcome = std::expected<json::value, std::string>;

/// One running app-server child with its pipes and the request counter.
struct TrustAppServer {
  codex_cli::ChildProcess child;
  UniqueFd input;
  UniqueFd output;
  std::string pending;  // bytes read but not yet taken as lines
  std::uint64_t counter = 0;
  std::chrono::milliseconds limit;
  std::shared_ptr<const runtime::ExitSignal> exit = runtime::exit_signal();
};

std::expected<void, std::string> write_line(TrustAppServer& server, const json::value& value) {
  const std::string line = json_text::compact(value) + "\n";
  if (!codex_cli::write_all(server.input.get(), line)) {
    return std::unexpected(
        fmt::format("app-server write failed: {}", std::strerror(errno != 0 ? errno : EPIPE)));
  }
  return {};
}

/// The next line (without its ending); none at the end of output; "timeout" when the deadline passes.
std::expected<std::optional<std::string>, std::string> read_line(TrustAppServer& server,
                                                                 Clock::time_point deadline) {
  while (true) {
    if (const auto nl = server.pending.find('\n'); nl != std::string::npos) {
      std::string line = server.pending.substr(0, nl);
      server.pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!text::is_valid_utf8(line))
        return std::unexpected(std::string("app-server read failed: stream did not contain valid UTF-8"));
      return line;
    }
    // The program's exit ends the wait at once (the child goes with its handle).
    if (server.exit->tripped()) return std::unexpected(std::string(kExitingText));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::unexpected(std::string("timeout"));
    const int exit_fd = server.exit->wake_fd();
    pollfd fds[2] = {{server.output.get(), POLLIN, 0}, {exit_fd, POLLIN, 0}};
    const int ready = ::poll(fds, exit_fd >= 0 ? 2 : 1,
                             static_cast<int>(std::min<std::int64_t>(left, exit_fd >= 0 ? 60'000 : 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("app-server read failed: {}", std::strerror(errno)));
    }
    if (ready == 0 || fds[0].revents == 0) continue;
    char chunk[kLineBuffer];
    const ssize_t n = ::read(server.output.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(fmt::format("app-server read failed: {}", std::strerror(errno)));
    }
    if (n == 0) {
      if (server.pending.empty()) return std::optional<std::string>();
      std::string line = std::exchange(server.pending, {});
      return line;
    }
    server.pending.append(chunk, static_cast<std::size_t>(n));
    if (server.pending.size() > kMaxLine)
      return std::unexpected(std::string("app-server read failed: line too long"));
  }
}

Outcome read_response(TrustAppServer& server, std::uint64_t id, std::string_view method,
                      Clock::time_point deadline) {
  while (true) {
    auto line = read_line(server, deadline);
    if (!line) {
      if (line.error() == "timeout")
        return std::unexpected(fmt::format("{}: app-server did not answer", method));
      return std::unexpected(line.error());
    }
    if (!*line) return std::unexpected(std::string("app-server exited"));
    boost::system::error_code ec;
    json::value message = json_read::parse(**line, ec);
    if (ec || !message.is_object()) continue;
    const auto& o = message.get_object();
    if (o.contains("method")) {
      if (const auto* request_id = o.if_contains("id")) {
        json::object refusal;
        refusal["id"] = *request_id;
        refusal["error"] = json::object{{"code", -32601}, {"message", "not supported by this client"}};
        if (auto written = write_line(server, refusal); !written) return std::unexpected(written.error());
      }
      continue;
    }
    const auto* got = o.if_contains("id");
    const bool matches =
        got &&
        ((got->is_uint64() && got->get_uint64() == id) ||
         (got->is_int64() && got->get_int64() >= 0 && static_cast<std::uint64_t>(got->get_int64()) == id));
    if (!matches) continue;
    if (const auto* error = o.if_contains("error")) {
      const auto* eo = error->if_object();
      const auto* text = eo ? eo->if_contains("message") : nullptr;
      return std::unexpected(fmt::format(
          "{}: {}", method,
          text && text->is_string() ? std::string(text->get_string()) : std::string("request failed")));
    }
    const auto* result = o.if_contains("result");
    return result ? *result : json::value(nullptr);
  }
}

Outcome request(TrustAppServer& server, std::string_view method, json::value params) {
  const auto id = ++server.counter;
  json::object message;
  message["id"] = id;
  message["method"] = json::string(method);
  message["params"] = std::move(params);
  if (auto written = write_line(server, message); !written) return std::unexpected(written.error());
  return read_response(server, id, method, Clock::now() + server.limit);
}

/// The own entries of a `hooks/list` answer, or why there are none.
std::expected<json::array, std::string> query_hooks_list(TrustAppServer& server,
                                                         const std::filesystem::path& home) {
  auto result =
      request(server, "hooks/list", json::object{{"cwds", json::array{json::string(home.string())}}});
  if (!result) return std::unexpected(result.error());
  const auto* o = result->if_object();
  const auto* data_value = o ? o->if_contains("data") : nullptr;
  const json::array empty;
  const json::array& data = data_value && data_value->is_array() ? data_value->get_array() : empty;
  json::array own;
  for (const auto& folder : data) {
    const auto* fo = folder.if_object();
    const auto* hooks = fo ? fo->if_contains("hooks") : nullptr;
    if (!hooks || !hooks->is_array()) continue;
    for (const auto& entry : hooks->get_array()) {
      if (is_mission_hook_entry(entry)) own.push_back(entry);
    }
  }
  if (!own.empty()) return own;
  std::vector<std::string> notes;
  for (const auto& folder : data) {
    const auto* fo = folder.if_object();
    for (const char* key : {"warnings", "errors"}) {
      const auto* list = fo ? fo->if_contains(key) : nullptr;
      if (!list || !list->is_array()) continue;
      for (const auto& item : list->get_array()) {
        notes.push_back(item.is_string() ? std::string(item.get_string()) : json_text::compact(item));
      }
    }
  }
  if (!notes.empty()) return std::unexpected(fmt::format("{}", fmt::join(notes, "; ")));
  return std::unexpected(std::string("Codex does not list the Larkspan hooks; please update Codex"));
}

bool is_trusted(const json::value& entry) {
  const auto* status = entry.as_object().if_contains("trustStatus");
  return status && status->is_string() &&
         (status->get_string() == "trusted" || status->get_string() == "managed");
}

/// Steps from the start of the child to the counting; the counts or the failure text.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> exchange(
    const codex_cli::CodexCliLocation& codex, const std::filesystem::path& codex_home,
    const std::filesystem::path& user_home, std::chrono::milliseconds limit) {
  auto child = codex_app_server::spawn_app_server(codex_app_server::AppServerLaunch{
      codex.path, {}, {{"CODEX_HOME", codex_home.string()}}, proxy::upstream::codex_child_env()});
  if (!child) {
    if (child.error().kind == codex_app_server::StartFailure::Kind::Environment)
      return std::unexpected(std::move(child.error().text));
    return std::unexpected(
        fmt::format("Could not start {} app-server: {}", error::path_text(codex.path), child.error().text));
  }
  TrustAppServer server{std::move(*child), {}, {}, {}, 0, limit};
  server.input = server.child.take_stdin();
  server.output = server.child.take_stdout();
  if (!server.input) return std::unexpected(std::string("app-server has no stdin"));
  if (!server.output) return std::unexpected(std::string("app-server has no stdout"));

  json::object init;
  init["clientInfo"] = json::object{{"name", "larkspan"}, {"version", json::string(version::current())}};
  init["capabilities"] = json::object{{"experimentalApi", true}};
  if (auto r = request(server, "initialize", std::move(init)); !r) return std::unexpected(r.error());
  if (auto w = write_line(server, json::object{{"method", "initialized"}}); !w)
    return std::unexpected(w.error());
  auto listed = query_hooks_list(server, user_home);
  if (!listed) return std::unexpected(listed.error());
  const auto states = untrusted_hook_states(*listed);
  if (!states.empty()) {
    json::object edit;
    edit["keyPath"] = "hooks.state";
    edit["value"] = states;
    edit["mergeStrategy"] = "upsert";
    json::object params;
    params["edits"] = json::array{std::move(edit)};
    params["reloadUserConfig"] = true;
    if (auto r = request(server, "config/batchWrite", std::move(params)); !r)
      return std::unexpected(r.error());
    listed = query_hooks_list(server, user_home);
    if (!listed) return std::unexpected(listed.error());
  }
  std::uint64_t trusted = 0;
  for (const auto& entry : *listed) trusted += is_trusted(entry) ? 1 : 0;
  return std::pair<std::uint64_t, std::uint64_t>{listed->size(), trusted};
}  // the child is killed here, whatever happened

}  // namespace

bool is_mission_hook_entry(const json::value& entry) {
  const auto* o = entry.if_object();
  if (!o) return false;
  const auto* type = o->if_contains("handlerType");
  const auto* server = o->if_contains("server");
  return type && type->is_string() && type->get_string() == "mcpTool" && server && server->is_string() &&
         server->get_string() == "larkspan-mission";
}

json::object untrusted_hook_states(const json::array& entries) {
  json::object states;
  for (const auto& entry : entries) {
    if (!entry.is_object() || is_trusted(entry)) continue;
    const auto& o = entry.get_object();
    const auto* key = o.if_contains("key");
    const auto* hash = o.if_contains("currentHash");
    if (!key || !key->is_string() || !hash || !hash->is_string()) continue;
    states.erase(key->get_string());
    states[key->get_string()] = json::object{{"trusted_hash", *hash}};
  }
  return states;
}

TrustReport check_with(const std::optional<codex_cli::CodexCliLocation>& codex,
                       const std::filesystem::path& codex_home, const std::filesystem::path& user_home,
                       std::chrono::milliseconds request_limit) {
  TrustReport report;
  if (!codex) {
    report.error = "Codex was not found on this computer";
  } else {
    if (!codex->version.empty()) report.codex_version = codex->version;
    auto counted = exchange(*codex, codex_home, user_home, request_limit);
    if (counted) {
      report.hooks = counted->first;
      report.trusted = counted->second;
    } else {
      report.error = fmt::format("{} ({})", counted.error(), error::path_text(codex->path));
    }
  }
  if (report.error) spdlog::warn("Mission Control hook trust: {}", *report.error);
  return report;
}

TrustReport check_hook_trust(providers::takeover::ProxyService& service, MissionState& state) {
  const auto guard = providers::takeover::lock_codex_switch(service);
  const auto home = codex_config::get_codex_config_dir();
  const auto codex = codex_cli::locate_codex_cli(home);
  auto report = check_with(codex, home, config::get_home_dir());
  state.set_trust_report(report);
  return report;
}

}  // namespace larkspan::mission::trust
