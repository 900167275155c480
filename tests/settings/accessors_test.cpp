#include "settings/accessors.hpp"

#include <gtest/gtest.h>

#include "base/config/paths.hpp"
#include "settings/model_routing_writes.hpp"
#include "settings/settings.hpp"
#include "settings_fixture.hpp"

namespace larkspan::settings {
namespace {

TEST_F(SettingsTest, BackupGettersApplyTheirFallbacks) {
  struct Row {
    std::string json;
    std::uint32_t count;
    std::uint64_t bytes;
  };
  const std::vector<Row> rows = {
      {"{}", 10, 2'147'483'648ULL},
      {R"({"backupRetainCount":0,"backupMaxTotalBytes":1000})", 1, 67'108'864ULL},
      {R"({"backupRetainCount":5,"backupMaxTotalBytes":3000000000})", 5, 3'000'000'000ULL},
  };
  for (const auto& r : rows) {
    write_settings(r.json);
    reload();
    EXPECT_EQ(get_backup_retain_count(), r.count) << r.json;
    EXPECT_EQ(get_backup_max_total_bytes(), r.bytes) << r.json;
  }
  ASSERT_TRUE(set_backup_policy(0, 1000));
  EXPECT_EQ(get_app_settings().backup_retain_count, 0u);
  EXPECT_EQ(get_app_settings().backup_max_total_bytes, 67'108'864ULL);
  EXPECT_EQ(get_backup_retain_count(), 1u);
}

TEST_F(SettingsTest, FeatureGettersGiveDefaultsForAbsentRecords) {
  EXPECT_EQ(get_codex_session_sync(), CodexSessionSyncSettings{});
  EXPECT_TRUE(get_codex_session_sync().install_remote);
  const auto prefs = get_codex_desktop_prefs();
  EXPECT_FALSE(prefs.enabled);
  EXPECT_EQ(
      record::to_compact(prefs),
      R"({"enabled":false,"values":{"conversationDetailMode":"STEPS_COMMANDS","reduced-motion-preference":"on"}})");
  EXPECT_TRUE(get_codex_runtime_policy().values.empty());
  EXPECT_TRUE(get_codex_feature_flags().values.empty());
  EXPECT_EQ(get_web_search_fallback().channel, "relay");
  EXPECT_EQ(get_builtin_skills(), BuiltinSkillsSettings{});
  EXPECT_EQ(get_auto_delegation(), AutoDelegationSettings{});
  EXPECT_EQ(get_model_catalog_source(), ModelCatalogSourceSettings{});
  EXPECT_FALSE(is_first_run_notice_confirmed());

  write_settings(R"({"codexDesktopPrefs":{},"modelCatalogSource":{"refreshHours":0,"mirrorUrl":"ftp://x"}})");
  reload();
  EXPECT_TRUE(get_codex_desktop_prefs().values.empty());
  EXPECT_EQ(get_model_catalog_source(), ModelCatalogSourceSettings{});
}

TEST_F(SettingsTest, CatalogueHostsAreCheckedWhenStoredAndWhenRead) {
  // Nothing stored: the public hosts, and nothing is written.
  auto defaults = get_catalog_hosts();
  ASSERT_TRUE(defaults) << defaults.error().display();
  EXPECT_EQ(defaults->chatgpt_origin, "https://chatgpt.com");
  EXPECT_EQ(defaults->models_dev_origin, "https://models.dev");
  EXPECT_FALSE(defaults->extra_ca_file);
  EXPECT_FALSE(get_app_settings().catalog_hosts);

  struct Case {
    std::string chatgpt;
    std::string models_dev;
    std::optional<std::string> ca;
    std::string stored;  // empty: refused, and the error names this text
    std::string refused_key = {};
  };
  const std::vector<Case> cases = {
      {" https://ChatGPT.example:443/ ", "http://127.0.0.1:8123", " /etc/lk/ca.pem ",
       R"({"chatgptOrigin":"https://chatgpt.example","modelsDevOrigin":"http://127.0.0.1:8123","extraCaFile":"/etc/lk/ca.pem"})"},
      {"http://localhost:9000", "http://[::1]:9001", "  ",
       R"({"chatgptOrigin":"http://localhost:9000","modelsDevOrigin":"http://[::1]:9001"})"},
      // Plain http to any form of this machine.
      {"http://localhost.:9000", "http://[::ffff:127.0.0.1]:9001", std::nullopt,
       R"({"chatgptOrigin":"http://localhost.:9000","modelsDevOrigin":"http://[::ffff:7f00:1]:9001"})"},
      {"http://app.localhost", "http://127.1:9002", std::nullopt,
       R"({"chatgptOrigin":"http://app.localhost","modelsDevOrigin":"http://127.0.0.1:9002"})"},
      {"http://[::ffff:10.0.0.1]", "https://models.dev", std::nullopt, "", "chatgptOrigin"},
      {"http://chatgpt.example", "https://models.dev", std::nullopt, "", "chatgptOrigin"},
      {"https://chatgpt.example/backend-api", "https://models.dev", std::nullopt, "", "chatgptOrigin"},
      {"https://user:pw@chatgpt.example", "https://models.dev", std::nullopt, "", "chatgptOrigin"},
      {"https://chatgpt.com", "models.dev", std::nullopt, "", "modelsDevOrigin"},
      {"https://chatgpt.com", "https://models.dev?x=1", std::nullopt, "", "modelsDevOrigin"},
      {"https://chatgpt.com", "https://models.dev", "certs/ca.pem", "", "extraCaFile"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(set_catalog_hosts(CatalogHostsSettings{}));
    const auto before = read_settings();
    auto saved = set_catalog_hosts(CatalogHostsSettings{c.chatgpt, c.models_dev, c.ca});
    if (c.stored.empty()) {
      ASSERT_FALSE(saved) << c.chatgpt << " " << c.models_dev;
      EXPECT_NE(saved.error().display().find("catalogHosts." + c.refused_key), std::string::npos)
          << saved.error().display();
      EXPECT_EQ(read_settings(), before) << "a refused value stores nothing";
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(record::to_compact(*get_app_settings().catalog_hosts), c.stored);
    reload();
    EXPECT_EQ(record::to_compact(get_catalog_hosts().value()), c.stored) << "kept in settings.json";
  }

  // A value edited by hand into settings.json is refused where it is read.
  write_settings(R"({"catalogHosts":{"chatgptOrigin":"ftp://chatgpt.example"}})");
  reload();
  auto edited = get_catalog_hosts();
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().display(),
            "catalogHosts.chatgptOrigin \"ftp://chatgpt.example\" is not a usable address: give "
            "https://host[:port] "
            "(http only for this computer, such as localhost, 127.x.x.x or [::1]) without user info, path, "
            "query or "
            "fragment");
}

TEST_F(SettingsTest, UiLanguageAcceptsOnlyTheFourAndSkipsUnchanged) {
  for (const std::string bad : {"zh-CN", " en ", "EN", ""}) {
    auto r = set_ui_language(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, AppErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, "unsupported language " + bad);
  }
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  auto changed = set_ui_language("ja");
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  std::filesystem::remove(settings_file());
  auto again = set_ui_language("ja");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_FALSE(std::filesystem::exists(settings_file()));  // no save when unchanged
}

TEST_F(SettingsTest, SetLanguageStoresTrimmedOrDrops) {
  ASSERT_TRUE(set_language(" ja "));
  EXPECT_EQ(get_app_settings().language, "ja");
  std::filesystem::remove(settings_file());
  ASSERT_TRUE(set_language("klingon"));
  EXPECT_FALSE(get_app_settings().language);
  EXPECT_TRUE(std::filesystem::exists(settings_file()));
}

TEST_F(SettingsTest, CodexConfigDirExpandsTheProfileFolder) {
  const auto profile = config::get_profile_dir();
  ASSERT_TRUE(profile);
  struct Row {
    std::string stored;
    std::filesystem::path expected;
  };
  const std::vector<Row> rows = {
      {"~", *profile},
      {"~/codex", *profile / "codex"},
      {"~\\\\codex", *profile / "codex"},
      {"~user/codex", "~user/codex"},
      {"/abs/codex", "/abs/codex"},
  };
  for (const auto& r : rows) {
    write_settings(R"({"codexConfigDir":")" + r.stored + R"("})");
    reload();
    EXPECT_EQ(get_codex_config_dir_override(), r.expected) << r.stored;
  }
}

TEST_F(SettingsTest, CurrentProviderResolution) {
  std::vector<std::string> asked;
  CodexProviderLookup lookup{
      [&](const std::string& id) -> AppResult<bool> {
        asked.push_back(id);
        return id == "live";
      },
      []() -> AppResult<std::optional<std::string>> { return std::optional<std::string>("db-current"); },
  };
  auto none = resolve_current_provider_codex(lookup);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "db-current");
  EXPECT_TRUE(asked.empty());

  ASSERT_TRUE(set_current_provider_codex("live"));
  EXPECT_EQ(*resolve_current_provider_codex(lookup), "live");

  ASSERT_TRUE(set_current_provider_codex("deleted"));
  EXPECT_EQ(*resolve_current_provider_codex(lookup), "db-current");
  EXPECT_FALSE(get_current_provider_codex());  // the stale id was cleared
  EXPECT_EQ(read_settings().find("currentProviderCodex"), std::string::npos);

  ASSERT_TRUE(set_current_provider_codex("any"));
  CodexProviderLookup failing{
      [](const std::string&) -> AppResult<bool> { return fail(AppError::database("boom")); },
      []() -> AppResult<std::optional<std::string>> { return std::nullopt; }};
  auto err = resolve_current_provider_codex(failing);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().display(), "数据库错误: boom");
}

TEST_F(SettingsTest, SessionSyncDeviceIdIsGeneratedOnceAndStored) {
  write_settings(R"({"codexSessionSync":{"deviceId":"   "}})");
  const auto first = persist_session_sync_device_id();
  ASSERT_EQ(first.device_id.size(), 36u);
  EXPECT_EQ(first.device_id[14], '4');
  EXPECT_EQ(first.device_id, get_codex_session_sync().device_id);
  reload();
  EXPECT_EQ(persist_session_sync_device_id().device_id, first.device_id);
}

TEST_F(SettingsTest, ProvisionSnapshotPutsBackSwitchesAndRoutingEntry) {
  ConnectionModelRouting before;
  before.fetched_at = "t0";
  AppSettings snapshot = get_app_settings();
  snapshot.model_routing.emplace().connections["conn"] = before;
  ASSERT_TRUE(update_app_settings([](AppSettings& s) {
    s.launch_on_startup = true;
    s.preserve_codex_official_auth_on_switch = true;
    s.model_routing.emplace().connections["conn"].fetched_at = "t1";
  }));
  ASSERT_TRUE(restore_provision_snapshot(snapshot, "conn"));
  auto s = get_app_settings();
  EXPECT_FALSE(s.launch_on_startup);
  EXPECT_FALSE(s.preserve_codex_official_auth_on_switch);
  EXPECT_EQ(s.model_routing->connections.at("conn").fetched_at, "t0");

  ASSERT_TRUE(restore_provision_snapshot(AppSettings{}, "conn"));
  EXPECT_FALSE(get_app_settings().model_routing);
}

// ---- model-routing writes ---------------------------------------------------------

ModelEntry model(std::string id, ModelDialect dialect = ModelDialect::Auto) {
  ModelEntry m;
  m.id = std::move(id);
  m.upstream_dialect = dialect;
  return m;
}

std::vector<ModelEntry> models_of(std::string_view key) {
  auto s = get_app_settings();
  return s.model_routing->connections.at(std::string(key)).models;
}

TEST_F(SettingsTest, RemovingFromAnUnknownConnectionCreatesItsEntry) {
  ASSERT_TRUE(remove_routed_model("gw", "nothing"));
  EXPECT_TRUE(models_of("gw").empty());
  EXPECT_NE(read_settings().find(R"("gw": {)"), std::string::npos);
}

TEST_F(SettingsTest, PickerHiddenAlsoExposes) {
  ASSERT_TRUE(upsert_routed_model("gw", model("a")));
  bool found = false;
  ASSERT_TRUE(set_model_picker_hidden("gw", "a", true, found));
  EXPECT_TRUE(found);
  EXPECT_TRUE(models_of("gw")[0].picker_hidden);
  EXPECT_TRUE(models_of("gw")[0].exposed);
  ASSERT_TRUE(set_model_picker_hidden("gw", "a", false, found));
  EXPECT_TRUE(models_of("gw")[0].exposed);
  bool missing = false;
  ASSERT_TRUE(set_model_picker_hidden("gw", "zz", true, missing));
  EXPECT_FALSE(missing);
}

TEST_F(SettingsTest, UpsertKeepsSourceOnlyForEqualCapabilities) {
  auto stored = model("m");
  stored.capabilities.reasoning_efforts = {"low", "high"};
  stored.capabilities.context_window = 100;
  stored.capability_source = CapabilitySource::ModelsDev;
  ASSERT_TRUE(upsert_routed_model("gw", stored));
  ASSERT_TRUE(update_app_settings([](AppSettings& s) {
    s.model_routing->connections["gw"].models[0].server_dialect = ModelDialect::Chat;
  }));

  auto reordered = stored;
  reordered.capabilities.reasoning_efforts = {" high ", "low", "", "low"};
  reordered.capability_source = CapabilitySource::Manual;
  ASSERT_TRUE(upsert_routed_model("gw", reordered));
  EXPECT_EQ(models_of("gw")[0].capability_source, CapabilitySource::ModelsDev);
  EXPECT_EQ(models_of("gw")[0].server_dialect, ModelDialect::Chat);

  auto changed = stored;
  changed.capabilities.context_window = 200;
  changed.capability_source = CapabilitySource::Manual;
  ASSERT_TRUE(upsert_routed_model("gw", changed));
  EXPECT_EQ(models_of("gw")[0].capability_source, CapabilitySource::Manual);

  auto fresh = model("n");
  fresh.server_dialect = ModelDialect::Responses;
  ASSERT_TRUE(upsert_routed_model("gw", fresh));
  ASSERT_EQ(models_of("gw").size(), 2u);
  EXPECT_FALSE(models_of("gw")[1].server_dialect);
}

TEST_F(SettingsTest, LearnedDialectRules) {
  ASSERT_TRUE(upsert_routed_model("gw", model("r", ModelDialect::Responses)));
  ASSERT_TRUE(upsert_routed_model("gw", model("a", ModelDialect::Auto)));
  const LearnedDialect learned{"2026-01-01T00:00:00+00:00", "chat only"};
  ModelCapabilities facts;
  facts.tool_call = true;
  ASSERT_TRUE(record_learned_dialect("gw", "r", learned, model("r")));
  ASSERT_TRUE(record_learned_dialect("gw", "a", learned, model("a")));
  ASSERT_TRUE(record_learned_dialect("gw", "new", learned,
                                     new_routed_model("new", false, ModelDialect::Chat, facts)));
  const auto list = models_of("gw");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_FALSE(list[0].dialect_learned);
  EXPECT_EQ(list[0].upstream_dialect, ModelDialect::Responses);
  EXPECT_EQ(list[1].upstream_dialect, ModelDialect::Chat);
  EXPECT_EQ(list[1].dialect_learned, learned);
  EXPECT_EQ(list[2].upstream_dialect, ModelDialect::Chat);
  EXPECT_FALSE(list[2].exposed);
  EXPECT_EQ(list[2].capability_source, CapabilitySource::ModelsDev);
  EXPECT_EQ(list[2].capabilities.tool_call, true);
}

TEST_F(SettingsTest, ExposeFetchAndRemove) {
  ASSERT_TRUE(
      set_model_exposed("gw", "x", true, new_routed_model("x", true, ModelDialect::Auto, std::nullopt)));
  EXPECT_TRUE(models_of("gw")[0].exposed);
  EXPECT_EQ(models_of("gw")[0].capability_source, CapabilitySource::Unknown);
  ASSERT_TRUE(store_fetched_models(
      "gw",
      [](const ConnectionModelRouting& stored) {
        auto list = stored.models;
        list.push_back(model("y"));
        list.push_back(model("x"));
        return list;
      },
      "2026-12-16T00:00:00+00:00"));
  EXPECT_EQ(models_of("gw").size(), 3u);
  EXPECT_EQ(get_app_settings().model_routing->connections.at("gw").fetched_at, "2026-12-16T00:00:00+00:00");
  ASSERT_TRUE(remove_routed_model("gw", "x"));
  ASSERT_EQ(models_of("gw").size(), 1u);
  EXPECT_EQ(models_of("gw")[0].id, "y");
}

TEST_F(SettingsTest, SavingDisabledFailsEverySetter) {
  std::filesystem::create_directories(settings_file());
  const std::vector<std::pair<std::string, std::function<AppResult<void>()>>> setters = {
      {"language", [] { return set_language("en"); }},
      {"egress", [] { return set_egress_proxy({}); }},
      {"image", [] { return set_image_gen({}); }},
      {"routing", [] { return remove_routed_model("gw", "m"); }},
      {"quorvel", [] { return set_quorvel({}); }},
      {"origin", [] { return set_lk_dev_origin_override(std::nullopt); }},
  };
  for (const auto& [name, setter] : setters) {
    auto r = setter();
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, "settings.unreadable_not_saved") << name;
  }
  EXPECT_EQ(get_app_settings(), AppSettings{});
}

}  // namespace
}  // namespace larkspan::settings
