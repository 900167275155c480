#include "providers/takeover/live_route_facts.hpp"

#include "base/config/kept_reading.hpp"
#include "base/runtime/memory_release.hpp"
#include "base/support/text.hpp"
#include "base/toml_edit/toml_edit.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config/plain_config.hpp"
#include "providers/takeover/proxy_service.hpp"

namespace larkspan::providers::takeover {

namespace {

AppResult<LiveRouteFacts> facts_of(const std::optional<std::string>& bytes) {
  const std::string_view text = bytes ? std::string_view(*bytes) : std::string_view();
  if (!text::is_valid_utf8(text)) {
    return fail(error::io_at(codex_config::get_codex_config_path(), "stream did not contain valid UTF-8"));
  }
  // Both facts come of the validity judge's one parse: the tray reads them again after every
  // change to the file, a save's among them, and an editor document of a file near the size
  // limit would take several times the file beside the save's own.
  LiveRouteFacts facts;
  {
    const auto config = codex_config::PlainConfig::parse(text);
    if (config) {  // a text that does not parse points nowhere and is not taken over
      facts.provider_base_url = provider_base_url(*config);
      facts.taken_over = is_taken_over_config(*config);
    }
  }
  // The tray's reading is no command, whose end gives memory back: what the parse of a large
  // file built would stay in its thread's arena, beside what the next save or switch builds on
  // the other thread for work on Codex's file.
  if (text.size() >= toml_edit::kLargeText) memory_release::release_after_large_work();
  return facts;
}

config::KeptReading<LiveRouteFacts>& kept() {
  static auto* reading = new config::KeptReading<LiveRouteFacts>(codex_config::kMaxConfigTomlBytes, facts_of);
  return *reading;
}

}  // namespace

AppResult<LiveRouteFacts> read_live_route_facts() {
  auto facts = kept().read(codex_config::get_codex_config_path());
  if (!facts) return fail(AppError::msg("读取 Codex config.toml 失败: " + facts.error().display()));
  return facts;
}

std::uint64_t live_route_facts_made() { return kept().made(); }

}  // namespace larkspan::providers::takeover
