/*
 * Measures how large a request body an endpoint accepts by declaring sizes in the content-length
 * header without sending the bodies. A small real request first proves that the endpoint answers
 * and sets the time limit for the probes. The sizes in kRungs are then tried until one is refused,
 * and the gap between the largest accepted and the smallest refused size is narrowed by halving.
 * Every request goes through exchange, which keeps a timeout apart from a transport failure, and
 * record_rung folds each probe's result into the BodyLimit that is returned.
 */
#include "capability_scan/body_limit.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>

#include "base/support/text_utf8_sequence.hpp"
#include "capability_scan/target.hpp"
#include "net/egress/proxy_address.hpp"
#include "proxy/upstream/outbound_client_builder.hpp"

namespace larkspan::capability_scan::body_limit {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kBaselineLimit = 20s;
// Halving stops once the accepted and refused sizes are at most this many bytes apart.
constexpr std::uint64_t kCloseEnough = 262'144;
constexpr int kHalvings = 2;

/// The first `limit` characters (Unicode scalar values, never a split sequence).
std::string cut_chars(std::string text, std::size_t limit) {
  // Steps from lead byte to lead byte. The advance is capped at the bytes left, so a sequence cut
  // off at the end of the text does not run past it.
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < limit; ++count)
    at += std::min<std::size_t>(text::utf8_sequence_length(static_cast<unsigned char>(text[at])),
                                text.size() - at);
  text.resize(at);
  return text;
}

/// "Some(1064960)" or "None".
template <typename T>
std::string shown(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_same_v<T, std::string>) {
    return fmt::format("Some({:?})", *value);
  } else {
    return fmt::format("Some({})", *value);
  }
}

/// The reply to a declared size: its status, or the failure; none at the limit.
boost::asio::awaitable<std::expected<std::optional<std::uint16_t>, std::string>> exchange(
    const http_client::Client& client, http_client::Request request, std::chrono::milliseconds limit) {
  request.total_timeout = limit;
  request.head_timeout = limit;
  auto sending = client.send(std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) {
    // A timeout is a value here, not an error: the baseline treats it as a failure, a probe as
    // acceptance.
    if (reply.error().is_timeout()) co_return std::optional<std::uint16_t>{};
    co_return std::unexpected(error_chain_text(reply.error()));
  }
  // The status is all that is needed, so the rest of the reply is cancelled unread.
  const auto status = reply->status();
  reply->cancel();
  co_return std::optional<std::uint16_t>{status};
}

}  // namespace

// Keeps the largest accepted and the smallest refused size, whatever order the results come in. A
// failure adds no rung and leaves the bounds found so far in place.
void record_rung(BodyLimit& limit, std::uint64_t size, const RungResult& result) {
  if (const auto* accepted = std::get_if<Accepted>(&result)) {
    limit.rungs.push_back(Rung{size, accepted->status});
    if (!limit.accepted_bytes || *limit.accepted_bytes < size) limit.accepted_bytes = size;
  } else if (std::holds_alternative<Rejected>(result)) {
    limit.rungs.push_back(Rung{size, 413});
    if (!limit.rejected_bytes || *limit.rejected_bytes > size) limit.rejected_bytes = size;
  } else {
    limit.error = std::get<Failed>(result).text;
  }
}

std::string error_chain_text(const http_client::TransportError& error) {
  // The client's message already carries its causes, joined by ": ".
  return cut_chars(error.message, 300);
}

// Three times the baseline, held between 3 and 15 seconds: 200 ms gives 3 s, 2 s gives 6 s, 8 s
// gives 15 s. An accepted size may use up this whole wait, so it bounds the cost of each probe.
std::chrono::milliseconds rung_limit(std::chrono::milliseconds baseline) {
  return std::clamp<std::chrono::milliseconds>(baseline * 3, 3s, 15s);
}

http_client::Request rung_request(std::string_view url) {
  http_client::Request request;
  request.method = "POST";
  request.url = std::string(url);
  request.headers.append("content-type", "application/json");
  request.headers.append("user-agent", std::string(kProbeUserAgent));
  return request;
}

