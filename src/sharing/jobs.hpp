// Guest job execution: one job through its phases (repeated deliveries resume from the
// recorded result), the risk guard of full-access shares, live-voice refusal, voice
// transcription, and the texts a guest may see. Runs inside the host task, one job at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sharing/host.hpp"

namespace larkspan::sharing {

inline constexpr std::string_view kNoScoreText =
    "请求未执行，安全检查尚无结论。\n完全访问模式须通过检查才能运行。\n请稍后重试。\n\nThis request did not "
    "run: the "
    "host's safety check returned no score, and a full-access turn does not run without one. Try again "
    "later.";
inline constexpr std::string_view kDeclinedText =
    "请求未执行，超出分享范围。\n安全检查发现可能修改或删除：\n数据、凭据或设置。\n请改成提问，或只要求阅读和"
    "修改代码。\n\n"
    "Declined by the host's safety check: this request looks like it could change or delete data, "
    "credentials or "
    "configuration outside the shared task. Ask a question, or rephrase it as a read-only or code-editing "
    "request.";
inline constexpr double kGuardThreshold = 0.7;

/// What a text or fork job's branch, share link and reset request say about its turn.
struct GuestTurnInput {
  bool reset = false;
  std::uint64_t epoch = 0;
  std::string branch_id;
  std::string share_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> fork_source;
  std::optional<std::string> project_id;
  std::optional<std::string> cwd;
  bool full_access = false;
};

/// The branch's recorded thread, or the share's starting point for a new one.
SharingResult<GuestTurnInput> guest_turn_input(const HostState& state, const boost::json::value& job,
                                               const boost::json::value& links);

boost::asio::awaitable<SharingResult<void>> run_job(boost::json::value job, SharingHost& host);

std::string branch_title(const boost::json::value& job);
std::string guest_message(const boost::json::value& job);
std::vector<std::pair<std::string, std::string>> guest_history(const boost::json::value& job);
/// The turn text; `reset` frames the visible discussion before the new message.
std::string turn_text(const boost::json::value& job, bool reset);
std::string guest_error_text(const SharingError& failure);
/// True when the guard's answer lets a full-access turn run (a probability below 0.7).
bool guard_allows(const std::optional<double>& risk);

/// The voice outcome: the result value, or a failure kind with the local and upstream statuses.
struct VoiceFailure {
  std::string kind;
  std::optional<std::uint16_t> local_status;
  std::optional<std::uint16_t> upstream_status;
};
using VoiceOutcome = std::expected<boost::json::value, VoiceFailure>;

/// Checks a voice job against its link; the path and body of the transcription request.
SharingResult<std::pair<std::string, boost::json::object>> voice_job(const boost::json::value& job,
                                                                     const boost::json::value& links);
boost::asio::awaitable<VoiceOutcome> voice_task(boost::json::value job, boost::json::value links);
/// The failure kind of a non-2xx voice API reply body.
std::string voice_failure_kind(std::uint16_t status, std::string_view body);
std::string voice_failure_text(std::string_view kind);

}  // namespace larkspan::sharing
