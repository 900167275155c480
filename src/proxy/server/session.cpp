#include "proxy/server/session.hpp"

#include <array>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <span>

#include "base/support/text.hpp"

namespace larkspan::proxy::session {
namespace {

constexpr std::array<std::string_view, 4> kCodexHeaders = {"session-id", "thread-id", "session_id",
                                                           "x-session-id"};
constexpr std::array<std::string_view, 2> kGrokHeaders = {"x-grok-conv-id", "x-grok-session-id"};
constexpr std::array<std::string_view, 2> kClaudeHeaders = {"x-claude-code-session-id",
                                                            "claude-code-session-id"};

bool counts(std::string_view v) {
  if (v.empty()) return false;
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

/// The first value of each listed header, in order, that counts.
template <std::size_t N>
std::optional<std::string_view> first_counting(const core::Headers& headers,
                                               const std::array<std::string_view, N>& names,
                                               std::size_t min_trimmed) {
  for (auto name : names) {
    const auto v = headers.get(name);
    if (!v || !counts(*v)) continue;
    if (min_trimmed > 0) {
      const auto t = text::trim(*v);
      if (t.size() >= min_trimmed) return t;
      continue;
    }
    return *v;
  }
  return std::nullopt;
}

const boost::json::object* metadata_of(const boost::json::value& body) {
  const auto* o = body.if_object();
  if (o == nullptr) return nullptr;
  const auto it = o->find("metadata");
  if (it == o->end()) return nullptr;
  return it->value().if_object();
}

std::optional<std::string_view> string_member(const boost::json::object* o, std::string_view key) {
  if (o == nullptr) return std::nullopt;
  const auto it = o->find(key);
  if (it == o->end() || !it->value().is_string()) return std::nullopt;
  return std::string_view(it->value().get_string());
}

/// The body's members the session identity reads, each when it is a string.
struct BodyMarks {
  std::optional<std::string_view> metadata_user_id, metadata_session_id, prompt_cache_key;
};

BodyMarks marks_of(const boost::json::value& body) {
  const auto* metadata = metadata_of(body);
  return {string_member(metadata, "user_id"), string_member(metadata, "session_id"),
          string_member(body.if_object(), "prompt_cache_key")};
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

BodyMarks marks_of(const RequestFacts& facts) {
  BodyMarks marks;
  if (facts.metadata) {
    marks.metadata_user_id = view_of(facts.metadata->user_id);
    marks.metadata_session_id = view_of(facts.metadata->session_id);
  }
  marks.prompt_cache_key = view_of(facts.prompt_cache_key);
  return marks;
}

SessionIdentity provided(std::string id, SessionIdSource source) {
  return SessionIdentity{std::move(id), true, source};
}

std::string new_uuid() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace

std::string_view source_name(SessionIdSource source) {
  switch (source) {
    case SessionIdSource::MetadataUserId:
      return "MetadataUserId";
    case SessionIdSource::MetadataSessionId:
      return "MetadataSessionId";
    case SessionIdSource::Header:
      return "Header";
    case SessionIdSource::PromptCacheKey:
      return "PromptCacheKey";
    case SessionIdSource::Generated:
      return "Generated";
  }
  return "Generated";
}

namespace {

std::optional<SessionIdentity> session_from_marks(const BodyMarks& marks) {
  if (auto user = marks.metadata_user_id) {
    constexpr std::string_view kMarker = "_session_";
    if (const auto at = user->find(kMarker); at != std::string_view::npos) {
      const auto rest = user->substr(at + kMarker.size());
      if (!rest.empty()) return provided(std::string(rest), SessionIdSource::MetadataUserId);
    }
  }
  if (auto session = marks.metadata_session_id; session && !session->empty()) {
    return provided(std::string(*session), SessionIdSource::MetadataSessionId);
  }
  return std::nullopt;
}

SessionIdentity session_of(const core::Headers& headers, const BodyMarks& marks, std::string_view app_key) {
  const bool codex = app_key == "codex" || app_key == "openai";
  const bool grok = app_key == "grokbuild";
  if (codex || grok) {
    const std::string prefix = codex ? "codex_" : "grokbuild_";
    const auto header =
        codex ? first_counting(headers, kCodexHeaders, 21) : first_counting(headers, kGrokHeaders, 21);
    if (header) return provided(prefix + std::string(*header), SessionIdSource::Header);
    if (auto session = marks.metadata_session_id) {
      const auto t = text::trim(*session);
      if (t.size() >= 11) return provided(prefix + std::string(t), SessionIdSource::MetadataSessionId);
    }
    if (codex) {
      if (auto key = marks.prompt_cache_key) {
        const auto t = text::trim(*key);
        if (t.size() >= 21) return provided(prefix + std::string(t), SessionIdSource::PromptCacheKey);
      }
    }
  } else if (app_key == "claude") {
    if (auto header = first_counting(headers, kClaudeHeaders, 0)) {
      return provided(std::string(*header), SessionIdSource::Header);
    }
  }
  if (auto fallback = session_from_marks(marks)) return *fallback;
  return SessionIdentity{new_uuid(), false, SessionIdSource::Generated};
}

}  // namespace

std::optional<SessionIdentity> session_from_metadata(const boost::json::value& body) {
  return session_from_marks(marks_of(body));
}

SessionIdentity extract_session_id(const core::Headers& headers, const boost::json::value& body,
                                   std::string_view app_key) {
  return session_of(headers, marks_of(body), app_key);
}

SessionIdentity extract_session_id(const core::Headers& headers, const RequestFacts& facts,
                                   std::string_view app_key) {
  return session_of(headers, marks_of(facts), app_key);
}

}  // namespace larkspan::proxy::session
