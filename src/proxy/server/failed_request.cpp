#include "proxy/server/failed_request.hpp"

#include <spdlog/spdlog.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "database/request_writes.hpp"
#include "proxy/access_log/outcome_slot.hpp"

namespace larkspan::proxy::server {

namespace {

/// The fields every failed row takes from the request: a new id, provider, app, model,
/// latency so far and the time now (where the request failed, not where its row is written),
/// the stream flag and the turn.
usage::logger::FailedRequestLog request_row(const handler_context::HandlerContext& context, bool stream) {
  usage::logger::FailedRequestLog row;
  thread_local boost::uuids::random_generator generator;
  row.request_id = boost::uuids::to_string(generator());
  row.provider_id = context.provider->id;
  row.app_type = std::string(context.app_key);
  row.model = context.model;
  const auto elapsed = std::chrono::steady_clock::now() - context.start_time;
  row.latency_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  row.created_at = usage::logger::epoch_seconds();
  row.is_streaming = stream;
  row.turn = context.turn;
  return row;
}

void queue_failed_row(std::shared_ptr<database::Database> db, usage::logger::FailedRequestLog row) {
  database::HandedWrite handed{std::move(db), [row = std::move(row)](database::Database& store) {
                                 if (auto written = usage::logger::write_failed_request_row(store, row);
                                     !written) {
                                   spdlog::warn("记录失败请求日志失败: {}", written.error().display());
                                 }
                               }};
  handed.row = database::StoredRow::RequestLog;
  database::add_or_queue(nullptr, std::move(handed));
}

}  // namespace

usage::logger::FailedRequestLog failed_request_row(const handler_context::HandlerContext& context,
                                                   bool stream, const ProxyError& error) {
  auto row = request_row(context, stream);
  row.status_code = error::status_code(error);
  row.error_message = error.kind == ProxyErrorKind::UpstreamError
                          ? fmt::format("Upstream error (HTTP {})", error.status)
                          : error::proxy_error_text(error);
  return row;
}

void record_failed_request(std::shared_ptr<database::Database> db,
                           const handler_context::HandlerContext& context, bool stream,
                           const ProxyError& error) {
  queue_failed_row(std::move(db), failed_request_row(context, stream, error));
}

bool client_left(const core::Request& request) {
  const auto* presence = request.extensions.get<ClientPresence>();
  return presence != nullptr && presence->gone.load(std::memory_order_relaxed);
}

ClientLeftRow::ClientLeftRow(const core::Request& request, std::shared_ptr<database::Database> db,
                             const handler_context::HandlerContext& context, bool stream)
    : request_(request), db_(std::move(db)), context_(context), stream_(stream) {}

ClientLeftRow::~ClientLeftRow() {
  if (!client_left(request_) || !db_) return;
  // The sends are counted in the access log's slot, which every copy of the extensions shares.
  auto* slot = request_.extensions.get<access_log::AccessOutcomeSlot>();
  if (slot == nullptr) return;
  const auto outcome = access_log::snapshot_outcome(*slot);
  if (outcome.attempts == 0) return;
  try {
    auto row = request_row(context_, stream_);
    if (outcome.provider_id) row.provider_id = *outcome.provider_id;
    row.status_code = 499;
    row.error_message = std::string(kClientLeftText);
    queue_failed_row(db_, std::move(row));
  } catch (const std::exception& e) {
    spdlog::warn("记录失败请求日志失败: {}", e.what());
  }
}

}  // namespace larkspan::proxy::server
