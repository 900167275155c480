// Retrying settings-driven edits, dotted keys, analytics, runtime policy and requirements.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "codex/config_write/app_managed.hpp"
#include "codex/config_write/codex_config_write.hpp"
#include "codex/desktop_prefs/codex_desktop_prefs.hpp"
#include "codex/runtime_policy/codex_runtime_policy.hpp"
#include "support/temp_home.hpp"

namespace cw = larkspan::codex_config_write;
namespace rp = larkspan::codex_runtime_policy;
namespace fs = std::filesystem;
using larkspan::testing::read_file;
using larkspan::testing::TempHome;
using larkspan::testing::write_file;

// Each attempt must compute from the text then on disk; reusing the first snapshot would undo what
// the other writer did in between.
TEST(RetryEdit, RetriesConflictsFromFreshSnapshots) {
  TempHome home;
  fs::path dir = home.path() / ".codex";
  write_file(dir / "config.toml", "n = 0\n");
  int calls = 0;
  // Builds an edit that itself changes the file during its first `conflicts` calls, after the
  // snapshot was taken and before the result is written. `conflicts` is captured by value because
  // the returned lambda outlives the parameter; `calls` and `dir` are shared with the test.
  auto compute = [&](int conflicts) {
    return [&, conflicts](const std::string& text) -> larkspan::AppResult<std::string> {
      ++calls;
      if (calls <= conflicts)
        write_file(dir / "config.toml", "n = " + std::to_string(calls) + "\n");  // another writer
      return text + "edited = true\n";
    };
  };
  // Call 1 is handed "n = 0" and leaves "n = 1" on disk, call 2 leaves "n = 2", and call 3 is
  // undisturbed, so the edit lands on "n = 2".
  ASSERT_TRUE(cw::edit_with_retry(dir, compute(2), false));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(read_file(dir / "config.toml"), "n = 2\nedited = true\n");

  write_file(dir / "config.toml", "n = 0\n");
  calls = 0;
  // A third conflict uses up the attempts. The error is returned and the file keeps the other
  // writer's "n = 3" with no trace of the edit.
  auto r = cw::edit_with_retry(dir, compute(3), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().rfind("写入 config.toml 失败: Codex 配置已被其他程序修改", 0), 0u)
      << r.error().display();
  EXPECT_EQ(read_file(dir / "config.toml"), "n = 3\n");

  // A file that does not parse is refused before the edit runs, hence zero calls.
  write_file(dir / "config.toml", "broken = [\n");
  calls = 0;
  r = cw::edit_with_retry(dir, compute(0), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().rfind("读取现有 config.toml 失败: TOML 解析错误: ", 0), 0u);
  EXPECT_EQ(calls, 0);

  // With no file and an edit of the empty text, this call reports success yet creates nothing.
  fs::remove(dir / "config.toml");
  EXPECT_TRUE(cw::edit_with_retry(dir, compute(0), false));
  EXPECT_FALSE(fs::exists(dir / "config.toml"));
}

TEST(RetryEdit, AnalyticsSwitch) {
  TempHome home;
  fs::path dir = home.path() / ".codex";
  fs::path cfg = dir / "config.toml";
  write_file(cfg, "model = \"m\"\n");
  // The flag is privacy mode, not analytics: passing true writes `enabled = false`.
  ASSERT_TRUE(cw::set_analytics_enabled_at(dir, true));
  EXPECT_EQ(read_file(cfg), "model = \"m\"\n\n[analytics]\nenabled = false # larkspan: privacy mode\n");
  // Equal content would not show a needless rewrite, so the modification time is compared as well.
  auto before = fs::last_write_time(cfg);
  ASSERT_TRUE(cw::set_analytics_enabled_at(dir, true));
  EXPECT_EQ(fs::last_write_time(cfg), before) << "nothing to change: nothing written";
  // The bare marker means that the whole table was added, so switching off takes away the header
  // and the blank line before it too.
  ASSERT_TRUE(cw::set_analytics_enabled_at(dir, false));
  EXPECT_EQ(read_file(cfg), "model = \"m\"\n");
  // A value without the marker belongs to the user, and switching privacy mode off leaves it
  // alone.
  write_file(cfg, "[analytics]\nenabled = true\n");
  ASSERT_TRUE(cw::set_analytics_enabled_at(dir, false));
  EXPECT_EQ(read_file(cfg), "[analytics]\nenabled = true\n");
}

