#include "sharing/projection.hpp"

#include <spdlog/spdlog.h>

#include <boost/json/object.hpp>

#include "codex/app_server/thread_readers.hpp"
#include "sharing/connection.hpp"
#include "sharing/json_fields.hpp"
#include "sharing/links.hpp"

namespace larkspan::sharing {
namespace {

namespace json = boost::json;
using codex_app_server::NativeRuntime;
using codex_app_server::OverrideEntry;
using namespace std::chrono_literals;

constexpr std::string_view kNotStarted = "Native projection is not started";
constexpr std::string_view kDisconnected = "Native runtime disconnected";
constexpr std::string_view kNoTextNotice = "本轮已在分享者的电脑上完成。\n没有文字回复。";
/// How often a waiting turn looks at its stop signal.
constexpr auto kPollSlice = 200ms;

std::optional<std::string> present(const std::optional<std::string>& text) {
  if (text && !text->empty()) return text;
  return std::nullopt;
}

bool safe_provider_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

json::array text_input(std::string_view text) {
  return json::array{json::object{{"type", "text"}, {"text", text}, {"text_elements", json::array{}}}};
}

/// The provider id and model that Codex's effective configuration names.
struct CodexChoice {
  std::string provider;
  std::string model;
};

SharingResult<CodexChoice> read_codex_choice(const std::optional<std::filesystem::path>& codex_path,
                                             const std::optional<std::string>& model_override,
                                             bool full_access) {
  auto temporary = native_runtime(codex_path, codex_app_server::isolation_overrides(), {});
  if (!temporary) return std::unexpected(temporary.error());
  auto reply = request(**temporary, "config/read", json::object{{"includeLayers", false}});
  codex_app_server::shutdown_runtime(std::move(*temporary));
  if (!reply) return std::unexpected(reply.error());
  const json::value* config = member(*reply, "config");
  const json::value& effective = config != nullptr ? *config : *reply;
  CodexChoice choice;
  choice.provider = string_member(effective, "model_provider").value_or("openai");
  if (!safe_provider_name(choice.provider))
    return std::unexpected(error("Native provider name cannot be overridden safely"));
  if (model_override) {
    choice.model = *model_override;
  } else if (auto model = string_member(effective, "model")) {
    choice.model = *model;
  } else if (!full_access) {
    choice.model = std::string(kDefaultModel);
  }
  return choice;
}

}  // namespace

SharingResult<json::value> request(NativeRuntime& runtime, std::string_view method, json::value params,
                                   std::chrono::milliseconds limit) {
  auto reply = runtime.request(method, std::move(params), limit);
  if (!reply) return std::unexpected(from_native(reply.error()));
  return std::move(*reply);
}

SharingResult<json::value> thread_snapshot(NativeRuntime& runtime, std::string_view thread_id) {
  auto read = request(runtime, "thread/read", json::object{{"threadId", thread_id}, {"includeTurns", false}});
  if (!read) return std::unexpected(read.error());
  json::value thread = json::object{};
  if (const auto* found = member(*read, "thread"); found != nullptr && found->is_object()) thread = *found;
  json::array turns;
  json::value cursor = nullptr;
  while (true) {
    json::object params{{"threadId", thread_id},
                        {"cursor", cursor},
                        {"limit", 20},
                        {"itemsView", "full"},
                        {"sortDirection", "asc"}};
    auto page = request(runtime, "thread/turns/list", std::move(params));
    if (!page) return std::unexpected(page.error());
    if (const auto* data = member(*page, "data"); data != nullptr && data->is_array()) {
      for (const auto& turn : data->get_array()) turns.push_back(turn);
    }
    const auto* next = member(*page, "nextCursor");
    cursor = next != nullptr ? *next : json::value(nullptr);
    if (!json_truthy(cursor)) break;
  }
  thread.as_object()["turns"] = std::move(turns);
  return thread;
}

NativeProjection::NativeProjection(std::optional<std::filesystem::path> codex_path,
                                   std::optional<std::string> model_override)
    : codex_path_(std::move(codex_path)), model_override_(std::move(model_override)) {}

NativeProjection::~NativeProjection() { stop(); }

SharingResult<void> NativeProjection::start(bool full_access) {
  auto choice = read_codex_choice(codex_path_, model_override_, full_access);
  if (!choice) return std::unexpected(choice.error());
  provider_ = choice->provider;
  model_ = choice->model;
  full_access_ = full_access;

  if (full_access) {
    std::vector<OverrideEntry> overrides{{"approval_policy", "never"},
                                         {"sandbox_mode", "danger-full-access"}};
    if (!model_.empty()) overrides.push_back({"model", json::value(model_)});
    for (auto& entry : codex_app_server::isolation_overrides()) overrides.push_back(std::move(entry));
    auto started = native_runtime(codex_path_, overrides, {});
    if (!started) return std::unexpected(started.error());
    server_state_.reset();
    if (server_) server_->stop();
    server_.reset();
    if (runtime_) codex_app_server::shutdown_runtime(std::move(runtime_));
    runtime_ = std::move(*started);
    return {};
  }

  auto state = std::make_shared<ProjectionServerState>();
  state->token = new_token();
  state->model = model_;
  auto server = ProviderServer::start(state);
  if (!server) return std::unexpected(server.error());
  const std::string base_url = (*server)->base_url();
  std::vector<OverrideEntry> overrides;
  if (provider_ == "openai") {
    overrides.push_back({"openai_base_url", json::value(base_url)});
    overrides.push_back({"cli_auth_credentials_store", "ephemeral"});
  } else {
    overrides.push_back({"model_providers." + provider_, json::object{{"name", "Larkspan guest text"},
                                                                      {"base_url", base_url},
                                                                      {"wire_api", "responses"},
                                                                      {"requires_openai_auth", false},
                                                                      {"supports_websockets", false},
                                                                      {"env_key", kTokenVariable}}});
  }
  overrides.push_back({"model_provider", json::value(provider_)});
  overrides.push_back({"model", json::value(model_)});
  overrides.push_back({"approval_policy", "never"});
  overrides.push_back({"sandbox_mode", "read-only"});
  overrides.push_back({"web_search", "disabled"});
  overrides.push_back({"mcp_servers", json::object{}});
  overrides.push_back({"features.shell_tool", false});
  overrides.push_back({"features.unified_exec", false});
  overrides.push_back({"features.apps", false});
  overrides.push_back({"features.remote_control", false});
  for (auto& entry : codex_app_server::isolation_overrides()) overrides.push_back(std::move(entry));
  auto started = native_runtime(codex_path_, overrides, {{std::string(kTokenVariable), state->token}});
  if (!started) {
    (*server)->stop();
    return std::unexpected(started.error());
  }
  if (provider_ == "openai") {
    auto login =
        request(**started, "account/login/start", json::object{{"type", "apiKey"}, {"apiKey", state->token}});
    if (!login) {
      codex_app_server::shutdown_runtime(std::move(*started));
      (*server)->stop();
      return std::unexpected(login.error());
    }
  }
  server_state_ = std::move(state);
  if (server_) server_->stop();
  server_ = std::move(*server);
  if (runtime_) codex_app_server::shutdown_runtime(std::move(runtime_));
  runtime_ = std::move(*started);
  return {};
}

void NativeProjection::stop() {
  if (runtime_) codex_app_server::shutdown_runtime(std::move(runtime_));
  if (server_) server_->stop();
  server_.reset();
  server_state_.reset();
}

SharingResult<std::string> NativeProjection::projection_thread(const ProjectionThreadRequest& thread) {
  if (!runtime_) return std::unexpected(error(std::string(kNotStarted)));
  const std::string provider = provider_;
  const std::string model = model_;
  const std::string sandbox = full_access_ ? "danger-full-access" : "read-only";
  std::optional<std::string> source = present(thread.source_thread_id);
  std::optional<std::string> last_turn = present(thread.last_turn_id);
  if (auto resume = present(thread.resume_thread_id)) {
    json::object params{{"threadId", *resume},
                        {"excludeTurns", true},
                        {"modelProvider", provider},
                        {"approvalPolicy", "never"},
                        {"sandbox", sandbox}};
    if (!model.empty()) params["model"] = model;
    auto resumed = request(*runtime_, "thread/resume", std::move(params));
    if (resumed) {
      current_thread_ = *resume;
      return *resume;
    }
    if (!thread.fork_when_branch_busy || resumed.error().kind != SharingErrorKind::BranchBusy) {
      return std::unexpected(resumed.error());
    }
    source = *resume;
    last_turn.reset();
  }
  if (!source) return std::unexpected(error("Native sharing requires a source thread to fork"));
  json::object params{{"threadId", *source},       {"excludeTurns", true},
                      {"ephemeral", false},        {"deferGoalContinuation", true},
                      {"modelProvider", provider}, {"approvalPolicy", "never"},
                      {"sandbox", sandbox},        {"threadSource", "larkspan_sharing"}};
  if (!full_access_) params["runtimeWorkspaceRoots"] = json::array{};
  if (!model.empty()) params["model"] = model;
  if (last_turn) params["lastTurnId"] = *last_turn;
  if (auto cwd = present(thread.cwd)) params["cwd"] = *cwd;
  auto forked = request(*runtime_, "thread/fork", params);
  if (!forked && forked.error().kind == SharingErrorKind::Archived) {
    auto unarchived = request(*runtime_, "thread/unarchive", json::object{{"threadId", *source}});
    if (!unarchived) return std::unexpected(unarchived.error());
    forked = request(*runtime_, "thread/fork", params);
    auto archived = request(*runtime_, "thread/archive", json::object{{"threadId", *source}});
    if (!archived) {
      spdlog::warn("[sharing] could not restore the archive state of the source thread: {}",
                   archived.error().message);
    }
  }
  if (!forked) return std::unexpected(forked.error());
  const json::value* made = member(*forked, "thread");
  auto id = made != nullptr ? string_member(*made, "id") : std::nullopt;
  if (!id) return std::unexpected(error("Native thread/fork failed (missing thread)"));
  auto follow_up = [&]() -> SharingResult<void> {
    if (auto cleared = request(*runtime_, "thread/goal/clear", json::object{{"threadId", *id}}); !cleared) {
      return std::unexpected(cleared.error());
    }
    if (auto name = present(thread.name)) {
      auto named = request(*runtime_, "thread/name/set", json::object{{"threadId", *id}, {"name", *name}});
      if (!named) return std::unexpected(named.error());
    }
    if (auto project = present(thread.project_id); project && string_member(*made, "projectId") != project) {
      auto updated = request(*runtime_, "thread/metadata/update",
                             json::object{{"threadId", *id}, {"projectId", *project}});
      if (!updated) return std::unexpected(updated.error());
    }
    return {};
  };
  if (auto finished = follow_up(); !finished) {
    auto hidden = request(*runtime_, "thread/archive", json::object{{"threadId", *id}});
    if (!hidden)
      spdlog::warn("[sharing] could not archive the unfinished guest fork: {}", hidden.error().message);
    return std::unexpected(finished.error());
  }
  current_thread_ = *id;
  return *id;
}

SharingResult<std::string> NativeProjection::turn_thread(const ProjectionThreadRequest& thread) {
  if (auto resume = present(thread.resume_thread_id); resume && resume == current_thread_) return *resume;
  return projection_thread(thread);
}

SharingResult<std::string> NativeProjection::project_answer(const ProjectAnswerRequest& turn) {
  if (!server_state_) return std::unexpected(error(std::string(kNotStarted)));
  auto state = server_state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->pending_answer) return std::unexpected(error("Native projection is busy"));
    state->pending_answer = turn.answer_text;
    state->claimed.exchange(false);
  }
  struct ClearAnswer {
    std::shared_ptr<ProjectionServerState> state;
    ~ClearAnswer() {
      std::lock_guard lock(state->mutex);
      state->pending_answer.reset();
    }
  } clear{state};

  auto thread = turn_thread(turn.thread);
  if (!thread) return std::unexpected(thread.error());
  if (!runtime_) return std::unexpected(error(std::string(kNotStarted)));
  auto notes = runtime_->subscribe();
  const StopSignal stop = turn.stop.value_or(StopSignal());
  if (stop.is_set()) return std::unexpected(error("Native projection stopped"));
  json::object params{{"threadId", *thread},
                      {"input", text_input(turn.guest_text)},
                      {"environments", json::array{}},
                      {"runtimeWorkspaceRoots", json::array{}}};
  if (auto id = present(turn.client_user_message_id)) params["clientUserMessageId"] = *id;
  // The stop and the 60 s limit hold from the start of "turn/start" on, its reply included.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto ended = [&]() -> std::optional<SharingError> {
    if (stop.is_set()) return error("Native projection stopped");
    if (std::chrono::steady_clock::now() >= deadline) return error("Native projection turn timed out");
    return std::nullopt;
  };
  auto started = runtime_->request_unless(
      "turn/start", std::move(params), codex_app_server::kBoxedRequestLimit,
      [&] { return ended().has_value(); }, kPollSlice);
  if (!started) return std::unexpected(*ended());
  if (!*started) return std::unexpected(from_native(started->error()));
  while (true) {
    if (auto end = ended()) return std::unexpected(std::move(*end));
    auto event = notes.recv_for(kPollSlice);
    if (!event) continue;
    if (std::holds_alternative<codex_app_server::NotificationClosed>(*event)) {
      return std::unexpected(error(std::string(kDisconnected)));
    }
    const auto* note = std::get_if<json::object>(&*event);
    if (note == nullptr) continue;  // lagged
    const json::value message(*note);
    if (string_member(message, "method") != "turn/completed") continue;
    const json::value* params_of = member(message, "params");
    if (params_of == nullptr || string_member(*params_of, "threadId") != *thread) continue;
    const json::value* turn_of = member(*params_of, "turn");
    if (turn_of != nullptr && string_member(*turn_of, "status") == "completed") return *thread;
    return std::unexpected(error("Native projection turn failed"));
  }
}

