/*
 * Measures a response body on its way to the client and reports it to the access log, with stored
 * text when capture is on. A streamed reply is wrapped: each pull counts the inner stream's chunk,
 * feeds it to a raw buffer or the event capture, and passes it on unchanged. The capture sorts
 * events into head text, a window of late deltas and one final event, then joins them under a
 * summary. A body held whole is processed at construction instead. Both taps report through a
 * finish step that takes effect once, whether reached by completion or by destruction.
 */
#include "proxy/access_log/body_tap.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/json.hpp>
#include <limits>

#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "proxy/access_log/request_capture.hpp"
#include "proxy/core/content_encoding.hpp"
#include "proxy/core/notices.hpp"

namespace larkspan::proxy::access_log {

namespace json = boost::json;

namespace {

constexpr std::size_t kDecodeLimit = 4'194'304;
constexpr std::string_view kStreamAborted = "response stream ended before its end";

// Compares a with max - b because a + b could itself wrap: with b = 1 and a at the maximum, the
// result stays at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The lines are views into `text`, so the caller's buffer must outlive the returned vector.
std::vector<std::string_view> event_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  sse::Lines reader(text);
  for (std::string_view line; reader.next(line);) lines.push_back(line);
  return lines;
}

// The first `event:` line with a non-blank name wins. Failing that, the data's `type` string is
// used, so `data: {"type":"x.delta"}` with no event line is still named x.delta.
std::optional<std::string> event_name(std::string_view text) {
  for (auto line : event_lines(text)) {
    if (!line.starts_with("event:")) continue;
    auto rest = text::lossy_utf8(line.substr(6));
    auto t = text::trim(rest);
    if (!t.empty()) return std::string(t);
  }
  if (auto parsed = parse_sse_event(text)) {
    if (const auto* o = parsed->second.if_object())
      if (const auto* type = o->if_contains("type"); type && type->is_string())
        return std::string(type->get_string());
  }
  return std::nullopt;
}

// Text that does not parse, or has no `response` object, comes back as it came. Otherwise the
// parsed tree is edited in place and `same_as_request` grows by what was taken out: 12 bytes of
// instructions add 12.
std::string prepare_final_event(std::string_view text, std::uint64_t& same_as_request) {
  auto parsed = parse_sse_event(text);
  if (!parsed) return std::string(text);
  auto* data = parsed->second.if_object();
  json::object* response = nullptr;
  if (data != nullptr)
    if (auto* r = data->if_contains("response")) response = r->if_object();
  if (response == nullptr) return std::string(text);
  if (auto* instructions = response->if_contains("instructions");
      instructions && instructions->is_string() && !instructions->get_string().empty()) {
    const auto n = instructions->get_string().size();
    same_as_request += n;
    *instructions = fmt::format("与请求相同，已省略 {} 字节。", n);
  }
  if (auto* tools = response->if_contains("tools");
      tools && tools->is_array() && !tools->get_array().empty()) {
    // Must be measured before the assignment below turns the array into a string.
    const auto s = serialized_len(*tools);
    same_as_request += s;
    *tools = fmt::format("与请求相同，已省略 {} 个工具。\n共 {} 字节。", tools->get_array().size(), s);
  }
  json::value* output = response->if_contains("output");
  if (output != nullptr) redact_request_body(*output, same_as_request);
  auto rendered = render_sse_event(parsed->first, parsed->second);
  // A second, lossier pass for a result still over the limit. It edits the tree, so the event has
  // to be rendered again.
  if (rendered.size() > kStoredBodyLimit && output != nullptr) {
    shorten_long_strings(*output);
    rendered = render_sse_event(parsed->first, parsed->second);
  }
  return rendered;
}

// Takes one complete event and puts it in exactly one place: the delta window, the start counters,
// the final slot or the head text. Deltas and start events are counted at full size even when
// their text is not kept, which is what the summary in stored_text reports.
void handle_event(SseCapture& c, std::string event) {
  const auto len = event.size();
  const auto name = event_name(event);
  if (name && name->ends_with(".delta")) {
    ++c.delta_count;
    c.delta_bytes = saturating_add(c.delta_bytes, len);
    c.kept_delta_bytes += len;
    c.kept_deltas.push_back(std::move(event));
    // Drops the oldest deltas until the window fits, but leaves the newest one even if it alone
    // exceeds the limit.
    while (c.kept_delta_bytes > kDeltaKeepLimit && c.kept_deltas.size() > 1) {
      c.kept_delta_bytes -= c.kept_deltas.front().size();
      c.kept_deltas.pop_front();
    }
    return;
  }
  if (name && (*name == "response.created" || *name == "response.in_progress")) {
    ++c.start_count;
    c.start_bytes = saturating_add(c.start_bytes, len);
    return;
  }
  if (name &&
      (*name == "response.completed" || *name == "response.incomplete" || *name == "response.failed")) {
    auto prepared = prepare_final_event(event, c.same_as_request_bytes);
    // When a second final event arrives, the earlier one moves to the head text, so the slot holds
    // the latest.
    if (c.final_event) push_event_text(c, *c.final_event);
    c.final_event = std::move(prepared);
    // The deltas' text goes once a final event is here. delta_count and delta_bytes stay, so the
    // summary counts them as omitted.
    c.kept_deltas.clear();
    c.kept_delta_bytes = 0;
    return;
  }
  // A cheap text search that spares most events the JSON parse; 17 is the length of
  // "encrypted_content". If redaction removes nothing, the event falls through and is kept in its
  // original text instead of a re-rendered one.
  if (len >= 17 && event.find("encrypted_content") != std::string::npos) {
    if (auto parsed = parse_sse_event(event)) {
      std::uint64_t removed = 0;
      redact_request_body(parsed->second, removed);
      if (removed > 0) {
        c.same_as_request_bytes = saturating_add(c.same_as_request_bytes, removed);
        push_event_text(c, render_sse_event(parsed->first, parsed->second));
        return;
      }
    }
  }
  push_event_text(c, event);
}

// Empty text counts as ended, so a section that comes first gets no leading blank lines.
bool ends_with_blank_line(const std::string& text) { return text.empty() || text.ends_with("\n\n"); }

}  // namespace

