// Proxy notices: things worth telling the user that did not fail a request
// (payload shrunk, model substituted, catalogue stale, a credential refresh that
// keeps failing, ...). Any subsystem raises one with push_notice, the proxy path
// and the background services below it alike; the last 200 are kept in one
// process-wide ring, repeats within 600 s are merged, and each is logged and pushed
// as the "proxy-notice" event. Never fails and never blocks on the user interface.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::notices {

enum class NoticeSeverity : std::uint8_t { Info = 0, Warning = 1, Error = 2 };

struct ProxyNotice {
  std::uint64_t id = 0;
  std::string kind;
  NoticeSeverity severity = NoticeSeverity::Info;
  std::int64_t at_ms = 0;
  std::int64_t last_at_ms = 0;
  std::uint32_t count = 1;
  std::optional<std::string> provider_id;
  std::optional<std::string> model;
  std::optional<std::string> detail;
};

/// {"id","kind","severity","atMs","lastAtMs","count","providerId","model","detail"}.
boost::json::value to_json(const ProxyNotice& notice);

/// Trimmed detail cut to 200 characters plus "…"; blank gives none.
std::optional<std::string> normalize_detail(std::optional<std::string> detail);

/// The ring of the last 200 notices with the merge window.
class NoticeRing {
 public:
  static constexpr std::size_t kCapacity = 200;
  static constexpr std::chrono::seconds kMergeWindow{600};

  /// Records one occurrence at the given wall-clock (ms) and monotonic times.
  ProxyNotice record(std::string_view kind, std::optional<std::string> provider_id,
                     std::optional<std::string> model, NoticeSeverity severity,
                     std::optional<std::string> detail, std::int64_t now_ms,
                     std::chrono::steady_clock::time_point now);
  std::vector<ProxyNotice> snapshot() const;
  void clear();

 private:
  struct Entry {
    ProxyNotice notice;
    std::chrono::steady_clock::time_point last_seen;
  };
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::uint64_t next_id_ = 1;
};

/// Records the notice in the process-wide ring, logs it and emits "proxy-notice".
ProxyNotice push_notice(std::string_view kind, std::optional<std::string> provider_id,
                        std::optional<std::string> model, NoticeSeverity severity,
                        std::optional<std::string> detail);

/// All notices of the process-wide ring, oldest first.
std::vector<ProxyNotice> snapshot();
/// Empties the process-wide ring; ids keep increasing.
void clear();

}  // namespace larkspan::notices
