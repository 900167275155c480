// The capability scan's check of the judge: three questions with known answers
// in one decision request, judged by the scan's reliability rule. Keeps nothing
// between runs; failures become the verdict.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>

#include "database/database.hpp"
#include "proxy/model_routing/judge_calibration.hpp"
#include "proxy/model_routing/judge_scan_link.hpp"

namespace larkspan::quorvel {

using proxy::model_routing::Calibration;
using proxy::model_routing::ScanCheckStatus;

/// The outcome of a self-check that failed with a text (pure).
std::pair<ScanCheckStatus, Calibration> self_check_failure(std::string_view text);

boost::asio::awaitable<std::pair<ScanCheckStatus, Calibration>> self_check(
    std::shared_ptr<database::Database> db);

/// The judge's status as the scan reports it, with the connection key of the current
/// provider when it has a judge transport. Blocking (reads the database).
proxy::model_routing::JudgeStatusReading scan_status(const std::shared_ptr<database::Database>& db,
                                                     bool route_active);

}  // namespace larkspan::quorvel
