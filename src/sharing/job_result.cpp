#include "sharing/job_result.hpp"

#include <array>

namespace larkspan::sharing {
namespace {

SharingError bad_result(std::string_view what) { return error("invalid job result: " + std::string(what)); }

std::optional<std::uint64_t> whole_number(const boost::json::value& value) {
  if (const auto* u = value.if_uint64()) return *u;
  if (const auto* i = value.if_int64(); i != nullptr && *i >= 0) return static_cast<std::uint64_t>(*i);
  if (const auto* d = value.if_double();
      d != nullptr && *d >= 0 && *d == static_cast<double>(static_cast<std::uint64_t>(*d))) {
    return static_cast<std::uint64_t>(*d);
  }
  return std::nullopt;
}

bool absent(const boost::json::value* member) { return member == nullptr || member->is_null(); }

SharingResult<std::optional<std::string>> optional_text(const boost::json::value* member,
                                                        std::string_view key) {
  if (absent(member)) return std::optional<std::string>{};
  if (!member->is_string()) return std::unexpected(bad_result(key));
  return std::optional<std::string>(std::string(member->get_string()));
}

}  // namespace

SharingResult<Usage> read_usage(const boost::json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) return std::unexpected(bad_result("usage"));
  const auto* input = object->if_contains("inputTokens");
  const auto* output = object->if_contains("outputTokens");
  if (input == nullptr || output == nullptr) return std::unexpected(bad_result("usage"));
  auto in = whole_number(*input);
  auto out = whole_number(*output);
  if (!in || !out) return std::unexpected(bad_result("usage"));
  return Usage{*in, *out};
}

boost::json::value write_usage(const Usage& usage) {
  boost::json::object out;
  out["inputTokens"] = usage.input_tokens;
  out["outputTokens"] = usage.output_tokens;
  return out;
}

SharingResult<JobResult> read_job_result(const boost::json::value& value) {
  static constexpr std::array<std::string_view, 9> kKeys = {
      "job", "status", "threadId", "text", "result", "usage", "error", "errorKind", "nativeReset"};
  std::array<const boost::json::value*, 9> members{};
  if (const auto* object = value.if_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) members[i] = object->if_contains(kKeys[i]);
  } else if (const auto* array = value.if_array(); array != nullptr && array->size() == kKeys.size()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) members[i] = &(*array)[i];
  } else {
    return std::unexpected(bad_result("not an object"));
  }
  if (members[0] == nullptr) return std::unexpected(bad_result("missing job"));
  if (members[1] == nullptr || !members[1]->is_string()) return std::unexpected(bad_result("missing status"));
  JobResult result;
  result.job = *members[0];
  result.status = std::string(members[1]->get_string());
  auto thread = optional_text(members[2], "threadId");
  auto text = optional_text(members[3], "text");
  auto failure = optional_text(members[6], "error");
  auto kind = optional_text(members[7], "errorKind");
  if (!thread) return std::unexpected(thread.error());
  if (!text) return std::unexpected(text.error());
  if (!failure) return std::unexpected(failure.error());
  if (!kind) return std::unexpected(kind.error());
  result.thread_id = std::move(*thread);
  result.text = std::move(*text);
  result.error = std::move(*failure);
  result.error_kind = std::move(*kind);
  if (!absent(members[4])) result.result = *members[4];
  if (!absent(members[5])) {
    auto usage = read_usage(*members[5]);
    if (!usage) return std::unexpected(usage.error());
    result.usage = *usage;
  }
  if (!absent(members[8])) {
    auto reset = whole_number(*members[8]);
    if (!reset) return std::unexpected(bad_result("nativeReset"));
    result.native_reset = *reset;
  }
  return result;
}

boost::json::value write_job_result(const JobResult& result) {
  boost::json::object out;
  out["job"] = result.job;
  out["status"] = result.status;
  if (result.thread_id) out["threadId"] = *result.thread_id;
  if (result.text) out["text"] = *result.text;
  if (result.result) out["result"] = *result.result;
  if (result.usage) out["usage"] = write_usage(*result.usage);
  if (result.error) out["error"] = *result.error;
  if (result.error_kind) out["errorKind"] = *result.error_kind;
  if (result.native_reset) out["nativeReset"] = *result.native_reset;
  return out;
}

}  // namespace larkspan::sharing