// Returns the whole `event:` line, prefix included, with the parsed data; a later `event:` line
// replaces an earlier one. Several `data:` lines are joined with a line feed before parsing, so
// `data: [1,` and `data: 2]` give the array [1,2]. Other lines are dropped, and data that is not
// valid JSON gives nullopt.
std::optional<std::pair<std::optional<std::string>, json::value>> parse_sse_event(std::string_view text) {
  std::optional<std::string> event_line;
  std::string data;
  bool any_data = false;
  for (auto line : event_lines(text)) {
    if (line.starts_with("event:")) event_line = text::lossy_utf8(line);
    if (line.starts_with("data:")) {
      auto rest = line.substr(5);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      if (any_data) data.push_back('\n');
      data.append(rest);
      any_data = true;
    }
  }
  boost::system::error_code ec;
  auto value = json_read::parse(data, ec);
  if (ec) return std::nullopt;
  return std::make_pair(std::move(event_line), std::move(value));
}

std::string render_sse_event(const std::optional<std::string>& event_line, const json::value& data) {
  std::string out;
  // Written as it stands, since parse_sse_event keeps the `event:` prefix in it.
  if (event_line) {
    out += *event_line;
    out.push_back('\n');
  }
  out += "data: ";
  out += json_text::compact(data);
  out += "\n\n";
  return out;
}

// An event is added whole or counted as over the limit, never cut. A smaller event after a refused
// one may still fit, so the head text can have gaps.
void push_event_text(SseCapture& c, std::string_view text) {
  if (c.head_text.size() + text.size() <= kTapHoldLimit) {
    c.head_text.append(text);
  } else {
    ++c.over_count;
    c.over_bytes = saturating_add(c.over_bytes, text.size());
  }
}

void SseCapture::feed(std::string_view bytes) {
  // An event is kept with a blank line after it, whichever line ends the stream used.
  auto on_event = [this](std::string_view event) {
    std::string text;
    text.reserve(event.size() + 2);
    text.append(event).append("\n\n");
    handle_event(*this, std::move(text));
  };
  // dropped() is a running total, so this call's share is the difference: 100 before and 160 after
  // adds 60.
  const std::uint64_t dropped_before = cutter.dropped();
  cutter.feed(bytes, on_event);
  over_bytes = saturating_add(over_bytes, cutter.dropped() - dropped_before);
}

