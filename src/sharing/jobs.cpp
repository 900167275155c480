#include "sharing/jobs.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/config/paths.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/runtime.hpp"
#include "base/support/text.hpp"
#include "codex/collect/codex_collect.hpp"
#include "sharing/gateway.hpp"
#include "sharing/job_requests.hpp"
#include "sharing/links.hpp"
#include "sharing/projection.hpp"

// Boost.Asio allocates a coroutine's frame with aligned_alloc and frees it through the frame's
// own operator delete; once both are inlined into a coroutine here, g++ 12 takes them for a
// mismatched pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace larkspan::sharing {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kInterrupted = "Host interrupted this task; please send a new message.";
constexpr std::string_view kHostStopped = "Host stopped before this task completed.";
constexpr std::string_view kLegacyShareText =
    "此分享由旧版创建，缺少快照。\n无法为新访客创建分支。\n请在 Larkspan 重新创建分享。";
constexpr std::string_view kMiddleDot = " \xC2\xB7 ";
constexpr std::string_view kFullWidthColon = "\xEF\xBC\x9A";

bool is_shared_mode(const boost::json::value& job) {
  const auto* object = job.if_object();
  const auto* mode = object ? object->if_contains("mode") : nullptr;
  return mode != nullptr && mode->is_string() && mode->get_string() == "shared";
}

std::string kind_of(const boost::json::value& job) {
  const auto* object = job.if_object();
  const auto* kind = object ? object->if_contains("kind") : nullptr;
  return kind != nullptr && kind->is_string() ? std::string(kind->get_string()) : std::string();
}

std::string speaker_prefix(const boost::json::value& message) {
  const auto name = value_str(message, "nickname");
  return std::string(name ? *name : std::string_view("访客")) + std::string(kFullWidthColon) + "\n";
}

JobResult new_result(const boost::json::value& job, std::string status) {
  JobResult result;
  result.job = job;
  result.status = std::move(status);
  return result;
}

asio::awaitable<SharingResult<void>> record_and_publish(SharingHost& host, const std::string& id,
                                                        const boost::json::value& job, JobResult result) {
  auto recording = record_job_result(host, id, result);
  if (auto recorded = co_await std::move(recording); !recorded) co_return recorded;
  auto publishing = complete_job(host, job, result);
  co_return co_await std::move(publishing);
}

/// Starts the watcher of a full-access job: when the service closes the job before the
/// turn ends, the turn's signal is set. Returns the watcher's own stop signal.
StopSignal spawn_job_watch(std::shared_ptr<const ServiceContext> service, std::string job_id,
                           StopSignal turn) {
  StopSignal watcher;
  auto task = [](std::shared_ptr<const ServiceContext> client, std::string id, StopSignal own,
                 StopSignal turn_signal) -> asio::awaitable<void> {
    auto watching = job_status(client, id, own);
    co_await std::move(watching);
    if (!own.is_set()) {
      spdlog::warn("[sharing] The service closed job {}; interrupting the running full-access turn", id);
      turn_signal.set();
    }
  };
  asio::co_spawn(runtime::executor(), task(std::move(service), std::move(job_id), watcher, std::move(turn)),
                 asio::detached);
  return watcher;
}

using ProjectionRef = std::shared_ptr<NativeProjection>;

std::shared_ptr<NativeProjection> new_projection(const SharingHost& host) {
  return std::make_shared<NativeProjection>(host.connection.codex_path, host.connection.model);
}

asio::awaitable<SharingResult<void>> start_projection(ProjectionRef projection, bool full_access) {
  auto starting =
      runtime::on_blocking_pool([projection, full_access] { return projection->start(full_access); });
  co_return co_await std::move(starting);
}

asio::awaitable<void> stop_projection(ProjectionRef projection) {
  auto stopping = runtime::on_blocking_pool([projection] {
    projection->stop();
    return true;
  });
  co_await std::move(stopping);
}

asio::awaitable<SharingResult<std::string>> project_answer(ProjectionRef projection,
                                                           ProjectAnswerRequest request) {
  auto projecting = runtime::on_blocking_pool(
      [projection, request = std::move(request)] { return projection->project_answer(request); });
  co_return co_await std::move(projecting);
}

ProjectionThreadRequest resume_only(const std::string& thread_id) {
  ProjectionThreadRequest thread;
  thread.resume_thread_id = thread_id;
  return thread;
}

std::optional<std::string> job_message_id(const std::string& id) {
  if (id.empty()) return std::nullopt;
  return id;
}

