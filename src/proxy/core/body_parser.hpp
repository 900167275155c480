// The simdjson parser each thread reads whole request bodies with: the facts reader and the
// tree reader share it (one after the other, never both at once), so a thread keeps one set of
// buffers sized for the bodies it reads. Only for the simdjson readers of this folder.
#pragma once

#include <simdjson.h>

#include <cstddef>

namespace larkspan::proxy {

/// Bodies up to this size are read by the thread's parser; a larger one gets a parser of its
/// own, so no thread holds buffers sized for it afterwards.
inline constexpr std::size_t kKeptBodyParserLimit = 4 * 1024 * 1024;

simdjson::ondemand::parser& body_parser_of_this_thread();

}  // namespace larkspan::proxy
