// What the forwarding path reads of an upstream URL: the Host text, the loggable target, the
// managed-service check, the egress route and the origin, each a function of the URL's text
// alone. A prepared provider keeps the facts of the last URL it was asked about, so that the
// requests that go to the same address parse it once. Never holds anything that follows the
// settings (the origins in force, the proxy): those are read where they are compared.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/support/guarded.hpp"
#include "net/egress/proxy_address.hpp"

namespace larkspan::proxy::upstream {

struct UrlFacts {
  std::string url;
  /// "host[:port]" as the URL writes them, the Host header's value; none without a host.
  std::optional<std::string> host_text;
  /// The target the logs show (see `loggable_target`).
  std::string loggable_target;
  /// A managed-account service that must never be sent the placeholder key.
  bool managed_auth_service = false;
  net::egress::EgressRoute route = net::egress::EgressRoute::Relay;
  /// The normalised origin (see `service_identity::origins::origin_of`).
  std::optional<std::string> origin;
};

/// The facts of `url` (parsed here).
UrlFacts read_url_facts(std::string_view url);

/// The facts of the last URL asked about, shared by the threads that ask.
class UrlFactsMemo {
 public:
  UrlFactsMemo() = default;
  /// A copy keeps the same facts (they are of a URL's text, whoever holds them).
  UrlFactsMemo(const UrlFactsMemo& other) : last_(other.last_.get()) {}
  UrlFactsMemo& operator=(const UrlFactsMemo& other) {
    if (this != &other) last_.set(other.last_.get());
    return *this;
  }

  /// The facts of `url`: the kept ones when they are of this very text, else read again.
  std::shared_ptr<const UrlFacts> facts_of(std::string_view url) const;

 private:
  // Behind a lock rather than in a std::atomic<std::shared_ptr>: g++ 12's one lets its
  // lock go with a relaxed store after a load, which does not order that load before the
  // next store of another thread.
  mutable Guarded<std::shared_ptr<const UrlFacts>> last_;
};

}  // namespace larkspan::proxy::upstream
