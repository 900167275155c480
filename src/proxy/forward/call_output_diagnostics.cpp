#include "proxy/forward/call_output_diagnostics.hpp"

#include <boost/json.hpp>
#include <mutex>

#include "base/config/config.hpp"
#include "base/config/state_file.hpp"
#include "base/support/crypto.hpp"
#include "base/support/json_read.hpp"
#include "base/support/json_text.hpp"
#include "base/support/text.hpp"
#include "proxy/core/time_text.hpp"
#include "proxy/usage/cost.hpp"
#include "settings/accessors.hpp"

namespace larkspan::proxy::call_output_diagnostics {

namespace json = boost::json;

namespace {

std::mutex& diagnostics_lock() {
  static std::mutex lock;
  return lock;
}

std::string_view type_of(const json::object& o) {
  const auto* t = o.if_contains("type");
  return t != nullptr && t->is_string() ? std::string_view(t->get_string()) : std::string_view();
}

std::string output_kind(const json::object& item) {
  const auto* output = item.if_contains("output");
  if (output == nullptr) return "missing";
  if (output->is_null()) return "null";
  if (output->is_string()) return "string";
  if (output->is_array()) return "array";
  if (output->is_object()) return "object";
  return "other";
}

}  // namespace

json::object fingerprint(const json::value* value, std::string_view salt) {
  json::object out;
  if (value == nullptr) {
    out["state"] = "missing";
  } else if (value->is_null()) {
    out["state"] = "null";
  } else if (!value->is_string()) {
    out["state"] = "invalid_type";
  } else if (text::trim(std::string_view(value->get_string())).empty()) {
    out["state"] = "blank";
  } else {
    out["state"] = "present";
    std::string bytes(salt);
    bytes += std::string_view(value->get_string());
    out["fingerprint"] = crypto::sha256_hex(bytes);
  }
  return out;
}

bool is_tool_item(const json::value& item) {
  const auto* o = item.if_object();
  if (o == nullptr) return false;
  const auto type = type_of(*o);
  return type == "function_call" || type == "custom_tool_call" || type == "tool_search_call" ||
         type == "item_reference" || type == "function_call_output" || type == "custom_tool_call_output" ||
         type == "tool_search_output";
}

json::object summarize_request(const json::value& body, std::string_view salt) {
  json::object out;
  const auto* o = body.if_object();
  out["previous_response_id"] = fingerprint(o ? o->if_contains("previous_response_id") : nullptr, salt);
  const auto* input = o ? o->if_contains("input") : nullptr;
  json::array items;
  std::size_t tools = 0;
  if (input != nullptr && input->is_array()) {
    const auto& all = input->get_array();
    for (const auto& item : all) tools += is_tool_item(item) ? 1 : 0;
    std::size_t skip = tools > kItemLimit ? tools - kItemLimit : 0;
    for (std::size_t index = 0; index < all.size(); ++index) {
      if (!is_tool_item(all[index])) continue;
      if (skip > 0) {
        --skip;
        continue;
      }
      const auto& item = all[index].get_object();
      json::object record;
      record["index"] = index;
      record["type"] = type_of(item);
      const auto* ns = item.if_contains("namespace");
      record["namespace_is_codex_app"] = ns != nullptr && ns->is_string() && ns->get_string() == "codex_app";
      record["output_kind"] = output_kind(item);
      for (std::string_view key : {"id", "call_id", "name", "namespace"})
        record[key] = fingerprint(item.if_contains(key), salt);
      items.push_back(std::move(record));
    }
    out["input_is_array"] = true;
    out["input_items"] = all.size();
  } else {
    out["input_is_array"] = false;
    out["input_items"] = nullptr;
  }
  out["tool_items"] = tools;
  out["omitted_items"] = tools > kItemLimit ? tools - kItemLimit : 0;
  out["items"] = std::move(items);
  return out;
}

json::object local_validation_report(const json::value& body, std::string_view stage,
                                     std::uint64_t invalid_outputs) {
  const auto salt = usage::new_uuid_v4();
  json::object report;
  report["version"] = 2;
  report["captured_at"] = core::rfc3339_utc_now();
  report["status"] = 400;
  report["reason"] = "local_tool_output_missing_call_id";
  report["scope"] = "local_validation_snapshot";
  report["stage"] = stage;
  report["forwarded"] = false;
  report["invalid_tool_outputs"] = invalid_outputs;
  report["values"] =
      "Strings are salted SHA-256 fingerprints, comparable only within this report. No conversation content, "
      "tool "
      "inputs/outputs or credentials are retained. Check omitted_items before drawing conclusions.";
  report["request"] = summarize_request(body, salt);
  return report;
}

Capture take_capture(const json::value& body, std::uint64_t rewritten_client_notifications) {
  Capture capture;
  capture.salt = usage::new_uuid_v4();
  capture.incoming = summarize_request(body, capture.salt);
  capture.rewritten_client_notifications = rewritten_client_notifications;
  return capture;
}

json::object build_report(const Capture& capture, const json::value& sent) {
  json::object report;
  report["version"] = 1;
  report["captured_at"] = core::rfc3339_utc_now();
  report["status"] = 400;
  report["reason"] = "upstream_400_mentions_call_id";
  report["scope"] = "proxy_forwarder_input_and_final_upstream_body";
  report["rewritten_client_notifications"] = capture.rewritten_client_notifications;
  report["values"] =
      "Strings are salted SHA-256 fingerprints, comparable only within this report. Missing, null, blank and "
      "invalid "
      "fields are distinguished. Input includes the last 512 tool-related items; check omitted_items before "
      "drawing "
      "conclusions.";
  report["incoming"] = capture.incoming;
  report["outgoing"] = summarize_request(sent, capture.salt);
  return report;
}

bool is_call_id_rejection(std::uint16_t status, const std::optional<std::string>& body) {
  if (status != 400 || !body) return false;
  boost::system::error_code ec;
  const auto parsed = json_read::parse(*body, ec);
  if (ec || !parsed.is_object()) return false;
  const auto& o = parsed.get_object();
  std::optional<std::string_view> message;
  if (const auto* error = o.if_contains("error")) {
    if (const auto* eo = error->if_object()) {
      if (const auto* m = eo->if_contains("message"); m && m->is_string()) message = m->get_string();
    } else if (error->is_string()) {
      message = error->get_string();
    }
  }
  if (!message) {
    if (const auto* m = o.if_contains("message"); m && m->is_string()) message = m->get_string();
  }
  if (!message) return false;
  const auto lowered = text::ascii_lower(*message);
  return lowered.find("call_id") != std::string::npos || lowered.find("call id") != std::string::npos;
}

std::filesystem::path report_path() {
  return config::get_app_config_dir() / "diagnostics" / "call-output-latest.json";
}

AppResult<void> write_report_file(const std::filesystem::path& path, const json::object& report) {
  const auto text = json_text::pretty(report);
  if (text.size() > kReportLimit) return fail(AppError::msg("Diagnostic report exceeded size limit"));
  if (auto written = config::write_state_file(path, text); !written) return fail(std::move(written.error()));
  return {};
}

AppResult<void> save_report(const json::object& report) {
  std::lock_guard guard(diagnostics_lock());
  return write_report_file(report_path(), report);
}

AppResult<void> save_report_if_enabled(const json::object& report) {
  std::lock_guard guard(diagnostics_lock());
  if (!settings::get_call_output_diagnostics()) return {};
  return write_report_file(report_path(), report);
}

}  // namespace larkspan::proxy::call_output_diagnostics
