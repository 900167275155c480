// What the host tells the share service about one job: recording its result in the
// host state, the review, the completion under the job's lease, the status watch; plus
// the small helpers of the service module (text clipping, coded service errors) and the
// polling-failure counter with its notice. Runs inside the host task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "sharing/host.hpp"
#include "sharing/job_result.hpp"

namespace larkspan::sharing {

/// A member as text: a string as it is, absent or null as "", anything else as compact JSON.
std::string member_text(const boost::json::value& value, std::string_view key);
/// At most `limit` UTF-16 units; a longer text keeps whole characters up to limit-1 and "…".
std::string clip_text(std::string_view text, std::size_t limit);
double now_millis();
std::string share_path(std::string_view share_id, std::string_view suffix);
bool is_unknown_route(const SharingError& failure);
SharingError coded_error(SharingError failure);
SharingError moderation_error(SharingError failure);

boost::asio::awaitable<SharingResult<void>> record_job_result(SharingHost& host, const std::string& job_id,
                                                              JobResult result);
boost::asio::awaitable<SharingResult<bool>> review_job(SharingHost& host, const boost::json::value& job,
                                                       std::string text);
boost::asio::awaitable<SharingResult<void>> complete_job(SharingHost& host, const boost::json::value& job,
                                                         const JobResult& result);
/// The completion body of a result (members in their fixed order).
boost::json::object completion_body(const boost::json::value& job, const JobResult& result);
/// Ends when the service no longer runs the job or the signal is set.
boost::asio::awaitable<void> job_status(std::shared_ptr<const ServiceContext> service, std::string job_id,
                                        StopSignal signal);

/// Counts failed poll cycles; the third in a row raises "sharing_cloud_unreachable".
void note_poll_outcome(bool succeeded);
std::uint32_t poll_failures();
void reset_poll_failures();

}  // namespace larkspan::sharing
