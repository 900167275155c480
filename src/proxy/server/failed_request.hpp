// The request-log row of a request that failed before a reply was relayed.
// Written by a task on the blocking pool; the client's reply never waits for it.
#pragma once

#include <memory>

#include "proxy/core/proxy_error.hpp"
#include "proxy/server/handler_context.hpp"
#include "proxy/usage/logger/logger.hpp"

namespace larkspan::database {
class Database;
}

namespace larkspan::proxy::server {

/// The row of the failure: status of the error, "Upstream error (HTTP {status})"
/// for upstream errors (never the body), else the English user text.
usage::logger::FailedRequestLog failed_request_row(const handler_context::HandlerContext& context,
                                                   bool stream, const ProxyError& error);

/// Builds the row and hands it to the blocking pool; returns at once.
void record_failed_request(std::shared_ptr<database::Database> db,
                           const handler_context::HandlerContext& context, bool stream,
                           const ProxyError& error);

}  // namespace larkspan::proxy::server
