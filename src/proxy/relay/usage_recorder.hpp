// The usage recording after a reply: the hand-over record, the recording task
// (price, request-log row, and once the row is committed the turn-cost notice)
// and the failed-stream task, all run on the blocking pool after the client has
// its reply. Failures are logged and dropped; nothing here reaches the client.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "database/change_watch.hpp"
#include "database/database.hpp"
#include "database/request_writes.hpp"
#include "proxy/usage/logger/logger.hpp"
#include "proxy/usage/parser.hpp"
#include "proxy/usage/turn_notify/turn_notify.hpp"

namespace larkspan::proxy::relay {

/// What the relay hands to the recording task after a reply.
struct UsageHandover {
  std::optional<std::uint64_t> first_token_ms;
  std::string provider_id;
  std::string app_type;
  std::string upstream_model;
  usage::logger::TurnMetadata turn;
  std::string reply_model;
  std::string request_model;
  std::optional<usage::UsageTokens> usage;
  std::uint16_t status_code = 0;
  bool streaming = false;
  usage::TurnEnd turn_end = usage::TurnEnd::Unknown;
  /// Both taken where the reply ended (a stream's end on its network thread), never where the
  /// row is written: the request's start to its end, and the wall clock then.
  std::uint64_t latency_ms = 0;
  std::int64_t created_at = 0;
};

/// The handles the recording tasks run with (one per proxy server; create with make_shared).
class UsageRecorder : public std::enable_shared_from_this<UsageRecorder> {
 public:
  /// `logging_enabled` reads the live configuration's `enable_logging`.
  UsageRecorder(std::shared_ptr<database::Database> db, std::function<bool()> logging_enabled,
                usage::turn_notify::ThreadNameReader thread_names = {});

  bool logging_enabled() const;
  const std::shared_ptr<database::Database>& database() const { return db_; }

  /// Drops a record whose four counts are all zero; otherwise starts the recording task
  /// (with the request's other rows when `rows` is given).
  void spawn_usage_record(UsageHandover handover, database::WriteBundle* rows = nullptr);
  /// Starts the failed-stream task: a row without usage saying why (a stream that failed, or a
  /// reply relayed whose usage could not be read).
  void record_failed_stream(usage::logger::FailedRequestLog log, database::WriteBundle* rows = nullptr);
  /// Runs `work` among the request writes (off the network threads; the records it starts
  /// join the writes then running, without another hand-off). Counts as running until done.
  /// It runs once, even when the database refused its batch: what it records it queues.
  void queue_work(std::function<void()> work, database::WriteBundle* rows = nullptr);

  /// A record handed over for later (once the reply is written) counts as running from
  /// the hand-over until the returned value goes, so wait_idle waits for it too.
  std::shared_ptr<const void> hold_until_recorded();

  /// Waits until no task started here is running (tests); false on time-out.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  /// What one recording task announces: the turn-cost event of its row, read once the row
  /// was committed (none: not committed, or nothing to announce).
  struct RecordedRow {
    std::optional<usage::turn_notify::TurnCostEvent> event;
    /// The figures still to read (without the lock), when the thread's totals were not kept.
    std::function<std::optional<usage::turn_notify::TurnCostEvent>()> finish_event;
  };
  /// Prices and writes the row (inside the write queue's batch).
  void run_usage_record(const UsageHandover& handover, const std::shared_ptr<RecordedRow>& recorded);
  /// Sends the turn-cost event of a committed row (after its batch, the database lock let go).
  void announce_turn_cost(RecordedRow& recorded);
  /// Queues the announcement of a row whose batch ended; the task is done once it was sent.
  void announce_later(const std::shared_ptr<RecordedRow>& recorded);
  /// Sends the queued announcements in their order (one pool job at a time).
  void announce_waiting();
  /// The provider's multiplier and pricing mode, read again only after the database's settings changed.
  usage::logger::CostSettings cost_settings(const std::string& provider_id, const std::string& app_type);
  /// The model's prices (none: no price), read again only after `model_pricing` changed.
  AppResult<std::optional<usage::ModelPrices>> model_prices(const std::string& model);
  void task_started();
  void task_done();

  std::shared_ptr<database::Database> db_;
  std::function<bool()> logging_enabled_;
  usage::turn_notify::ThreadNameReader thread_names_;
  std::mutex mutex_;  // guards the two below, and the idle wake-up
  std::deque<std::shared_ptr<RecordedRow>> announcements_;
  bool announcing_ = false;
  std::condition_variable idle_;
  std::atomic<std::size_t> running_{0};
  database::SettingsGeneration settings_generation_;
  std::mutex costs_mutex_;
  /// "app:provider" -> the settings generation they were read at, and the settings.
  std::map<std::string, std::pair<std::uint64_t, usage::logger::CostSettings>, std::less<>> costs_;
  database::SettingsGeneration pricing_generation_;
  /// Pricing model -> the pricing generation they were read at, and the prices.
  std::map<std::string, std::pair<std::uint64_t, std::optional<usage::ModelPrices>>, std::less<>> prices_;
};

}  // namespace larkspan::proxy::relay