// Privacy mode on and then off gives the user's analytics settings back byte for byte: the
// false it writes says what it stands in place of, and a false the user wrote stays.
TEST(RetryEdit, PrivacyModeGivesTheUsersAnalyticsSectionBack) {
  // The marker comment is what makes undoing possible. Alone it means the table was added; "added"
  // means just the key was; `was "..."` keeps the old value, its spacing and its comment as an
  // escaped string. For an inline table the whole table is kept, since a comment cannot stand
  // inside it on that line.
  const struct {
    const char* label;
    std::string users;
    std::string privacy_on;  // empty: privacy mode leaves the text as it is
  } cases[] = {
      {"no analytics table", "model = \"m\"\n",
       "model = \"m\"\n\n[analytics]\nenabled = false # larkspan: privacy mode\n"},
      {"the user's own false, with comments",
       "# no usage data\n[analytics]  # mine\nenabled = false   # opted out\n\n[x]\ny = 1\n", ""},
      {"the user's own false, dotted", "analytics.enabled = false\n", ""},
      {"the user's own false, inline", "analytics = { enabled = false } # mine\n", ""},
      {"the user's true, with comments",
       "[analytics]\n# share usage data\nenabled  =  true # on purpose\nother = 1\n",
       "[analytics]\n# share usage data\nenabled  =  false # larkspan: privacy mode, was \"true # on "
       "purpose\"\nother = 1\n"},
      {"a value of another type", "[analytics]\nenabled = \"yes\"\n",
       "[analytics]\nenabled = false # larkspan: privacy mode, was \"\\\"yes\\\"\"\n"},
      {"a table without the key", "[analytics]  # kept empty\n# later\n\n[x]\n",
       "[analytics]  # kept empty\nenabled = false # larkspan: privacy mode, added\n# later\n\n[x]\n"},
      {"a dotted true", "analytics.enabled = true # dotted\nmodel = \"m\"\n",
       "analytics.enabled = false # larkspan: privacy mode, was \"true # dotted\"\nmodel = \"m\"\n"},
      {"an inline table", "analytics = { enabled = true, x = 1 }   # inline\n",
       "analytics = { enabled = false, x = 1 } # larkspan: privacy mode, was \"{ enabled = true, x = 1 }   "
       "# inline\"\n"},
      {"an inline table without the key", "analytics = {}\n",
       "analytics = { enabled = false } # larkspan: privacy mode, was \"{}\"\n"},
      // A last line without a line feed: the line feed the added table puts after it goes again.
      {"no line feed after the last line", "model = \"m\"\n# my last note",
       "model = \"m\"\n# my last note\n\n[analytics]\nenabled = false # larkspan: privacy mode, no final "
       "line "
       "feed\n"},
      {"a table without the key, last and without a line feed", "[analytics]\nx = 1",
       "[analytics]\nx = 1\nenabled = false # larkspan: privacy mode, added, no final line feed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto on = cw::analytics_text_for_privacy(c.users, true);
    ASSERT_TRUE(on) << on.error().display();
    EXPECT_EQ(*on, c.privacy_on.empty() ? c.users : c.privacy_on);
    // A second pass must recognise the program's own line. Otherwise the marker would record
    // `false` as the user's value and the real one would be lost.
    EXPECT_EQ(cw::disable_analytics_in_text(*on).value(), *on) << "privacy mode on twice";
    const auto off = cw::analytics_text_for_privacy(*on, false);
    ASSERT_TRUE(off) << off.error().display();
    // Compares with the user's text itself, so spacing, comments and an absent final line feed all
    // have to come back.
    EXPECT_EQ(*off, c.users);
  }
  // Something written after the program's line meanwhile ends the file: its line feed stays.
  const auto on = cw::analytics_text_for_privacy("model = \"m\"\n# my last note", true).value();
  EXPECT_EQ(cw::analytics_text_for_privacy(on + "\n[x]\ny = 1\n", false).value(),
            "model = \"m\"\n# my last note\n\n[x]\ny = 1\n");
  // A false under a comment the program does not recognise as its own is left alone.
  for (const std::string users : {"[analytics]\nenabled = false # larkspan: privacy mode, was true\n",
                                  "[analytics]\nenabled = false # larkspan: privacy model\n",
                                  "[analytics]\nenabled = false # larkspan: privacy mode, was \"?\"\n"}) {
    // The first comment has no quotes around the old value, the second runs on past the marker's
    // words, and the third quotes "?", which is no TOML value to put back.
    EXPECT_EQ(cw::analytics_text_for_privacy(users, false).value(), users);
  }
}

TEST(DocumentPaths, DottedKeys) {
  auto doc = larkspan::toml_edit::Document::parse("memories = { extract_model = \"m\" }\ndesktop = \"x\"\n");
  ASSERT_TRUE(doc);
  // A dotted path also reaches into an inline table.
  EXPECT_EQ(cw::get_item_path(*doc, "memories.extract_model")->as_string(), "m");
  // `desktop` holds a string, which cannot have members, so it is replaced by a table. The table
  // is written after the root keys, where its header cannot capture them.
  cw::set_item_path(*doc, "desktop.codeFontSize", larkspan::toml_edit::Item::integer(14));
  EXPECT_EQ(doc->to_string(), "memories = { extract_model = \"m\" }\n\n[desktop]\ncodeFontSize = 14\n");
  EXPECT_EQ(cw::read_desktop_code_font_size(doc->to_string()), boost::json::value(14));
  // Removing the last key takes the emptied table with it.
  cw::remove_item_path(*doc, "desktop.codeFontSize");
  EXPECT_FALSE(doc->contains({"desktop"}));
  EXPECT_EQ(cw::escape_xml_text("a<b&c"), "a&lt;b&amp;c");
  // Existing entities get no special treatment: every `&` is escaped, so text that is already
  // escaped is escaped again.
  EXPECT_EQ(cw::escape_xml_text("&amp;"), "&amp;amp;");
  // The parser's message is kept apart in `source`, and the displayed text is the fixed prefix
  // followed by it.
  auto bad = cw::parse_config_document("x = [");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().source.empty());
  EXPECT_EQ(bad.error().display(), "解析 config.toml 失败: " + bad.error().source);
}

