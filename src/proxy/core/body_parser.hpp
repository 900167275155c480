// The simdjson parser each thread reads whole request bodies with: the facts reader and the
// tree reader share it (one after the other, never both at once), so a thread keeps one set of
// buffers sized for the bodies it reads. Only for the simdjson readers of this folder.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <optional>

namespace larkspan::proxy {

/// The parser to read a whole body of `size` bytes with: the thread's own, which keeps its
/// buffers from one request to the next, for bodies up to 4 MiB; for a larger one a parser made
/// in `own` for it alone, so no thread holds buffers sized for it afterwards.
simdjson::ondemand::parser& body_parser_for(std::size_t size, std::optional<simdjson::ondemand::parser>& own);

}  // namespace larkspan::proxy
