// The validity judge: toml++ decides whether a text is TOML; the editor only models valid texts.
#include "base/toml_edit/judge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/runtime/memory_release.hpp"
#include "base/support/crypto_primitives.hpp"
#include "base/toml_edit/string_scan.hpp"
#include "base/toml_edit/toml_edit.hpp"
#include "base/toml_edit/tomlpp.hpp"

namespace larkspan::toml_edit {

namespace {

// TOML allows no raw control character except tab, and CR only before LF. Screening them here
// keeps texts toml++ does not expect (its parser asserts on some of them) away from it.
std::optional<ParseError> screen_control_characters(std::string_view text) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool bad = (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F ||
               (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'));
    if (bad)
      return ParseError{line, column, fmt::format("control character U+{:04X} is not allowed here", c)};
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return std::nullopt;
}

// TOML 1.0 allows non-ASCII text only inside strings and comments. toml++ 3.3 reaches an
// "unreachable" point when it meets some non-ASCII characters elsewhere, so such texts are
// refused here, before toml++ sees them.
std::optional<ParseError> screen_non_ascii(std::string_view text) {
  std::size_t i = 0, line = 1, line_start = 0;
  auto error_at = [&](std::size_t at) {
    std::size_t column = 1;
    for (std::size_t k = line_start; k < at; ++k)
      if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) ++column;
    return ParseError{line, column, "unexpected non-ASCII character outside a string or comment"};
  };
  auto starts = [&](std::size_t at, std::string_view what) { return text.substr(at, what.size()) == what; };
  auto newline = [&](std::size_t at) {
    ++line;
    line_start = at + 1;
  };
  // A bracket depth counter is not needed: strings and comments are the only contexts.
  if (starts(0, "\xEF\xBB\xBF")) i = 3;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n') {
      newline(i);
      ++i;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
      i = detail::skip_string(text, i, newline);
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      return error_at(i);
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

// Small texts are judged in no time; the judgements kept are of the large ones, the last few.
constexpr std::size_t kSmallestKeptText = 64 * 1024;
constexpr std::size_t kMostKeptTexts = 8;
// A parsed document takes several times its text: fewer are kept, the ones the steps of one
// write pass from one to the next. Three of a file near the size limit fit: a save while taken
// over passes between the live file, the backup and their edits, and with room for only one
// each of them was parsed again at every other step.
constexpr std::size_t kMostKeptDocuments = 3;
constexpr std::size_t kMostKeptDocumentBytes = 26 * 1024 * 1024;

thread_local JudgedTextsScope* t_innermost_scope = nullptr;

/// After the judgement of a text of `bytes`: what it freed goes back to the system when the
/// text was large. On a judge's thread that memory sits in an arena no other work reuses; on the
/// caller's, the documents the steps before it freed go back with it, before the write that
/// follows a last judgement builds its texts.
void give_back_after_judging(std::size_t bytes) {
  if (bytes >= kLargeText) memory_release::release_after_large_work();
}

}  // namespace

JudgedTextsScope::JudgedTextsScope() : outer_(t_innermost_scope) { t_innermost_scope = this; }

JudgedTextsScope::~JudgedTextsScope() { t_innermost_scope = outer_; }

JudgedTextsScope* JudgedTextsScope::current() { return t_innermost_scope; }

bool JudgedTextsScope::judged_valid(std::string_view text) const {
  if (text.size() < kSmallestKeptText) return false;
  std::optional<crypto::Bytes32> digest;
  return std::ranges::any_of(texts_, [&](const Judged& kept) { return recognises(kept, text, digest); });
}

bool JudgedTextsScope::recognises(const Judged& judged, std::string_view text,
                                  std::optional<crypto::Bytes32>& digest) {
  // Only a text of the same size needs the digest: most texts are told apart by their sizes alone.
  if (judged.size != text.size()) return false;
  if (!digest) digest = crypto::sha256(text);
  return judged.digest == *digest;
}

std::size_t JudgedTextsScope::size_of(const Kept& kept) {
  return kept.text ? kept.text->size : kept.doc.source_->size();
}

bool JudgedTextsScope::holds(const Kept& kept, std::string_view text,
                             std::optional<crypto::Bytes32>& digest) {
  if (kept.text) return recognises(*kept.text, text, digest);
  return *kept.doc.source_ == text;
}

std::shared_ptr<const std::string> JudgedTextsScope::known_text(std::string_view text) const {
  if (text.size() < kSmallestKeptText) return nullptr;
  for (const auto& kept : parsed_) {
    if (!kept.text && *kept.doc.source_ == text) return kept.doc.source_;
  }
  return nullptr;
}

void JudgedTextsScope::remember(std::string_view text) {
  if (text.size() < kSmallestKeptText) return;
  std::optional<crypto::Bytes32> digest = crypto::sha256(text);
  std::erase_if(texts_, [&](const Judged& kept) { return recognises(kept, text, digest); });
  texts_.push_back(Judged{text.size(), *digest});
  if (texts_.size() > kMostKeptTexts) texts_.erase(texts_.begin());
}

const Document* JudgedTextsScope::parsed(std::string_view text) const {
  if (text.size() < kSmallestKeptText) return nullptr;
  std::optional<crypto::Bytes32> digest;
  for (auto it = parsed_.rbegin(); it != parsed_.rend(); ++it) {
    if (holds(*it, text, digest)) return &it->doc;
  }
  return nullptr;
}

void JudgedTextsScope::keep_parsed(std::string_view text, const Document& doc) {
  if (text.size() < kSmallestKeptText || text.size() > kMostKeptDocumentBytes) return;
  doc.index();  // built once, shared by every copy handed out
  // A document parsed from the text holds it already, as its source; the text of an edited one
  // is the caller's, recognised by its digest.
  std::optional<Judged> key;
  if (!(doc.bom_.empty() && doc.source_ && *doc.source_ == text))
    key = Judged{text.size(), crypto::sha256(text)};
  parsed_.push_back(Kept{key, doc});
  std::size_t bytes = 0;
  for (const auto& kept : parsed_) bytes += size_of(kept);
  while (parsed_.size() > kMostKeptDocuments || bytes > kMostKeptDocumentBytes) {
    bytes -= size_of(parsed_.front());
    parsed_.erase(parsed_.begin());
  }
}

bool JudgedTextsScope::give_sections_to(const Document& doc) {
  if (doc.store_.use_count() != 2) return false;
  const auto kept =
      std::ranges::find_if(parsed_, [&](const Kept& entry) { return entry.doc.store_ == doc.store_; });
  if (kept == parsed_.end()) return false;
  parsed_.erase(kept);
  return true;
}

void JudgedTextsScope::keep_only(std::string_view text) {
  std::optional<crypto::Bytes32> digest;
  std::erase_if(parsed_, [&](const Kept& kept) { return !holds(kept, text, digest); });
  std::erase_if(texts_, [&](const Judged& kept) { return !recognises(kept, text, digest); });
}

void JudgedTextsScope::forget_documents() { parsed_.clear(); }

std::optional<ParseError> JudgedTextsScope::check_parsed(std::string_view text) {
  parsed_.clear();
  return check(text);
}

namespace detail {

std::optional<ParseError> judge(std::string_view text) {
  toml::table table;
  return judge_into(text, table);
}

namespace {

/// The judge's own threads: each takes one text at a time and hands its verdict back.
class JudgeThreads {
 public:
  static constexpr std::size_t kThreads = 2;