/// The steps of a text or fork job after its claim; `result` holds what was recorded.
asio::awaitable<SharingResult<void>> run_native_steps(SharingHost& host, const std::string& id,
                                                      const boost::json::value& job,
                                                      const GuestTurnInput& input, bool fork,
                                                      StopSignal deadline, ProjectionRef projection,
                                                      JobResult& result) {
  auto starting = start_projection(projection, input.full_access);
  if (auto started = co_await std::move(starting); !started) co_return started;
  ProjectionThreadRequest branch;
  branch.resume_thread_id = result.thread_id;
  branch.source_thread_id = input.fork_source;
  branch.name = branch_title(job);
  branch.cwd = input.cwd;
  branch.project_id = input.project_id;
  branch.fork_when_branch_busy = true;
  auto preparing =
      runtime::on_blocking_pool([projection, branch] { return projection->projection_thread(branch); });
  auto thread = co_await std::move(preparing);
  if (!thread) co_return std::unexpected(thread.error());
  const std::string thread_id = *thread;
  result.thread_id = thread_id;
  if (input.reset)
    result.native_reset = input.epoch;
  else
    result.native_reset.reset();
  if (!input.branch_id.empty()) {
    auto [entry, added] =
        host.state.branches.try_emplace(input.branch_id, BranchBinding{thread_id, input.share_id});
    if (!added) {
      entry->second.thread_id = thread_id;
      if (entry->second.share_id.empty()) entry->second.share_id = input.share_id;
    }
  }
  auto recording = record_job_result(host, id, result);
  if (auto recorded = co_await std::move(recording); !recorded) co_return recorded;
  if (stop_requested(deadline)) co_return std::unexpected(error("Host stopped"));

  if (fork) {
    // A fork job only makes the branch thread.
  } else if (input.full_access) {
    FullAccessTurnRequest turn;
    turn.guest_text = turn_text(job, input.reset);
    turn.thread = resume_only(thread_id);
    turn.client_user_message_id = job_message_id(id);
    turn.time_limit = std::chrono::seconds(1500);
    turn.stop = deadline;
    auto running =
        runtime::on_blocking_pool([projection, turn] { return projection->run_projection_turn(turn); });
    auto outcome = co_await std::move(running);
    if (!outcome) co_return std::unexpected(outcome.error());
    result.text = outcome->text;
    result.usage = outcome->usage;
  } else {
    if (input.reset) {
      for (const auto& [user, assistant] : guest_history(job)) {
        ProjectAnswerRequest replay;
        replay.guest_text = user;
        replay.answer_text = assistant;
        replay.thread = resume_only(thread_id);
        replay.stop = deadline;
        auto replaying = project_answer(projection, std::move(replay));
        if (auto replayed = co_await std::move(replaying); !replayed)
          co_return std::unexpected(replayed.error());
      }
    }
    auto loading = runtime::on_blocking_pool(
        [connection = host.connection] { return gateway::gateway_from_codex_config(connection); });
    auto gateway_connection = co_await std::move(loading);
    if (!gateway_connection) co_return std::unexpected(gateway_connection.error());
    if (stop_requested(deadline)) co_return std::unexpected(error("Host stopped"));
    if (!host.gateway_client)
      co_return std::unexpected(error("Model gateway could not complete the request"));
    auto asking = gateway::run_turn(std::move(*gateway_connection), job, *host.gateway_client,
                                    deadline_signal(deadline, std::chrono::seconds(90)));
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(answer.error());
    result.text = answer->text;
    result.usage = answer->usage;
    result.status = "reviewing";
    auto saving = record_job_result(host, id, result);
    if (auto saved = co_await std::move(saving); !saved) co_return saved;
    auto reviewing = review_job(host, job, answer->text);
    auto publish = co_await std::move(reviewing);
    if (!publish) co_return std::unexpected(publish.error());
    result.status = "inferred";
    auto noting = record_job_result(host, id, result);
    if (auto noted = co_await std::move(noting); !noted) co_return noted;
    if (*publish) {
      ProjectAnswerRequest turn;
      turn.guest_text = guest_message(job);
      turn.answer_text = answer->text;
      turn.thread = resume_only(thread_id);
      turn.client_user_message_id = job_message_id(id);
      turn.stop = deadline;
      auto projecting = project_answer(projection, std::move(turn));
      if (auto projected = co_await std::move(projecting); !projected)
        co_return std::unexpected(projected.error());
    }
  }
  result.thread_id = thread_id;
  result.status = "projected";
  auto finishing = record_job_result(host, id, result);
  co_return co_await std::move(finishing);
}

