#include "proxy/server/failed_request.hpp"

#include <spdlog/spdlog.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "database/request_writes.hpp"

namespace larkspan::proxy::server {

usage::logger::FailedRequestLog failed_request_row(const handler_context::HandlerContext& context,
                                                   bool stream, const ProxyError& error) {
  usage::logger::FailedRequestLog row;
  thread_local boost::uuids::random_generator generator;
  row.request_id = boost::uuids::to_string(generator());
  row.provider_id = context.provider->id;
  row.app_type = std::string(context.app_key);
  row.model = context.model;
  row.status_code = error::status_code(error);
  row.error_message = error.kind == ProxyErrorKind::UpstreamError
                          ? fmt::format("Upstream error (HTTP {})", error.status)
                          : error::proxy_error_text(error);
  const auto elapsed = std::chrono::steady_clock::now() - context.start_time;
  row.latency_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  row.is_streaming = stream;
  row.turn = context.turn;
  return row;
}

void record_failed_request(std::shared_ptr<database::Database> db,
                           const handler_context::HandlerContext& context, bool stream,
                           const ProxyError& error) {
  auto row = failed_request_row(context, stream, error);
  database::queue_write(std::move(db), [row = std::move(row)](database::Database& store) {
    if (auto written = usage::logger::write_failed_request_row(store, row); !written) {
      spdlog::warn("记录失败请求日志失败: {}", written.error().display());
    }
  });
}

}  // namespace larkspan::proxy::server