  /// Never destroyed: a parse may still run on some thread while the process exits, and the
  /// threads wait for work until the process ends.
  static JudgeThreads& instance() {
    static auto* threads = new JudgeThreads;
    return *threads;
  }

  /// A free thread given the text (the first free one, so that one thread does the work
  /// while judgements do not overlap), or none when every thread is busy or cannot start.
  std::optional<std::size_t> take(std::string_view text) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < kThreads; ++i) {
      Slot& slot = slots_[i];
      if (slot.busy) continue;
      if (!slot.thread.joinable()) {
        try {
          slot.thread = std::thread([this, i] { serve(i); });
        } catch (const std::system_error&) {
          return std::nullopt;
        }
      }
      slot.busy = true;
      slot.text = text;
      slot.judged = false;
      slot.wanted.notify_one();
      return i;
    }
    return std::nullopt;
  }

  /// Waits for the verdict on the text the thread took, and frees the thread.
  std::optional<ParseError> verdict(std::size_t i) {
    std::unique_lock lock(mutex_);
    Slot& slot = slots_[i];
    slot.done.wait(lock, [&] { return slot.judged; });
    auto verdict = std::move(slot.verdict);
    slot.verdict.reset();
    slot.busy = false;
    return verdict;
  }

 private:
  struct Slot {
    std::thread thread;
    std::condition_variable wanted;  // a text was given
    std::condition_variable done;    // its verdict is there
    std::string_view text;
    bool busy = false;    // a caller holds the thread
    bool judged = false;  // the verdict on `text` is in `verdict`
    std::optional<ParseError> verdict;
  };

  JudgeThreads() = default;

  void serve(std::size_t i) {
    Slot& slot = slots_[i];
    std::unique_lock lock(mutex_);
    for (;;) {
      slot.wanted.wait(lock, [&] { return slot.busy && !slot.judged; });
      const std::string_view text = slot.text;
      const std::size_t bytes = text.size();
      lock.unlock();
      auto verdict = judge(text);
      lock.lock();
      slot.verdict = std::move(verdict);
      slot.judged = true;
      slot.done.notify_one();
      // The caller goes on with its verdict meanwhile; the text may be gone already.
      lock.unlock();
      give_back_after_judging(bytes);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::array<Slot, kThreads> slots_;
};

}  // namespace

JudgementAside::JudgementAside(std::string_view text) {
  if (auto slot = JudgeThreads::instance().take(text)) slot_ = *slot;
}

JudgementAside::~JudgementAside() {
  if (started()) (void)verdict();
}

std::optional<ParseError> JudgementAside::verdict() {
  const std::size_t slot = slot_;
  slot_ = kNone;
  return JudgeThreads::instance().verdict(slot);
}

}  // namespace detail

std::optional<ParseError> judge_into(std::string_view text, toml::table& table) {
  if (auto bad = screen_control_characters(text)) return bad;
  if (auto bad = screen_non_ascii(text)) return bad;
  toml::parse_result result = parse_tomlpp(text);
  if (result) {
    table = std::move(result).table();
    return std::nullopt;
  }
  const toml::parse_error& e = result.error();
  ParseError out;
  out.line = e.source().begin.line;
  out.column = e.source().begin.column;
  out.message = std::string(e.description());
  return out;
}

std::optional<ParseError> check(std::string_view text) {
  JudgedTextsScope* scope = JudgedTextsScope::current();
  if (scope && scope->judged_valid(text)) return std::nullopt;
  auto verdict = detail::judge(text);
  if (!verdict && scope) scope->remember(text);
  give_back_after_judging(text.size());
  return verdict;
}

}  // namespace larkspan::toml_edit
