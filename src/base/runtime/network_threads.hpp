// The network threads of the shared runtime: each runs an io_context of its own and
// nothing else, so what a connection's task posts to its own executor runs on the same
// thread without waking another one. The proxy server places each accepted connection
// on one; the outbound client keeps an engine per thread. Work placed there must never block.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>

namespace larkspan::runtime {

/// The executor of the next network thread (taken in turn).
boost::asio::any_io_executor network_executor();

/// The executor of network thread `index` (below the number of network threads).
boost::asio::any_io_executor network_executor_at(std::size_t index);

/// The index of the network thread running the caller, or -1 on any other thread.
int network_thread_index();

}  // namespace larkspan::runtime
