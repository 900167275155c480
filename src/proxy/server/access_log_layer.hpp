// The access-log layer of the proxy server: one access-log entry per request,
// refused and unrouted ones included. On arrival it takes the request's
// identity and puts an outcome slot into its extensions; with the reply head it
// inserts the entry and wraps the body so the completion follows. A client that
// leaves before the head leaves a 499 entry. Called by the server only; never
// changes a reply's status, headers or bytes, never waits for the database.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>

#include "database/database.hpp"
#include "proxy/access_log/writer.hpp"
#include "proxy/server/proxy_state.hpp"

namespace larkspan::proxy::server {

/// Appends the text of one access line (without the "[ACCESS] " tag) to `out`.
void append_access_line(fmt::memory_buffer& out, const access_log::AccessLogEntry& entry);

/// The layer over one writer.
std::shared_ptr<AccessLogLayer> make_access_log_layer(std::shared_ptr<access_log::AccessLogWriter> writer);

/// Installs the layer with a writer on `db` into the state (before the server starts); returns the writer.
std::shared_ptr<access_log::AccessLogWriter> install_access_log(ProxyState& state,
                                                                std::shared_ptr<database::Database> db);

}  // namespace larkspan::proxy::server
