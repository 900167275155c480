#include "proxy/server/access_log_layer.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <iterator>
#include <mutex>
#include <utility>

#include "base/support/redact.hpp"
#include "base/support/text.hpp"
#include "proxy/access_log/body_tap.hpp"
#include "proxy/access_log/identity.hpp"
#include "proxy/access_log/outcome_slot.hpp"
#include "proxy/access_log/request_capture.hpp"
#include "proxy/core/content_encoding.hpp"
#include "proxy/server/access_control.hpp"
#include "proxy/usage/cost.hpp"

namespace larkspan::proxy::server {

namespace al = access_log;

namespace {

constexpr std::string_view kLeftEarly = "客户端在响应发出前断开连接";

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::int64_t now_epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void apply_outcome(al::AccessLogEntry& entry, al::ResponseOutcome outcome) {
  entry.request_model = std::move(outcome.request_model);
  entry.outbound_model = std::move(outcome.outbound_model);
  entry.provider_id = std::move(outcome.provider_id);
  entry.provider_name = std::move(outcome.provider_name);
  entry.upstream = std::move(outcome.upstream);
  entry.error_message = std::move(outcome.error_message);
  entry.has_request_body = outcome.request_body.has_value();
  entry.request_body = std::move(outcome.request_body);
  if (outcome.attempts != 0) {
    entry.attempts = outcome.attempts;
  } else {
    entry.attempts.reset();
  }
  if (outcome.project_dir) entry.project_dir = std::move(outcome.project_dir);
  if (outcome.thread_opener) entry.thread_opener = std::move(outcome.thread_opener);
  if (outcome.prompt_excerpt) entry.prompt_excerpt = std::move(outcome.prompt_excerpt);
  if (!entry.thread_id && outcome.thread_id) entry.thread_id = std::move(outcome.thread_id);
  if (outcome.request_bytes) entry.request_bytes = outcome.request_bytes;
}

void log_access(const al::AccessLogEntry& entry) {
  if (!spdlog::should_log(spdlog::level::info)) return;
  // Built in place (a line of a few hundred bytes needs no allocation) and copied once, into
  // the log's buffer.
  fmt::memory_buffer line;
  append_access_line(line, entry);
  spdlog::info("[ACCESS] {}", std::string_view(line.data(), line.size()));
}

/// The entry of one request between its arrival and its reply head.
class PendingAccess {
 public:
  PendingAccess(al::AccessLogEntry entry, std::chrono::steady_clock::time_point start,
                std::shared_ptr<al::AccessOutcomeSlot> slot, std::shared_ptr<al::AccessLogWriter> writer,
                std::shared_ptr<database::WriteBundle> rows)
      : entry_(std::move(entry)),
        start_(start),
        slot_(std::move(slot)),
        writer_(std::move(writer)),
        rows_(std::move(rows)) {}
  ~PendingAccess() { left_early(); }
  PendingAccess(const PendingAccess&) = delete;
  PendingAccess& operator=(const PendingAccess&) = delete;

  /// Takes the entry out; none when it was already taken.
  std::optional<al::AccessLogEntry> disarm() {
    std::lock_guard lock(mutex_);
    if (!armed_) return std::nullopt;
    armed_ = false;
    return std::move(entry_);
  }

  /// The client left before the head: a 499 entry, no completion.
  void left_early() {
    auto entry = disarm();
    if (!entry) return;
    const auto ms = elapsed_ms(start_);
    entry->status_code = 499;
    entry->headers_ms = ms;
    entry->total_ms = ms;
    entry->completed = false;
    entry->route_matched.reset();
    if (slot_) apply_outcome(*entry, al::snapshot_outcome(*slot_));
    entry->error_message = std::string(kLeftEarly);
    log_access(*entry);
    al::send_event(writer_, std::move(*entry), rows_.get());
  }

  std::chrono::steady_clock::time_point start() const { return start_; }
  const std::shared_ptr<al::AccessOutcomeSlot>& slot() const { return slot_; }
  const std::shared_ptr<database::WriteBundle>& rows() const { return rows_; }

 private:
  std::mutex mutex_;
  bool armed_ = true;
  al::AccessLogEntry entry_;
  std::chrono::steady_clock::time_point start_;
  std::shared_ptr<al::AccessOutcomeSlot> slot_;
  std::shared_ptr<al::AccessLogWriter> writer_;
  std::shared_ptr<database::WriteBundle> rows_;
};

class Layer final : public AccessLogLayer {
 public:
  explicit Layer(std::shared_ptr<al::AccessLogWriter> writer) : writer_(std::move(writer)) {}

  void begin(core::Request& request) override {
    const auto start = std::chrono::steady_clock::now();
    al::AccessLogEntry entry;
    entry.created_at_ms = now_epoch_ms();
    entry.request_id = usage::new_uuid_v4();
    auto [path, source] =
        al::auth_source(request.path.empty() ? std::string_view("/") : request.path, request.headers);
    // What follows the route prefix is the client's; it may repeat the token.
    entry.path = al::clip_long_text(redact::route_tokens_anywhere(path));
    entry.auth_source = std::move(source);
    auto client = al::client_info(request.headers);
    auto slot = al::install_slot(request.extensions);
    entry.method = request.method;
    if (request.has_query) entry.query = al::clip_long_text(al::redact_query(request.query));
    entry.originator = std::move(client.originator);
    entry.user_agent = std::move(client.user_agent);
    entry.session_id = std::move(client.session_id);
    entry.turn_id = std::move(client.turn_id);
    entry.conversation_id = std::move(client.conversation_id);
    entry.content_length = client.content_length;
    entry.client_headers = std::move(client.client_headers);
    entry.thread_id = std::move(client.thread_id);
    request.extensions.insert_shared(
        std::make_shared<PendingAccess>(std::move(entry), start, std::move(slot), writer_,
                                        request.extensions.get_shared<database::WriteBundle>()));
  }

