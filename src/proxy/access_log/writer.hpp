// The access-log writer: takes insert and completion events from request
// handling and applies them to the database in order on the request write queue
// (with the request's other rows when it has a bundle, committed with the other
// writes of the interval), with a maintenance pass every 256th event. A completion whose
// row still waits in the queue goes into that row (one insert, no update). Shared by all
// requests of one proxy server. Never blocks a caller and never drops an event: its
// events count toward the write queue's room, which a connection waits for between requests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "database/dao/access_log.hpp"
#include "database/database.hpp"
#include "database/request_writes.hpp"

namespace larkspan::proxy::access_log {

using AccessLogEntry = database::dao::access_log::AccessLogEntry;
using AccessCompletion = database::dao::access_log::AccessLogCompletion;
using AccessLogEvent = database::dao::access_log::AccessLogWrite;

/// A maintenance pass runs after every this many events.
inline constexpr std::uint64_t kMaintenanceEvery = 256;

class AccessLogWriter : public std::enable_shared_from_this<AccessLogWriter> {
 public:
  static std::shared_ptr<AccessLogWriter> create(std::shared_ptr<database::Database> db);

  /// Queues one event: into the request's bundle when it has one (handed over with the
  /// request's other rows), else on the write queue at once. A completion whose row has not
  /// been written yet is folded into it.
  void send_event(AccessLogEvent event, database::WriteBundle* bundle = nullptr);

  /// Events applied (or failed) so far, a completion folded into its row counted too.
  std::uint64_t written() const;

 private:
  /// A row queued without its completion, until it is written.
  struct WaitingRow {
    std::mutex mutex;
    std::optional<AccessLogEntry> entry;  // none once taken by the write
    std::uint64_t events = 1;             // the row's own, and its completion once folded in
    /// The row as the write took it (the write's alone): written again when a try of it was
    /// refused.
    std::optional<AccessLogEvent> taken;
  };

  explicit AccessLogWriter(std::shared_ptr<database::Database> db);
  /// Writes one event (on the write queue, inside its batch's transaction).
  void apply(database::Database& db, const AccessLogEvent& event, std::uint64_t events);
  /// Writes a row queued without its completion (with it, when it was folded in meanwhile).
  void apply_waiting(database::Database& db, WaitingRow& row);
  /// Folds the completion into its row when that still waits; false when it does not.
  bool fold_into_waiting(AccessCompletion& completion);

  std::shared_ptr<database::Database> db_;
  std::mutex waiting_mutex_;  // guards waiting_
  /// Rows queued without their completion and not written yet, by request id.
  std::unordered_map<std::string, std::shared_ptr<WaitingRow>> waiting_;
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
