// The capability scan's check of the judge: three questions with known answers
// in one decision request, judged by the scan's reliability rule. Keeps nothing
// between runs; failures become the verdict.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "database/database.hpp"
#include "proxy/model_routing/judge_calibration.hpp"

namespace larkspan::quorvel {

using proxy::model_routing::Calibration;
using proxy::model_routing::ScanCheckStatus;

/// The outcome of a self-check that failed with a text (pure).
std::pair<ScanCheckStatus, Calibration> self_check_failure(std::string_view text);

boost::asio::awaitable<std::pair<ScanCheckStatus, Calibration>> self_check(std::shared_ptr<database::Database> db);

}  // namespace larkspan::quorvel
