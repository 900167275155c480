// Payload shrinking: images replaced by a short text when a provider refuses a
// body as too large (413), and the refused size remembered per provider for 12
// hours so later bodies are shrunk before they leave. One process-wide table
// behind a mutex held for one look-up or change; nothing is persisted. Never
// refuses a request itself.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::proxy::payload_shrink {

inline constexpr std::string_view kPlaceholder =
    "[Image removed by Larkspan: the request exceeded the AI gateway's request body limit]";
inline constexpr std::chrono::seconds kLifetime{43'200};

enum class ShrinkPhase { EarlierTurns, AllImages };
std::string_view phase_name(ShrinkPhase phase);

/// The provider's limit while it is valid; an expired entry is removed.
std::optional<std::uint64_t> learned_limit(std::string_view provider_id);
/// Records a refusal of `size` bytes (0 ignored; only a smaller or equal size lowers the limit).
void remember_limit(std::string_view provider_id, std::uint64_t size);
/// Records a refusal of `size` bytes learned elsewhere (the capability scan), valid for
/// `lifetime` from now: creates the entry or, when the stored limit is not smaller,
/// replaces limit, learning time and lifetime. 0 is ignored; a smaller limit stays.
void remember_limit_for(std::string_view provider_id, std::uint64_t size, std::chrono::seconds lifetime);
/// How long the provider's limit stays valid from now, while it is valid.
std::optional<std::chrono::steady_clock::duration> learned_limit_remaining(std::string_view provider_id);
/// Forgets the limit when an accepted body was at least as large.
void clear_learned_limit(std::string_view provider_id, std::uint64_t accepted_size);
/// Test hook: the clock the table reads (none: the steady clock).
void set_clock_for_tests(std::optional<std::chrono::steady_clock::time_point> now);

/// Replaces the image parts of the phase's range of "input"; returns how many.
std::uint64_t replace_images(boost::json::value& body, ShrinkPhase phase);

/// The compact JSON of the still-too-large 413 reply.
std::string still_too_large_body(const std::optional<std::string>& last_error_body,
                                 std::uint64_t images_removed);

/// "12.3 MiB"
std::string mib(std::uint64_t bytes);

}  // namespace larkspan::proxy::payload_shrink
