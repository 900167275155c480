// The judge's yes/no probe as features below it reach it: a hook that start-up fills
// with the judge feature's probe. Unset, every question gets no probability. Used by the
// sharing risk guard; holds no judge logic of its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

namespace larkspan::commands::judge_probe {

/// (text to judge, yes/no question) -> the probability of "yes", or none.
using SharingGuardProbe =
    std::function<boost::asio::awaitable<std::optional<double>>(std::string, std::string)>;

void set_sharing_guard_probe(SharingGuardProbe probe);
/// Asks the installed probe; none when no probe is installed.
boost::asio::awaitable<std::optional<double>> ask_sharing_guard(std::string text, std::string question);

}  // namespace larkspan::commands::judge_probe
