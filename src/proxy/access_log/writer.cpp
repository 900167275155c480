#include "proxy/access_log/writer.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <utility>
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

std::shared_ptr<AccessLogWriter> AccessLogWriter::create(std::shared_ptr<database::Database> db,
                                                         std::size_t bound) {
  return std::shared_ptr<AccessLogWriter>(new AccessLogWriter(std::move(db), bound));
}

AccessLogWriter::AccessLogWriter(std::shared_ptr<database::Database> db, std::size_t bound)
    : db_(std::move(db)), bound_(bound == 0 ? 1 : bound) {}

void AccessLogWriter::send_event(AccessLogEvent event, database::WriteBundle* bundle) {
  // Counted without the lock (requests send two events each while the writer applies them);
  // the lock guards the dropping and its warnings only.
  if (waiting_.fetch_add(1, std::memory_order_acq_rel) >= bound_) {
    waiting_.fetch_sub(1, std::memory_order_acq_rel);
    std::lock_guard lock(mutex_);
    ++dropped_;
    if (!overflow_warned_) {
      overflow_warned_ = true;
      spdlog::warn("[ACCESS] 写库跟不上，队列已满（{} 条），丢弃访问日志事件", bound_);
    }
    return;
  }
  // The writer bounds its own events: the write queue never refuses them, and each one's
  // batch end runs applied_one exactly once.
  auto write = [self = shared_from_this(), event = std::move(event)](database::Database& db) {
    self->apply(db, event);
  };
  auto done = [self = shared_from_this()] { self->applied_one(); };
  database::add_or_queue(bundle, db_, std::move(write), std::move(done), false);
}

void AccessLogWriter::apply(database::Database& db, const AccessLogEvent& event) {
  if (body_bytes_at_most_) *body_bytes_at_most_ += stored_body_bytes(event);
  try {
    if (auto written = dao::write_access_log_event(db, event); !written) {
      spdlog::warn("[ACCESS] 写库失败: {}", written.error().display());
    }
  } catch (const std::exception& e) {
    spdlog::warn("[ACCESS] 写库任务 panic: {}", e.what());
  }
  if (++events_ % kMaintenanceEvery != 0) return;
  // The pass runs right after its event's write, inside the transaction of the batch holding
  // it: its deletes are committed with the batch's rows, and the pages both change (the
  // request-id index is touched all over by either) go to the journal once, not twice.
  try {
    trim_bodies_to_budget(db, body_bytes_at_most_);
  } catch (const std::exception& e) {
    spdlog::warn("[ACCESS] 写库任务 panic: {}", e.what());
  }
}

void AccessLogWriter::applied_one() {
  if (waiting_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::lock_guard lock(mutex_);
    if (waiting_.load(std::memory_order_acquire) == 0 && overflow_warned_) {
      if (dropped_ > 0) spdlog::warn("[ACCESS] 写库队列已恢复，共丢弃 {} 条访问日志事件", dropped_);
      overflow_warned_ = false;
    }
  }
  applied_.fetch_add(1, std::memory_order_acq_rel);
}

std::uint64_t AccessLogWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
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
    return entry->request_body ? static_cast<std::int64_t>(entry->request_body->size()) : 0;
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
