#include "proxy/access_log/writer.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include "database/maintenance.hpp"

namespace larkspan::proxy::access_log {

namespace dao = database::dao::access_log;

namespace {
constexpr std::int64_t kKeepDays = 7;
constexpr std::int64_t kKeepRows = 20'000;
constexpr std::int64_t kBodyBudget = 268'435'456;
constexpr std::uint64_t kBodyBatch = 256;
}  // namespace

std::shared_ptr<AccessLogWriter> AccessLogWriter::create(std::shared_ptr<database::Database> db) {
  return std::shared_ptr<AccessLogWriter>(new AccessLogWriter(std::move(db)));
}

AccessLogWriter::AccessLogWriter(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}

void AccessLogWriter::send_event(AccessLogEvent event, database::WriteBundle* bundle) {
  auto* entry = std::get_if<AccessLogEntry>(&event);
  if (entry != nullptr && !entry->total_ms) {
    // Its completion comes later: while the row waits it may still go into it.
    auto row = std::make_shared<WaitingRow>();
    std::string request_id = entry->request_id;
    row->entry = std::move(*entry);
    {
      std::lock_guard lock(waiting_mutex_);
      waiting_.insert_or_assign(std::move(request_id), row);
    }
    auto write = [self = shared_from_this(), row](database::Database& db) { self->apply_waiting(db, *row); };
    // Once the batch holding it ended: the row counts as its events written.
    auto done = [self = shared_from_this(), row] {
      std::lock_guard lock(row->mutex);
      self->applied_.fetch_add(row->events, std::memory_order_acq_rel);
    };
    database::HandedWrite handed{db_, std::move(write), std::move(done)};
    handed.row = database::StoredRow::AccessLog;
    database::add_or_queue(bundle, std::move(handed));
    return;
  }
  if (auto* completion = std::get_if<AccessCompletion>(&event); completion && fold_into_waiting(*completion))
    return;
  // An entry is a row of its own; a completion that did not fold in only finishes one.
  const auto stored = std::holds_alternative<AccessLogEntry>(event) ? database::StoredRow::AccessLog
                                                                    : database::StoredRow::Other;
  auto write = [self = shared_from_this(), event = std::move(event)](database::Database& db) {
    self->apply(db, event, 1);
  };
  auto done = [self = shared_from_this()] { self->applied_.fetch_add(1, std::memory_order_acq_rel); };
  database::HandedWrite handed{db_, std::move(write), std::move(done)};
  handed.row = stored;
  database::add_or_queue(bundle, std::move(handed));
}

bool AccessLogWriter::fold_into_waiting(AccessCompletion& completion) {
  std::shared_ptr<WaitingRow> row;
  {
    std::lock_guard lock(waiting_mutex_);
    auto found = waiting_.find(completion.request_id);
    if (found == waiting_.end()) return false;
    // A row has one completion: whether it goes in or not, the row waits for no other.
    row = std::move(found->second);
    waiting_.erase(found);
  }
  std::lock_guard lock(row->mutex);
  if (!row->entry) return false;  // being written: the completion updates it afterwards
  dao::fold_completion(*row->entry, std::move(completion));
  ++row->events;
  return true;
}

void AccessLogWriter::apply_waiting(database::Database& db, WaitingRow& row) {
  std::uint64_t events = 0;
  {
    std::lock_guard lock(row.mutex);
    // Taken once: a completion that comes later updates the row written. A try the database
    // refused writes the row taken again.
    if (row.entry) {
      row.taken.emplace(std::move(*row.entry));
      row.entry.reset();
    }
    events = row.events;
  }
  if (!row.taken) return;
  {
    const auto& request_id = std::get<AccessLogEntry>(*row.taken).request_id;
    std::lock_guard lock(waiting_mutex_);
    if (auto found = waiting_.find(request_id); found != waiting_.end() && found->second.get() == &row)
      waiting_.erase(found);
  }
  apply(db, *row.taken, events);
}

void AccessLogWriter::apply(database::Database& db, const AccessLogEvent& event, std::uint64_t events) {
  if (body_bytes_at_most_) *body_bytes_at_most_ += stored_body_bytes(event);
  try {
    if (auto written = dao::write_access_log_event(db, event); !written) {
      spdlog::warn("[ACCESS] 写库失败: {}", written.error().display());
    }
  } catch (const std::exception& e) {
    spdlog::warn("[ACCESS] 写库任务 panic: {}", e.what());
  }
  // Every kMaintenanceEvery-th event: a folded completion counts as the event it was.
  const auto before = events_;
  events_ += events;
  if (before / kMaintenanceEvery == events_ / kMaintenanceEvery) return;
  // The pass runs right after its event's write, inside the transaction of the batch holding
  // it: its deletes are committed with the batch's rows, and the pages both change (the
  // request-id index is touched all over by either) go to the journal once, not twice.
  try {
    trim_bodies_to_budget(db, body_bytes_at_most_);
  } catch (const std::exception& e) {
    spdlog::warn("[ACCESS] 写库任务 panic: {}", e.what());
  }
}

std::uint64_t AccessLogWriter::written() const { return applied_.load(std::memory_order_acquire); }

void send_event(const std::shared_ptr<AccessLogWriter>& writer, AccessLogEvent event,
                database::WriteBundle* bundle) {
  if (writer) writer->send_event(std::move(event), bundle);
}

void trim_bodies_to_budget(database::Database& db) {
  std::optional<std::int64_t> unknown;
  trim_bodies_to_budget(db, unknown);
}

std::int64_t stored_body_bytes(const AccessLogEvent& event) {
  if (const auto* entry = std::get_if<AccessLogEntry>(&event)) {
    return (entry->request_body ? static_cast<std::int64_t>(entry->request_body->size()) : 0) +
           (entry->response_body ? static_cast<std::int64_t>(entry->response_body->size()) : 0);
  }
  const auto& completion = std::get<AccessCompletion>(event);
  return completion.response_body ? static_cast<std::int64_t>(completion.response_body->size()) : 0;
}

void trim_bodies_to_budget(database::Database& db, std::optional<std::int64_t>& body_bytes_at_most) {
  if (auto pruned = dao::prune_access_logs(db, kKeepDays, kKeepRows); !pruned) {
    spdlog::warn("[ACCESS] 剪枝失败: {}", pruned.error().display());
  }
  // Measuring the bodies reads the whole log: it is done only when the bodies written
  // since the last measure may have taken them over the budget (pruning rows only
  // lowers the figure).
  if (!body_bytes_at_most || *body_bytes_at_most > kBodyBudget) {
    body_bytes_at_most.reset();
    if (auto measured = dao::get_access_log_body_bytes(db); measured && *measured <= kBodyBudget) {
      body_bytes_at_most = *measured;
    }
  }
  if (!body_bytes_at_most) {
    // Oldest rows first, one batch of candidates at a time, until the bodies fit the budget.
    std::uint64_t rows = 0;
    std::int64_t bytes = 0;
    for (;;) {
      auto batch = dao::prune_access_log_bodies(db, kBodyBudget, kBodyBatch);
      if (!batch) {
        spdlog::warn("[ACCESS] 清理正文失败: {}", batch.error().display());
        break;
      }
      rows += batch->rows_cleared;
      bytes += batch->bytes_freed;
      if (!batch->still_over_budget || batch->rows_cleared == 0) break;
    }
    if (rows > 0) spdlog::info("[ACCESS] 正文超预算，清掉最旧 {} 行的内容（{} KB）", rows, bytes / 1024);
  }
  auto pages = database::reclaim_free_pages(db);
  if (!pages) {
    spdlog::warn("[ACCESS] 回收空闲页失败: {}", pages.error().display());
  } else if (*pages > 0) {
    spdlog::debug("[ACCESS] 回收 {} 页空闲页", *pages);
  }
}

}  // namespace larkspan::proxy::access_log
