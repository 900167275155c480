#include "usage/access_log_view.hpp"

#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <limits>

#include "base/support/text.hpp"
#include "codex/thread_names/thread_names.hpp"
#include "proxy/access_log/identity.hpp"
#include "proxy/access_log/request_capture.hpp"
#include "usage/request_log_view.hpp"

namespace larkspan::access_log_view {

std::atomic<bool>& capture_bodies_flag() { return proxy::access_log::capture_bodies_flag(); }

std::pair<std::optional<std::string>, std::optional<std::string>> extract_session_ids(
    const std::optional<std::string>& client_headers) {
  auto ids = proxy::access_log::extract_session_ids(client_headers);
  if (!ids) return {};
  return {std::move(ids->thread_id), std::move(ids->window_id)};
}

namespace {

using database::dao::access_log::AccessLogEntry;
constexpr std::string_view kTarget = "lk_dev_lib::services::access_log_view";

AppError wrapped(std::string_view head, const AppError& e) {
  return AppError::database(std::string(head) + "\n" +
                            (e.kind == AppErrorKind::DatabaseError ? e.message : e.display()));
}

/// Length of a Unicode white-space character at the start (or end) of `s`, 0 when none.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static constexpr std::string_view kWide[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (auto w : kWide)
    if (s.starts_with(w)) return w.size();
  return 0;
}
std::size_t space_at_back(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s.back());
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  for (std::size_t n : {2u, 3u})
    if (s.size() >= n && space_at_front(s.substr(s.size() - n)) == n) return n;
  return 0;
}
std::string_view trim_unicode(std::string_view s) {
  while (auto n = space_at_front(s)) s.remove_prefix(n);
  while (auto n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

template <typename T>
boost::json::value opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  return boost::json::value(*v);
}

}  // namespace

boost::json::value entry_json(const AccessLogEntry& e) {
  boost::json::object o;
  o["id"] = e.id;
  o["requestId"] = e.request_id;
  o["createdAtMs"] = e.created_at_ms;
  o["method"] = e.method;
  o["path"] = e.path;
  o["query"] = opt(e.query);
  o["routeMatched"] = opt(e.route_matched);
  o["authSource"] = e.auth_source;
  o["rejectedReason"] = opt(e.rejected_reason);
  o["statusCode"] = e.status_code;
  o["headersMs"] = e.headers_ms;
  o["totalMs"] = opt(e.total_ms);
  o["completed"] = opt(e.completed);
  o["responseBytes"] = opt(e.response_bytes);
  o["isStreaming"] = e.is_streaming;
  o["originator"] = opt(e.originator);
  o["userAgent"] = opt(e.user_agent);
  o["sessionId"] = opt(e.session_id);
  o["turnId"] = opt(e.turn_id);
  o["conversationId"] = opt(e.conversation_id);
  o["contentLength"] = opt(e.content_length);
  o["requestBytes"] = opt(e.request_bytes);
  o["requestModel"] = opt(e.request_model);
  o["outboundModel"] = opt(e.outbound_model);
  o["providerId"] = opt(e.provider_id);
  o["providerName"] = opt(e.provider_name);
  o["upstream"] = opt(e.upstream);
  o["attempts"] = opt(e.attempts);
  o["errorMessage"] = opt(e.error_message);
  o["hasRequestBody"] = e.has_request_body;
  o["hasResponseBody"] = e.has_response_body;
  o["bodiesPruned"] = e.bodies_pruned;
  o["projectDir"] = opt(e.project_dir);
  o["threadId"] = opt(e.thread_id);
  o["threadName"] = opt(e.thread_name);
  o["threadOpener"] = opt(e.thread_opener);
  o["promptExcerpt"] = opt(e.prompt_excerpt);
  o["clientHeaders"] = opt(e.client_headers);
  return o;
}

boost::json::value page_json(const AccessLogPage& page) {
  boost::json::array items;
  for (const auto& e : page.items) items.push_back(entry_json(e));
  boost::json::object o;
  o["items"] = std::move(items);
  o["hasMore"] = page.has_more;
  return o;
}

