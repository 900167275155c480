#include "proxy/relay/usage_recorder.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>
#include <utility>

#include "base/runtime/runtime.hpp"
#include "database/request_writes.hpp"
#include "proxy/core/ui_language.hpp"

namespace larkspan::proxy::relay {

namespace logger = usage::logger;

namespace {
/// Pricing models whose prices are kept at most.
constexpr std::size_t kKeptPricingModels = 256;
}  // namespace

UsageRecorder::UsageRecorder(std::shared_ptr<database::Database> db, std::function<bool()> logging_enabled,
                             usage::turn_notify::ThreadNameReader thread_names)
    : db_(std::move(db)),
      logging_enabled_(std::move(logging_enabled)),
      thread_names_(std::move(thread_names)) {
  if (db_) {
    settings_generation_ = database::settings_generation(*db_);
    pricing_generation_ = database::pricing_generation(*db_);
  }
}

bool UsageRecorder::logging_enabled() const { return !logging_enabled_ || logging_enabled_(); }

void UsageRecorder::task_started() { running_.fetch_add(1, std::memory_order_acq_rel); }

void UsageRecorder::task_done() {
  // Counted without the lock (the writer ends thousands of tasks a second while requests
  // start theirs); the lock is taken only to wake a waiter once none runs.
  if (running_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::lock_guard lock(mutex_);
  idle_.notify_all();
}

std::shared_ptr<const void> UsageRecorder::hold_until_recorded() {
  class Held {
   public:
    explicit Held(std::shared_ptr<UsageRecorder> recorder) : recorder_(std::move(recorder)) {
      recorder_->task_started();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { recorder_->task_done(); }

   private:
    std::shared_ptr<UsageRecorder> recorder_;
  };
  return std::make_shared<const Held>(shared_from_this());
}

bool UsageRecorder::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return running_.load(std::memory_order_acquire) == 0; });
}

void UsageRecorder::spawn_usage_record(UsageHandover handover, database::WriteBundle* rows) {
  if (!handover.usage || handover.usage->all_zero()) {
    spdlog::debug("[{}] usage 全 0 或缺失，跳过消费记录", handover.app_type);
    return;
  }
  if (!db_) return;
  // The switch is read now, while the server that answered runs: the write comes an interval
  // later, and a stop meanwhile (its server gone) must not lose the row of a reply it answered.
  if (!logging_enabled()) return;
  task_started();
  auto recorded = std::make_shared<RecordedRow>();
  // The recording task keeps the recorder alive while it runs; it is done once its row is committed.
  auto write = [self = shared_from_this(), handover = std::move(handover), recorded](database::Database&) {
    try {
      self->run_usage_record(handover, recorded);
    } catch (const std::exception& e) {
      spdlog::warn("[USG-001] 记录使用量失败: {}", "usage 写库任务异常退出。\n" + std::string(e.what()));
    }
  };
  // Once the batch holding the row ended (the lock let go): the turn's cost is announced when
  // the row was committed, never for a row that was not.
  auto ended = [self = shared_from_this(), recorded] { self->announce_later(recorded); };
  database::HandedWrite handed{db_, std::move(write), std::move(ended)};
  handed.row = database::StoredRow::RequestLog;
  database::add_or_queue(rows, std::move(handed));
}

void UsageRecorder::queue_work(std::function<void()> work, database::WriteBundle* rows) {
  task_started();
  auto run = [work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      spdlog::warn("[USG-001] 记录使用量失败: {}", "usage 收尾任务异常退出。\n" + std::string(e.what()));
    }
  };
  if (!db_) {
    boost::asio::post(runtime::blocking_pool(), [self = shared_from_this(), run = std::move(run)] {
      run();
      self->task_done();
    });
    return;
  }
  // Done once what the work wrote is committed; a full write queue drops it (and says so).
  auto done = [self = shared_from_this()] { self->task_done(); };
  // The work runs once, however often its batch is tried: the rows it works out are queued
  // as writes of their own, which a try the database refused does not undo. Until it ran it
  // stands for the stream's request-log row.
  database::HandedWrite handed{db_,
                               [run = std::move(run), ran = false](database::Database&) mutable {
                                 if (!std::exchange(ran, true)) run();
                               },
                               std::move(done)};
  handed.row = database::StoredRow::RequestLogToCome;
  database::add_or_queue(rows, std::move(handed));
}

logger::CostSettings UsageRecorder::cost_settings(const std::string& provider_id,
                                                  const std::string& app_type) {
  // The generation is read before the settings: a change made during the read makes the next record read
  // again.
  const auto generation = settings_generation_->load(std::memory_order_acquire);
  std::string key = app_type + ":" + provider_id;
  {
    std::lock_guard lock(costs_mutex_);
    if (auto it = costs_.find(key); it != costs_.end() && it->second.first == generation)
      return it->second.second;
  }
  auto settings = logger::resolve_cost_multiplier(*db_, provider_id, app_type);
  std::lock_guard lock(costs_mutex_);
  costs_.insert_or_assign(std::move(key), std::pair(generation, settings));
  return settings;
}

AppResult<std::optional<usage::ModelPrices>> UsageRecorder::model_prices(const std::string& model) {
  const auto generation = pricing_generation_->load(std::memory_order_acquire);
  {
    std::lock_guard lock(costs_mutex_);
    if (auto it = prices_.find(model); it != prices_.end() && it->second.first == generation)
      return it->second.second;
  }
  auto prices = logger::load_model_prices(*db_, model);
  if (!prices) return prices;
  std::lock_guard lock(costs_mutex_);
  // Model names come from replies: past the bound the table starts over.
  if (prices_.size() >= kKeptPricingModels) prices_.clear();
  prices_.insert_or_assign(model, std::pair(generation, *prices));
  return prices;
}