/// A recorded "reviewing" result: review again, then project the answer when told to.
asio::awaitable<SharingResult<void>> resume_review(SharingHost& host, const std::string& id,
                                                   const boost::json::value& job, JobResult recorded) {
  const std::string text = recorded.text.value_or("");
  auto reviewing = review_job(host, job, text);
  auto publish = co_await std::move(reviewing);
  if (!publish) co_return std::unexpected(publish.error());
  recorded.status = "inferred";
  auto recording = record_job_result(host, id, recorded);
  if (auto saved = co_await std::move(recording); !saved) co_return saved;
  if (*publish) {
    const auto signal = deadline_signal(host.stop, std::chrono::seconds(90));
    auto projection = new_projection(host);
    auto starting = start_projection(projection, false);
    SharingResult<void> outcome = co_await std::move(starting);
    if (outcome) {
      ProjectAnswerRequest turn;
      turn.guest_text = guest_message(job);
      turn.answer_text = text;
      turn.thread.resume_thread_id = recorded.thread_id;
      turn.thread.name = branch_title(job);
      turn.thread.fork_when_branch_busy = true;
      turn.client_user_message_id = job_message_id(id);
      turn.stop = signal;
      auto projecting = project_answer(projection, std::move(turn));
      auto projected = co_await std::move(projecting);
      if (!projected) outcome = std::unexpected(projected.error());
    }
    auto stopping = stop_projection(projection);
    co_await std::move(stopping);
    if (!outcome) {
      recorded.text = "";
      recorded.error = guest_error_text(outcome.error());
      recorded.status = "failed";
      auto finishing = record_and_publish(host, id, job, std::move(recorded));
      co_return co_await std::move(finishing);
    }
  }
  recorded.status = "projected";
  auto finishing = record_and_publish(host, id, job, std::move(recorded));
  co_return co_await std::move(finishing);
}

asio::awaitable<SharingResult<void>> run_voice_job(SharingHost& host, const std::string& id,
                                                   const boost::json::value& job,
                                                   const boost::json::value& links) {
  using namespace asio::experimental::awaitable_operators;
  boost::json::value recorded_job = job;
  if (auto* object = recorded_job.if_object()) {
    object->erase("audioBase64");
    object->erase("sdp");
    object->erase("messages");
  }
  JobResult result = new_result(recorded_job, "claimed");
  if (kind_of(job) == "realtime") {
    spdlog::warn("[sharing] Refused a live voice task: content moderation is enforced");
    result.status = "failed";
    result.error_kind = "voice_not_enabled";
    result.error = "Live voice is disabled while content moderation is enforced.";
    auto finishing = record_and_publish(host, id, job, std::move(result));
    co_return co_await std::move(finishing);
  }
  auto recording = record_job_result(host, id, result);
  if (auto recorded = co_await std::move(recording); !recorded) co_return recorded;
  auto signal = deadline_signal(host.stop, std::chrono::seconds(100));
  auto transcribing = voice_task(job, links);
  auto watching = job_status(host.service, id, signal);
  auto raced = std::move(transcribing) || std::move(watching);
  auto outcome = co_await std::move(raced);
  VoiceOutcome voice = outcome.index() == 0
                           ? std::get<0>(std::move(outcome))
                           : VoiceOutcome(std::unexpected(VoiceFailure{"voice_cancelled", {}, {}}));
  if (voice) {
    result.result = std::move(*voice);
    result.status = "projected";
  } else {
    const auto& failure = voice.error();
    auto status_text = [](const std::optional<std::uint16_t>& s) {
      return s ? fmt::format("Some({})", *s) : std::string("None");
    };
    spdlog::warn("[sharing] Voice task failed: kind={}, local_http_status={}, upstream_status={}",
                 failure.kind, status_text(failure.local_status), status_text(failure.upstream_status));
    result.status = "failed";
    result.error_kind = failure.kind;
    result.error = voice_failure_text(failure.kind);
  }
  auto finishing = record_and_publish(host, id, job, std::move(result));
  co_return co_await std::move(finishing);
}

}  // namespace

