// The validity judge itself, for the editor's own parse: no texts kept, nothing shared.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/toml_edit/toml_edit.hpp"

namespace larkspan::toml_edit::detail {

/// Whether toml++ takes the text as TOML (after the screens that keep it from texts it
/// mishandles): nothing when it does. Safe on any thread.
std::optional<ParseError> judge(std::string_view text);

/// The judgement of one text on one of the judge's own threads while the caller goes on (the
/// editor models the text meanwhile). The judge keeps two threads for the life of the process,
/// so that what toml++ allocates and frees for a large text stays in their two allocator
/// arenas: a thread of its own for every judgement would leave each judgement's memory in
/// whichever arena that short-lived thread was handed, and over many large texts the process
/// would keep several such arenas' worth of freed memory. When both threads are busy (or cannot
/// be started), nothing is started and the caller judges the text itself.
class JudgementAside {
 public:
  /// Starts the judgement of `text`, which must stay alive until the verdict is taken.
  explicit JudgementAside(std::string_view text);
  /// Waits for a judgement that was started and whose verdict was not taken.
  ~JudgementAside();
  JudgementAside(const JudgementAside&) = delete;
  JudgementAside& operator=(const JudgementAside&) = delete;

  /// Whether one of the judge's threads took the text.
  bool started() const { return slot_ != kNone; }
  /// Waits for the judge's verdict (nothing when the text is valid). Only once, after `started()`.
  std::optional<ParseError> verdict();

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t slot_ = kNone;
};

}  // namespace larkspan::toml_edit::detail
