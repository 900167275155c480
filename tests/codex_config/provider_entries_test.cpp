// Provider entries, takeover traces, built-in ids and the provider-table rules.
#include <gtest/gtest.h>

#include "codex/config/codex_config.hpp"
#include "support/temp_home.hpp"
#include "test_tokens.hpp"

namespace cc = larkspan::codex_config;
using larkspan::testing::route_token;
using larkspan::testing::takeover_base_url;

namespace {
// Reports an error as a non-fatal failure and hands back an empty string, so a call can sit inside
// EXPECT_EQ and the rest of the test still runs.
std::string ok(const larkspan::AppResult<std::string>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : std::string();
}
}  // namespace

TEST(ProviderEntries, SetProviderField) {
  // Where a field lands depends on `model_provider`. Under `openai`, base_url becomes the root key
  // `openai_base_url` and wire_api is accepted but changes nothing. Under a custom id it goes into
  // [model_providers.<id>], which is created with a name if need be, even in place of a scalar
  // `model_providers`. With no provider chosen it stays a root key. A blank value removes the key,
  // and comments beside an edited value are kept.
  struct Case {
    const char* input;
    const char* key;
    const char* value;
    std::string expected;  // "!" prefix: expected error text
  } cases[] = {
      {"model = \"a\"\nx = 1\n", "model", "  ", "x = 1\n"},
      {"model = \"a\"\n", "name", "x", "!unsupported field: name"},
      {"model_provider = \"openai\"\n", "base_url", "https://o/v1",
       "model_provider = \"openai\"\nopenai_base_url = \"https://o/v1\"\n"},
      {"model_provider = \"openai\"\n", "wire_api", "chat", "model_provider = \"openai\"\n"},
      {"model_provider = \"ollama\"\n", "base_url", "u",
       "!Codex 禁止覆盖内置 provider `ollama`（0.148 起会拒绝加载整份配置），无法改写其 "
       "base_url；请改用自定义 provider id"},
      {"model_provider = \"mine\"\nmodel_providers = \"oops\"\n", "base_url", "https://m/v1",
       "model_provider = \"mine\"\n\n[model_providers.mine]\nname = \"mine\"\nbase_url = \"https://m/v1\"\n"},
      {"model_provider = \"amazon-bedrock\"\n[model_providers.amazon-bedrock]\nregion = \"x\"\n", "base_url",
       "u",
       "model_provider = \"amazon-bedrock\"\n[model_providers.amazon-bedrock]\nregion = \"x\"\nbase_url = "
       "\"u\"\n"},
      {"model_provider = \"m\" # keep\n[model_providers.m]\nname = \"M\"\nbase_url = \"old\" # url\n",
       "base_url", "new",
       "model_provider = \"m\" # keep\n[model_providers.m]\nname = \"M\"\nbase_url = \"new\" # url\n"},
      {"base_url = \"x\"\n", "base_url", "y", "base_url = \"y\"\n"},
  };
  for (const auto& c : cases) {
    auto r = cc::set_provider_field(c.input, c.key, c.value);
    // The marker is cut off with substr(1) and the rest is compared whole: "!unsupported field:
    // name" demands exactly "unsupported field: name".
    if (c.expected.starts_with("!")) {
      // An ASSERT leaves the whole test, so a row that fails here also stops the rows after it. It
      // has to come before r.error(), which may not be read while r holds a value.
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().display(), c.expected.substr(1));
    } else {
      // The streamed text is evaluated only when the assertion fails, so r.error() is not touched
      // on a row that succeeded.
      ASSERT_TRUE(r) << c.input << r.error().display();
      EXPECT_EQ(*r, c.expected) << c.input;
    }
  }
  // Text that does not parse is an error before any field is looked at. rfind(prefix, 0) can match
  // at position 0 alone, so this is a starts-with check that leaves the parser's own wording open.
  auto bad = cc::set_provider_field("a = ", "model", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display().rfind("TOML parse error: ", 0), 0u);
}