SharingResult<GuestTurnInput> guest_turn_input(const HostState& state, const boost::json::value& job,
                                               const boost::json::value& links) {
  GuestTurnInput input;
  input.branch_id = member_text(job, "branchId");
  if (const auto* object = job.if_object()) {
    if (const auto* share = object->if_contains("shareId"); share != nullptr && share->is_string()) {
      input.share_id = std::string(share->get_string());
    }
    if (const auto* reset = object->if_contains("resetNative"); reset != nullptr && reset->is_object()) {
      if (const auto* epoch = reset->get_object().if_contains("epoch")) {
        if (const auto* u = epoch->if_uint64()) input.epoch = *u, input.reset = true;
        if (const auto* i = epoch->if_int64(); i != nullptr && *i >= 0)
          input.epoch = static_cast<std::uint64_t>(*i), input.reset = true;
      }
    }
  }
  if (kind_of(job) == "fork") input.reset = false;
  input.full_access = link_full_access(links, input.share_id);
  const auto found = state.branches.find(input.branch_id);
  if (found != state.branches.end() && !found->second.share_id.empty() &&
      found->second.share_id != input.share_id) {
    return std::unexpected(error("Invalid guest: this branch belongs to a different share."));
  }
  if (found != state.branches.end() && !input.reset) {
    input.thread_id = found->second.thread_id;
    return input;
  }
  const auto* all = links.if_object();
  const auto* link = all != nullptr ? all->if_contains(input.share_id) : nullptr;
  if (auto source = link != nullptr ? value_str(*link, "forkSourceThreadId") : std::nullopt) {
    input.fork_source = std::string(*source);
    const auto* project = link->get_object().if_contains("projectId");
    if (project != nullptr && project->is_string()) input.project_id = std::string(project->get_string());
    const auto* cwd = link->get_object().if_contains("cwd");
    input.cwd = cwd != nullptr && cwd->is_string()
                    ? std::string(cwd->get_string())
                    : text::lossy_utf8(larkspan::config::get_home_dir().string());
    return input;
  }
  return std::unexpected(error(std::string(kLegacyShareText)));
}

bool guard_allows(const std::optional<double>& risk) { return risk.has_value() && *risk < kGuardThreshold; }

std::string branch_title(const boost::json::value& job) {
  std::string title = truncate_utf16(member_text(job, "title"), 120);
  if (is_shared_mode(job)) return title + std::string(kMiddleDot) + "共同讨论";
  title += std::string(kMiddleDot) + "分支 " + member_text(job, "branchNumber");
  if (auto nickname = value_str(job, "nickname"))
    title += std::string(kMiddleDot) + truncate_utf16(*nickname, 40);
  return title;
}

std::string guest_message(const boost::json::value& job) {
  const std::string message = member_text(job, "message");
  if (!is_shared_mode(job)) return message;
  return speaker_prefix(job) + message;
}

std::vector<std::pair<std::string, std::string>> guest_history(const boost::json::value& job) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto* object = job.if_object();
  const auto* messages = object ? object->if_contains("messages") : nullptr;
  if (messages == nullptr || !messages->is_array()) return pairs;
  const auto& list = messages->get_array();
  const bool shared = is_shared_mode(job);
  auto role_is = [&](std::size_t i, std::string_view role) {
    const auto* m = list[i].if_object();
    const auto* r = m ? m->if_contains("role") : nullptr;
    return r != nullptr && r->is_string() && r->get_string() == role;
  };
  for (std::size_t i = 0; i < list.size();) {
    if (i + 1 < list.size() && role_is(i, "user") && role_is(i + 1, "assistant")) {
      std::string user = member_text(list[i], "text");
      if (shared) user = speaker_prefix(list[i]) + user;
      pairs.emplace_back(std::move(user), member_text(list[i + 1], "text"));
      i += 2;
    } else {
      i += 1;
    }
  }
  if (pairs.size() > 30) pairs.erase(pairs.begin(), pairs.end() - 30);
  return pairs;
}