// Meant for the end of the stream, as it empties state while building the text. Returns nullopt
// when nothing was seen, which lets the taps write a single finished row.
std::optional<std::string> SseCapture::stored_text() {
  if (!cutter.open_event().empty()) {
    // A stream cut in the middle of an event leaves its piece here. It goes to the head text
    // unsorted, and clearing the cutter keeps a second call from adding it again.
    push_event_text(*this, cutter.open_event());
    cutter.clear();
  }
  std::uint64_t kept_bytes = 0;
  if (final_event) {
    // Deltas that came after the final event are dropped as well, so they count as omitted below.
    kept_deltas.clear();
  }
  for (const auto& d : kept_deltas) kept_bytes += d.size();
  // With 500 deltas seen and 20 still kept, 480 are omitted; with a final event present, all 500
  // are.
  const std::uint64_t omitted = delta_count - kept_deltas.size();
  const bool summarised =
      omitted != 0 || start_count != 0 || over_count != 0 || over_bytes != 0 || same_as_request_bytes != 0;
  if (!summarised && head_text.empty() && kept_deltas.empty() && !final_event) return std::nullopt;
  std::string out;
  if (summarised) {
    // Each summary line starts with a colon, which marks a comment in an event stream, so the
    // stored text still reads as one. Sizes are whole KB rounded down: 1500 bytes shows as 1.
    out += fmt::format(": Larkspan 摘要：\n: 省略 {} 个增量事件（{} KB）。\n: 开始或进行中：{} 个（{} KB）。",
                       omitted, (delta_bytes - kept_bytes) / 1024, start_count, start_bytes / 1024);
    if (same_as_request_bytes != 0) {
      out += fmt::format(
          "\n: 结束事件省略了与请求相同的内容：\n: instructions / tools 及 encrypted_content\n: 共省略 {} "
          "KB。",
          same_as_request_bytes / 1024);
    }
    if (over_count != 0 || over_bytes != 0) {
      out +=
          fmt::format("\n: 内容超过保存上限。\n: 省略 {} 个事件（{} KB）。", over_count, over_bytes / 1024);
    }
    out += "\n\n";
  }
  if (!head_text.empty()) {
    const std::uint64_t used = out.size() + kept_bytes + (final_event ? final_event->size() : 0);
    // Guards the unsigned subtraction, which would wrap once the other parts fill the limit. The
    // head text still gets at least 4096 below, so the joined text can exceed kStoredBodyLimit.
    const std::uint64_t room = used >= kStoredBodyLimit ? 0 : kStoredBodyLimit - used;
    out += cap_text(head_text, static_cast<std::size_t>(std::max<std::uint64_t>(room, 4096)));
  }
  if (!kept_deltas.empty()) {
    if (!ends_with_blank_line(out)) out += "\n\n";
    out += fmt::format(
        ": 未收到结束事件，连接可能已中断。\n: 也可能是服务尚未发送完成。\n: 保留最后 {} 个增量事件（{} "
        "KB）。\n\n",
        kept_deltas.size(), kept_bytes / 1024);
    for (const auto& d : kept_deltas) out += text::lossy_utf8(d);
  }
  if (final_event) {
    if (!ends_with_blank_line(out)) out += "\n\n";
    out += cap_text(*final_event, kStoredBodyLimit);
  }
  return out;
}

namespace {

/// A streamed body passed through while the access log watches it.
class StreamTap final : public core::ReplyStream {
 public:
  StreamTap(TapSetup setup, std::shared_ptr<core::ReplyStream> inner, std::optional<AccessLogEntry> entry)
      : setup_(std::move(setup)), inner_(std::move(inner)), entry_(std::move(entry)) {
    if (setup_.capture) {
      // Events can be cut only from plain text; a compressed event stream goes to the raw buffer
      // and is decoded at the end. Without capture neither holder is set, and bytes are just
      // counted.
      if (setup_.is_event_stream && !setup_.content_codings) {
        sse_.emplace();
      } else {
        raw_.emplace();
      }
    }
  }
  // Covers a stream dropped before its end: finish() then reports it as incomplete if it had been
  // pulled.
  ~StreamTap() override { finish(); }

