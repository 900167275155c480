#include "codex/login_cache/login_records.hpp"

#include <array>
#include <boost/json/object.hpp>

namespace larkspan::codex_login_cache {
namespace {

using record::Node;

std::unexpected<AppError> reading_error(std::string text) { return fail(AppError::msg(std::move(text))); }

/// Reads the members of one strict object: each key must be one of `keys`, at most
/// once, and every key must be present. `read` takes (index, value).
template <std::size_t N, typename Read>
AppResult<void> read_strict_object(const Node& node, std::string_view name,
                                   const std::array<std::string_view, N>& keys, Read&& read) {
  if (node.kind != Node::Kind::Object) return reading_error(std::string(name) + " must be an object");
  std::array<bool, N> seen{};
  for (const auto& member : node.members) {
    std::size_t index = N;
    for (std::size_t i = 0; i < N; ++i) {
      if (keys[i] == member.key) index = i;
    }
    if (index == N) return reading_error("unknown field `" + member.key + "` in " + std::string(name));
    if (seen[index]) return reading_error("duplicate field `" + member.key + "` in " + std::string(name));
    seen[index] = true;
    if (auto r = read(index, member.value); !r) return r;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i])
      return reading_error("missing field `" + std::string(keys[i]) + "` in " + std::string(name));
  }
  return {};
}

/// True when a text value (not a key) of the valid JSON text holds an escape sequence.
bool has_escaped_value_text(std::string_view json) {
  std::size_t at = 0;
  while ((at = json.find('"', at)) != std::string_view::npos) {
    bool escaped = false;
    std::size_t end = at + 1;
    while (end < json.size() && json[end] != '"') {
      if (json[end] == '\\') {
        escaped = true;
        ++end;
      }
      ++end;
    }
    std::size_t next = end + 1;
    while (next < json.size() &&
           (json[next] == ' ' || json[next] == '\t' || json[next] == '\n' || json[next] == '\r'))
      ++next;
    const bool key = next < json.size() && json[next] == ':';
    if (escaped && !key) return true;
    at = end + 1;
  }
  return false;
}

AppResult<void> read_text(const Node& node, std::string_view key, std::string& out) {
  if (node.kind != Node::Kind::String) return reading_error("`" + std::string(key) + "` must be a string");
  out = node.string;
  return {};
}

}  // namespace

std::string write_codex_auth_json(const CodexAuthJson& auth) {
  boost::json::object tokens;
  tokens["id_token"] = auth.tokens.id_token;
  tokens["access_token"] = auth.tokens.access_token;
  tokens["refresh_token"] = auth.tokens.refresh_token;
  tokens["account_id"] = auth.tokens.account_id;
  boost::json::object root;
  root["auth_mode"] = auth.auth_mode;
  root["OPENAI_API_KEY"] = nullptr;
  root["tokens"] = std::move(tokens);
  root["last_refresh"] = auth.last_refresh;
  std::string out;
  out.reserve(128);
  out += json_text::compact(root);
  return out;
}

AppResult<CodexAuthJson> parse_codex_auth_json(std::string_view bytes) {
  auto tree = record::parse_tree(bytes);
  if (!tree) return reading_error(tree.error().text());
  // Text values of this form are taken exactly as they stand: no token, account or
  // time ever needs an escape, so a value with one refuses the document. Keys are
  // compared after decoding, like those of any JSON object.
  if (has_escaped_value_text(bytes)) return reading_error("escape sequences are not accepted");
  CodexAuthJson out;
  static constexpr std::array<std::string_view, 4> kRootKeys = {"auth_mode", "OPENAI_API_KEY", "tokens",
                                                                "last_refresh"};
  static constexpr std::array<std::string_view, 4> kTokenKeys = {"id_token", "access_token", "refresh_token",
                                                                 "account_id"};
  auto read = read_strict_object(
      *tree, "CodexAuthJson", kRootKeys, [&](std::size_t index, const Node& value) -> AppResult<void> {
        switch (index) {
          case 0:
            return read_text(value, "auth_mode", out.auth_mode);
          case 1:
            if (!value.is_null()) return reading_error("`OPENAI_API_KEY` must be null");
            return {};
          case 2:
            return read_strict_object(
                value, "CodexTokens", kTokenKeys, [&](std::size_t i, const Node& token) {
                  std::string* slots[] = {&out.tokens.id_token, &out.tokens.access_token,
                                          &out.tokens.refresh_token, &out.tokens.account_id};
                  return read_text(token, kTokenKeys[i], *slots[i]);
                });
          default:
            return read_text(value, "last_refresh", out.last_refresh);
        }
      });
  if (!read) return fail(std::move(read.error()));
  return out;
}

AppResult<LocalAuthJson> parse_local_auth_json(std::string_view bytes) {
  auto read = record::from_text<LocalAuthJson>(bytes);
  if (!read) return reading_error(read.error().text());
  return std::move(*read);
}

AppResult<std::map<std::string, bool>> survey_auth_json_keys(std::string_view bytes) {
  auto tree = record::parse_tree(bytes);
  if (!tree) return reading_error(tree.error().text());
  if (tree->kind != Node::Kind::Object) return reading_error("auth.json must be an object");
  std::map<std::string, bool> keys;
  for (const auto& member : tree->members) keys[member.key] = !member.value.is_null();
  return keys;
}

}  // namespace larkspan::codex_login_cache
