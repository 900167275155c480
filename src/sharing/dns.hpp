// The share host's addresses through DNS-over-HTTPS: the process-wide cache of a client
// bound to the resolved addresses, its refresh (forced, or in the background when
// expired) and the choice of client for each owner API request. Falls back to the system
// resolver for 30 s when both resolvers fail; skipped while an outbound proxy is in effect.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support/record.hpp"
#include "net/http_client/http_client.hpp"
#include "sharing/errors.hpp"

namespace larkspan::sharing {
struct ServiceContext;
}

namespace larkspan::sharing::dns {

struct DohLookup {
  std::vector<std::string> addresses;  // IPv4 first, then IPv6
  std::chrono::seconds ttl{300};
  std::string resolver;
};

struct DnsEntry {
  std::vector<std::string> addresses;
  http_client::Client client;
  std::chrono::steady_clock::time_point expiry;
  std::string source;
  std::uint64_t generation = 0;
};

/// One answer of a DNS JSON reply ("application/dns-json").
struct DnsAnswer {
  std::string name;
  std::uint16_t type = 0;  // 1 (A), 5 (CNAME), 28 (AAAA); others are ignored
  std::uint32_t ttl = 0;
  std::string data;
  static constexpr auto schema() {
    using namespace record;
    return define("DnsAnswer", field("name", &DnsAnswer::name), field("type", &DnsAnswer::type),
                  field("TTL", &DnsAnswer::ttl), field("data", &DnsAnswer::data));
  }
};

/// A resolver's DNS JSON reply: the response code, the truncation flag and the answers.
struct DnsReply {
  std::uint16_t status = 0;
  bool truncated = false;
  std::vector<DnsAnswer> answers;
  static constexpr auto schema() {
    using namespace record;
    return define("DnsReply", field("Status", &DnsReply::status),
                  field("TC", &DnsReply::truncated).defaulted(),
                  field("Answer", &DnsReply::answers).defaulted());
  }
};

/// The reply a resolver's body holds; none when it is no such reply (a key given twice included).
std::optional<DnsReply> read_dns_reply(std::string_view body);
/// The addresses of one answer set for the queried type (1 or 28), following CNAMEs; none when unusable.
std::optional<std::pair<std::vector<std::string>, std::chrono::seconds>> reply_addresses(
    const DnsReply& reply, int record_type);
/// The lookup through the resolvers in order; none when neither answers.
boost::asio::awaitable<std::optional<DohLookup>> query_doh();

boost::asio::awaitable<SharingResult<DnsEntry>> refresh_entry(bool force);
/// A forced refresh (nothing while a proxy is in effect).
boost::asio::awaitable<SharingResult<void>> refresh();
void background_refresh();
/// The client of one owner API request.
boost::asio::awaitable<SharingResult<http_client::Client>> resolve_share_host(const ServiceContext& context);

/// Test seams: replace the lookup or forget the entry.
using LookupFn = std::function<boost::asio::awaitable<std::optional<DohLookup>>()>;
void set_lookup_for_tests(LookupFn lookup);
void reset_cache_for_tests();
/// A copy of the current entry's source and addresses (tests and logs).
std::optional<std::pair<std::string, std::vector<std::string>>> entry_snapshot();

}  // namespace larkspan::sharing::dns