TEST(ProviderEntries, UnifiedSessionRoute) {
  // The new `model_provider` line has to stand above the table header: after it, TOML would read
  // the key as part of [model_providers.custom].
  std::string once = ok(cc::inject_unified_session_route("model = \"gpt-5\"\n"));
  EXPECT_EQ(once,
            "model = \"gpt-5\"\nmodel_provider = \"custom\"\n\n[model_providers.custom]\nname = \"OpenAI\"\n"
            "requires_openai_auth = true\nsupports_websockets = true\nwire_api = \"responses\"\n");
  // Injecting into the function's own output must give the same bytes, so repeated runs do not
  // pile up entries.
  EXPECT_EQ(ok(cc::inject_unified_session_route(once)), once);
  // A `custom` entry with its own base_url belongs to the user. The text comes back whole, without
  // even a `model_provider` line pointing at that entry.
  const char* handwritten = "[model_providers.custom]\nname = \"OpenAI\"\nbase_url = \"https://x\"\n";
  EXPECT_EQ(ok(cc::inject_unified_session_route(handwritten)), handwritten);
  // An inline `model_providers` table is extended inline, because TOML does not let a later
  // [model_providers.custom] header add to an inline table.
  EXPECT_EQ(ok(cc::inject_unified_session_route("model_providers = {}\n")),
            "model_providers = { custom = { name = \"OpenAI\", requires_openai_auth = true, "
            "supports_websockets = true, "
            "wire_api = \"responses\" } }\nmodel_provider = \"custom\"\n");
  auto bad = cc::inject_unified_session_route("a = [");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display().rfind("Invalid Codex config.toml: ", 0), 0u);
}

TEST(ProviderEntries, HistoryProviderEntries) {
  // The live entry points at a loopback address, which would be useless in the target text, while
  // the target names its own upstream in `openai_base_url`.
  std::string live_official =
      "model_provider = \"larkspan-official\"\n[model_providers.larkspan-official]\nname = \"OpenAI\"\n"
      "requires_openai_auth = true\nbase_url = \"http://127.0.0.1:15721/v1\"\n";
  std::string target = "model = \"m\"\nopenai_base_url = \"https://proxy.example/v1/\"\n";
  EXPECT_EQ(
      ok(cc::keep_history_provider_entries_from(target, live_official)),
      target +
          "\n[model_providers.larkspan-official]\nname = \"OpenAI\"\nrequires_openai_auth = true\n"
          "supports_websockets = true\nwire_api = \"responses\"\nbase_url = \"https://proxy.example/v1\"\n");
  // This entry already leads to an internet address, so nothing is carried over and the target
  // stays byte for byte.
  std::string live_custom_internet =
      "[model_providers.custom]\nname = \"OpenAI\"\nrequires_openai_auth = true\nbase_url = "
      "\"https://internet.example/v1\"\n";
  EXPECT_EQ(ok(cc::keep_history_provider_entries_from(target, live_custom_internet)), target);
  // Live text that does not parse counts as having no entries; it must not block writing a good
  // target.
  EXPECT_EQ(ok(cc::keep_history_provider_entries_from(target, "not toml = [")), target);
}

TEST(ProviderEntries, TakeoverTraces) {
  std::string t = route_token();
  std::string local =
      "chatgpt_base_url = \"http://localhost:15721/u/" + t + "/backend-api\"\nmodel = \"m\"\n";
  EXPECT_EQ(ok(cc::remove_local_chatgpt_base_url(local)), "model = \"m\"\n");
  std::string real = "chatgpt_base_url = \"https://chatgpt.com/backend-api/\"\n";
  EXPECT_EQ(ok(cc::remove_local_chatgpt_base_url(real)), real);

  // The route header is the sole member of http_headers, so the whole key has to go; an empty
  // `http_headers = { }` must not be left behind.
  std::string only_header =
      "model_provider = \"p\"\n[model_providers.p]\nname = \"P\"\nhttp_headers = { X-Lk-Dev-Token = \"" + t +
      "\" }\n";
  EXPECT_EQ(cc::remove_route_header(only_header),
            "model_provider = \"p\"\n[model_providers.p]\nname = \"P\"\n");
  // A header spelled in lower case, with a value that is no route token, comes back unchanged
  // together with its sub-table.
  std::string other_case =
      "model_provider = \"p\"\n[model_providers.p.http_headers]\nx-lk-dev-token = \"v\"\n";
  EXPECT_EQ(cc::remove_route_header(other_case), other_case);

  auto doc = cc::Document::parse(
      "[model_providers.a]\nexperimental_bearer_token = \"FHJLX_BVRKMKC\"\n[model_providers.b]\n"
      "experimental_bearer_token = \"fhjlx_bvrkmkc\"\n");
  // Edits the document in place under the given table path. The value is compared with its case:
  // entry `a` loses its token, while the lower-case one in `b` counts as the user's and stays.
  cc::strip_fhjlx_bvrkmkc_tokens(*doc, {"model_providers"});
  EXPECT_FALSE(doc->contains({"model_providers", "a", "experimental_bearer_token"}));
  EXPECT_TRUE(doc->contains({"model_providers", "b", "experimental_bearer_token"}));
}