  boost::asio::awaitable<Chunk> next() override {
    // The entry goes once the first chunk (and the head with it) is written: sending it wakes
    // the log's writer, which is not on the way to the client's first byte.
    if (polled_) send_entry();
    // Set before the wait, so a tap destroyed while the inner stream is pending counts as started
    // and unfinished.
    polled_ = true;
    auto chunk = co_await inner_->next();
    if (chunk.abort) {
      ended_ = true;
      errored_ = true;
      // Must run before finish(), which moves error_message_ into the completion.
      fail(chunk);
      finish();
    } else if (!chunk.data) {
      // The completion waits until the closing chunk is written (or the tap is dropped).
      ended_ = true;
    } else if (!chunk.data->empty()) {
      // The stream's last bytes after the proxy cut it: its reply is not complete.
      if (chunk.failure) {
        // This chunk still carries data, so it is counted and captured like the others; the flag
        // makes finish() report the body as incomplete even if the stream then ends normally.
        errored_ = true;
        error_message_ = chunk.failure;
      }
      const auto& bytes = *chunk.data;
      // Counts bytes beyond the hold limit too. stored_text() compares this total with the raw
      // buffer's size to tell whether the buffer is the whole body.
      response_bytes_ = saturating_add(response_bytes_, bytes.size());
      if (raw_) {
        if (raw_->size() < kTapHoldLimit)
          raw_->append(bytes, 0, std::min(bytes.size(), kTapHoldLimit - raw_->size()));
      } else if (sse_) {
        sse_->feed(bytes);
      }
    }
    co_return chunk;
  }

  // The client left: the body is dropped unfinished (its empty chunk counts nothing).
  void abandon() override { inner_->abandon(); }

  bool cut(std::string_view failure) override { return inner_->cut(failure); }

  void end_written() override {
    // The closing chunk is out (it may have gone with the last bytes, the end never pulled).
    ended_ = true;
    inner_->end_written();
    // May come before or after next() has seen the end; whichever path finishes first reports, and
    // later calls do nothing.
    finish();
  }

 private:
  /// The stream's own failure text when it gave one; a timeout when a time limit passed or
  /// the text says so.
  void fail(const Chunk& chunk) {
    const std::string text = chunk.failure ? *chunk.failure : std::string(kStreamAborted);
    const bool timeout = chunk.timed_out || text.find("timed out") != std::string::npos;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    if (setup_.slot) {
      auto outcome = snapshot_outcome(*setup_.slot);
      provider = std::move(outcome.provider_id);
      // The model sent upstream is preferred; the requested one stands in when there is none.
      model = outcome.outbound_model ? std::move(outcome.outbound_model) : std::move(outcome.request_model);
    }
    notices::push_notice(timeout ? "stream_timeout" : "stream_error", std::move(provider), std::move(model),
                         notices::NoticeSeverity::Error, text);
    error_message_ = text;
  }

  std::optional<std::string> stored_text() {
    if (sse_) return sse_->stored_text();
    if (!raw_ || raw_->empty()) return std::nullopt;
    if (!setup_.content_codings) return cap_text(*raw_, kStoredBodyLimit);
    const auto& codings = *setup_.content_codings;
    // Decoding is tried only on a complete body. One cut at the hold limit gets a note with its
    // codings and full size instead.
    if (raw_->size() == response_bytes_) {
      auto decoded = content_encoding::decode_body(codings, *raw_, kDecodeLimit);
      if (auto* text = std::get_if<std::string>(&decoded)) return cap_text(*text, kStoredBodyLimit);
      return fmt::format("返回内容采用 {} 压缩。\n共 {} 字节，无法解压显示。", codings, response_bytes_);
    }
    return fmt::format("返回内容采用 {} 压缩。\n共 {} 字节，超过保存上限，仅保留开头部分，无法解压显示。",
                       codings, response_bytes_);
  }

  void send_entry() {
    if (!entry_) return;
    send_event(setup_.writer, std::move(*entry_), setup_.rows.get());
    // Moving out of the entry leaves the optional set, so this reset is what keeps the row from
    // being sent twice.
    entry_.reset();
    // A running stream's row is seen while it runs: it goes now, with the rows gathered so far.
    if (setup_.rows) setup_.rows->hand_off();
  }

