#include "sharing/jobs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/runtime/blocking.hpp"
#include "base/runtime/runtime.hpp"
#include "sharing/job_requests.hpp"

namespace larkspan::sharing::service {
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

/// What the job's branch, share link and reset request say about its turn.
struct TurnInput {
  bool reset = false;
  std::uint64_t epoch = 0;
  std::string branch_id;
  std::string share_id;
  std::optional<std::string> thread_id;
  bool full_access = false;
};

TurnInput turn_input(const SharingHost& host, const boost::json::value& job, const boost::json::value& links) {
  TurnInput input;
  input.branch_id = member_text(job, "branchId");
  input.share_id = member_text(job, "shareId");
  if (const auto* object = job.if_object()) {
    if (const auto* reset = object->if_contains("resetNative"); reset != nullptr && reset->is_object()) {
      if (const auto* epoch = reset->get_object().if_contains("epoch")) {
        if (const auto* u = epoch->if_uint64()) input.epoch = *u, input.reset = true;
        if (const auto* i = epoch->if_int64(); i != nullptr && *i >= 0) input.epoch = static_cast<std::uint64_t>(*i), input.reset = true;
      }
    }
  }
  if (kind_of(job) == "fork") input.reset = false;
  if (!input.reset) {
    if (auto found = host.state.branches.find(input.branch_id); found != host.state.branches.end()) {
      input.thread_id = found->second.thread_id;
    }
  }
  if (const auto* all = links.if_object()) {
    if (const auto* link = all->if_contains(input.share_id); link != nullptr && link->is_object()) {
      const auto* full = link->get_object().if_contains("fullAccess");
      input.full_access = full != nullptr && full->is_bool() && full->get_bool();
    }
  }
  return input;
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
StopSignal spawn_job_watch(std::shared_ptr<const ServiceContext> service, std::string job_id, StopSignal turn) {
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

/// The native projection that writes guest turns into Codex threads is not part of this
/// build: every turn and fork ends here, and the guest gets the generic failure text.
SharingResult<std::string> run_native_turn(const boost::json::value&, const TurnInput&, const StopSignal& deadline) {
  if (deadline.is_set()) return std::unexpected(error("Host stopped"));
  return std::unexpected(error("Guest turns need the native projection, which this build does not include"));
}

asio::awaitable<SharingResult<void>> run_voice_job(SharingHost& host, const std::string& id,
                                                   const boost::json::value& job, const boost::json::value& links) {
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
  VoiceOutcome voice = outcome.index() == 0 ? std::get<0>(std::move(outcome))
                                            : VoiceOutcome(std::unexpected(VoiceFailure{"voice_cancelled", {}, {}}));
  if (voice) {
    result.result = std::move(*voice);
    result.status = "projected";
  } else {
    const auto& failure = voice.error();
    auto status_text = [](const std::optional<std::uint16_t>& s) {
      return s ? fmt::format("Some({})", *s) : std::string("None");
    };
    spdlog::warn("[sharing] Voice task failed: kind={}, local_http_status={}, upstream_status={}", failure.kind,
                 status_text(failure.local_status), status_text(failure.upstream_status));
    result.status = "failed";
    result.error_kind = failure.kind;
    result.error = voice_failure_text(failure.kind);
  }
  auto finishing = record_and_publish(host, id, job, std::move(result));
  co_return co_await std::move(finishing);
}

}  // namespace

bool guard_allows(const std::optional<double>& risk) { return risk.has_value() && *risk < kGuardThreshold; }

std::string branch_title(const boost::json::value& job) {
  std::string title = truncate_utf16(member_text(job, "title"), 120);
  if (is_shared_mode(job)) return title + std::string(kMiddleDot) + "共同讨论";
  title += std::string(kMiddleDot) + "分支 " + member_text(job, "branchNumber");
  if (auto nickname = value_str(job, "nickname")) title += std::string(kMiddleDot) + truncate_utf16(*nickname, 40);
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
  for (const auto& [user, assistant] : pairs) {
    if (!transcript.empty()) transcript += "\n\n";
    transcript += "Visitor:\n" + user + "\n\nCodex:\n" + assistant;
  }
  auto frame = [&](std::string_view kept) {
    return fmt::format(
        "[Larkspan] This shared discussion restarted after the sharer removed content. The visible discussion so far, "
        "for context:\n\n{}\n\n[New message]\n{}",
        kept, message);
  };
  const std::size_t bare = frame("").size();
  std::size_t budget = bare > 32'000 ? 0 : 32'000 - bare;
  budget = std::min<std::size_t>(budget, 24'000);
  if (transcript.size() > budget) {
    std::size_t start = transcript.size() - budget;
    while (start < transcript.size() && (static_cast<unsigned char>(transcript[start]) & 0xC0) == 0x80) ++start;
    transcript = transcript.substr(start);
  }
  return frame(transcript);
}

std::string guest_error_text(const SharingError& failure) {
  const std::string& text = failure.message;
  if (text == kLegacyShareText) return text;
  for (std::string_view prefix : {"Model gateway", "Model response", "Native ", "Invalid guest", "Select a Larkspan"}) {
    if (text.starts_with(prefix)) return text;
  }
  return "The host could not complete this task.";
}

asio::awaitable<SharingResult<void>> run_job(boost::json::value job, SharingHost& host) {
  const std::string id = member_text(job, "id");
  if (auto found = host.state.jobs.find(id); found != host.state.jobs.end()) {
    JobResult recorded = found->second;
    const bool publish_as_is = recorded.status == "projected" || (recorded.error && !recorded.error->empty()) ||
                               (kind_of(job) == "fork" && recorded.thread_id && !recorded.thread_id->empty());
    if (recorded.status == "reviewing") {
      // Resume at the review; a reviewed answer cannot be projected without the native projection.
      auto reviewing = review_job(host, job, recorded.text.value_or(""));
      auto publish = co_await std::move(reviewing);
      if (!publish) co_return std::unexpected(publish.error());
      recorded.status = "inferred";
      auto recording = record_job_result(host, id, recorded);
      if (auto saved = co_await std::move(recording); !saved) co_return saved;
      if (*publish) {
        auto failure = run_native_turn(job, TurnInput{}, host.stop);
        recorded.text = "";
        recorded.error = guest_error_text(failure.error());
        recorded.status = "failed";
      } else {
        recorded.status = "projected";
      }
      auto finishing = record_and_publish(host, id, job, std::move(recorded));
      co_return co_await std::move(finishing);
    }
    if (!publish_as_is) recorded.error = std::string(kInterrupted);
    auto publishing = complete_job(host, job, recorded);
    co_return co_await std::move(publishing);
  }

  auto links_path = config::path_in_dir(host.connection.path, "links.json");
  auto reading = runtime::on_blocking_pool(
      [links_path] { return config::read_json_file(links_path, boost::json::object{}); });
  auto links_read = co_await std::move(reading);
  const boost::json::value links = links_read ? *links_read : boost::json::value(boost::json::object{});

  const std::string kind = kind_of(job);
  if (kind == "realtime" || kind == "transcribe") {
    auto voicing = run_voice_job(host, id, job, links);
    co_return co_await std::move(voicing);
  }

  const TurnInput input = turn_input(host, job, links);
  const bool fork = kind == "fork";
  if (!fork && input.full_access) {
    auto asking = host.guard ? host.guard(turn_text(job, input.reset))
                             : [] () -> asio::awaitable<std::optional<double>> { co_return std::nullopt; }();
    const auto risk = co_await std::move(asking);
    if (!guard_allows(risk)) {
      JobResult declined = new_result(job, "projected");
      declined.thread_id = input.thread_id;
      if (!risk) {
        spdlog::warn("[sharing] Declined a full-access guest task because the safety check returned no score");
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
  const auto deadline = deadline_signal(host.stop, input.full_access ? std::chrono::seconds(1560) : std::chrono::seconds(140));
  std::optional<StopSignal> watcher;
  if (input.full_access && !fork) watcher = spawn_job_watch(host.service, id, deadline);

  auto turn = run_native_turn(job, input, deadline);
  if (watcher) watcher->set();
  if (turn) {
    result.status = "projected";
    result.text = *turn;
  } else {
    result.text = "";
    result.error = host.stopped->load() ? std::string(kHostStopped) : guest_error_text(turn.error());
    result.status = "failed";
  }
  auto finishing = record_and_publish(host, id, job, std::move(result));
  co_return co_await std::move(finishing);
}

}  // namespace larkspan::sharing::service
