// libFuzzer target of the TOML editor: any input either is refused or round-trips exactly,
// and edits of the parsed document never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string_view>

#include "base/toml_edit/toml_edit.hpp"

namespace te = larkspan::toml_edit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // clang 14 cannot destroy libstdc++'s std::expected, so the fuzzer uses parse_into.
  std::optional<te::Document> doc(std::in_place);
  te::ParseError error;
  if (!te::Document::parse_into(text, *doc, error)) {
    (void)error.display();
    return 0;
  }
  if (doc->to_string() != text) std::abort();
  auto keys = doc->keys({});
  for (const auto& k : keys) {
    (void)doc->kind({k});
    (void)doc->get({k});
    for (const auto& sub : doc->keys({k})) (void)doc->get_string({k, sub});
  }
  te::Document copy = *doc;
  copy.set({"model"}, te::Item::string("fuzz"));
  copy.set({"model_providers", "larkspan", "name"}, te::Item::string("x"));
  copy.set({"analytics", "enabled"}, te::Item::boolean(false));
  if (!keys.empty()) {
    copy.remove({keys.front()});
    if (auto item = doc->get({keys.back()})) copy.set({"copied", keys.back()}, *item);
  }
  (void)copy.to_string();
  return 0;
}
