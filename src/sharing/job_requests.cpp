#include "sharing/job_requests.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>

#include "base/runtime/blocking.hpp"
#include "base/support/json_text.hpp"
#include "proxy/core/notices.hpp"

namespace larkspan::sharing {
namespace {

namespace asio = boost::asio;

std::atomic<std::uint32_t>& poll_failure_counter() {
  static std::atomic<std::uint32_t> counter{0};
  return counter;
}

boost::json::value lease_of(const boost::json::value& job) {
  if (const auto* object = job.if_object()) {
    if (const auto* lease = object->if_contains("leaseToken")) return *lease;
  }
  return nullptr;
}

std::string job_path(const boost::json::value& job, std::string_view suffix) {
  return "/api/owner/jobs/" + encode_path_segment(member_text(job, "id")) + std::string(suffix);
}

bool status_in(const SharingError& failure, std::initializer_list<std::uint16_t> statuses) {
  if (!failure.status) return false;
  for (auto status : statuses) {
    if (*failure.status == status) return true;
  }
  return false;
}

std::string status_text(const std::optional<std::uint16_t>& status) {
  return status ? fmt::format("Some({})", *status) : std::string("None");
}

}  // namespace

std::string member_text(const boost::json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (object == nullptr) return {};
  const auto* member = object->if_contains(key);
  if (member == nullptr || member->is_null()) return {};
  if (const auto* text = member->if_string()) return std::string(*text);
  return json_text::compact(*member);
}

std::string clip_text(std::string_view text, std::size_t limit) {
  if (utf16_length(text) <= limit) return std::string(text);
  std::string kept = truncate_utf16(text, limit == 0 ? 0 : limit - 1);
  // A surrogate pair cut in half is dropped whole.
  if (kept.ends_with("\xEF\xBF\xBD") && !text.substr(0, kept.size()).ends_with("\xEF\xBF\xBD")) {
    kept.resize(kept.size() - 3);
  }
  return kept + "\xE2\x80\xA6";
}

double now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return millis < 0 ? 0.0 : static_cast<double>(millis);
}

std::string share_path(std::string_view share_id, std::string_view suffix) {
  return "/api/owner/shares/" + encode_path_segment(share_id) + std::string(suffix);
}

bool is_unknown_route(const SharingError& failure) {
  if (failure.status != 404 || !failure.details || failure.details->code || !failure.details->body)
    return false;
  const auto* error_member = failure.details->body->if_contains("error");
  return error_member != nullptr && error_member->is_string() && error_member->get_string() == "Not found";
}

SharingError coded_error(SharingError failure) {
  if (!failure.details || !failure.details->code) return failure;
  const std::string& code = *failure.details->code;
  if (code == "moderation_blocked" && failure.details->body) {
    if (const auto* blocked = failure.details->body->if_contains("blocked");
        blocked != nullptr && blocked->is_array()) {
      std::string joined;
      for (const auto& item : blocked->get_array()) {
        if (!item.is_string()) continue;
        if (!joined.empty()) joined += ",";
        joined += std::string(item.get_string());
      }
      if (!joined.empty()) {
        failure.message = "sharing:" + code + ":" + joined;
        return failure;
      }
    }
  }
  failure.message = "sharing:" + code;
  return failure;
}

SharingError moderation_error(SharingError failure) {
  if (is_unknown_route(failure)) {
    SharingError unsupported = error("sharing:moderation_unsupported");
    unsupported.status = 404;
    return unsupported;
  }
  return coded_error(std::move(failure));
}

asio::awaitable<SharingResult<void>> record_job_result(SharingHost& host, const std::string& job_id,
                                                       JobResult result) {
  host.state.jobs.insert_or_assign(job_id, std::move(result));
  auto saving = save_host_state_async(host);
  co_return co_await std::move(saving);
}