  void finish(core::Request& request, core::Reply& reply) override {
    auto pending = request.extensions.get_shared<PendingAccess>();
    if (!pending) return;
    auto taken = pending->disarm();
    if (!taken) return;
    auto& entry = *taken;
    entry.headers_ms = elapsed_ms(pending->start());
    entry.status_code = reply.status;
    if (const auto* rejection = reply.extensions.get<AccessRejection>())
      entry.rejected_reason = rejection->text;
    if (!entry.rejected_reason)
      entry.route_matched = !reply.extensions.contains<RouteUnmatched>() && reply.status != 405;
    if (auto content_type = reply.headers.get("content-type")) {
      entry.is_streaming = text::ascii_lower(*content_type).starts_with("text/event-stream");
    }
    al::ResponseOutcome outcome;
    if (pending->slot()) outcome = al::snapshot_outcome(*pending->slot());
    if (const auto* attached = reply.extensions.get<al::ResponseOutcome>())
      al::merge_outcome(outcome, *attached);
    if (const auto* summary = reply.extensions.get<core::ResponseErrorSummary>())
      outcome.error_message = summary->text;
    apply_outcome(entry, std::move(outcome));
    log_access(entry);

    al::TapSetup setup;
    setup.request_id = entry.request_id;
    setup.start = pending->start();
    setup.slot = pending->slot();
    setup.is_event_stream = entry.is_streaming;
    setup.writer = writer_;
    setup.rows = pending->rows();
    setup.capture = al::capture_on() && al::body_capture_allowed(entry.path);
    setup.content_codings = content_encoding::header_encodings(reply.headers);
    if (reply.stream) {
      reply.stream = al::new_body_tap(std::move(setup), std::move(reply.stream), std::move(entry));
    } else {
      // A whole body is written at once: its row waits for the write and is stored complete.
      request.extensions.insert_shared(
          std::make_shared<al::WholeBodyTap>(std::move(setup), reply.body, std::move(entry)));
    }
  }

  void client_gone(core::Request& request) override {
    if (auto pending = request.extensions.get_shared<PendingAccess>()) pending->left_early();
  }

  void written(core::Request& request) override {
    if (auto tap = request.extensions.get_shared<al::WholeBodyTap>()) tap->written();
  }

 private:
  std::shared_ptr<al::AccessLogWriter> writer_;
};

}  // namespace

void append_access_line(fmt::memory_buffer& out, const al::AccessLogEntry& e) {
  auto add = [&out](fmt::format_string<const std::string&> pattern, const std::string& value) {
    fmt::format_to(std::back_inserter(out), pattern, value);
  };
  fmt::format_to(std::back_inserter(out), "{} {} -> {} in {}ms", e.method, e.path, e.status_code,
                 e.headers_ms);
  if (e.is_streaming) out.append(std::string_view(" stream"));
  if (e.rejected_reason) {
    add(" rejected=\"{}\"", *e.rejected_reason);
  } else if (e.route_matched && !*e.route_matched) {
    out.append(std::string_view(" no-route"));
  }
  if (e.originator && e.user_agent) {
    fmt::format_to(std::back_inserter(out), " client={} ({})", *e.originator, *e.user_agent);
  } else if (e.originator) {
    add(" client={}", *e.originator);
  } else if (e.user_agent) {
    add(" client=({})", *e.user_agent);
  }
  if (e.request_model && e.outbound_model && *e.request_model != *e.outbound_model) {
    fmt::format_to(std::back_inserter(out), " model={}->{}", *e.request_model, *e.outbound_model);
  } else if (e.request_model) {
    add(" model={}", *e.request_model);
  } else if (e.outbound_model) {
    add(" model={}", *e.outbound_model);
  }
  if (e.provider_id) add(" provider={}", *e.provider_id);
  if (e.upstream) add(" upstream={}", *e.upstream);
  if (e.attempts && *e.attempts > 1) fmt::format_to(std::back_inserter(out), " attempts={}", *e.attempts);
  if (e.session_id) add(" session={}", *e.session_id);
  if (e.error_message) add(" error=\"{}\"", *e.error_message);
  add(" id={}", e.request_id);
}

std::shared_ptr<AccessLogLayer> make_access_log_layer(std::shared_ptr<al::AccessLogWriter> writer) {
  return std::make_shared<Layer>(std::move(writer));
}

std::shared_ptr<al::AccessLogWriter> install_access_log(ProxyState& state,
                                                        std::shared_ptr<database::Database> db) {
  auto writer = al::AccessLogWriter::create(std::move(db));
  state.access_log = make_access_log_layer(writer);
  return writer;
}

}  // namespace larkspan::proxy::server
