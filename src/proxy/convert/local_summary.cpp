/*
 * Recognises summary blobs by prefix, Base64, record structure and member types, giving up with no
 * value at the first step that fails. The caller can thus leave a foreign item alone without
 * handling an error. handoff_text then puts the recovered text into the form a model is given.
 */
#include "proxy/convert/local_summary.hpp"

#include <unordered_set>

#include "base/support/base64.hpp"
#include "base/support/record_node.hpp"
#include "base/support/text.hpp"

namespace larkspan::proxy::convert {

std::optional<std::string> decode_local_summary(std::string_view text) {
  constexpr std::string_view prefix = "lkz1.";
  if (!text.starts_with(prefix)) return std::nullopt;
  auto bytes = base64::url_decode(text.substr(prefix.size()));
  if (!bytes) return std::nullopt;
  // The blob is read as its record: `v`, `summary`, `model` and `ts` are all required, a
  // repeated key refuses it and other keys are passed over.
  auto tree = record::parse_tree(*bytes);
  if (!tree || tree->kind != record::Node::Kind::Object) return std::nullopt;
  // Holds views of the keys, so `tree` has to outlive it.
  std::unordered_set<std::string_view> seen;
  const record::Node* v = nullptr;
  const record::Node* summary = nullptr;
  const record::Node* model = nullptr;
  const record::Node* ts = nullptr;
  for (const auto& member : tree->members) {
    // Applies to unknown keys as well: a blob with "x" twice is refused, with "x" once it is read.
    if (!seen.insert(member.key).second) return std::nullopt;
    if (member.key == "v") v = &member.value;
    if (member.key == "summary") summary = &member.value;
    if (member.key == "model") model = &member.value;
    if (member.key == "ts") ts = &member.value;
  }
  using Kind = record::Node::Kind;
  // The number 1 is accepted as either integer kind; the string "1" is not.
  const bool v1 =
      v && ((v->kind == Kind::Int && v->int_value == 1) || (v->kind == Kind::Uint && v->uint_value == 1));
  const auto is_text = [](const record::Node* node) { return node && node->kind == Kind::String; };
  // The is_text test on `summary` also rules out null before its text is read. Model and ts may be
  // empty strings, but a blank summary is refused.
  if (!v1 || !is_text(summary) || !is_text(model) || !is_text(ts) || text::trim(summary->string).empty()) {
    return std::nullopt;
  }
  return summary->string;
}

std::string handoff_text(std::string_view summary) {
  static constexpr std::string_view kPreface =
      "Another language model started to solve this problem and produced a summary of its thinking process. "
      "You also "
      "have access to the state of the tools that were used by that language model. Use this to build on the "
      "work that "
      "has already been done and avoid duplicating work. Here is the summary produced by the other language "
      "model, use "
      "the information in this summary to assist with your own analysis:";
  std::string text(kPreface);
  text += '\n';
  text += summary;
  return text;
}

}  // namespace larkspan::proxy::convert
