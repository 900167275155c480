// The request-body limit ladder: probes that declare a body size and send no body
// byte, climbing fixed rungs and halving after a refusal. Called by the gateway
// check; never sends credentials, never uploads the declared size.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "capability_scan/facts.hpp"
#include "net/http_client/http_client.hpp"

namespace larkspan::capability_scan::body_limit {

inline constexpr std::array<std::uint64_t, 3> kRungs = {1'064'960, 8'404'992, 25'182'208};
inline constexpr std::uint64_t kLadderTop = kRungs.back();
inline constexpr std::string_view kProbeUserAgent = "larkspan-capability-scan";
inline constexpr std::string_view kBaselineBody = R"({"model":"larkspan-body-size-probe","input":""})";

/// The outcome of one probe.
struct Accepted {
  std::uint16_t status = 0;  // 0: the time limit passed without a reply
};
struct Rejected {};
struct Failed {
  std::string text;
};
using RungResult = std::variant<Accepted, Rejected, Failed>;

/// Folds one probe's outcome into the record being built.
void record_rung(BodyLimit& limit, std::uint64_t size, const RungResult& result);

/// The text of a transport failure, cut to 300 characters.
std::string error_chain_text(const http_client::TransportError& error);

/// The per-probe limit: three times the baseline's duration, within 3 s to 15 s.
std::chrono::milliseconds rung_limit(std::chrono::milliseconds baseline);

/// The POST every probe starts from: content type and the scan's user agent.
http_client::Request rung_request(std::string_view url);

/// One probe declaring `size` bytes.
boost::asio::awaitable<RungResult> probe_rung(const http_client::Client& client, std::string url,
                                              std::uint64_t size, std::chrono::milliseconds limit);

/// The whole ladder for an endpoint.
boost::asio::awaitable<BodyLimit> probe_body_limit(std::string url);

}  // namespace larkspan::capability_scan::body_limit
