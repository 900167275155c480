// The access-log writer: takes insert and completion events from request
// handling and applies them to the database in order on the request write queue
// (with the request's other rows when it has a bundle, committed with the other
// writes of the interval), with a maintenance pass every 256th event. Shared by all
// requests of one proxy server. Never blocks a caller: the events waiting are bounded
// and events beyond the bound are counted and dropped, never a stalled request.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "database/dao/access_log.hpp"
#include "database/database.hpp"
#include "database/request_writes.hpp"

namespace larkspan::proxy::access_log {

using AccessLogEntry = database::dao::access_log::AccessLogEntry;
using AccessCompletion = database::dao::access_log::AccessLogCompletion;
using AccessLogEvent = database::dao::access_log::AccessLogWrite;

/// Events waiting for the database at most; more are dropped.
inline constexpr std::size_t kWriterQueueBound = 8'192;
/// A maintenance pass runs after every this many events.
inline constexpr std::uint64_t kMaintenanceEvery = 256;

class AccessLogWriter : public std::enable_shared_from_this<AccessLogWriter> {
 public:
  static std::shared_ptr<AccessLogWriter> create(std::shared_ptr<database::Database> db,
                                                 std::size_t bound = kWriterQueueBound);

  /// Queues one event: into the request's bundle when it has one (handed over with the
  /// request's other rows), else on the write queue at once.
  void send_event(AccessLogEvent event, database::WriteBundle* bundle = nullptr);

  /// Events dropped because the queue was full.
  std::uint64_t dropped() const;
  /// Events applied (or failed) so far.
  std::uint64_t written() const;

 private:
  AccessLogWriter(std::shared_ptr<database::Database> db, std::size_t bound);
  /// Writes one event (on the write queue, inside its batch's transaction).
  void apply(database::Database& db, const AccessLogEvent& event);
  /// After the batch holding an event ended.
  void applied_one();

  std::shared_ptr<database::Database> db_;
  std::size_t bound_;
  /// Events sent and not yet applied.
  std::atomic<std::size_t> waiting_{0};
  mutable std::mutex mutex_;  // guards the two below
  bool overflow_warned_ = false;
  std::uint64_t dropped_ = 0;
  // Kept by the write queue, which runs one write or batch end at a time:
  /// At most this many bytes of bodies are stored (none: not known).
  std::optional<std::int64_t> body_bytes_at_most_;
  std::uint64_t events_ = 0;
  std::atomic<std::uint64_t> applied_{0};
};

/// Hands the event to the writer (into the request's bundle when given); nothing when there
/// is no writer.
void send_event(const std::shared_ptr<AccessLogWriter>& writer, AccessLogEvent event,
                database::WriteBundle* bundle = nullptr);

/// The maintenance pass: age and row limits, the body budget, free pages.
void trim_bodies_to_budget(database::Database& db);
/// The same, given what the caller knows of the stored bodies' bytes: at most
/// `*body_bytes_at_most` (none: not known). The bodies are measured only when that
/// bound may be over the budget, and the bound is updated.
void trim_bodies_to_budget(database::Database& db, std::optional<std::int64_t>& body_bytes_at_most);

/// The bytes of bodies an event stores.
std::int64_t stored_body_bytes(const AccessLogEvent& event);

}  // namespace larkspan::proxy::access_log
