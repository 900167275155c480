#include "proxy/core/messages.hpp"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>

#include "base/support/text.hpp"
#include "proxy/core/text_tables.hpp"

namespace larkspan::proxy::core {
namespace {

using tables::Texts;

std::string_view pick(const Texts& texts, LanguageIndex index) { return texts[index < 4 ? index : 1]; }

std::string num(std::uint64_t n) { return std::to_string(n); }

/// Index of the first code point of the last `n` code points of UTF-8 text.
std::size_t last_chars_start(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  std::size_t i = s.size();
  while (i > 0) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      ++count;
      if (count == n) return i;
    }
  }
  return 0;
}

}  // namespace

std::string fill(std::string_view text,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  out.reserve(text.size() + 32);
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      const auto close = text.find('}', i + 1);
      if (close != std::string_view::npos) {
        const auto name = text.substr(i + 1, close - i - 1);
        bool replaced = false;
        for (const auto& [key, value] : values) {
          if (key == name) {
            out += value;
            replaced = true;
            break;
          }
        }
        if (replaced) {
          i = close + 1;
          continue;
        }
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

std::string quote_name(bool localized, std::string_view name) {
  if (localized) return fmt::format("「{}」", name);
  return text::debug_quoted(name);
}

std::string join_words(bool localized, const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    const auto t = text::trim(w);
    if (t.empty()) continue;
    if (!out.empty() && !localized) out += ' ';
    out += t;
  }
  return out;
}

std::string format_localized_pair(LanguageIndex index, std::string_view detail) {
  return fill(pick(tables::k_format_localized_pair_0, index), {{"detail", detail}});
}

std::string account_route_error_text(LanguageIndex index, AccountRouteError variant, std::string_view value) {
  switch (variant) {
    case AccountRouteError::NoAccountRoute:
      return fill(pick(tables::k_account_route_error_text_0, index), {{"path", value}});
    case AccountRouteError::BackendRequestFailed:
      return fill(pick(tables::k_account_route_error_text_1, index), {{"detail", value}});
    case AccountRouteError::BackendUpgradeFailed:
      return fill(pick(tables::k_account_route_error_text_2, index), {{"detail", value}});
    case AccountRouteError::UpgradeRefused:
      return std::string(pick(tables::k_account_route_error_text_3, index));
    case AccountRouteError::ServerTokenMissing:
      return std::string(pick(tables::k_account_route_error_text_4, index));
    case AccountRouteError::PlaceholderIsNoCredential:
      return std::string(pick(tables::k_account_route_error_text_5, index));
    case AccountRouteError::ConnectionCannotUpgrade:
      return std::string(pick(tables::k_account_route_error_text_6, index));
  }
  return {};
}

std::string local_cli_task_failed_text(std::string_view detail) {
  return fmt::format("{}: {}", pick(tables::k_local_cli_task_failed_text_0, ui_language_index()), detail);
}

std::string diagnostic_saved_text(LanguageIndex index, std::uint64_t count, bool saved) {
  const auto sentence =
      pick(saved ? tables::k_diagnostic_saved_text_1 : tables::k_diagnostic_saved_text_2, index);
  return fill(pick(tables::k_diagnostic_saved_text_0, index),
              {{"count", num(count)}, {"diagnostic sentence", sentence}});
}

std::string body_wait_timeout_text(LanguageIndex index, std::uint64_t seconds) {
  return fill(pick(tables::k_body_wait_timeout_text_0, index), {{"seconds", num(seconds)}});
}

std::string web_search_failed_text(LanguageIndex index, std::string_view detail) {
  return fill(pick(tables::k_web_search_failed_text_0, index), {{"detail", detail}});
}

std::string compaction_failure_reason(LanguageIndex index, const CompactionFailure& reason) {
  using K = CompactionFailure::Kind;
  switch (reason.kind) {
    case K::RequestFailed:
      return fill(pick(tables::k_compaction_failure_reason_0, index), {{"error", reason.text}});
    case K::UpstreamStatus:
      return fill(pick(tables::k_compaction_failure_reason_1, index),
                  {{"status", num(reason.status)}, {"detail", reason.text}});
    case K::NotParseable:
      return std::string(pick(tables::k_compaction_failure_reason_2, index));
    case K::NotCompleted:
      return fill(pick(tables::k_compaction_failure_reason_3, index), {{"status", reason.text}});
    case K::ModelError:
      return fill(pick(tables::k_compaction_failure_reason_4, index), {{"detail", reason.text}});
    case K::NoText:
      return std::string(pick(tables::k_compaction_failure_reason_5, index));
  }
  return {};
}

std::string first_byte_timeout_text(LanguageIndex index, std::uint64_t seconds, bool headers_received) {
  const auto& t =
      headers_received ? tables::k_first_byte_timeout_text_1 : tables::k_first_byte_timeout_text_0;
  return fill(pick(t, index), {{"seconds", num(seconds)}});
}

std::string held_stream_timeout_text(LanguageIndex index, std::uint64_t seconds) {
  return fill(pick(tables::k_held_stream_timeout_text_0, index), {{"seconds", num(seconds)}});
}

std::string judge_text_limit_text(LanguageIndex index, std::string_view field) {
  return fill(pick(tables::k_judge_text_limit_text_0, index), {{"field", field}});
}

std::string goal_guard_texts(LanguageIndex index) {
  return std::string(pick(tables::k_goal_guard_texts_0, index));
}

std::string nameless_tool_calls_text(LanguageIndex index, std::uint64_t count) {
  return fill(pick(tables::k_nameless_tool_calls_text_0, index), {{"count", num(count)}});
}

std::string official_catalog_unavailable_text(LanguageIndex index, std::string_view detail) {
  return fill(pick(tables::k_official_catalog_unavailable_text_0, index), {{"detail", detail}});
}

std::string invalid_tool_arguments_text(LanguageIndex index, std::string_view tool_name) {
  const auto quoted = quote_name(index != 0, tool_name);
  return fill(pick(tables::k_invalid_tool_arguments_text_0, index), {{"quoted name", quoted}});
}

std::string managed_dns_failure_text(LanguageIndex index, std::uint64_t seconds) {
  return fill(pick(tables::k_managed_dns_failure_text_0, index), {{"seconds", num(seconds)}});
}

std::string managed_dns_failure_text(LanguageIndex index, std::string_view detail) {
  return fill(pick(tables::k_managed_dns_failure_text_1, index), {{"detail", detail}});
}

std::string build_response_failed_text(LanguageIndex index, std::string_view detail) {
  return fill(pick(tables::k_build_response_failed_text_0, index), {{"detail", detail}});
}

std::string search_bridge_stream_timeout_text(LanguageIndex index, std::uint64_t seconds) {
  return fill(pick(tables::k_search_bridge_stream_timeout_text_0, index), {{"seconds", num(seconds)}});
}

std::string format_localized_pair_models(LanguageIndex index, std::string_view detail) {
  return fill(pick(tables::k_format_localized_pair_models_0, index), {{"detail", detail}});
}

std::string search_bridge_status_text(LanguageIndex index, bool bridge, std::uint16_t status,
                                      std::string_view detail) {
  const auto& t = bridge ? tables::k_search_bridge_status_text_1 : tables::k_search_bridge_status_text_0;
  // The code with its standard reason phrase ("429 Too Many Requests"); the code alone when it has none.
  namespace beast_http = boost::beast::http;
  const auto known = beast_http::int_to_status(status);
  std::string shown = num(status);
  if (known != beast_http::status::unknown) shown.append(" ").append(beast_http::obsolete_reason(known));
  return fill(pick(t, index), {{"status", shown}, {"detail", detail}});
}

std::string search_sources_status_text(LanguageIndex index, std::string_view account,
                                       std::string_view gateway) {
  if (index != 0) {
    constexpr std::string_view kFullStop = "。";
    while (account.size() >= kFullStop.size() && account.ends_with(kFullStop)) {
      account.remove_suffix(kFullStop.size());
    }
  }
  return fill(pick(tables::k_search_sources_status_text_0, index),
              {{"account", account}, {"gateway", gateway}});
}

std::string read_body_failed_text(LanguageIndex index, std::string_view detail) {
  return fill(pick(tables::k_read_body_failed_text_0, index), {{"detail", detail}});
}

std::string search_login_unreadable_text(LanguageIndex index, std::string_view detail) {
  return fill(pick(tables::k_search_login_unreadable_text_0, index), {{"detail", detail}});
}

std::string search_response_failed_text(LanguageIndex index, bool parse_failed, std::string_view detail) {
  const auto& t =
      parse_failed ? tables::k_search_response_failed_text_1 : tables::k_search_response_failed_text_0;
  return fill(pick(t, index), {{"detail", detail}});
}

std::string device_connection_rejected_text(LanguageIndex index, std::string_view code, bool revoked,
                                            std::string_view service) {
  const auto& texts =
      revoked ? tables::k_device_connection_rejected_text_1 : tables::k_device_connection_rejected_text_0;
  return fill(pick(texts, index), {{"service", service}, {"code", code}});
}

std::string completion_check_run_failed_text(LanguageIndex index, std::string_view command,
                                             std::string_view detail) {
  return fill(pick(tables::k_completion_check_run_failed_text_0, index),
              {{"command", command}, {"detail", detail}});
}

std::string completion_check_failed_text(LanguageIndex index, std::string_view command, bool has_exit_code,
                                         int exit_code, bool timed_out, std::uint64_t timeout_seconds,
                                         std::uint32_t attempt, std::uint32_t attempts,
                                         std::string_view output) {
  const std::string outcome =
      timed_out
          ? fill(pick(tables::k_completion_check_failed_text_2, index), {{"seconds", num(timeout_seconds)}})
          : fill(pick(tables::k_completion_check_failed_text_1, index),
                 {{"exit code", std::to_string(has_exit_code ? exit_code : -1)}});
  std::string section;
  const auto trimmed = text::trim(output);
  if (!trimmed.empty()) {
    const auto tail = trimmed.substr(last_chars_start(trimmed, 4000));
    section = fmt::format("{}\n\n```\n{}\n```", pick(tables::k_completion_check_failed_text_3, index), tail);
  }
  const std::string main_text =
      fill(pick(tables::k_completion_check_failed_text_0, index), {{"attempt", std::to_string(attempt)},
                                                                   {"attempts", std::to_string(attempts)},
                                                                   {"command", command},
                                                                   {"outcome", outcome},
                                                                   {"output section", section}});
  const auto hint = pick(attempt < attempts ? tables::k_completion_check_failed_text_4
                                            : tables::k_completion_check_failed_text_5,
                         index);
  return fmt::format("{}\n\n{}", main_text, hint);
}

std::string goal_check_missing_text(LanguageIndex index) {
  return std::string(pick(tables::k_goal_check_missing_text_0, index));
}

std::string goal_check_locked_text(LanguageIndex index, std::string_view command) {
  return fill(pick(tables::k_goal_check_locked_text_0, index), {{"command", command}});
}

std::string quorvel_tool_error_text(LanguageIndex index, unsigned error_number) {
  static constexpr const Texts* kAll[] = {
      &tables::k_quorvel_tool_error_text_0, &tables::k_quorvel_tool_error_text_1,
      &tables::k_quorvel_tool_error_text_2, &tables::k_quorvel_tool_error_text_3,
      &tables::k_quorvel_tool_error_text_4, &tables::k_quorvel_tool_error_text_5,
      &tables::k_quorvel_tool_error_text_6, &tables::k_quorvel_tool_error_text_7};
  return std::string(pick(*kAll[error_number < 8 ? error_number : 7], index));
}

std::string no_route_text(LanguageIndex index, std::string_view method, std::string_view path) {
  return fill(pick(tables::k_no_route_text_0, index), {{"method", method}, {"path", path}});
}

}  // namespace larkspan::proxy::core