TEST(RuntimePolicy, RequirementsAndChecks) {
  TempHome home;
  fs::path req = home.path() / "ProgramData" / "OpenAI" / "Codex" / "requirements.toml";
  // The 3 is not a string and is skipped when the list is read, leaving "on-request" as the single
  // allowed value.
  write_file(req, "allowed_approval_policies = [\"on-request\", 3]\nallowed_sandbox_modes = []\n");
  ::setenv("ProgramData", (home.path() / "ProgramData").c_str(), 1);
  rp::ManagedRequirements r = rp::load_managed_requirements();
  ::unsetenv("ProgramData");
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.allowed["approval_policy"], std::vector<std::string>{"on-request"});
  EXPECT_EQ(rp::check_managed_value(r, "approval_policy", boost::json::value("never")),
            "`approval_policy` = `never` 被企业策略（requirements.toml）禁止，允许：on-request");
  // An empty list is not the same as no list: it forbids every value, and the message shows that
  // nothing is allowed.
  EXPECT_EQ(rp::check_managed_value(r, "sandbox_mode", boost::json::value("read-only")),
            "`sandbox_mode` = `read-only` 被企业策略（requirements.toml）禁止，允许：（无）");
  EXPECT_EQ(rp::check_managed_value(r, "approval_policy", boost::json::value("on-request")), std::nullopt);
  // With ProgramData unset again the file is no longer found, which also shows that the lookup is
  // made anew on each call and not cached.
  EXPECT_TRUE(rp::load_managed_requirements().files.empty());

  fs::path dir = home.path() / ".codex";
  write_file(dir / "config.toml", "approval_policy = \"never\"\nmodel = \"m\"\n");
  rp::RuntimePolicySettings stored;
  stored.values["approval_policy"] = "on-request";
  // The live "never" is forbidden and its line is dropped. The stored "on-request" is allowed but
  // is not written in its place, and `model` is not affected.
  ASSERT_TRUE(cw::drop_forbidden_policy_values(dir, stored, nullptr, r));
  EXPECT_EQ(read_file(dir / "config.toml"), "model = \"m\"\n");

  // While the policy is enabled, no key counts as stale.
  rp::RuntimePolicySettings on{true, {{"model", "x"}}};
  EXPECT_TRUE(rp::stale_policy_keys(on, {}, {}).empty());
  rp::RuntimePolicySettings off{false, {{"model", "x"}, {"web_search", nullptr}, {"personality", nullptr}}};
  // `web_search` is stale: it has no value any more but is recorded in the third argument.
  // `personality` has no value either but no record, and `model` is excluded by the second
  // argument.
  EXPECT_EQ(rp::stale_policy_keys(off, {"model"}, {{"web_search", "live"}}),
            std::vector<std::string>{"web_search"});
  EXPECT_TRUE(rp::is_key_managed(on, "model"));
  EXPECT_EQ(rp::join_labels({"a", "b"}), "`a`、`b`");
}