SharingResult<FullAccessTurnOutcome> NativeProjection::run_projection_turn(
    const FullAccessTurnRequest& turn) {
  if (!full_access_) return std::unexpected(error("Native full access is not enabled for this runtime"));
  auto thread = turn_thread(turn.thread);
  if (!thread) return std::unexpected(thread.error());
  if (!runtime_) return std::unexpected(error(std::string(kNotStarted)));
  auto notes = runtime_->subscribe();
  const StopSignal stop = turn.stop.value_or(StopSignal());
  if (stop.is_set()) return std::unexpected(error("Native turn stopped"));
  json::object params{{"threadId", *thread},
                      {"input", text_input(turn.guest_text)},
                      {"approvalPolicy", "never"},
                      {"sandboxPolicy", json::object{{"type", "dangerFullAccess"}}}};
  if (auto id = present(turn.client_user_message_id)) params["clientUserMessageId"] = *id;
  const auto deadline = std::chrono::steady_clock::now() + turn.time_limit;
  auto started = request(*runtime_, "turn/start", std::move(params));
  if (!started) return std::unexpected(started.error());
  std::string turn_id;
  if (const auto* made = member(*started, "turn")) turn_id = string_member(*made, "id").value_or("");

  FullAccessTurnOutcome outcome;
  outcome.thread_id = *thread;
  std::vector<std::string> texts;
  bool lagged = false;
  auto interrupted = [&](std::string text) -> SharingResult<FullAccessTurnOutcome> {
    if (!turn_id.empty()) {
      (void)runtime_->request("turn/interrupt", json::object{{"threadId", *thread}, {"turnId", turn_id}}, 3s);
    }
    return std::unexpected(error(std::move(text)));
  };
  while (true) {
    if (stop.is_set()) return interrupted("Native turn stopped");
    if (std::chrono::steady_clock::now() >= deadline) return interrupted("Native turn timed out");
    auto event = notes.recv_for(kPollSlice);
    if (!event) continue;
    if (std::holds_alternative<codex_app_server::NotificationClosed>(*event)) {
      return std::unexpected(error(std::string(kDisconnected)));
    }
    const auto* note = std::get_if<json::object>(&*event);
    if (note == nullptr) {
      lagged = true;
      continue;
    }
    const json::value message(*note);
    const json::value* params_of = member(message, "params");
    if (params_of == nullptr || string_member(*params_of, "threadId") != *thread) continue;
    std::string its_turn = string_member(*params_of, "turnId").value_or("");
    if (its_turn.empty()) {
      if (const auto* t = member(*params_of, "turn")) its_turn = string_member(*t, "id").value_or("");
    }
    if (!turn_id.empty() && !its_turn.empty() && its_turn != turn_id) continue;
    const auto method = string_member(message, "method").value_or("");
    if (method == "thread/tokenUsage/updated") {
      const json::value* usage = member(*params_of, "tokenUsage");
      const json::value* last = usage != nullptr ? member(*usage, "last") : nullptr;
      const json::value* input = last != nullptr ? member(*last, "inputTokens") : nullptr;
      const json::value* output = last != nullptr ? member(*last, "outputTokens") : nullptr;
      auto count = [](const json::value* v) -> std::optional<std::uint64_t> {
        if (v == nullptr) return std::nullopt;
        if (const auto* u = v->if_uint64()) return *u;
        if (const auto* i = v->if_int64(); i != nullptr && *i >= 0) return static_cast<std::uint64_t>(*i);
        return std::nullopt;
      };
      if (auto in = count(input), out = count(output); in && out) outcome.usage = Usage{*in, *out};
    } else if (method == "item/completed") {
      if (const auto* item = member(*params_of, "item")) {
        if (auto text = codex_app_server::item_text(*item)) texts.push_back(std::move(*text));
      }
    } else if (method == "turn/completed") {
      const json::value* done = member(*params_of, "turn");
      if (done == nullptr || !done->is_object()) return std::unexpected(error("Native turn failed"));
      const auto status = string_member(*done, "status");
      if (status == "completed") break;
      if (status == "interrupted") return std::unexpected(error("Native turn was interrupted"));
      const json::value* failure = member(*done, "error");
      if (auto text = failure != nullptr ? string_member(*failure, "message") : std::nullopt) {
        return std::unexpected(error("Native turn failed: " + *text));
      }
      return std::unexpected(error("Native turn failed"));
    }
  }
  if (texts.empty() || lagged) {
    json::object params_list{{"threadId", *thread},
                             {"cursor", nullptr},
                             {"limit", 1},
                             {"itemsView", "full"},
                             {"sortDirection", "desc"}};
    if (auto listed = request(*runtime_, "thread/turns/list", std::move(params_list))) {
      const json::value* data = member(*listed, "data");
      if (data != nullptr && data->is_array() && !data->get_array().empty()) {
        const auto& first = data->get_array().front();
        if (turn_id.empty() || string_member(first, "id") == turn_id) {
          std::vector<std::string> found;
          if (const auto* items = member(first, "items"); items != nullptr && items->is_array()) {
            for (const auto& item : items->get_array()) {
              if (auto text = codex_app_server::item_text(item)) found.push_back(std::move(*text));
            }
          }
          if (!found.empty()) texts = std::move(found);
        }
      }
    }
  }
  std::string joined;
  for (const auto& text : texts) {
    if (!joined.empty()) joined += "\n\n";
    joined += text;
  }
  const auto first = joined.find_first_not_of(" \t\r\n");
  outcome.text = first == std::string::npos ? std::string(kNoTextNotice) : joined;
  return outcome;
}

}  // namespace larkspan::sharing
