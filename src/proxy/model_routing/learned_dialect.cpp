/*
 * Checks the model id, shortens the reason, gathers the model's catalogue facts and passes
 * everything to the settings writer in one call. An empty id returns before the catalogue is
 * loaded or anything is saved.
 */
#include "proxy/model_routing/learned_dialect.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/support/text.hpp"
#include "base/support/text_utf8_sequence.hpp"
#include "proxy/core/time_text.hpp"
#include "proxy/model_routing/models_dev.hpp"
#include "proxy/upstream/catalog_hosts.hpp"
#include "settings/model_routing_writes.hpp"

namespace larkspan::proxy::model_routing {

AppResult<void> record_learned_dialect(std::string_view provider_id, std::string_view model,
                                       std::string_view reason) {
  const std::string id(text::trim(model));
  if (id.empty()) return fail(AppError::msg("模型 id 不能为空"));
  std::string cut(text::trim(reason));
  // At most 200 characters, cut on a character boundary.
  std::size_t chars = 0, at = 0;
  // Steps by whole UTF-8 sequences: 300 characters of three bytes each are cut at byte 600.
  while (at < cut.size() && chars < 200) {
    at += text::utf8_sequence_length(static_cast<unsigned char>(cut[at]));
    ++chars;
  }
  // A truncated last sequence can push `at` past the end; without the minimum, resize would pad
  // the text with null bytes.
  cut.resize(std::min(at, cut.size()));
  const settings::LearnedDialect learned{core::rfc3339_utc(std::chrono::system_clock::now()), cut};
  const auto catalogue = load_models_dev_cache();
  // A missing catalogue is no error; the facts are then built from a null body.
  auto fresh = models_dev_facts(id, std::nullopt, false, false, settings::ModelDialect::Chat, {},
                                catalogue ? &catalogue->body : nullptr, upstream::models_dev_name());
  if (auto saved = settings::record_learned_dialect(provider_id, id, learned, std::move(fresh)); !saved) {
    return fail(AppError::msg(fmt::format("保存模型目录设置失败: {}", saved.error().display())));
  }
  return {};
}

}  // namespace larkspan::proxy::model_routing