TEST(RetryEdit, ReapplyForProviderMarksWebSearch) {
  TempHome home;
  fs::path dir = home.path() / ".codex";
  // Unlike edit_with_retry above, this call treats an absent config.toml as an error.
  auto missing = cw::reapply_app_settings_for_provider(dir, std::nullopt, cw::ProviderDialect::Responses, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Codex 还没有生成配置文件（" + (dir / "config.toml").string() +
                                           "），先打开一次 Codex 或完成连接后再试");

  const std::string live =
      "model = \"gpt-5\"\nmodel_provider = \"m\"\nweb_search = \"disabled\"\n\n[model_providers.m]\n"
      "base_url = \"https://gw.example/v1\"\n";
  write_file(dir / "config.toml", live);
  // The base_url differs from the live one by its trailing slash alone and must still count as the
  // same provider. The different `model` shows that the provider text is not copied into the file.
  const std::string provider =
      "model = \"other\"\nmodel_provider = \"m\"\n[model_providers.m]\nbase_url = "
      "\"https://gw.example/v1/\"\n";
  ASSERT_TRUE(cw::reapply_app_settings_for_provider(dir, provider, cw::ProviderDialect::ChatCompletions, {}));
  EXPECT_EQ(read_file(dir / "config.toml"), live) << "Chat Completions keeps the user's value";
  ASSERT_TRUE(
      cw::reapply_app_settings_for_provider(dir, provider, cw::ProviderDialect::AnthropicMessages, {}));
  // The value was "disabled" already; what is new is the comment, which marks it as set for the
  // provider's sake. apply_app_settings_to_config_over takes account of that mark, as StepsInOrder
  // shows.
  EXPECT_NE(read_file(dir / "config.toml")
                .find("web_search = \"disabled\" # larkspan: provider disables web search"),
            std::string::npos);
}

TEST(RuntimePolicy, ValueChecksFollowTheKeyTable) {
  // Types are strict, so the string "true" is no boolean, and a blank string is no model name.
  // Ranges belong to each key: 999 is refused for model_context_window, yet 0 is fine for
  // project_doc_max_bytes.
  struct Case {
    const char* key;
    boost::json::value value;
    bool ok;
  } cases[] = {{"model_reasoning_effort", "xhigh", true},
               {"model_reasoning_effort", "huge", false},
               {"model_context_window", 999, false},
               {"model_context_window", 200000, true},
               {"hide_agent_reasoning", true, true},
               {"hide_agent_reasoning", "true", false},
               {"model", "  ", false},
               {"project_doc_max_bytes", 0, true}};
  for (const auto& c : cases) {
    auto def = rp::lookup_policy_key(c.key);
    ASSERT_TRUE(def) << c.key;
    EXPECT_EQ(rp::validate_policy_value(*def, c.value).has_value(), c.ok) << c.key;
  }
  EXPECT_FALSE(rp::lookup_policy_key("nope"));
  // The count is pinned, so adding or removing a preference key means changing this number too.
  EXPECT_EQ(larkspan::codex_desktop_prefs::pref_keys().size(), 38u);
  auto font = larkspan::codex_desktop_prefs::lookup_pref_key("codeFontSize");
  ASSERT_TRUE(font);
  EXPECT_EQ(font->min, 8);
  EXPECT_EQ(font->max, 24);
  // Keys are looked up with their exact case.
  EXPECT_FALSE(larkspan::codex_desktop_prefs::lookup_pref_key("codefontsize"));
}

