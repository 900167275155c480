#include "app/context/asset_table.hpp"

#include <brotli/decode.h>

#include <memory>

namespace larkspan::context {

std::optional<std::string> brotli_decompress(std::string_view stored) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  out.resize(std::max<std::size_t>(stored.size() * 4, 4096));
  std::size_t available_in = stored.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
  std::size_t written = 0;
  for (;;) {
    std::size_t available_out = out.size() - written;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
    const auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out,
                                                      &next_out, nullptr);
    written = out.size() - available_out;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) return std::nullopt;  // bytes after the stream's end
      out.resize(written);
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    return std::nullopt;  // an error, or the stream ends early
  }
}

std::optional<std::string_view> EmbeddedAssetTable::stored(std::string_view key) const {
  const auto slot = perfect_hash::find_slot(assets_.file_index.seed, assets_.file_index.displacements,
                                            assets_.files.size(), key);
  if (!slot) return std::nullopt;
  const auto& file = assets_.files[*slot];
  if (file.path != key) return std::nullopt;
  return file.brotli;
}

std::optional<std::string> EmbeddedAssetTable::get(std::string_view key) const {
  const auto bytes = stored(key);
  if (!bytes) return std::nullopt;
  return brotli_decompress(*bytes);
}

void EmbeddedAssetTable::for_each(
    const std::function<void(std::string_view, std::string_view)>& visit) const {
  for (const auto& file : assets_.files) visit(file.path, file.brotli);
}

std::vector<CspHash> EmbeddedAssetTable::page_hashes(std::string_view page) const {
  std::vector<CspHash> out;
  for (const auto& hash : assets_.script_hashes) out.push_back({std::string(hash.source), hash.script});
  const auto slot = perfect_hash::find_slot(assets_.page_index.seed, assets_.page_index.displacements,
                                            assets_.pages.size(), page);
  if (slot && assets_.pages[*slot].page == page) {
    for (const auto& hash : assets_.pages[*slot].hashes)
      out.push_back({std::string(hash.source), hash.script});
  }
  return out;
}

}  // namespace larkspan::context