void UsageRecorder::run_usage_record(const UsageHandover& h, const std::shared_ptr<RecordedRow>& recorded) {
  if (!db_) return;
  auto settings = cost_settings(h.provider_id, h.app_type);
  logger::UsageLogRequest request;
  request.first_token_ms = h.first_token_ms;
  request.provider_id = h.provider_id;
  request.app_type = h.app_type;
  request.model = h.reply_model;
  request.request_model = h.request_model;
  request.pricing_model = settings.mode == "request" ? h.upstream_model : h.reply_model;
  request.usage = *h.usage;
  request.request_id = usage::build_request_id(h.app_type, h.provider_id, request.usage);
  request.turn = h.turn;
  request.cost_multiplier = settings.multiplier;
  request.latency_ms = h.latency_ms;
  request.created_at = h.created_at;
  request.status_code = h.status_code;
  request.is_streaming = h.streaming;
  if (spdlog::should_log(spdlog::level::debug)) {
    spdlog::debug(
        "[{}] 记录请求日志: id={}, provider={}, model={}, streaming={}, status={}, latency_ms={}, "
        "first_token_ms={}, "
        "session={}, thread={}, input={}, output={}, cache_read={}, cache_creation={}",
        h.app_type, request.request_id, h.provider_id, h.reply_model, h.streaming, h.status_code,
        h.latency_ms,
        h.first_token_ms ? "Some(" + std::to_string(*h.first_token_ms) + ")" : std::string("None"),
        h.turn.session_id.value_or("none"), h.turn.thread_id.value_or("none"), request.usage.input_tokens,
        request.usage.output_tokens, request.usage.cache_read_tokens, request.usage.cache_creation_tokens);
  }
  auto prices = model_prices(request.pricing_model);
  if (!prices) {
    spdlog::warn("[USG-001] 记录使用量失败: {}", prices.error().display());
    return;
  }
  auto row = logger::price_usage_row(*db_, request, *prices);
  if (!row) {
    spdlog::warn("[USG-001] 记录使用量失败: {}", row.error().display());
    return;
  }
  // Once the row is committed (with the batch's other rows, the lock still held) the turn's
  // figures are read when the running totals keep them; they are sent after the batch let the
  // lock go, and a thread read again is read there too, off the writer and the lock.
  auto lock = db_->lock("lk_dev_lib::proxy::usage::logger");  // the batch's own: it holds the lock
  auto committed = [db = db_, recorded, row = std::move(*row), turn_end = h.turn_end] {
    auto start = usage::turn_notify::begin_turn_cost_event(*db, row, turn_end);
    recorded->event = std::move(start.event);
    recorded->finish_event = std::move(start.finish);
  };
  database::after_commit(*db_, lock.conn(), std::move(committed));
}

void UsageRecorder::announce_later(const std::shared_ptr<RecordedRow>& recorded) {
  if (!recorded->event && !recorded->finish_event) {
    task_done();
    return;
  }
  // Sent on another pool thread, in the order the rows were committed: the event, the toast
  // and its log line cost the writer a twentieth of its time under a burst.
  {
    std::lock_guard lock(mutex_);
    announcements_.push_back(recorded);
    if (announcing_) return;
    announcing_ = true;
  }
  boost::asio::post(runtime::blocking_pool(), [self = shared_from_this()] { self->announce_waiting(); });
}

void UsageRecorder::announce_waiting() {
  for (;;) {
    std::deque<std::shared_ptr<RecordedRow>> taken;
    {
      std::lock_guard lock(mutex_);
      if (announcements_.empty()) {
        announcing_ = false;
        return;
      }
      taken.swap(announcements_);
    }
    for (auto& recorded : taken) {
      announce_turn_cost(*recorded);
      task_done();
    }
  }
}

void UsageRecorder::announce_turn_cost(RecordedRow& recorded) {
  try {
    if (recorded.finish_event) recorded.event = std::exchange(recorded.finish_event, {})();
    if (!recorded.event) return;
    const usage::turn_notify::LanguageReader ui_language = [] { return core::current_ui_language(); };
    usage::turn_notify::send_turn_cost(std::move(*recorded.event), thread_names_, ui_language);
  } catch (const std::exception& e) {
    spdlog::warn("[USG-001] 记录使用量失败: {}", "usage 收尾任务异常退出。\n" + std::string(e.what()));
  }
}

void UsageRecorder::record_failed_stream(logger::FailedRequestLog log, database::WriteBundle* rows) {
  if (!db_ || !logging_enabled()) return;  // read at the hand-over, as for a usage row
  task_started();
  auto write = [self = shared_from_this(), log = std::move(log)](database::Database&) {
    if (auto written = logger::write_failed_request_row(*self->db_, log); !written)
      spdlog::warn("[USG-001] 记录失败的流式请求失败: {}", written.error().display());
  };
  database::HandedWrite handed{db_, std::move(write), [self = shared_from_this()] { self->task_done(); }};
  handed.row = database::StoredRow::RequestLog;
  database::add_or_queue(rows, std::move(handed));
}

}  // namespace larkspan::proxy::relay