std::string turn_text(const boost::json::value& job, bool reset) {
  const std::string message = guest_message(job);
  if (!reset) return message;
  const auto pairs = guest_history(job);
  if (pairs.empty()) return message;
  std::string transcript;
  for (const auto& exchange : codex_collect::format_exchanges(pairs)) {
    if (!transcript.empty()) transcript += "\n\n";
    transcript += exchange;
  }
  auto frame = [&](std::string_view kept) {
    return fmt::format(
        "[Larkspan] This shared discussion restarted after the sharer removed content. The visible "
        "discussion so far, "
        "for context:\n\n{}\n\n[New message]\n{}",
        kept, message);
  };
  const std::size_t bare = frame("").size();
  std::size_t budget = bare > 32'000 ? 0 : 32'000 - bare;
  budget = std::min<std::size_t>(budget, 24'000);
  if (transcript.size() > budget) {
    std::size_t start = transcript.size() - budget;
    while (start < transcript.size() && (static_cast<unsigned char>(transcript[start]) & 0xC0) == 0x80)
      ++start;
    transcript = transcript.substr(start);
  }
  return frame(transcript);
}

std::string guest_error_text(const SharingError& failure) {
  const std::string& text = failure.message;
  if (text == kLegacyShareText) return text;
  for (std::string_view prefix :
       {"Model gateway", "Model response", "Native ", "Invalid guest", "Select a Larkspan"}) {
    if (text.starts_with(prefix)) return text;
  }
  return "The host could not complete this task.";
}

asio::awaitable<SharingResult<void>> run_job(boost::json::value job, SharingHost& host) {
  const std::string id = member_text(job, "id");
  if (auto found = host.state.jobs.find(id); found != host.state.jobs.end()) {
    JobResult recorded = found->second;
    const bool publish_as_is = recorded.status == "projected" ||
                               (recorded.error && !recorded.error->empty()) ||
                               (kind_of(job) == "fork" && recorded.thread_id && !recorded.thread_id->empty());
    if (recorded.status == "reviewing") {
      auto resuming = resume_review(host, id, job, std::move(recorded));
      co_return co_await std::move(resuming);
    }
    if (!publish_as_is) recorded.error = std::string(kInterrupted);
    auto publishing = complete_job(host, job, recorded);
    co_return co_await std::move(publishing);
  }

  auto links_path = path_in_dir(host.connection.path, "links.json");
  auto reading =
      runtime::on_blocking_pool([links_path] { return read_json_file(links_path, boost::json::object{}); });
  auto links_read = co_await std::move(reading);
  const boost::json::value links = links_read ? *links_read : boost::json::value(boost::json::object{});

  const std::string kind = kind_of(job);
  if (kind == "realtime" || kind == "transcribe") {
    auto voicing = run_voice_job(host, id, job, links);
    co_return co_await std::move(voicing);
  }

  auto turn_input = guest_turn_input(host.state, job, links);
  if (!turn_input) {
    spdlog::warn("[sharing] Refused a guest task: {}", turn_input.error().message);
    JobResult refused = new_result(job, "failed");
    refused.text = "";
    refused.error = guest_error_text(turn_input.error());
    refused.error_kind = "refused";
    auto finishing = record_and_publish(host, id, job, std::move(refused));
    co_return co_await std::move(finishing);
  }
  const GuestTurnInput input = std::move(*turn_input);
  const bool fork = kind == "fork";
  if (!fork && input.full_access) {
    auto asking = host.guard ? host.guard(turn_text(job, input.reset))
                             : []() -> asio::awaitable<std::optional<double>> { co_return std::nullopt; }();
    const auto risk = co_await std::move(asking);
    if (!guard_allows(risk)) {
      JobResult declined = new_result(job, "projected");
      declined.thread_id = input.thread_id;
      if (!risk) {
        spdlog::warn(
            "[sharing] Declined a full-access guest task because the safety check returned no score");
        declined.text = std::string(kNoScoreText);
      } else {
        spdlog::warn("[sharing] Declined a full-access guest task (risk {:.2f})", *risk);
        declined.text = std::string(kDeclinedText);
      }
      auto finishing = record_and_publish(host, id, job, std::move(declined));
      co_return co_await std::move(finishing);
    }
    spdlog::info("[sharing] Full-access guest task passed the guard (risk {:.2f})", *risk);
  }

  JobResult result = new_result(job, "claimed");
  result.thread_id = input.thread_id;
  auto claiming = record_job_result(host, id, result);
  if (auto claimed = co_await std::move(claiming); !claimed) co_return claimed;
  const auto deadline =
      deadline_signal(host.stop, input.full_access ? std::chrono::seconds(1560) : std::chrono::seconds(140));
  std::optional<StopSignal> watcher;
  if (input.full_access && !fork) watcher = spawn_job_watch(host.service, id, deadline);

  auto projection = new_projection(host);
  auto running = run_native_steps(host, id, job, input, fork, deadline, projection, result);
  auto outcome = co_await std::move(running);
  if (watcher) watcher->set();
  auto stopping = stop_projection(projection);
  co_await std::move(stopping);
  if (outcome) {
    auto publishing = complete_job(host, job, result);
    co_return co_await std::move(publishing);
  }
  const SharingError& failure = outcome.error();
  if (result.status == "reviewing" && (!failure.status || *failure.status >= 500))
    co_return std::unexpected(failure);
  result.text = "";
  result.error = host.stopped->load() ? std::string(kHostStopped) : guest_error_text(failure);
  result.status = "failed";
  auto finishing = record_and_publish(host, id, job, std::move(result));
  co_return co_await std::move(finishing);
}

}  // namespace larkspan::sharing

#pragma GCC diagnostic pop
