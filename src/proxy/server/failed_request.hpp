// The request-log row of a request that failed before a reply was relayed.
// Written by a task on the blocking pool; the client's reply never waits for it.
#pragma once

#include <atomic>
#include <memory>

#include "proxy/core/http_types.hpp"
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

/// Whether the client of a request is gone: set by the server, which watches the client from
/// the end of its request until its reply is written (in the request's extensions meanwhile).
struct ClientPresence {
  std::atomic<bool> gone{false};
};

/// True when the server found the request's client gone (its `ClientLeftRow` writes its row).
bool client_left(const core::Request& request);

/// The row text of a request whose client went away before its reply's head.
inline constexpr std::string_view kClientLeftText = "The client went away before the response was sent";

/// Held by a model handler while it serves its request: when the handler ends because its
/// client went away before the reply's head (the server cancels it then), after a send to a
/// provider, the request leaves its row: status 499, kClientLeftText, no tokens, no cost, the
/// provider of its last send. A request whose client stays, or that reached no provider,
/// leaves nothing here.
class ClientLeftRow {
 public:
  ClientLeftRow(const core::Request& request, std::shared_ptr<database::Database> db,
                const handler_context::HandlerContext& context, bool stream);
  ~ClientLeftRow();
  ClientLeftRow(const ClientLeftRow&) = delete;
  ClientLeftRow& operator=(const ClientLeftRow&) = delete;

 private:
  const core::Request& request_;
  std::shared_ptr<database::Database> db_;
  const handler_context::HandlerContext& context_;
  bool stream_;
};

}  // namespace larkspan::proxy::server