boost::asio::awaitable<RungResult> probe_rung(const http_client::Client& client, std::string url,
                                              std::uint64_t size, std::chrono::milliseconds limit) {
  // The declared length goes out with the head; no body byte follows, so the
  // gateway either refuses the size at once or waits for data that never comes.
  auto request = rung_request(url);
  request.headers.append("content-length", std::to_string(size));
  auto exchanging = exchange(client, std::move(request), limit);
  auto reply = co_await std::move(exchanging);
  if (!reply) co_return Failed{std::move(reply.error())};
  // Silence until the limit means that the server is still waiting for the body, so the size
  // passed; status 0 marks that no reply came.
  if (!*reply) co_return Accepted{0};
  const auto status = **reply;
  if (status == 413) co_return Rejected{};
  if (status >= 500 && status <= 599) co_return Failed{fmt::format("HTTP {}", status)};
  // Other statuses, such as 400 or 401, count as accepted too: the server answered without
  // objecting to the size.
  co_return Accepted{status};
}

// Reports problems through the error field of the result. The url is taken by value so that the
// coroutine keeps its own copy across suspensions.
boost::asio::awaitable<BodyLimit> probe_body_limit(std::string url) {
  BodyLimit limit;
  limit.ladder_top = kLadderTop;
  proxy::upstream::OutboundClientOptions options;
  options.connect_timeout = 10s;
  options.timeout = 20s;
  auto client = proxy::upstream::build_http_client(net::egress::route_for(url), options);
  if (!client) {
    limit.error = client.error().display();
    co_return limit;
  }
  const auto started = std::chrono::steady_clock::now();
  auto baseline_request = rung_request(url);
  baseline_request.body = std::string(kBaselineBody);
  auto baseline_exchange = exchange(*client, std::move(baseline_request), kBaselineLimit);
  auto baseline = co_await std::move(baseline_exchange);
  const auto baseline_took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (!baseline) {
    limit.error = std::move(baseline.error());
    co_return limit;
  }
  if (!*baseline) {
    limit.error = fmt::format("timeout after {}s", kBaselineLimit.count() / 1000);
    co_return limit;
  }
  // Only a server error ends the run here; a 401 or 404 still shows an endpoint that answers, and
  // its time is usable.
  if (**baseline >= 500 && **baseline <= 599) {
    limit.error = fmt::format("HTTP {}", **baseline);
    co_return limit;
  }
  const auto per_probe = rung_limit(baseline_took);
  // The sizes must rise: the climb ends at the first refusal, and the halving needs the accepted
  // size to be below the refused one.
  for (const auto size : kRungs) {
    auto probing = probe_rung(*client, url, size, per_probe);
    const auto result = co_await std::move(probing);
    record_rung(limit, size, result);
    if (std::holds_alternative<Failed>(result)) co_return limit;  // no halving, no log line
    if (std::holds_alternative<Rejected>(result)) break;
  }
  if (limit.rejected_bytes) {
    // Zero when the very first size was refused.
    std::uint64_t low = limit.accepted_bytes.value_or(0);
    std::uint64_t high = *limit.rejected_bytes;
    for (int round = 0; round < kHalvings && high - low > kCloseEnough; ++round) {
      // With 1048576 accepted and 4194304 refused, the first middle is 2621440. If that is
      // refused, the next is 1835008.
      const std::uint64_t middle = low + (high - low) / 2;
      auto probing = probe_rung(*client, url, middle, per_probe);
      const auto result = co_await std::move(probing);
      record_rung(limit, middle, result);
      // The bounds found so far stay valid, and unlike a failure during the climb this one still
      // reaches the log line.
      if (std::holds_alternative<Failed>(result)) break;
      if (std::holds_alternative<Rejected>(result)) {
        high = middle;
      } else {
        low = middle;
      }
    }
  }
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  spdlog::info("[capability-scan] 请求体上限 {}: accepted={} rejected={} error={} ({} ms)",
               redacted_endpoint(url), shown(limit.accepted_bytes), shown(limit.rejected_bytes),
               shown(limit.error), took.count());
  co_return limit;
}

}  // namespace larkspan::capability_scan::body_limit
