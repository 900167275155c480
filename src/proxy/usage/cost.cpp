#include "proxy/usage/cost.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <span>

namespace larkspan::proxy::usage {

namespace {

const Decimal& million() {
  static const Decimal value = Decimal::from_integer(1'000'000);
  return value;
}

AppResult<Decimal> part_cost(std::uint32_t tokens, const Decimal& price) {
  auto product = Decimal::from_unsigned(tokens).mul(price);
  if (!product) return product;
  return product->div(million());
}

}  // namespace

AppResult<ModelPrices> parse_model_prices(std::string_view input, std::string_view output,
                                          std::string_view cache_read, std::string_view cache_creation) {
  ModelPrices prices;
  std::array<std::pair<std::string_view, Decimal*>, 4> items{{{input, &prices.input},
                                                              {output, &prices.output},
                                                              {cache_read, &prices.cache_read},
                                                              {cache_creation, &prices.cache_creation}}};
  for (auto& [text, slot] : items) {
    auto parsed = Decimal::parse(text);
    if (!parsed) return fail(std::move(parsed.error()));
    *slot = *parsed;
  }
  return prices;
}

bool input_includes_cache(std::string_view app_type) {
  return app_type == "codex" || app_type == "gemini" || app_type == "grokbuild";
}

int input_token_semantics(std::string_view app_type) { return input_includes_cache(app_type) ? 1 : 2; }

AppResult<UsageCosts> compute_costs(std::string_view app_type, const UsageTokens& usage,
                                    const ModelPrices& prices, const Decimal& multiplier) {
  std::uint32_t billable = usage.input_tokens;
  if (input_includes_cache(app_type)) {
    billable = billable > usage.cache_read_tokens ? billable - usage.cache_read_tokens : 0;
    billable = billable > usage.cache_creation_tokens ? billable - usage.cache_creation_tokens : 0;
  }
  UsageCosts costs;
  auto input = part_cost(billable, prices.input);
  if (!input) return fail(std::move(input.error()));
  auto output = part_cost(usage.output_tokens, prices.output);
  if (!output) return fail(std::move(output.error()));
  auto read = part_cost(usage.cache_read_tokens, prices.cache_read);
  if (!read) return fail(std::move(read.error()));
  auto creation = part_cost(usage.cache_creation_tokens, prices.cache_creation);
  if (!creation) return fail(std::move(creation.error()));
  auto sum = input->add(*output);
  if (sum) sum = sum->add(*read);
  if (sum) sum = sum->add(*creation);
  if (!sum) return fail(std::move(sum.error()));
  auto total = sum->mul(multiplier);
  if (!total) return fail(std::move(total.error()));
  costs.input = *input;
  costs.output = *output;
  costs.cache_read = *read;
  costs.cache_creation = *creation;
  costs.total = *total;
  return costs;
}

namespace {

/// Random bytes for identifiers, drawn from OpenSSL in batches: one generator call per 32
/// identifiers instead of one each (the call's fixed cost was most of an id's). A forked
/// child starts a fresh batch, so it never repeats its parent's ids.
class RandomBatch {
 public:
  void take(std::span<unsigned char> out) {
    if (generation_ != fork_generation().load(std::memory_order_relaxed)) used_ = bytes_.size();
    if (bytes_.size() - used_ < out.size()) refill();
    std::memcpy(out.data(), bytes_.data() + used_, out.size());
    // What was handed out is not kept.
    OPENSSL_cleanse(bytes_.data() + used_, out.size());
    used_ += out.size();
  }

 private:
  static std::atomic<unsigned>& fork_generation() {
    static std::atomic<unsigned> generation{0};
    static std::once_flag registered;
    std::call_once(registered, [] {
      ::pthread_atfork(nullptr, nullptr, [] { generation.fetch_add(1, std::memory_order_relaxed); });
    });
    return generation;
  }

  void refill() {
    generation_ = fork_generation().load(std::memory_order_relaxed);
    if (RAND_bytes(bytes_.data(), static_cast<int>(bytes_.size())) != 1) {
      std::random_device rd;
      for (auto& b : bytes_) b = static_cast<unsigned char>(rd());
    }
    used_ = 0;
  }

  std::array<unsigned char, 512> bytes_{};
  std::size_t used_ = bytes_.size();
  unsigned generation_ = 0;
};

}  // namespace

std::string new_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  thread_local RandomBatch batch;
  batch.take(bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

std::string build_request_id(std::string_view app_type, std::string_view provider_id,
                             const UsageTokens& usage) {
  if (!usage.response_id) return new_uuid_v4();
  if (app_type == "claude" || app_type == "claude-desktop") return "session:" + *usage.response_id;
  return fmt::format("session:{}:{}:{}", app_type, provider_id, *usage.response_id);
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  std::string out;
  out.reserve(64);
  for (auto b : digest) out += fmt::format("{:02x}", b);
  return out;
}

std::string format_usd(std::string_view cost_text) {
  std::string text(cost_text);
  auto begin = text.find_first_not_of(" \t\r\n");
  auto end = text.find_last_not_of(" \t\r\n");
  text = begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
  double amount = 0.0;
  if (!text.empty()) {
    const auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), amount);
    if (ec != std::errc() || stop != text.data() + text.size()) amount = 0.0;
  }
  if (amount >= 0.1) return fmt::format("${:.2f}", amount);
  return fmt::format("${:.4f}", amount);
}

}  // namespace larkspan::proxy::usage