AppResult<AccessLogPage> list_access_logs(database::Database& db, const AccessLogListQuery& query) {
  const std::uint32_t size = request_log_view::page_size(query.limit);
  std::vector<std::string> conditions;
  std::vector<request_log_view::SqlValue> values;
  if (query.before_created_at_ms && query.before_id) {
    // A plain upper bound on the time lets the walk down the time index start
    // at the cursor; an OR of the two cases reads both halves and sorts them.
    conditions.emplace_back("(created_at_ms <= ? AND (created_at_ms < ? OR id < ?))");
    values.emplace_back(*query.before_created_at_ms);
    values.emplace_back(*query.before_created_at_ms);
    values.emplace_back(*query.before_id);
  }
  if (query.status == "ok") {
    conditions.emplace_back(
        "(status_code < 400 AND error_message IS NULL AND (completed IS NULL OR completed = 1))");
  } else if (query.status == "error") {
    conditions.emplace_back("(status_code >= 400 OR error_message IS NOT NULL OR completed = 0)");
  }
  if (query.scope == "forwarded") {
    conditions.emplace_back("provider_id IS NOT NULL");
  } else if (query.scope == "unrouted") {
    conditions.emplace_back("(rejected_reason IS NOT NULL OR route_matched = 0)");
  }
  if (query.text_query) {
    auto q = trim_unicode(*query.text_query);
    if (!q.empty()) {
      static constexpr std::string_view kColumns[] = {
          "path",        "request_model", "outbound_model", "originator",    "user_agent",
          "session_id",  "provider_name", "provider_id",    "upstream",      "error_message",
          "project_dir", "thread_id",     "thread_opener",  "prompt_excerpt"};
      std::string condition = "(";
      const auto pattern = request_log_view::like_pattern(q);
      for (std::size_t i = 0; i < std::size(kColumns); ++i) {
        if (i) condition += " OR ";
        condition += std::string(kColumns[i]) + " LIKE ? ESCAPE '\\'";
        values.emplace_back(pattern);
      }
      conditions.push_back(condition + ")");
    }
  }
  if (query.within_seconds && *query.within_seconds > 0) {
    const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    std::int64_t span = 0, since = 0;
    if (__builtin_mul_overflow(*query.within_seconds, std::int64_t{1000}, &span))
      span = std::numeric_limits<std::int64_t>::max();
    if (__builtin_sub_overflow(now_ms, span, &since)) since = std::numeric_limits<std::int64_t>::min();
    conditions.emplace_back("created_at_ms >= ?");
    values.emplace_back(since);
  }
  std::string filter;
  for (const auto& c : conditions) filter += (filter.empty() ? "WHERE " : " AND ") + c;
  const std::string sql = "SELECT " + std::string(database::dao::access_log::kAccessLogListColumns) +
                          " FROM proxy_access_logs " + filter +
                          "\n             ORDER BY created_at_ms DESC, id DESC LIMIT ?";
  values.emplace_back(static_cast<std::int64_t>(size) + 1);

  AccessLogPage page;
  {
    auto lock = db.lock(kTarget);
    auto stmt = lock->prepare(sql);
    if (!stmt) return fail(wrapped("准备访问记录查询失败。", stmt.error()));
    if (auto b = request_log_view::bind_values(*stmt, values); !b)
      return fail(wrapped("查询访问记录失败。", b.error()));
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(wrapped("查询访问记录失败。", more.error()));
      if (!*more) break;
      auto entry = database::dao::access_log::read_access_log_row(*stmt);
      if (!entry) return fail(wrapped("查询访问记录失败。", entry.error()));
      page.items.push_back(std::move(*entry));
    }
  }
  if (page.items.size() > size) {
    page.has_more = true;
    page.items.resize(size);
  }
  if (!page.items.empty()) {
    std::vector<codex_thread_names::ThreadRequest> requests;
    requests.reserve(page.items.size());
    for (const auto& e : page.items) {
      auto [thread, window] = extract_session_ids(e.client_headers);
      requests.push_back({e.thread_id ? e.thread_id : thread, window});
    }
    auto answers = codex_thread_names::read_thread_names(requests);
    for (std::size_t i = 0; i < page.items.size() && i < answers.size(); ++i) {
      if (!page.items[i].thread_id) page.items[i].thread_id = answers[i].thread_id;
      page.items[i].thread_name = answers[i].thread_name;
    }
  }
  return page;
}

AppResult<AccessLogBodies> read_access_log_bodies(database::Database& db, std::string_view request_id) {
  auto bodies = database::dao::access_log::get_access_log_bodies(db, request_id);
  if (!bodies) return fail(bodies.error());
  AccessLogBodies out;
  if (*bodies) {
    out.request_body = std::move((*bodies)->first);
    out.response_body = std::move((*bodies)->second);
  }
  return out;
}

std::uint64_t database_file_bytes(const std::filesystem::path& db_path) {
  std::uint64_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    auto path = db_path;
    path += suffix;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec) total += size;
  }
  return total;
}

AppResult<AccessLogStorageStats> storage_stats(database::Database& db, const std::filesystem::path& db_path) {
  AccessLogStorageStats stats;
  stats.database_bytes = database_file_bytes(db_path);
  auto bytes = database::dao::access_log::get_access_log_body_bytes(db);
  if (!bytes) return fail(AppError::msg("统计访问记录内容大小失败。\n" + bytes.error().display()));
  auto rows = database::dao::access_log::count_access_logs(db);
  if (!rows) return fail(AppError::msg("统计访问记录行数失败。\n" + rows.error().display()));
  stats.body_bytes = *bytes < 0 ? 0 : static_cast<std::uint64_t>(*bytes);
  stats.rows = *rows < 0 ? 0 : static_cast<std::uint64_t>(*rows);
  return stats;
}

}  // namespace larkspan::access_log_view