TEST(AppManaged, StepsInOrder) {
  TempHome home;  // the workspace font size is recorded in the data folder's policy ledger
  cw::AppManagedSettings s;
  const char* text = "model = \"m\"\n";
  // With default settings no step applies, and `x = 1` from the live text is not carried into the
  // result.
  EXPECT_EQ(cw::apply_app_settings_to_config_over(text, s, std::string_view("x = 1\n")), text);

  // The live text differs from the text being written on purpose: font size 12 against 9, a theme
  // the other lacks, and chronicle switched on.
  std::string live = "[desktop]\ncodeFontSize = 12\ntheme = \"dark\"\n\n[features]\nchronicle = true\n";
  s.desktop_prefs.enabled = true;
  s.overlay = cw::WorkspaceOverlay{15, {}};
  s.chronicle_paused = true;
  s.privacy_mode = true;
  s.runtime_policy.enabled = true;
  // One key is not in the policy table and must be skipped without holding up the others;
  // `web_search` conflicts with the provider mark in the text below.
  s.runtime_policy.values = {{"unknown_key", 1}, {"model_reasoning_effort", "high"}, {"web_search", "live"}};
  std::string out = cw::apply_app_settings_to_config_over(
      "model = \"m\"\nweb_search = \"disabled\" # larkspan: provider disables web "
      "search\n[desktop]\ncodeFontSize = 9\n",
      s, std::string_view(live));
  auto doc = larkspan::toml_edit::Document::parse(out);
  ASSERT_TRUE(doc) << out;
  // The overlay runs over both texts: 15 wins against the 9 being written and the 12 in the live
  // file, while `theme` is carried over from the live text.
  EXPECT_EQ(doc->get_integer({"desktop", "codeFontSize"}), 15);
  EXPECT_EQ(doc->get_string({"desktop", "theme"}), "dark");
  // Pausing overrides the `true` found in the live text.
  EXPECT_EQ(doc->get_bool({"features", "chronicle"}), false);
  EXPECT_EQ(doc->get_string({"model_reasoning_effort"}), "high");
  // The policy asks for "live", but the line marked as disabled for the provider takes precedence.
  EXPECT_EQ(doc->get_string({"web_search"}), "disabled");
  EXPECT_FALSE(doc->contains({"unknown_key"}));
  EXPECT_EQ(doc->get_bool({"analytics", "enabled"}), false);
  // The ledger pairs the overlay's 15 with the live 12, not with the 9 from the text being
  // written, so it holds the value the user had on disk.
  EXPECT_EQ(rp::load_policy_ledger(home.data_dir()).at("desktop.codeFontSize"),
            (rp::PolicyLedgerEntry{15, 12}));

  // The function returns a plain string and cannot report an error, so unparsable text has to come
  // back as it was, even with privacy mode on.
  cw::AppManagedSettings broken_only_privacy;
  broken_only_privacy.privacy_mode = true;
  EXPECT_EQ(cw::apply_app_settings_to_config_over("x = [", broken_only_privacy, std::string_view("y = [")),
            "x = [");
}

// The text handed to the app-managed step is the one it gives back where no step changes it, not
// a copy: near the size limit each copy is megabytes beside the write's own texts.
TEST(AppManaged, ATextNoStepChangesComesBackWithoutACopy) {
  TempHome home;
  cw::AppManagedSettings s;
  // The filler makes the text far longer than a small-string buffer. A short string lives inside
  // the object, so its address would change on a move as well and the pointer check would mean
  // nothing.
  std::string text = "model = \"m\"\n" + std::string(4096, '#') + "\n";
  const std::string expected = text;
  // Taken before the move, because `text` may not be relied on for its contents afterwards.
  const char* const bytes = text.data();
  const std::string out =
      cw::apply_app_settings_to_config_over(std::move(text), s, std::string_view("x = 1\n"));
  EXPECT_EQ(out, expected);
  EXPECT_EQ(out.data(), bytes) << "the text was copied";
}

// A write over the live text (a workspace policy's, privacy mode's) carries [features] and
// [desktop] from that same text: written as dotted keys of the root, they stay so where they
// stand, and only the policy's own key is added.
TEST(AppManaged, AWriteOverTheLiveTextLeavesItsDottedTablesAsWritten) {
  TempHome home;
  const std::string live =
      "model = \"m\"\nfeatures.web_search_request = true\ndesktop.theme = \"dark\"\n"
      "approval_policy = \"on-request\"\n\n[tui]\nnotifications = true\n";
  write_file(home.path() / ".codex" / "config.toml", live);
  cw::AppManagedSettings plain;
  // Default settings go through the whole edit and must leave the file as it was, dotted keys
  // included.
  ASSERT_TRUE(cw::edit_config_with_retry(home.path() / ".codex", plain));
  EXPECT_EQ(read_file(home.path() / ".codex" / "config.toml"), live);

  cw::AppManagedSettings policy;
  policy.runtime_policy.enabled = true;
  policy.runtime_policy.values = {{"model_verbosity", "low"}};
  ASSERT_TRUE(cw::edit_config_with_retry(home.path() / ".codex", policy));
  const std::string out = read_file(home.path() / ".codex" / "config.toml");
  // The three root lines stay first and in order; the new policy key may not be put between them.
  EXPECT_TRUE(
      out.starts_with("model = \"m\"\nfeatures.web_search_request = true\ndesktop.theme = \"dark\"\n"))
      << out;
  // A [features] or [desktop] header beside the dotted keys would define the same table twice,
  // which TOML rejects, so Codex could not load the file.
  EXPECT_EQ(out.find("[features]"), std::string::npos) << out;
  EXPECT_EQ(out.find("[desktop]"), std::string::npos) << out;
  EXPECT_NE(out.find("model_verbosity = \"low\""), std::string::npos) << out;
}
