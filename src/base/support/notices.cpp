/*
 * Collects notices in a bounded in-memory ring, folding repeats into one entry, then reports each
 * occurrence to the log and the event bus. push_notice reads both clocks, lets the ring merge or
 * add under its mutex, and works on the returned copy, so logging and emitting run after the lock
 * is released. The free snapshot and clear functions act on the same static ring.
 */
#include "base/support/notices.hpp"

#include <spdlog/spdlog.h>

#include <limits>

#include "base/support/event_bus.hpp"
#include "base/support/text.hpp"

namespace larkspan::notices {
namespace {

std::string_view severity_word(NoticeSeverity s) {
  switch (s) {
    case NoticeSeverity::Info:
      return "info";
    case NoticeSeverity::Warning:
      return "warning";
    case NoticeSeverity::Error:
      return "error";
  }
  return "info";
}

// Capitalised spelling for the log line; the JSON uses severity_word instead.
std::string_view severity_name(NoticeSeverity s) {
  switch (s) {
    case NoticeSeverity::Info:
      return "Info";
    case NoticeSeverity::Warning:
      return "Warning";
    case NoticeSeverity::Error:
      return "Error";
  }
  return "Info";
}

std::string debug_optional(const std::optional<std::string>& v) {
  if (!v) return "None";
  return "Some(" + text::debug_quoted(*v) + ")";
}

// An absent value becomes JSON null, so to_json writes the key either way.
boost::json::value optional_text(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return boost::json::value(*v);
}

NoticeRing& process_ring() {
  static NoticeRing ring;
  return ring;
}

}  // namespace

boost::json::value to_json(const ProxyNotice& n) {
  boost::json::object o;
  o["id"] = n.id;
  o["kind"] = n.kind;
  o["severity"] = severity_word(n.severity);
  o["atMs"] = n.at_ms;
  o["lastAtMs"] = n.last_at_ms;
  o["count"] = n.count;
  o["providerId"] = optional_text(n.provider_id);
  o["model"] = optional_text(n.model);
  o["detail"] = optional_text(n.detail);
  return o;
}

std::optional<std::string> normalize_detail(std::optional<std::string> detail) {
  if (!detail) return std::nullopt;
  const auto trimmed = text::trim(*detail);
  if (trimmed.empty()) return std::nullopt;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    // Counts UTF-8 lead bytes by skipping continuation bytes (10xxxxxx). The cut falls where the
    // 201st character starts, so no multi-byte sequence is split; a text of exactly 200 characters
    // comes back without the ellipsis.
    if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) != 0x80) {
      if (chars == 200) return std::string(trimmed.substr(0, i)) + "…";
      ++chars;
    }
  }
  return std::string(trimmed);
}

ProxyNotice NoticeRing::record(std::string_view kind, std::optional<std::string> provider_id,
                               std::optional<std::string> model, NoticeSeverity severity,
                               std::optional<std::string> detail, std::int64_t now_ms,
                               std::chrono::steady_clock::time_point now) {
  // Must precede the scan: stored details are already normalized, so a raw one could miss its
  // match.
  detail = normalize_detail(std::move(detail));
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const auto& n = it->notice;
    if (n.kind != kind || n.provider_id != provider_id || n.model != model || n.detail != detail) continue;
    // Callers read the clock before taking the lock, so now can be earlier than last_seen; such an
    // age counts as zero.
    const auto age = now > it->last_seen ? now - it->last_seen : std::chrono::steady_clock::duration::zero();
    // The window slides with each repeat: sightings at 0 s, 600 s and 1200 s share one entry,
    // while a gap of 601 s starts a new one beside the old.
    if (age > kMergeWindow) continue;
    // Moved out before the erase, which invalidates both it and n. Re-adding at the back keeps the
    // deque ordered by latest occurrence; id and at_ms stay those of the first.
    Entry merged = std::move(*it);
    entries_.erase(it);
    // Stops at the maximum instead of wrapping to zero.
    if (merged.notice.count < std::numeric_limits<std::uint32_t>::max()) ++merged.notice.count;
    merged.notice.last_at_ms = now_ms;
    merged.notice.severity = severity;
    merged.last_seen = now;
    entries_.push_back(std::move(merged));
    return entries_.back().notice;
  }
  Entry entry;
  entry.notice.id = next_id_++;
  entry.notice.kind = std::string(kind);
  entry.notice.severity = severity;
  entry.notice.at_ms = now_ms;
  entry.notice.last_at_ms = now_ms;
  entry.notice.count = 1;
  entry.notice.provider_id = std::move(provider_id);
  entry.notice.model = std::move(model);
  entry.notice.detail = std::move(detail);
  entry.last_seen = now;
  // The front entry is the one least recently recorded, so a notice that keeps repeating outlives
  // quiet ones.
  if (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back(std::move(entry));
  return entries_.back().notice;
}

std::vector<ProxyNotice> NoticeRing::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<ProxyNotice> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.notice);
  return out;
}

void NoticeRing::clear() {
  std::lock_guard lock(mutex_);
  // next_id_ is left alone, so later notices don't reuse an id from before the clear.
  entries_.clear();
}

ProxyNotice push_notice(std::string_view kind, std::optional<std::string> provider_id,
                        std::optional<std::string> model, NoticeSeverity severity,
                        std::optional<std::string> detail) {
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto notice = process_ring().record(kind, std::move(provider_id), std::move(model), severity,
                                      std::move(detail), now_ms, std::chrono::steady_clock::now());
  // Checked first to avoid building the quoted strings when info logging is off.
  if (spdlog::should_log(spdlog::level::info)) {
    spdlog::info("[Notice] {} severity={} provider={} model={} count={} detail={}", notice.kind,
                 severity_name(notice.severity), debug_optional(notice.provider_id),
                 debug_optional(notice.model), notice.count, debug_optional(notice.detail));
  }
  // The notice is already recorded here, so a std::exception from emitting costs only the event
  // and the caller still gets its result.
  try {
    emit_event("proxy-notice", to_json(notice));
  } catch (const std::exception& e) {
    spdlog::warn("[Notice] emit failed: {}", e.what());
  }
  return notice;
}

std::vector<ProxyNotice> snapshot() { return process_ring().snapshot(); }

void clear() { process_ring().clear(); }

}  // namespace larkspan::notices