asio::awaitable<SharingResult<bool>> review_job(SharingHost& host, const boost::json::value& job,
                                                std::string text) {
  ServiceRequestOptions options;
  options.method = ServiceMethod::Post;
  options.body = boost::json::object{{"leaseToken", lease_of(job)}, {"text", clip_text(text, 60'000)}};
  options.time_limit = std::chrono::seconds(20);
  auto service = host.service;
  auto sending = service_request(*service, job_path(job, "/review"), std::move(options));
  auto reply = co_await std::move(sending);
  if (reply) {
    const auto* object = reply->if_object();
    const auto* publish = object ? object->if_contains("publish") : nullptr;
    co_return publish != nullptr && publish->is_bool() && publish->get_bool();
  }
  if (is_unknown_route(reply.error())) co_return true;
  if (status_in(reply.error(), {404, 409, 410})) co_return false;
  co_return std::unexpected(reply.error());
}

boost::json::object completion_body(const boost::json::value& job, const JobResult& result) {
  boost::json::object body;
  body["leaseToken"] = lease_of(job);
  body["text"] = clip_text(result.text.value_or(""), 60'000);
  body["threadId"] = result.thread_id.value_or("");
  if (result.result) body["result"] = *result.result;
  if (result.usage) body["usage"] = write_usage(*result.usage);
  if (result.error) body["error"] = clip_text(*result.error, 2'000);
  if (result.error_kind) body["errorKind"] = *result.error_kind;
  if (result.native_reset) body["nativeReset"] = *result.native_reset;
  return body;
}

asio::awaitable<SharingResult<void>> complete_job(SharingHost& host, const boost::json::value& job,
                                                  const JobResult& result) {
  const std::string id = member_text(job, "id");
  ServiceRequestOptions options;
  options.method = ServiceMethod::Post;
  options.body = completion_body(job, result);
  options.time_limit = host.stopped->load() ? std::chrono::seconds(2) : std::chrono::seconds(20);
  auto service = host.service;
  auto sending = service_request(*service, job_path(job, "/complete"), std::move(options));
  auto reply = co_await std::move(sending);
  if (!reply) {
    if (status_in(reply.error(), {400, 413, 422})) {
      spdlog::warn("[sharing] the service refused the result of job {} ({}); dropping it", id,
                   status_text(reply.error().status));
    } else if (!status_in(reply.error(), {404, 409, 410})) {
      co_return std::unexpected(reply.error());
    }
  }
  host.state.jobs.erase(id);
  auto saving = save_host_state_async(host);
  co_return co_await std::move(saving);
}

asio::awaitable<void> job_status(std::shared_ptr<const ServiceContext> service, std::string job_id,
                                 StopSignal signal) {
  const std::string path = "/api/owner/jobs/" + encode_path_segment(job_id) + "/status";
  while (true) {
    auto pausing = sleep_or_stop(std::chrono::seconds(2), signal);
    if (co_await std::move(pausing)) co_return;
    ServiceRequestOptions options;
    options.time_limit = std::chrono::seconds(3);
    options.stop = signal;
    auto sending = service_request(*service, path, std::move(options));
    auto reply = co_await std::move(sending);
    if (reply) {
      const auto* object = reply->if_object();
      const auto* status = object ? object->if_contains("status") : nullptr;
      const bool running = status != nullptr && status->is_string() &&
                           (status->get_string() == "queued" || status->get_string() == "running");
      if (!running) co_return;
    } else if (status_in(reply.error(), {401, 403, 404, 409, 410})) {
      co_return;
    }
  }
}

void note_poll_outcome(bool succeeded) {
  auto& counter = poll_failure_counter();
  if (succeeded) {
    counter.store(0);
    return;
  }
  const auto now = counter.fetch_add(1) + 1;
  if (now == 3) {
    proxy::notices::push_notice("sharing_cloud_unreachable", std::nullopt, std::nullopt,
                                proxy::notices::NoticeSeverity::Warning,
                                fmt::format("{} consecutive polling failures", now));
  }
}

std::uint32_t poll_failures() { return poll_failure_counter().load(); }
void reset_poll_failures() { poll_failure_counter().store(0); }

}  // namespace larkspan::sharing
