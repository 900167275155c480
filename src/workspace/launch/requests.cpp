// Launch commands of a sync round: reading a launch request, recording new launches,
// re-checking pending ones against the device, pruning, and the notices.
#include <spdlog/spdlog.h>

#include <set>

#include "proxy/core/notices.hpp"
#include "proxy/core/time_text.hpp"
#include "workspace/launch/launch.hpp"
#include "workspace/launch/store_update.hpp"
#include "workspace/receive/receive.hpp"
#include "workspace/service/text_rules.hpp"

namespace larkspan::workspace::launch {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kProjectIdBytes = 128;
constexpr std::size_t kNameChars = 320;
constexpr std::size_t kTemplateTextBytes = 16384;
// Stands in for whichever end of a launch's lifetime is unknown: a refused record expires one day
// after it is made, and a request without a usable requestedAt counts as made one day before it
// expires.
constexpr auto kDay = std::chrono::seconds(86400);
// Ages are cut to whole seconds before the comparison, so a request 3600.9 seconds old counts as
// 3600 and is still recent, while one of 3601 seconds is not.
constexpr auto kRecentRequest = std::chrono::seconds(3601);
constexpr auto kPruneAge = std::chrono::seconds(259200);

/// A trimmed, non-blank text member; nothing otherwise.
std::optional<std::string> text_member(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (!value || !value->is_string()) return std::nullopt;
  auto trimmed = service::trim_unicode(std::string_view(value->get_string()));
  // A blank member counts as missing, so a projectId of spaces is refused exactly like an absent
  // one.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool has_control_or_slash(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F || byte == '/') return true;
    // U+0080..U+009F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size()) {
      // The second byte decides: C2 85 is a control character and is refused, while C2 A9 is a
      // printable sign and passes.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Only an integer above 1 counts as newer. A missing version, or one of another type such as the
// text "2", is read as the current format.
bool newer_version(const boost::json::object& payload) {
  const auto* version = payload.if_contains("version");
  if (!version) return false;
  if (version->is_int64()) return version->get_int64() > 1;
  if (version->is_uint64()) return version->get_uint64() > 1;
  return false;
}

// Turns a refusal into a stored launch that has already failed and been dismissed. Keeping it
// under the command's id stops the same command from being judged and logged again in the next
// round, and its report lets the failure be sent. The request holds only what is known, so project
// and name stay unset.
LaunchRecord refused_record(const std::string& id, const std::string& refusal, Clock::time_point now) {
  LaunchRecord record;
  record.request.id = id;
  record.request.open_mode = LaunchOpenMode::Focus;
  record.request.requested_at = Time{now};
  record.request.expires_at = Time{now + kDay};
  record.state = LaunchState::Failed;
  record.dismissed = true;
  record.detail = refusal;
  record.report = PendingReport{LaunchReportStatus::Failed, clip(refusal, kReportDetailChars)};
  record.received_at = Time{now};
  record.updated_at = Time{now};
  return record;
}

// Picks the first step of a new launch. Expiry comes first, then the folder, because a launch
// without either cannot open at all. Only a recent request without a thread template may open by
// itself, and while ChatGPT runs it must also be for a known project and requested by the member.
// For example, a 10-minute-old request with ChatGPT closed gives OpenNow; the same request aged
// two hours gives Wait.
Transition first_transition(const LaunchRequest& request, const TransitionContext& context) {
  if (request.expires_at.at <= context.now) return Transition::Expire;
  if (!context.folder) return Transition::NeedFolder;
  const Transition base =
      context.chatgpt_running && !context.known ? Transition::WaitForRestart : Transition::Wait;
  if (request.thread_template) return base;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(context.now - request.requested_at.at);
  if (age >= kRecentRequest) return base;
  if (!context.chatgpt_running) return Transition::OpenNow;
  if (context.known && request.requested_by_self) return Transition::OpenNow;
  return base;
}

}  // namespace

// Checks a command's payload and builds the request, or returns the refusal text that ends up in
// the stored record and its report. Expiry is not judged here: a request already past its time is
// accepted, and first_transition then expires it.
LaunchResult<LaunchRequest> accept_launch_request(const protocol::WorkspaceCommand& command,
                                                  Clock::time_point now) {
  if (!command.payload) return std::unexpected(std::string("launch has no instructions"));
  const auto* object = command.payload->if_object();
  // Tested before any other member, so a payload in a later format gets this reason and not a
  // complaint about a field that format may have changed.
  if (object && newer_version(*object)) return std::unexpected(std::string("launch needs a newer Larkspan"));
  if (!object) return std::unexpected(std::string("launch has no project"));
  const auto& payload = *object;
  LaunchRequest request;
  request.id = command.id;
  auto project_id = text_member(payload, "projectId");
  if (!project_id) return std::unexpected(std::string("launch has no project"));
  // The limit counts bytes after trimming, so 128 bytes pass and 129 are refused. The id is
  // refused and never shortened, since a cut id could name another project.
  if (project_id->size() > kProjectIdBytes || has_control_or_slash(*project_id))
    return std::unexpected(std::string("launch has an invalid project"));
  request.project_id = *project_id;
  auto name = text_member(payload, "projectName");
  request.project_name = name ? clip(*name, kNameChars) : *project_id;
  auto mode = text_member(payload, "openMode");
  // A missing mode equals neither text, so it falls through to the same refusal as an unknown one.
  if (mode == "focus")
    request.open_mode = LaunchOpenMode::Focus;
  else if (mode == "new_thread")
    request.open_mode = LaunchOpenMode::NewThread;
  else
    return std::unexpected(std::string("launch has an unknown open mode"));
  if (const auto* t = payload.if_contains("threadTemplate"); t && t->is_object()) {
    const auto& object = t->get_object();
    auto title = text_member(object, "title");
    if (!title) return std::unexpected(std::string("thread template has no title"));
    ThreadTemplate thread_template;
    thread_template.prompt = text_member(object, "prompt").value_or("");
    thread_template.developer_instructions = text_member(object, "developerInstructions").value_or("");
    // A template needs a thread to fill, so it cannot go with focus. Prompt and instructions over
    // 16384 bytes are refused whole, because a cut instruction could change its meaning; the title
    // is only a label and is clipped.
    if (request.open_mode == LaunchOpenMode::Focus || thread_template.prompt.size() > kTemplateTextBytes ||
        thread_template.developer_instructions.size() > kTemplateTextBytes)
      return std::unexpected(std::string("launch has an invalid thread template"));
    thread_template.title = clip(*title, kNameChars);
    request.thread_template = std::move(thread_template);
  }
  auto expires = text_member(payload, "expiresAt");
  if (!expires) return std::unexpected(std::string("launch is missing expiresAt"));
  auto expires_at = proxy::core::parse_rfc3339(*expires);
  if (!expires_at) return std::unexpected(std::string("launch has an invalid expiresAt"));
  request.expires_at = Time{std::chrono::time_point_cast<Clock::duration>(*expires_at)};
  std::optional<Clock::time_point> requested_at;
  if (auto requested = text_member(payload, "requestedAt"))
    if (auto at = proxy::core::parse_rfc3339(*requested))
      requested_at = std::chrono::time_point_cast<Clock::duration>(*at);
  // An absent or unreadable requestedAt is not an error. If the launch expires 20 hours from now,
  // it counts as requested 4 hours ago, which is too old to open by itself.
  request.requested_at = Time{requested_at.value_or(request.expires_at.at - kDay)};
  if (const auto* by = payload.if_contains("requestedBy"); by && by->is_object())
    if (auto who = text_member(by->get_object(), "name")) request.requested_by = clip(*who, kNameChars);
  if (const auto* self = payload.if_contains("requestedBySelf"); self && self->is_bool())
    request.requested_by_self = self->get_bool();
  (void)now;
  return request;
}

// Runs one sync round over the store in a single update: new commands are recorded, older pending
// launches are re-checked, and finished ones are pruned. Returns the ids the caller should open at
// once. Pass complete only when commands holds the full current list, because a pending launch
// missing from it is then closed.
LaunchResult<std::vector<std::string>> record_launch_commands(
    const fs::path& data_dir, const fs::path& codex_home,
    const std::vector<protocol::WorkspaceCommand>& commands, bool chatgpt_running, Clock::time_point now,
    bool complete) {
  std::vector<std::string> notices;
  std::vector<std::string> open_now;
  auto updated = update_store(data_dir, [&](LaunchStore& store) {
    // Read once, so each launch in the round is judged against the same project state.
    const auto state = receive::read_codex_state(codex_home / receive::kCodexStateFileName);
    std::set<std::string> offered;
    std::set<std::string> added;
    for (const auto& command : commands) {
      if (!protocol::is_launch_command(command)) continue;
      // Noted before the check for known ids, so a launch recorded in an earlier round still
      // counts as offered below.
      offered.insert(command.id);
      if (store.launches.contains(command.id)) continue;
      auto request = accept_launch_request(command, now);
      if (!request) {
        spdlog::warn("workspace launch {} not followed: {}", command.id, request.error());
        store.launches[command.id] = refused_record(command.id, request.error(), now);
        added.insert(command.id);
        continue;
      }
      LaunchRecord record;
      record.request = std::move(*request);
      record.state = LaunchState::Waiting;
      record.received_at = Time{now};
      record.updated_at = Time{now};
      const auto context = folder_status_in(store, state, record.request.project_id, chatgpt_running, now);
      const auto transition = first_transition(record.request, context);
      apply_transition(record, transition, now);
      // The member is told only about launches that wait for them. One that opens now needs no
      // notice, and an expired one has nothing left to do.
      if (transition == Transition::Wait || transition == Transition::WaitForRestart ||
          transition == Transition::NeedFolder)
        notices.push_back(record.request.project_name);
      if (transition == Transition::OpenNow) open_now.push_back(command.id);
      store.launches[command.id] = std::move(record);
      added.insert(command.id);
    }
    for (auto& [id, record] : store.launches) {
      // A launch being opened by this process belongs to that run, which writes its own outcome
      // through finish_launch; changing it here would clash with that.
      if (!is_pending(record.state) || added.contains(id) || launch_is_opening(id)) continue;
      // With a partial list, absence proves nothing, so the launch stays pending. The unsent
      // report is dropped along with the state change.
      if (complete && !offered.contains(id)) {
        record.state = LaunchState::HandledElsewhere;
        record.report.reset();
        record.updated_at = Time{now};
        continue;
      }
      const auto context = folder_status_in(store, state, record.request.project_id, chatgpt_running, now);
      // Opening in the file without an entry in the opening set means the run that started it is
      // gone, for instance after a restart. The launch returns to Waiting here, because
      // next_transition leaves Opening as it is unless the launch has expired.
      if (record.state == LaunchState::Opening)
        apply_transition(
            record, chatgpt_running && !context.known ? Transition::WaitForRestart : Transition::Wait, now);
      apply_transition(record, next_transition(record, context), now);
    }
    std::erase_if(store.launches, [&](const auto& entry) {
      const auto& record = entry.second;
      // A finished launch stays for three days after its last change, and longer while its report
      // is undelivered. Until then its id also keeps a command that is offered again from being
      // recorded as new.
      return !is_pending(record.state) && !record.report && record.updated_at.at < now - kPruneAge;
    });
  });
  if (!updated) return std::unexpected(std::move(updated.error()));
  // Reached only once the store is written and its lock released, so a failed write raises no
  // notice for a launch that was not kept.
  for (const auto& name : notices)
    proxy::notices::push_notice("workspace_project_launch", std::nullopt, std::nullopt,
                                proxy::notices::NoticeSeverity::Warning, name);
  return open_now;
}

}  // namespace larkspan::workspace::launch
