// The outcome of one guest job as `state.json` keeps it and the completion request
// publishes it, with its token counts. Read leniently from the state file (object or
// nine-value array); written with its members in a fixed order. No I/O.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "sharing/errors.hpp"

namespace larkspan::sharing {

struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

struct JobResult {
  boost::json::value job;
  /// "claimed", "reviewing", "inferred", "projected" or "failed".
  std::string status;
  std::optional<std::string> thread_id;
  std::optional<std::string> text;
  std::optional<boost::json::value> result;
  std::optional<Usage> usage;
  std::optional<std::string> error;
  std::optional<std::string> error_kind;
  std::optional<std::uint64_t> native_reset;
};

SharingResult<Usage> read_usage(const boost::json::value& value);
boost::json::value write_usage(const Usage& usage);
SharingResult<JobResult> read_job_result(const boost::json::value& value);
boost::json::value write_job_result(const JobResult& result);

}  // namespace larkspan::sharing
