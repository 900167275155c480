/*
 * Turns the text of a feed document into a CompatPayload, or into a refusal with a kind and a
 * user-facing text. The envelope is strict and each failed check returns at once, while the three
 * lists are lenient and cannot cause a refusal.
 */
#include "codex/records/compat_dataset.hpp"

namespace larkspan::codex_records {

std::expected<CompatPayload, CompatFeedRefusal> read_compat_feed(std::string_view body) {
  using Kind = CompatFeedRefusal::Kind;
  auto parsed = record::parse_value(body);
  if (!parsed)
    return std::unexpected(CompatFeedRefusal{Kind::NotJson, "无法识别返回内容。\n" + parsed.error().text()});
  const auto* doc = parsed->if_object();
  const auto refuse = [](Kind kind, std::string text) {
    return std::unexpected(CompatFeedRefusal{kind, std::move(text)});
  };
  // A body that parses but is not an object, such as an array, counts as the wrong dataset, not as
  // NotJson.
  if (doc == nullptr) return refuse(Kind::WrongDataset, "返回内容不是 Codex 兼容信息。");
  const auto* dataset = doc->if_contains("dataset");
  if (dataset == nullptr || !dataset->is_string() || dataset->get_string() != "codex-compat")
    return refuse(Kind::WrongDataset, "返回内容不是 Codex 兼容信息。");
  const auto* schema = doc->if_contains("schemaVersion");
  // The number may be held as signed or unsigned, so both are tried; 1.0 is held as a double and
  // is refused.
  const bool schema_one = schema != nullptr && ((schema->is_int64() && schema->get_int64() == 1) ||
                                                (schema->is_uint64() && schema->get_uint64() == 1));
  if (!schema_one) return refuse(Kind::WrongSchema, "数据版本不支持，schemaVersion 须为 1。");
  const auto* codex = doc->if_contains("codex");
  if (codex == nullptr || codex->is_null())
    return refuse(Kind::BadCodex, "无法读取 codex 字段。\nmissing field `codex`");
  auto summary = record::from_value<CompatCodex>(*codex);
  if (!summary) return refuse(Kind::BadCodex, "无法读取 codex 字段。\n" + summary.error().text());
  static const boost::json::value kAbsent;
  const auto list = [&](std::string_view key) -> const boost::json::value& {
    const auto* v = doc->if_contains(key);
    return v ? *v : kAbsent;
  };
  CompatPayload out;
  out.codex = std::move(*summary);
  out.keys = read_feed_list<CompatKey>(list("keys"));
  out.advisories = read_feed_list<CompatAdvisory>(list("advisories"));
  out.versions = read_feed_list<CompatProbe>(list("versions"));
  return out;
}

}  // namespace larkspan::codex_records
