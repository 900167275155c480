// The native projection: one Codex app-server child per use, started either in projection
// mode (its model provider is our loopback provider server, which answers with a text the
// caller already has) or in full-access mode (the owner's provider, a real Codex turn), and
// what runs on it: branch threads, projected and full-access turns, thread snapshots.
// Used by guest jobs and share creation. Every operation blocks its thread (run it on the
// blocking pool); the caller holds a projection exclusively.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codex/app_server/native_runtime.hpp"
#include "sharing/errors.hpp"
#include "sharing/job_result.hpp"
#include "sharing/projection_server.hpp"
#include "sharing/stop_signal.hpp"

namespace larkspan::sharing {

inline constexpr std::string_view kDefaultModel = "gpt-5.6-sol";
inline constexpr std::string_view kTokenVariable = "LARKSPAN_SHARING_PROJECTION_TOKEN";

/// Which thread a guest turn runs in; empty texts count as absent.
struct ProjectionThreadRequest {
  std::optional<std::string> resume_thread_id;
  std::optional<std::string> source_thread_id;
  std::optional<std::string> last_turn_id;
  std::optional<std::string> name;
  std::optional<std::string> cwd;
  std::optional<std::string> project_id;
  bool fork_when_branch_busy = false;
};

struct ProjectAnswerRequest {
  std::string guest_text;
  std::string answer_text;
  ProjectionThreadRequest thread;
  std::optional<std::string> client_user_message_id;
  std::optional<StopSignal> stop;
};

struct FullAccessTurnRequest {
  std::string guest_text;
  ProjectionThreadRequest thread;
  std::optional<std::string> client_user_message_id;
  std::chrono::milliseconds time_limit{1'500'000};
  std::optional<StopSignal> stop;
};

struct FullAccessTurnOutcome {
  std::optional<Usage> usage;
  std::string thread_id;
  std::string text;
};

/// One request with the 30-second limit; app-server errors in this feature's form.
SharingResult<boost::json::value> request(
    codex_app_server::NativeRuntime& runtime, std::string_view method, boost::json::value params,
    std::chrono::milliseconds limit = codex_app_server::kBoxedRequestLimit);
/// The thread with every turn under "turns" (read page by page, oldest first).
SharingResult<boost::json::value> thread_snapshot(codex_app_server::NativeRuntime& runtime,
                                                  std::string_view thread_id);

class NativeProjection {
 public:
  NativeProjection(std::optional<std::filesystem::path> codex_path,
                   std::optional<std::string> model_override);
  ~NativeProjection();
  NativeProjection(const NativeProjection&) = delete;
  NativeProjection& operator=(const NativeProjection&) = delete;

  /// Starts, or restarts, the child in the chosen mode; a failed restart keeps the running one.
  SharingResult<void> start(bool full_access);
  /// Stops the child and the loopback server; never fails.
  void stop();

  /// Resumes the branch thread or forks a new one; the thread id.
  SharingResult<std::string> projection_thread(const ProjectionThreadRequest& request);
  /// Writes the guest text and the given answer into the thread as one turn.
  SharingResult<std::string> project_answer(const ProjectAnswerRequest& request);
  /// Runs a real Codex turn with full access and collects its text and usage.
  SharingResult<FullAccessTurnOutcome> run_projection_turn(const FullAccessTurnRequest& request);

  codex_app_server::NativeRuntime* runtime() { return runtime_.get(); }
  const std::string& provider() const { return provider_; }
  const std::string& model() const { return model_; }
  const std::optional<std::string>& current_thread() const { return current_thread_; }
  /// The loopback provider's port (projection mode only, else 0).
  std::uint16_t server_port() const { return server_ ? server_->port() : 0; }

 private:
  SharingResult<std::string> turn_thread(const ProjectionThreadRequest& thread);

  std::string provider_;
  std::string model_;
  std::optional<std::filesystem::path> codex_path_;
  std::optional<std::string> model_override_;
  std::optional<std::string> current_thread_;
  std::shared_ptr<ProjectionServerState> server_state_;
  std::unique_ptr<ProviderServer> server_;
  std::unique_ptr<codex_app_server::NativeRuntime> runtime_;
  bool full_access_ = false;
};

}  // namespace larkspan::sharing