  // Reached from an abort, from end_written() and from the destructor; the flag lets the first one
  // through.
  void finish() {
    if (finished_) return;
    finished_ = true;
    std::optional<bool> completed;
    // Checked ahead of ended_, because an abort sets both. A stream never pulled and never ended
    // leaves `completed` unset, logged as "unknown".
    if (errored_) {
      completed = false;
    } else if (ended_) {
      completed = true;
    } else if (polled_) {
      completed = false;
    }
    const bool aborted = errored_ || (polled_ && !ended_);
    const auto total = elapsed_ms(setup_.start);
    if ((setup_.is_event_stream || aborted) && spdlog::should_log(spdlog::level::info)) {
      spdlog::info("[ACCESS] done {} total={}ms bytes={} complete={} id={}",
                   setup_.is_event_stream ? "stream" : "body", total, response_bytes_,
                   completed ? (*completed ? "yes" : "no") : "unknown", setup_.request_id);
    }
    // Built before the branch below, since having text to store decides between one finished row
    // and a row followed by a completion.
    auto stored = stored_text();
    if (entry_ && !errored_ && !stored) {
      // The body ended before its row went (its closing chunk went with its first bytes): the
      // row is written once, complete, and goes with the request's other rows.
      entry_->total_ms = total;
      entry_->response_bytes = response_bytes_;
      entry_->completed = completed;
      send_event(setup_.writer, std::move(*entry_), setup_.rows.get());
      entry_.reset();
      return;
    }
    // Does nothing if the row went during next(); otherwise the row goes ahead of its completion.
    send_entry();
    AccessCompletion completion;
    completion.request_id = setup_.request_id;
    completion.response_body = std::move(stored);
    completion.error_message = std::move(error_message_);
    completion.total_ms = total;
    completion.response_bytes = response_bytes_;
    completion.completed = completed;
    send_event(setup_.writer, std::move(completion), setup_.rows.get());
  }

  TapSetup setup_;
  std::shared_ptr<core::ReplyStream> inner_;
  // Set until the row is sent, so it also tells finish() whether a single finished row is still
  // possible.
  std::optional<AccessLogEntry> entry_;
  // At most one of raw_ and sse_ is set, chosen in the constructor.
  std::optional<std::string> raw_;
  std::optional<SseCapture> sse_;
  std::optional<std::string> error_message_;
  std::uint64_t response_bytes_ = 0;
  bool polled_ = false;
  bool ended_ = false;
  bool errored_ = false;
  bool finished_ = false;
};

}  // namespace

std::shared_ptr<core::ReplyStream> new_body_tap(TapSetup setup, std::shared_ptr<core::ReplyStream> inner,
                                                std::optional<AccessLogEntry> entry) {
  return std::make_shared<StreamTap>(std::move(setup), std::move(inner), std::move(entry));
}

// The body is read here and not kept, so the caller may let it go afterwards; only its size and
// the text to store remain.
WholeBodyTap::WholeBodyTap(TapSetup setup, const std::string& body, std::optional<AccessLogEntry> entry)
    : setup_(std::move(setup)), bytes_(body.size()), entry_(std::move(entry)) {
  if (!setup_.capture || body.empty()) return;
  if (setup_.is_event_stream && !setup_.content_codings) {
    SseCapture sse;
    sse.feed(body);
    stored_ = sse.stored_text();
  } else if (!setup_.content_codings) {
    stored_ = cap_text(body, kStoredBodyLimit);
  } else {
    auto decoded = content_encoding::decode_body(*setup_.content_codings, body, kDecodeLimit);
    if (auto* text = std::get_if<std::string>(&decoded)) {
      stored_ = cap_text(*text, kStoredBodyLimit);
    } else {
      stored_ =
          fmt::format("返回内容采用 {} 压缩。\n共 {} 字节，无法解压显示。", *setup_.content_codings, bytes_);
    }
  }
}

// A tap destroyed without written() reports an incomplete reply with 0 bytes; after written() this
// does nothing.
WholeBodyTap::~WholeBodyTap() { finish(false); }

void WholeBodyTap::written() { finish(true); }

void WholeBodyTap::finish(bool completed) {
  if (finished_) return;
  finished_ = true;
  const auto total = elapsed_ms(setup_.start);
  if ((setup_.is_event_stream || !completed) && spdlog::should_log(spdlog::level::info)) {
    spdlog::info("[ACCESS] done {} total={}ms bytes={} complete={} id={}",
                 setup_.is_event_stream ? "stream" : "body", total, completed ? bytes_ : 0,
                 completed ? "yes" : "no", setup_.request_id);
  }
  // With text to store, the row goes first and a completion carries the text.
  if (entry_ && !stored_) {
    // The row does not exist yet: it is written once, complete.
    entry_->total_ms = total;
    entry_->response_bytes = completed ? bytes_ : 0;
    entry_->completed = completed;
    send_event(setup_.writer, std::move(*entry_), setup_.rows.get());
    return;
  }
  if (entry_) send_event(setup_.writer, std::move(*entry_), setup_.rows.get());
  AccessCompletion completion;
  completion.request_id = setup_.request_id;
  completion.response_body = std::move(stored_);
  completion.total_ms = total;
  completion.response_bytes = completed ? bytes_ : 0;
  completion.completed = completed;
  send_event(setup_.writer, std::move(completion), setup_.rows.get());
}

}  // namespace larkspan::proxy::access_log
