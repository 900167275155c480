// The judge's short yes/no probe as other features reach it: a slot that the judge
// feature's start-up fills, so a feature asks the judge without including it. Until
// filled every probe answers nothing. Never blocks; the probe owns its own time limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "database/database.hpp"

namespace larkspan::proxy::quorvel {

/// The probability of yes for a question about a text, or nothing (switched off, no
/// judge, or a failure).
using YesNoProbe = std::function<boost::asio::awaitable<std::optional<double>>(
    std::shared_ptr<database::Database> db, std::string text, std::string question)>;

/// Plugs in the memory-filter probe (start-up; an empty one unplugs it).
void set_memory_filter_probe(YesNoProbe probe);
/// Whether a memory-filter probe is plugged in.
bool has_memory_filter_probe();
/// Asks the memory-filter probe; nothing while none is plugged in.
boost::asio::awaitable<std::optional<double>> probe_memory_filter(std::shared_ptr<database::Database> db,
                                                                  std::string text, std::string question);

}  // namespace larkspan::proxy::quorvel