TEST(ProviderEntries, BuiltinIdsAndTakeoverEntries) {
  auto doc = cc::Document::parse(
      "model_providers = { openai = { name = \"x\" }, ollama = \"text\", OpenAI = {} }\n");
  // Of the three members just `openai` is reported: `ollama` holds a string instead of a table,
  // and `OpenAI` differs in case from the built-in id.
  EXPECT_EQ(cc::defined_builtin_provider_ids(*doc), std::vector<std::string>{"openai"});
  auto text_doc = cc::Document::parse("model_providers = \"x\"\n");
  // A scalar `model_providers` has no entries to walk, so both functions give an empty list
  // instead of failing.
  EXPECT_TRUE(cc::defined_builtin_provider_ids(*text_doc).empty());
  EXPECT_TRUE(cc::remove_takeover_provider_entries(*text_doc).empty());

  std::string t = route_token();
  // Entry `a` pads its takeover address with spaces and ends it in "//", so it is found only if
  // the value is trimmed first. Entries `c` and `d` come close without matching: `c` uses https
  // and the lower-case token, `d` has a segment after /v1.
  std::string text =
      "[model_providers.a]\nbase_url = \"  " + takeover_base_url() +
      "// \"\n\n[model_providers.user]\nname = \"U\"\n\n" +
      "[model_providers.b]\nexperimental_bearer_token = \"FHJLX_BVRKMKC\"\n\n[model_providers.c]\n" +
      "experimental_bearer_token = \"fhjlx_bvrkmkc\"\nbase_url = \"https://127.0.0.1/u/" + t + "/v1\"\n\n" +
      "[model_providers.d]\nbase_url = \"http://127.0.0.1/u/" + t + "/v1/extra\"\n";
  auto d = cc::Document::parse(text);
  ASSERT_TRUE(d);
  // The removed ids are returned in document order, and the next line checks that the near matches
  // and the user's entry survive in theirs.
  EXPECT_EQ(cc::remove_takeover_provider_entries(*d), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d->keys({"model_providers"}), (std::vector<std::string>{"user", "c", "d"}));
}

