// The JSON forms of the settings records: one table per record family. Each row
// reads a text and expects either the compact form written back or the reader's error.
#include <gtest/gtest.h>

#include "settings/app_settings.hpp"
#include "support/record_cases.hpp"

namespace larkspan::settings {
namespace {

using testing::run_record_cases;

constexpr const char* kDefaults =
    R"({"showInTray":true,"minimizeToTrayOnClose":true,"useAppWindowControls":false,"launchOnStartup":false,)"
    R"("silentStartup":false,"enableLocalProxy":false,"enableFailoverToggle":false,"showProfileSwitcher":true,)"
    R"("preserveCodexOfficialAuthOnSwitch":false,"unifyCodexSessionHistory":false,"privacyMode":false,)"
    R"("sharingAutoStart":false,"callOutputDiagnostics":false,)"
    R"("egressProxy":{"openaiViaProxy":false,"relayViaProxy":false,"proxyUrl":""}})";

std::string defaults_with(std::string_view tail_before_close) {
  std::string s = kDefaults;
  s.insert(s.size() - 1, tail_before_close);
  return s;
}

TEST(SettingsRecords, AppSettingsTable) {
  run_record_cases<AppSettings>({
      {"empty object", "{}", kDefaults, ""},
      {"empty array", "[]", kDefaults, ""},
      {"blank text", "  ", "", "EOF while parsing a value at line 1 column 2"},
      {"show in tray null", R"({"showInTray":null})", "",
       "invalid type: null, expected a boolean at line 1 column 18"},
      {"proxy confirmed null", R"({"proxyConfirmed":null})", kDefaults, ""},
      {"language twice", R"({"language":null,"language":"en"})", "",
       "duplicate field `language` at line 1 column 27"},
      {"unknown nested member", R"({"x":{"a":[1,{"b":null}]},"privacyMode":true,"x":1})",
       R"({"showInTray":true,"minimizeToTrayOnClose":true,"useAppWindowControls":false,"launchOnStartup":false,"silentStartup":false,"enableLocalProxy":false,"enableFailoverToggle":false,"showProfileSwitcher":true,"preserveCodexOfficialAuthOnSwitch":false,"unifyCodexSessionHistory":false,"privacyMode":true,"sharingAutoStart":false,"callOutputDiagnostics":false,"egressProxy":{"openaiViaProxy":false,"relayViaProxy":false,"proxyUrl":""}})",
       ""},
      {"unknown malformed", R"({"x":tru})", "", "expected ident at line 1 column 9"},
      {"case differs", R"({"ShowInTray":false})", kDefaults, ""},
      {"retain count max", R"({"backupRetainCount":4294967295})",
       defaults_with(R"(,"backupRetainCount":4294967295)"), ""},
      {"retain count over", R"({"backupRetainCount":4294967296})", "",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
      {"retain count negative", R"({"backupRetainCount":-1})", "",
       "invalid value: integer `-1`, expected u32 at line 1 column 23"},
      {"bytes exponent", R"({"backupMaxTotalBytes":1e3})", "",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 26"},
      {"egress null", R"({"egressProxy":null})", "",
       "invalid type: null, expected struct EgressProxySettings at line 1 column 19"},
      {"webdav null", R"({"webdavSync":null})", kDefaults, ""},
      {"webdav backup kept", R"({"webdavBackup":{"z":1,"a":[true]}})",
       defaults_with(R"(,"webdavBackup":{"z":1,"a":[true]})"), ""},
      {"array of one", "[false]", std::string(kDefaults).replace(14, 4, "false"), ""},
      {"array of nine", "[true,true,false,false,false,false,null,null,7]",
       std::string(kDefaults).insert(std::string(kDefaults).find(",\"enableFailoverToggle\""),
                                     R"(,"usageDashboardRefreshIntervalMs":7)"),
       ""},
      {"trailing character", "{} x", "", "trailing characters at line 1 column 4"},
      {"nested wrong kind", R"({"codexSessionSync":{"autoSync":"yes"}})", "",
       "invalid type: string \"yes\", expected a boolean at line 1 column 37"},
      {"optional record wrong kind", R"({"quorvel":5})", "",
       "invalid type: integer `5`, expected struct QuorvelSettings at line 1 column 12"},
  });
}

TEST(SettingsRecords, AppSettingsArrayFormEndsBeforeCatalogHosts) {
  // 45 elements, each valid for its position; a 46th (catalogHosts, read from an object
  // only) fails where it starts.
  const std::string valid =
      "[true,true,false,false,false,false,null,null,null,false,true,false,false,null,null,null,null,null,"
      "false,false,false,{},null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,"
      "null,null,null,null,null,null,null,null";
  ASSERT_TRUE(parse_app_settings(valid + "]"));
  for (const std::string extra : {"null", "{}", "null,null"}) {
    auto too_long = parse_app_settings(valid + "," + extra + "]");
    ASSERT_FALSE(too_long) << extra;
    EXPECT_EQ(too_long.error().text(),
              "trailing characters at line 1 column " + std::to_string(valid.size() + 2))
        << extra;
  }
  // A bad element before the end is reported first, as in a shorter array.
  auto bad_first = parse_app_settings("[1" + valid.substr(valid.find(',')) + ",null]");
  ASSERT_FALSE(bad_first);
  EXPECT_TRUE(bad_first.error().text().starts_with("invalid type: integer `1`")) << bad_first.error().text();
  EXPECT_TRUE(bad_first.error().text().ends_with("at line 1 column 2")) << bad_first.error().text();
  // In the object form catalogHosts is read as before.
  auto object = parse_app_settings(R"({"catalogHosts":{}})");
  ASSERT_TRUE(object) << object.error().text();
  EXPECT_TRUE(object->catalog_hosts);
}

TEST(SettingsRecords, SyncRecordsTable) {
  run_record_cases<WebDavSyncSettings>({
      {"empty", "{}",
       R"({"enabled":false,"autoSync":false,"baseUrl":"","username":"","password":"","remoteRoot":"larkspan-sync","profile":"default","status":{}})",
       ""},
      {"status null", R"({"status":null})", "",
       "invalid type: null, expected struct WebDavSyncStatus at line 1 column 14"},
      {"status values", R"({"status":{"lastSyncAt":-1,"lastError":null,"lastRemoteEtag":"e"}})",
       R"({"enabled":false,"autoSync":false,"baseUrl":"","username":"","password":"","remoteRoot":"larkspan-sync","profile":"default","status":{"lastSyncAt":-1,"lastRemoteEtag":"e"}})",
       ""},
      {"last sync fraction", R"({"status":{"lastSyncAt":1.5}})", "",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 27"},
      {"last error twice", R"({"status":{"lastError":"a","lastError":"b"}})", "",
       "duplicate field `lastError` at line 1 column 38"},
      {"base url number", R"({"baseUrl":1})", "",
       "invalid type: integer `1`, expected a string at line 1 column 12"},
  });
  run_record_cases<S3SyncSettings>({
      {"array of one", "[true]",
       R"({"enabled":true,"autoSync":false,"region":"","bucket":"","accessKeyId":"","secretAccessKey":"","endpoint":"","remoteRoot":"larkspan-sync","profile":"default","status":{}})",
       ""},
  });
}

TEST(SettingsRecords, FeatureRecordsTable) {
  run_record_cases<CodexSessionSyncSettings>({
      {"empty", "{}",
       R"({"autoSync":false,"syncRootDir":"","deviceName":"","deviceId":"","installRemote":true})", ""},
      {"array", "[true]",
       R"({"autoSync":true,"syncRootDir":"","deviceName":"","deviceId":"","installRemote":true})", ""},
      {"auto sync null", R"({"autoSync":null})", "",
       "invalid type: null, expected a boolean at line 1 column 16"},
  });
  run_record_cases<WebSearchFallbackSettings>({
      {"empty", "{}", R"({"channel":"relay"})", ""},
      {"empty channel", R"({"channel":""})", R"({"channel":""})", ""},
  });
  run_record_cases<ImageGenSettings>({
      {"empty", "{}",
       R"({"channel":"personal","useCustomRelay":false,"relayModel":"","relayBaseUrl":"","relayApiKey":"","personalAspect":"auto","relaySize":"auto","relayQuality":"auto","relayApiFormat":"auto"})",
       ""},
      {"channel null", R"({"channel":null})", "",
       "invalid type: null, expected a string at line 1 column 15"},
      {"relay string bool", R"({"useCustomRelay":"true"})", "",
       "invalid type: string \"true\", expected a boolean at line 1 column 24"},
  });
  run_record_cases<SearchMcpSettings>({{"empty", "{}", R"({"enabled":true})", ""},
                                       {"off", R"({"enabled":false})", R"({"enabled":false})", ""}});
  run_record_cases<OriginOverride>({{"data plane only", R"({"dataPlane":"https://d"})",
                                     R"({"controlPlane":"","dataPlane":"https://d"})", ""}});
  run_record_cases<EgressProxySettings>(
      {{"empty", "{}", R"({"openaiViaProxy":false,"relayViaProxy":false,"proxyUrl":""})", ""}});
  run_record_cases<BuiltinSkillsSettings>({
      {"empty", "{}", R"({"modelRace":{"installed":false,"autoEnabled":false,"models":[]}})", ""},
      {"model race null", R"({"modelRace":null})", "",
       "invalid type: null, expected struct ModelRaceSkillSettings at line 1 column 17"},
      {"models kept", R"({"modelRace":{"models":[" a ","a",""]}})",
       R"({"modelRace":{"installed":false,"autoEnabled":false,"models":[" a ","a",""]}})", ""},
      {"model number", R"({"modelRace":{"models":[1]}})", "",
       "invalid type: integer `1`, expected a string at line 1 column 25"},
  });
  run_record_cases<QuorvelSettings>({
      {"empty", "{}",
       R"({"routingEnabled":true,"mcpEnabled":true,"guardSharing":true,"memoryFilter":true,"delegationRoles":true,"delegationRouting":"shadow"})",
       ""},
      {"routing null", R"({"routingEnabled":null})", "",
       "invalid type: null, expected a boolean at line 1 column 22"},
      {"mode capitals", R"({"delegationRouting":"ON"})", "",
       "unknown variant `ON`, expected one of `off`, `shadow`, `on` at line 1 column 25"},
      {"mode object form", R"({"delegationRouting":{"on":null},"zz":[1,{}]})",
       R"({"routingEnabled":true,"mcpEnabled":true,"guardSharing":true,"memoryFilter":true,"delegationRoles":true,"delegationRouting":"on"})",
       ""},
  });
  run_record_cases<QuorvelOfficialSettings>({
      {"null and empty", R"({"apiKey":null,"model":""})", R"({"apiKey":null,"baseUrl":null,"model":""})", ""},
      {"array", "[]", R"({"apiKey":null,"baseUrl":null,"model":null})", ""},
  });
  run_record_cases<AutoDelegationSettings>({
      {"empty", "{}",
       R"({"enabled":false,"planner":null,"explorer":null,"worker":null,"reviewer":null,"writer":null})", ""},
      {"picker", R"({"picker":{"planner":"p","instructions":"i"}})",
       R"({"enabled":false,"planner":null,"explorer":null,"worker":null,"reviewer":null,"writer":null,"picker":{"planner":"p","instructions":"i"}})",
       ""},
      {"picker without instructions", R"({"picker":{"planner":"p"}})", "",
       "missing field `instructions` at line 1 column 25"},
  });
  run_record_cases<DelegationPicker>({
      {"array of one", R"(["p"])", "",
       "invalid length 1, expected struct DelegationPicker with 2 elements at line 1 column 5"},
      {"array of two", R"(["p","i"])", R"({"planner":"p","instructions":"i"})", ""},
  });
}

TEST(SettingsRecords, PrefMapsTable) {
  run_record_cases<CodexDesktopPrefsSettings>({
      {"empty", "{}", R"({"enabled":false,"values":{}})", ""},
      {"sorted keys", R"({"values":{"b":1,"a":{"z":1,"a":2},"B":2.5}})",
       R"({"enabled":false,"values":{"B":2.5,"a":{"z":1,"a":2},"b":1}})", ""},
      {"repeated value key", R"({"values":{"x":1,"x":2}})", R"({"enabled":false,"values":{"x":2}})", ""},
      {"values null", R"({"values":null})", "", "invalid type: null, expected a map at line 1 column 14"},
      {"array", "[true]", R"({"enabled":true,"values":{}})", ""},
  });
  run_record_cases<CodexFeatureFlagsSettings>({
      {"values array", R"({"values":[]})", "", "invalid type: sequence, expected a map at line 1 column 10"},
      {"wrong kind", "5", "",
       "invalid type: integer `5`, expected struct CodexFeatureFlagsSettings at line 1 column 1"},
  });
}

TEST(SettingsRecords, ModelRoutingTable) {
  run_record_cases<ModelEntry>({
      {"id only", R"({"id":"m"})",
       R"({"id":"m","displayName":null,"ownedBy":null,"exposed":false,"pickerHidden":false,"capabilities":{"reasoning":null,"reasoningEfforts":[],"contextWindow":null,"maxOutputTokens":null,"imageInput":null,"toolCall":null},"capabilitySource":"unknown","upstreamDialect":"auto"})",
       ""},
      {"empty object", "{}", "", "missing field `id` at line 1 column 2"},
      {"empty array", "[]", "",
       "invalid length 0, expected struct ModelEntry with 11 elements at line 1 column 2"},
      {"id twice", R"({"id":"a","id":"a"})", "", "duplicate field `id` at line 1 column 14"},
      {"exposed null", R"({"id":"m","exposed":null})", "",
       "invalid type: null, expected a boolean at line 1 column 24"},
      {"dialect capital", R"({"id":"m","upstreamDialect":"Chat"})", "",
       "unknown variant `Chat`, expected one of `auto`, `responses`, `anthropic`, `chat` at line 1 column "
       "34"},
      {"full entry",
       R"({"serverDialect":null,"supportedEndpointTypes":["openai"],"dialectLearned":{"at":"t","reason":"r"},"upstreamDialect":{"chat":null},"id":"m","capabilities":{"contextWindow":5,"reasoningEfforts":["low"]},"capabilitySource":"modelsDev"})",
       R"({"id":"m","displayName":null,"ownedBy":null,"exposed":false,"pickerHidden":false,"capabilities":{"reasoning":null,"reasoningEfforts":["low"],"contextWindow":5,"maxOutputTokens":null,"imageInput":null,"toolCall":null},"capabilitySource":"modelsDev","upstreamDialect":"chat","supportedEndpointTypes":["openai"],"dialectLearned":{"at":"t","reason":"r"}})",
       ""},
      {"null lists read as empty",
       R"({"id":"m","supportedEndpointTypes":null,"capabilities":{"reasoningEfforts":null}})",
       R"({"id":"m","displayName":null,"ownedBy":null,"exposed":false,"pickerHidden":false,"capabilities":{"reasoning":null,"reasoningEfforts":[],"contextWindow":null,"maxOutputTokens":null,"imageInput":null,"toolCall":null},"capabilitySource":"unknown","upstreamDialect":"auto"})",
       ""},
      {"capabilities null", R"({"id":"m","capabilities":null})", "",
       "invalid type: null, expected struct ModelCapabilities at line 1 column 29"},
      {"empty endpoint types dropped",
       R"({"id":"m","supportedEndpointTypes":[],"serverDialect":"responses"})",
       R"({"id":"m","displayName":null,"ownedBy":null,"exposed":false,"pickerHidden":false,"capabilities":{"reasoning":null,"reasoningEfforts":[],"contextWindow":null,"maxOutputTokens":null,"imageInput":null,"toolCall":null},"capabilitySource":"unknown","upstreamDialect":"auto","serverDialect":"responses"})",
       ""},
  });
  run_record_cases<ConnectionModelRouting>({
      {"models only", R"({"models":[]})", R"({"models":[],"fetchedAt":null})", ""},
      {"array", "[]", R"({"models":[],"fetchedAt":null})", ""},
  });
  run_record_cases<ModelRoutingSettings>({
      {"empty", "{}", R"({"connections":{}})", ""},
      {"sorted and later wins", R"({"connections":{"p2":{},"p1":{"fetchedAt":"a"},"p2":{"fetchedAt":"b"}}})",
       R"({"connections":{"p1":{"models":[],"fetchedAt":"a"},"p2":{"models":[],"fetchedAt":"b"}}})", ""},
      {"connections null", R"({"connections":null})", "",
       "invalid type: null, expected a map at line 1 column 19"},
  });
  run_record_cases<ModelCatalogSourceSettings>({
      {"empty", "{}",
       R"({"source":"mirror","refreshHours":12,"mirrorUrl":"https://data.larkspan.dev/v1/codex/models.json"})",
       ""},
      {"hours string", R"({"refreshHours":"12"})", "",
       "invalid type: string \"12\", expected u32 at line 1 column 20"},
      {"hours over", R"({"refreshHours":4294967296})", "",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
  });
}

TEST(SettingsRecords, CatalogSourceNormalisation) {
  const std::string def = default_model_catalog_url();
  struct Row {
    std::string source, url;
    std::uint32_t hours;
    std::string want_source, want_url;
    std::uint32_t want_hours;
  };
  const std::vector<Row> rows = {
      {" official ", "https://m.example/x.json", 0, "official", "https://m.example/x.json", 12},
      {"Official", "  https://m.example/x.json ", 500, "mirror", "https://m.example/x.json", 168},
      {"", "http://127.0.0.1:8080/m.json", 168, "mirror", "http://127.0.0.1:8080/m.json", 168},
      {"custom", "http://[::1]/m", 1, "mirror", "http://[::1]/m", 1},
      {"mirror", "http://localhost/m", 169, "mirror", "http://localhost/m", 168},
      {"mirror", "http://example.com/m", 4294967295u, "mirror", def, 168},
      {"mirror", "https://user@example.com/m", 12, "mirror", def, 12},
      {"mirror", "https://user:pw@example.com/m", 12, "mirror", def, 12},
      {"mirror", "ftp://example.com/m", 12, "mirror", def, 12},
      {"mirror", "not a url", 12, "mirror", def, 12},
      {"mirror", "https://mirror.example.com/v1/codex/models.json#latest", 12, "mirror",
       "https://mirror.example.com/v1/codex/models.json#latest", 12},
      {"mirror", "http://localhost/m?x=1#top", 12, "mirror", "http://localhost/m?x=1#top", 12},
      {"mirror", "https://user@example.com/m#latest", 12, "mirror", def, 12},
      {"mirror", "https://m.example:65536/x.json", 12, "mirror", def, 12},
      {"mirror", "http://127.0.0.1:65536/m.json", 12, "mirror", def, 12},
      {"mirror", "https://m.example:65535/x.json", 12, "mirror", "https://m.example:65535/x.json", 12},
      // Plain HTTP only to this computer: a name that begins with 127.0.0.1 is not it.
      {"mirror", "http://127.0.0.1.evil.example/m.json", 12, "mirror", def, 12},
      {"mirror", "http://127.0.0.1.evil.example:8080/m.json", 12, "mirror", def, 12},
      {"mirror", "https://192.168.1.5.nip.io/m.json", 12, "mirror", "https://192.168.1.5.nip.io/m.json", 12},
  };
  for (const auto& r : rows) {
    ModelCatalogSourceSettings in;
    in.source = r.source;
    in.mirror_url = r.url;
    in.refresh_hours = r.hours;
    const auto out = normalize_model_catalog_source(in);
    EXPECT_EQ(out.source, r.want_source) << r.url;
    EXPECT_EQ(out.mirror_url, r.want_url) << r.url;
    EXPECT_EQ(out.refresh_hours, r.want_hours) << r.url;
  }
}

TEST(SettingsRecords, LocalMigrationsTable) {
  run_record_cases<LocalMigrations>({
      {"empty object", "{}", "{}", ""},
      {"empty array", "[]", "{}", ""},
      {"null marker", R"({"codexProviderTemplateV1":null})", "{}", ""},
      {"unknown key", R"({"other":{"x":1}})", "{}", ""},
      {"template without ids", R"({"codexProviderTemplateV1":{"completedAt":"t","migratedProviderIds":[]}})",
       R"({"codexProviderTemplateV1":{"completedAt":"t"}})", ""},
      {"template missing completedAt", R"({"codexProviderTemplateV1":{}})", "",
       "missing field `completedAt` at line 1 column 29"},
      {"unify", R"({"codexOfficialHistoryUnifyV1":{"completedAt":"t","targetProviderId":"p"}})",
       R"({"codexOfficialHistoryUnifyV1":{"completedAt":"t","targetProviderId":"p","migratedJsonlFiles":0,"migratedStateRows":0}})",
       ""},
      {"bucket", R"({"codexThirdPartyHistoryProviderBucketV1":{"completedAt":"t","targetProviderId":"p"}})",
       R"({"codexThirdPartyHistoryProviderBucketV1":{"completedAt":"t","targetProviderId":"p","migratedJsonlFiles":0,"migratedStateRows":0,"scannedHistoryFiles":false}})",
       ""},
      {"bucket without target", R"({"codexThirdPartyHistoryProviderBucketV1":{"completedAt":"t"}})", "",
       "missing field `targetProviderId` at line 1 column 61"},
      {"bucket negative rows",
       R"({"codexThirdPartyHistoryProviderBucketV1":{"completedAt":"t","targetProviderId":"p","migratedStateRows":-1}})",
       "", "invalid value: integer `-1`, expected u64 at line 1 column 106"},
  });
  run_record_cases<CodexProviderTemplateMigration>({
      {"empty array", "[]", "",
       "invalid length 0, expected struct CodexProviderTemplateMigration with 2 elements at line 1 column 2"},
      {"one element", R"(["t"])", R"({"completedAt":"t"})", ""},
  });
  run_record_cases<CodexOfficialHistoryUnifyMigration>({
      {"one element", R"(["t"])", "",
       "invalid length 1, expected struct CodexOfficialHistoryUnifyMigration with 5 elements at line 1 "
       "column 5"},
      {"completedAt null", R"({"completedAt":null,"targetProviderId":"p"})", "",
       "invalid type: null, expected a string at line 1 column 19"},
      {"max count",
       R"({"completedAt":"t","targetProviderId":"p","migratedJsonlFiles":18446744073709551615,"codexConfigDir":"/c"})",
       R"({"completedAt":"t","targetProviderId":"p","migratedJsonlFiles":18446744073709551615,"migratedStateRows":0,"codexConfigDir":"/c"})",
       ""},
      {"fraction", R"({"completedAt":"t","targetProviderId":"p","migratedJsonlFiles":1.0})", "",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 66"},
  });
}

}  // namespace
}  // namespace larkspan::settings
