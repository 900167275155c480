// Merging a provider's configuration into the live configuration: the provider's own keys
// follow the provider, the user's settings stay, the program's previous traces go.
#include <algorithm>

#include "base/support/text.hpp"
#include "codex/config/codex_config.hpp"
#include "codex/config_write/codex_config_write.hpp"

namespace larkspan::codex_config_write {

namespace {

using toml_edit::Decor;
using toml_edit::Document;
using toml_edit::Item;
using toml_edit::Path;

constexpr std::string_view kOwnedKeys[] = {"model",
                                           "model_provider",
                                           "model_reasoning_effort",
                                           "model_reasoning_summary",
                                           "model_verbosity",
                                           "model_context_window",
                                           "model_auto_compact_token_limit",
                                           "model_catalog_json",
                                           "base_url",
                                           "openai_base_url",
                                           "wire_api",
                                           "experimental_bearer_token"};
constexpr std::string_view kManagedUrlKeys[] = {
    "chatgpt_base_url", "experimental_realtime_webrtc_call_base_url", "experimental_realtime_ws_base_url"};
constexpr std::string_view kCredentialKeys[] = {
    "env_key",          "env_key_instructions", "experimental_bearer_token", "auth", "aws", "http_headers",
    "env_http_headers", "query_params",         "requires_openai_auth"};
/// The official ChatGPT back-end URL for Codex.
constexpr std::string_view kOfficialChatgptCodexUrl = "https://chatgpt.com/backend-api/codex";

bool is_owned(std::string_view key) {
  return std::find(std::begin(kOwnedKeys), std::end(kOwnedKeys), key) != std::end(kOwnedKeys);
}

std::string normal_url(std::string_view url) {
  std::string_view t = text::trim(url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

void merge_model_providers(Document& live, const Document& provider) {
  auto current = provider.get_string({"model_provider"});
  for (const auto& id : provider.keys({"model_providers"})) {
    Path entry{"model_providers", id};
    auto pentry = provider.get(entry);
    if (!pentry) continue;
    if (!live.contains(entry)) {
      live.set(entry, *pentry);
      continue;
    }
    if (!current || id != *current) continue;
    auto lurl = live.get_string({"model_providers", id, "base_url"});
    auto purl = provider.get_string({"model_providers", id, "base_url"});
    if (live.is_table_like(entry) && pentry->is_table_like() && lurl && purl &&
        normal_url(*lurl) == normal_url(*purl)) {
      bool has_credentials = false;
      for (std::string_view k : kCredentialKeys)
        if (pentry->get(k)) has_credentials = true;
      if (has_credentials) {
        for (std::string_view k : kCredentialKeys)
          if (!pentry->get(k)) live.remove({"model_providers", id, std::string(k)});
      }
      for (const auto& [k, v] : pentry->entries()) live.set({"model_providers", id, k}, v);
    } else {
      live.set(entry, *pentry, Decor::FromItem);
    }
  }
}

/// The entries the program wrote for a takeover go. One that the provider's table brings back
/// under the same id takes the provider's entry where it stands: what the table merge would
/// copy in, with the user's lines around the entry left in their place. The provider's current
/// entry under an id the live text lacks takes the place of the first one it does not bring
/// back: a switch while taken over puts the new provider's table where the table it replaces
/// stood, as the merge into the user's own file puts it beside that table.
void drop_takeover_entries(Document& live, const Document& provider) {
  const bool provider_table = provider.is_table_like({"model_providers"});
  std::optional<std::string> incoming = provider.get_string({"model_provider"});
  if (!provider_table || !incoming || !provider.is_table_like({"model_providers", *incoming}) ||
      live.contains({"model_providers", *incoming}))
    incoming.reset();
  for (const auto& id : live.keys({"model_providers"})) {
    Path entry{"model_providers", id};
    auto item = live.get(entry);
    if (!item || !codex_config::is_takeover_provider_entry(*item)) continue;
    if (auto back = provider_table ? provider.get(entry) : std::nullopt) {
      live.set(entry, *back, Decor::FromItem);
    } else if (incoming && live.rename_table(entry, *incoming)) {
      live.set({"model_providers", *incoming}, *provider.get({"model_providers", *incoming}),
               Decor::FromItem);
      incoming.reset();
    } else {
      live.remove(entry);
    }
  }
}

/// The entries the takeover moved out of Codex's built-in ids (Codex refuses them) are copies of
/// the user's own entries: the moved form of an entry the backup holds under such an id, under an
/// id the backup does not have. They are the program's and go with the takeover.
AppResult<void> drop_moved_builtin_copies(Document& live, const Document& backup,
                                          std::string_view backup_text) {
  if (!live.is_table_like({"model_providers"}) || !backup.is_table_like({"model_providers"})) return {};
  auto renamed = codex_config::rename_reserved_provider_entries(backup_text, true, false);
  if (!renamed) return fail(std::move(renamed.error()));
  if (!*renamed) return {};
  auto moved = Document::parse(**renamed);
  if (!moved) return fail(AppError::config(codex_config::format_toml_error(moved.error())));
  const auto users = backup.keys({"model_providers"});
  const auto is_users = [&](const std::string& id) { return std::ranges::find(users, id) != users.end(); };
  std::vector<Item> copies;
  for (const auto& id : moved->keys({"model_providers"})) {
    if (is_users(id)) continue;
    if (auto entry = moved->get({"model_providers", id})) copies.push_back(std::move(*entry));
  }
  for (const auto& id : live.keys({"model_providers"})) {
    if (is_users(id)) continue;
    auto entry = live.get({"model_providers", id});
    if (!entry) continue;
    const auto same = [&](const Item& copy) { return toml_edit::same_data(*entry, copy); };
    if (std::ranges::any_of(copies, same)) live.remove({"model_providers", id});
  }
  return {};
}

/// The table under the built-in id `id` as the program's move out of that id leaves it.
AppResult<std::optional<Item>> moved_form(const std::string& id, const Item& entry) {
  auto alone = Document::parse("");
  if (!alone) return fail(AppError::config(codex_config::format_toml_error(alone.error())));
  alone->set({"model_providers", id}, entry);
  auto renamed =
      codex_config::rename_reserved_provider_entries(codex_config::document_text(*alone), true, false);
  if (!renamed) return fail(std::move(renamed.error()));
  if (!*renamed) return std::optional<Item>();
  auto moved = Document::parse(**renamed);
  if (!moved) return fail(AppError::config(codex_config::format_toml_error(moved.error())));
  const auto ids = moved->keys({"model_providers"});
  if (ids.size() != 1) return std::optional<Item>();
  return moved->get({"model_providers", ids.front()});
}

/// Every write moves the provider's tables under Codex's built-in ids (Codex refuses them) to
/// fresh ids of the program's after the merge. A table of the provider's under such an id that
/// the live text lacks may stand there already, moved by an earlier write of the same text: the
/// moved form of it, under a fresh id of the program's the provider's table does not hold. That
/// table takes its built-in id back where it stands, so that the merge meets the provider's
/// table in it and the move after the merge gives it its id again: laying the same provider
/// again adds no further copy.
AppResult<void> take_back_moved_builtin_tables(Document& live, const Document& provider) {
  const Path providers{"model_providers"};
  if (!live.is_table_like(providers) || !provider.is_table_like(providers)) return {};
  const auto provider_ids = provider.keys(providers);
  const auto is_providers = [&](const std::string& id) {
    return std::ranges::find(provider_ids, id) != provider_ids.end();
  };
  for (const auto& id : codex_config::defined_builtin_provider_ids(provider)) {
    if (live.contains({"model_providers", id})) continue;
    auto entry = provider.get({"model_providers", id});
    if (!entry) continue;
    auto moved = moved_form(id, *entry);
    if (!moved) return fail(std::move(moved.error()));
    if (!*moved) continue;
    for (const auto& candidate : live.keys(providers)) {
      if (!codex_config::is_unique_provider_id_form(candidate) || is_providers(candidate)) continue;
      auto there = live.get({"model_providers", candidate});
      if (!there || !toml_edit::same_data(*there, **moved)) continue;
      live.rename_table({"model_providers", candidate}, id);
      break;
    }
  }
  return {};
}

/// The comments of a configuration text (each from its "#" to the end of its line, without
/// trailing white space), in sorted order; a "#" inside a string is no comment.
std::vector<std::string> comments_of(std::string_view text) {
  enum class In { Code, Basic, Literal, MultiBasic, MultiLiteral };
  constexpr std::string_view kMultiBasic = "\"\"\"";
  constexpr std::string_view kMultiLiteral = "'''";
  In in = In::Code;
  std::vector<std::string> comments;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto opens = [&](std::string_view quotes) { return text.substr(i, quotes.size()) == quotes; };
    switch (in) {
      case In::Code:
        if (c == '#') {
          const std::size_t end = std::min(text.find('\n', i), text.size());
          comments.emplace_back(text::trim(text.substr(i, end - i)));
          i = end;
        } else if (opens(kMultiBasic)) {
          in = In::MultiBasic;
          i += 2;
        } else if (opens(kMultiLiteral)) {
          in = In::MultiLiteral;
          i += 2;
        } else if (c == '"') {
          in = In::Basic;
        } else if (c == '\'') {
          in = In::Literal;
        }
        break;
      case In::Basic:
        if (c == '\\') {
          ++i;
        } else if (c == '"' || c == '\n') {
          in = In::Code;
        }
        break;
      case In::Literal:
        if (c == '\'' || c == '\n') in = In::Code;
        break;
      case In::MultiBasic:
        if (c == '\\') {
          ++i;
        } else if (opens(kMultiBasic)) {
          in = In::Code;
          i += 2;
        }
        break;
      case In::MultiLiteral:
        if (opens(kMultiLiteral)) {
          in = In::Code;
          i += 2;
        }
        break;
    }
  }
  std::ranges::sort(comments);
  return comments;
}

void merge_documents(Document& L, const Document& P) {
  if (L.is_table_like({"model_providers"})) drop_takeover_entries(L, P);
  if (codex_config::is_web_search_disabled_by_app(L)) L.remove({"web_search"});

  for (std::string_view key : kOwnedKeys) {
    Path p{std::string(key)};
    if (auto item = P.get(p)) {
      auto old = L.get(p);
      bool both_values = old && old->is_value() && item->is_value();
      L.set(p, *item, both_values ? Decor::Keep : Decor::FromItem);
    } else if (key != "model_catalog_json") {
      L.remove(p);
    }
  }

  for (std::string_view key : kManagedUrlKeys) {
    Path p{std::string(key)};
    bool own = false;
    if (auto v = L.get_string(p)) {
      own = key == "chatgpt_base_url" ? codex_config::is_local_route_url(*v, "backend-api")
                                      : *v == kOfficialChatgptCodexUrl;
    }
    if (L.contains(p) && !own) continue;
    if (auto item = P.get(p))
      L.set(p, *item, Decor::FromItem);
    else
      L.remove(p);
  }

  if (L.is_table_like({"mcp_servers"})) {
    std::vector<std::string> local;
    for (const auto& name : L.keys({"mcp_servers"})) {
      auto entry = L.get({"mcp_servers", name});
      if (entry && codex_config::is_local_mcp_server(*entry)) local.push_back(name);
    }
    for (const auto& name : local) L.remove_own_table({"mcp_servers", name});
  }

  for (const auto& key : P.keys({})) {
    if (is_owned(key)) continue;
    Path p{key};
    if (key == "mcp_servers" || key == "model_providers") {
      if (!L.contains(p)) {
        L.set(p, *P.get(p));
      } else if (L.is_table_like(p) && P.is_table_like(p)) {
        if (key == "mcp_servers") {
          for (const auto& name : P.keys(p))
            if (!L.contains({key, name})) L.set({key, name}, *P.get({key, name}));
        } else {
          merge_model_providers(L, P);
        }
      }
      continue;
    }
    if (!L.contains(p)) L.set(p, *P.get(p));
  }
}

}  // namespace

AppResult<std::string> merge_provider_config(std::string_view live_text, std::string_view provider_text) {
  auto live = Document::parse(live_text);
  if (!live) return fail(AppError::config(codex_config::format_toml_error(live.error())));
  auto provider = Document::parse(provider_text);
  if (!provider) return fail(AppError::config(codex_config::format_toml_error(provider.error())));
  if (auto taken_back = take_back_moved_builtin_tables(*live, *provider); !taken_back)
    return fail(std::move(taken_back.error()));
  merge_documents(*live, *provider);
  return codex_config::document_text(*live);
}

AppResult<std::string> merge_backup_config(std::string_view live_text, std::string_view backup_text) {
  auto live = Document::parse(live_text);
  if (!live) return fail(AppError::config(codex_config::format_toml_error(live.error())));
  auto backup = Document::parse(backup_text);
  if (!backup) return fail(AppError::config(codex_config::format_toml_error(backup.error())));
  if (auto dropped = drop_moved_builtin_copies(*live, *backup, backup_text); !dropped)
    return fail(std::move(dropped.error()));
  merge_documents(*live, *backup);
  return codex_config::document_text(*live);
}

bool same_config_content(std::string_view a, std::string_view b, std::span<const std::string_view> except) {
  auto first = Document::parse(a);
  auto second = Document::parse(b);
  if (!first || !second || comments_of(a) != comments_of(b)) return false;
  const auto counted = [&](const Document& doc) {
    auto keys = doc.keys({});
    std::erase_if(keys,
                  [&](const std::string& key) { return std::ranges::find(except, key) != except.end(); });
    return keys;
  };
  const auto keys = counted(*first);
  if (keys.size() != counted(*second).size()) return false;
  return std::ranges::all_of(keys, [&](const std::string& key) {
    auto mine = first->get({key});
    auto theirs = second->get({key});
    return mine && theirs && toml_edit::same_data(*mine, *theirs);
  });
}

AppResult<std::string> remove_stale_delegation_mcp(std::string_view text) {
  auto doc = Document::parse(text);
  if (!doc) return fail(AppError::mcp_validation("Could not parse Codex MCP configuration"));
  const Path entry{"mcp_servers", "larkspan-delegation"};
  if (!doc->is_table_like({"mcp_servers"}) || !doc->contains(entry)) return std::string(text);
  auto url = doc->get_string({"mcp_servers", "larkspan-delegation", "url"});
  constexpr std::string_view kSuffix = "/delegation/mcp";
  if (url && url->size() >= 15 && url->ends_with(kSuffix)) {
    std::string replaced = url->substr(0, url->size() - kSuffix.size()) + "/mcp";
    if (codex_config::is_local_route_url(replaced, "mcp")) {
      doc->remove(entry);
      if (doc->keys({"mcp_servers"}).empty()) doc->remove({"mcp_servers"});
      return codex_config::document_text(*doc);
    }
  }
  return std::string(text);
}

}  // namespace larkspan::codex_config_write