TEST(ProviderRules, MovingBuiltinEntriesAndBearerToken) {
  // An entry under the built-in id `openai` cannot stay there, since Codex refuses to have
  // built-in providers overridden.
  const char* openai_current =
      "model_provider = \"openai\"\n\n[model_providers.openai]\nbase_url = "
      "\"https://gw.example/v1\"\nwire_api = \"chat\"\n";
  auto with_key = boost::json::parse(R"({"OPENAI_API_KEY":"sk-test"})");
  // The entry moves to `larkspan` and `model_provider` follows it. wire_api is changed to
  // "responses" where it stands, whereas the missing name and the token taken from OPENAI_API_KEY
  // are appended after the existing keys.
  EXPECT_EQ(
      ok(cc::write_provider_bearer_token(with_key, openai_current)),
      "model_provider = \"larkspan\"\n\n[model_providers.larkspan]\nbase_url = \"https://gw.example/v1\"\n"
      "wire_api = \"responses\"\nname = \"Custom\"\nexperimental_bearer_token = \"sk-test\"\n");

  const char* login_only =
      "model_provider = \"openai\"\n[model_providers.openai]\nrequires_openai_auth = true\nbase_url = "
      "\"https://x\"\n";
  // Without a key and with requires_openai_auth the entry still moves off the built-in id, but
  // `model_provider` stays `openai`, so the login is what remains in use.
  std::string moved = ok(cc::write_provider_bearer_token(boost::json::object{}, login_only));
  auto md = cc::Document::parse(moved);
  EXPECT_EQ(md->get_string({"model_provider"}), "openai");
  EXPECT_TRUE(md->contains({"model_providers", "larkspan"}));
  EXPECT_FALSE(md->contains({"model_providers", "openai"}));

  // `larkspan` and `larkspan-2` are both taken, so the moved `ollama` entry gets the next free
  // number, `larkspan-3`, and overwrites neither.
  const char* taken =
      "[model_providers.larkspan]\nname = \"a\"\n[model_providers.larkspan-2]\nname = \"b\"\n"
      "[model_providers.ollama]\nname = \"o\"\n";
  auto renamed = cc::rename_reserved_provider_entries(taken, true, false);
  // The result is an optional text inside a result: the first test rules out an error, the second
  // an absent text, and only then may `**renamed` be read.
  ASSERT_TRUE(renamed && *renamed);
  EXPECT_TRUE(cc::Document::parse(**renamed)->contains({"model_providers", "larkspan-3"}));

  // No provider table exists here. The trimmed root `openai_base_url` becomes the base_url of a
  // new `larkspan` entry, and the root key is gone from the output.
  const char* base_url_only =
      "model_provider = \"openai\"\nopenai_base_url = \" https://relay.example/v1 \"\n";
  EXPECT_EQ(ok(cc::write_provider_bearer_token(with_key, base_url_only)),
            "model_provider = \"larkspan\"\n\n[model_providers.larkspan]\nname = \"Custom\"\n"
            "base_url = \"https://relay.example/v1\"\nwire_api = \"responses\"\nexperimental_bearer_token = "
            "\"sk-test\"\n");

  // An entry that already names a source for its credential is left alone, so the key never
  // competes with it. That holds for env_key and for an Authorization header, whose name matches
  // in any case.
  const char* env_key = "model_provider = \"m\"\n[model_providers.m]\nname = \"M\"\nenv_key = \"M_KEY\"\n";
  EXPECT_EQ(ok(cc::write_provider_bearer_token(with_key, env_key)), env_key);
  const char* auth_header =
      "model_provider = \"m\"\n[model_providers.m]\nname = \"M\"\nhttp_headers = { AUTHORIZATION = \"Bearer "
      "x\" }\n";
  EXPECT_EQ(ok(cc::write_provider_bearer_token(with_key, auth_header)), auth_header);

  // A key with a blank config has no provider to go to and is an error; without a key the same
  // blank text is returned as it is, spaces included.
  auto missing = cc::write_provider_bearer_token(with_key, "  \n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "provider.codex.config.missing");
  EXPECT_EQ(ok(cc::write_provider_bearer_token(boost::json::object{}, "  \n")), "  \n");
  // `disable_response_storage` is dropped even when there is no key to write.
  EXPECT_EQ(ok(cc::write_provider_bearer_token(boost::json::object{},
                                               "disable_response_storage = true\nmodel = \"m\"\n")),
            "model = \"m\"\n");
}

TEST(ProviderRules, ReadingTokensAndValidatingTables) {
  // The chosen provider's own entry decides. Its blank token gives no result, and the root token
  // "top" is not used as a fallback.
  EXPECT_EQ(cc::get_provider_bearer_token("experimental_bearer_token = \"top\"\nmodel_provider = "
                                          "\"m\"\n[model_providers.m]\nexperimental_bearer_token = \" \"\n"),
            std::nullopt);
  // With no `model_provider` the root token is read, and it is trimmed.
  EXPECT_EQ(cc::get_provider_bearer_token("experimental_bearer_token = \" top \"\n"), "top");
  // An `aws` table is accepted on the built-in `amazon-bedrock` id but refused on a custom id,
  // however similar the name.
  EXPECT_TRUE(cc::validate_provider_tables("[model_providers.amazon-bedrock]\naws = { region = \"x\" }\n"));
  auto aws = cc::validate_provider_tables("[model_providers.my-bedrock]\naws = { region = \"x\" }\n");
  ASSERT_FALSE(aws);
  EXPECT_NE(aws.error().en.find("[model_providers.my-bedrock] must not carry it"), std::string::npos);
  // Two ways to authenticate in one entry are refused, even when `auth` is an empty table.
  auto mixed = cc::validate_provider_tables("[model_providers.x]\nauth = {}\nenv_key = \"K\"\n");
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().en,
            "Codex 0.149 refuses to load this config: `auth` on [model_providers.x] cannot be combined with "
            "`env_key`. Remove one of them");
  // Unparsable text passes, so a good result here says nothing about whether the text is valid
  // TOML.
  EXPECT_TRUE(cc::validate_provider_tables("not = [ toml"));
  EXPECT_TRUE(cc::is_third_party_category("CN_Official"));
  EXPECT_FALSE(cc::is_third_party_category("official"));
}
