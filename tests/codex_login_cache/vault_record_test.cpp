// The login vault record: its strict form, the invariants every read checks, the
// canonical claim id and the reader's path rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "codex/login_cache/login_checks.hpp"
#include "codex/login_cache/receipt_file.hpp"
#include "support/temp_home.hpp"

namespace larkspan::codex_login_cache {
namespace {

constexpr std::string_view kClaim = "AAECAwQFBgcICQoLDA0ODw";  // bytes 0..15

TEST(VaultRecord, InvariantsOfTheStoredRecord) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::string origin = R"("controlPlaneOrigin":"https://console.example")";
  const std::vector<Case> cases = {
      {R"({"claimId":"AAECAwQFBgcICQoLDA0ODw","credentialId":"cred-1","vaultRevision":3,"issuanceSequence":5,)"
       R"("credentialSnapshot":{)" +
           origin + R"(,"snapshotRevision":3,"apiKey":"k"}})",
       true},
      {R"({"credentialId":"a.b:c_d-9","vaultRevision":1})", true},
      {R"({"claimId":null,"credentialId":"c","vaultRevision":1,"issuanceSequence":null,"credentialSnapshot":null})",
       true},
      {R"({"credentialId":"c","vaultRevision":0})", false},
      {R"({"credentialId":"c","vaultRevision":1,"issuanceSequence":0})", false},
      {R"({"credentialId":"c d","vaultRevision":1})", false},
      {R"({"credentialId":"","vaultRevision":1})", false},
      {R"({"credentialId":")" + std::string(129, 'c') + R"(","vaultRevision":1})", false},
      {R"({"vaultRevision":1})", false},
      {R"({"credentialId":"c","vaultRevision":1,"extra":1})", false},
      {R"({"credentialId":"c","credentialId":"d","vaultRevision":1})", false},
      {R"({"claimId":"AAECAwQFBgcICQoLDA0O","credentialId":"c","vaultRevision":1})", false},  // 15 bytes
      {R"({"claimId":"AAECAwQFBgcICQoLDA0ODx","credentialId":"c","vaultRevision":1})",
       false},  // trailing bits
      {R"({"claimId":"AAECAwQFBgcICQoLDA0ODw==","credentialId":"c","vaultRevision":1})", false},
      {R"({"claimId":"AAECAwQFBgcICQoLDA0OD+","credentialId":"c","vaultRevision":1})", false},
      {R"({"credentialId":"c","vaultRevision":2,"credentialSnapshot":{)" + origin +
           R"(,"snapshotRevision":1}})",
       false},
      {R"({"credentialId":"c","vaultRevision":1,"credentialSnapshot":{"controlPlaneOrigin":"","snapshotRevision":1}})",
       false},
      {R"({"credentialId":"c","vaultRevision":1,"credentialSnapshot":{"controlPlaneOrigin":"a\u0007b","snapshotRevision":1}})",
       false},
      {R"({"credentialId":"c","vaultRevision":1,"credentialSnapshot":{)" + origin +
           R"(,"snapshotRevision":1,"apiKey":"a\u0085b"}})",
       false},
      {R"({"credentialId":"c","vaultRevision":1,"credentialSnapshot":{)" + origin +
           R"(,"snapshotRevision":1,"apiKey":""}})",
       false},
      {R"({"credentialId":"c","vaultRevision":1,"credentialSnapshot":{)" + origin +
           R"(,"snapshotRevision":1,"x":1}})",
       false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_vault_record(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    if (!c.valid && !parsed) {
      EXPECT_EQ(parsed.error().display(), "登录保险库记录格式无效") << c.text;
    }
  }
  auto full = parse_vault_record(cases[0].text);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->claim_id, std::string(kClaim));
  EXPECT_EQ(full->issuance_sequence, 5u);
  ASSERT_TRUE(full->credential_snapshot);
  EXPECT_EQ(full->credential_snapshot->api_key, "k");
}

TEST(VaultRecord, CanonicalBase64UrlFields) {
  auto claim = decode_base64url_field(kClaim, 16);
  ASSERT_TRUE(claim);
  ASSERT_EQ(claim->size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(static_cast<unsigned char>((*claim)[i]), i);
  auto key = decode_base64url_field(std::string(43, '_').substr(0, 42) + "8", 32);
  EXPECT_TRUE(key) << "32 bytes: 43 characters, the last with two zero bits";
  for (std::string_view bad :
       {"", "AAECAwQFBgcICQoLDA0OD", "AAECAwQFBgcICQoLDA0ODw=", "AAECAwQFBgcICQoLDA0OD/"}) {
    auto refused = decode_base64url_field(bad, 16);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().display(), "配置与登录 Key 格式无效");
  }
}

TEST(VaultRecord, ReadingTheFile) {
  larkspan::testing::TempHome home;
  const auto path = get_receipt_path();
  EXPECT_EQ(path.filename(), "codex-auth-receipt.json");
  auto missing = read_vault_record(path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  larkspan::testing::write_file(path, R"({"credentialId":"c","vaultRevision":7})");
  auto read = read_vault_record(path);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->vault_revision, 7u);

  larkspan::testing::write_file(path, R"({"credentialId":"c","vaultRevision":0})");
  EXPECT_EQ(read_vault_record(path).error().display(), "登录保险库记录格式无效");
  EXPECT_TRUE(std::filesystem::exists(path)) << "a bad record is left where it is";

  larkspan::testing::write_file(path, std::string(kMaxRecordBytes + 1, ' '));
  EXPECT_EQ(read_vault_record(path).error().display(), "登录保险库记录路径无效");
  std::filesystem::remove(path);
  const auto target = home.path() / "elsewhere.json";
  larkspan::testing::write_file(target, R"({"credentialId":"c","vaultRevision":7})");
  std::filesystem::create_symlink(target, path);
  EXPECT_EQ(read_vault_record(path).error().display(), "登录保险库记录路径无效");
}

TEST(VaultRecord, SavedCompactOwnerOnlyAndWithinTheLimit) {
  larkspan::testing::TempHome home;
  const auto path = get_receipt_path();
  VaultReceipt bare{std::nullopt, "cred", 4, std::nullopt, std::nullopt};
  ASSERT_TRUE(save_vault_record(path, bare));
  EXPECT_EQ(larkspan::testing::read_file(path), R"({"credentialId":"cred","vaultRevision":4})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto built =
      build_vault_receipt({std::string(kClaim), "cred", 5, 6}, "http://127.0.0.1:9", std::string("key"));
  ASSERT_TRUE(built);
  ASSERT_TRUE(save_vault_record(path, *built));
  EXPECT_EQ(
      larkspan::testing::read_file(path),
      R"({"claimId":"AAECAwQFBgcICQoLDA0ODw","credentialId":"cred","vaultRevision":5,"issuanceSequence":6,)"
      R"("credentialSnapshot":{"controlPlaneOrigin":"http://127.0.0.1:9","snapshotRevision":5,"apiKey":"key"}})");

  // 32,768 bytes are written, one more is refused before anything changes.
  VaultReceipt big = *built;
  const std::size_t fixed = write_vault_receipt(big).size() - 3;  // without the key's text
  big.credential_snapshot->api_key = std::string(kMaxRecordBytes - fixed, 'k');
  ASSERT_EQ(write_vault_receipt(big).size(), kMaxRecordBytes);
  ASSERT_TRUE(save_vault_record(path, big));
  const std::string before = larkspan::testing::read_file(path);
  big.credential_snapshot->api_key->push_back('k');
  EXPECT_EQ(save_vault_record(path, big).error().display(), "登录保险库记录超过大小限制");
  EXPECT_EQ(larkspan::testing::read_file(path), before);
}

TEST(VaultRecord, CorruptRecordIsQuarantined) {
  larkspan::testing::TempHome home;
  const auto path = get_receipt_path();
  larkspan::testing::write_file(path, R"({"credentialId":"c","vaultRevision":0})");
  auto read = quarantine_corrupt_record(path);
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(path.parent_path() / "codex-auth-receipt.json.corrupt"));
}

TEST(VaultRecord, AdvancingTheSnapshotRevisionMovesBothRevisionsUpOnly) {
  larkspan::testing::TempHome home;
  const auto path = get_receipt_path();
  const VaultReceipt synced =
      build_vault_receipt({std::string(kClaim), "cred", 5, 6}, "http://127.0.0.1:9", std::nullopt).value();
  ASSERT_TRUE(save_vault_record(path, synced));
  struct Case {
    std::string name;
    VaultReceipt record;
    std::uint64_t revision;
    std::string error;  // empty: saved
  };
  const Case cases[] = {
      {"no background sync settings",
       {std::nullopt, "cred", 5, std::nullopt, std::nullopt},
       9,
       "登录保险库记录缺少后台同步配置"},
      {"the same revision", synced, 5, "后台登录凭据版本没有前进"},
      {"an older revision", synced, 4, "后台登录凭据版本没有前进"},
  };
  for (const auto& c : cases) {
    auto advanced = codex_login_cache::advance_snapshot_revision(c.record, c.revision, path);
    ASSERT_FALSE(advanced) << c.name;
    EXPECT_EQ(advanced.error().display(), c.error) << c.name;
    EXPECT_EQ(read_vault_record(path).value()->vault_revision, 5u) << c.name << ": nothing saved";
  }
  ASSERT_TRUE(codex_login_cache::advance_snapshot_revision(synced, 8, path));
  const auto saved = read_vault_record(path).value().value();
  EXPECT_EQ(saved.vault_revision, 8u);
  EXPECT_EQ(saved.credential_snapshot->snapshot_revision, 8u);
  EXPECT_EQ(saved.issuance_sequence, std::optional<std::uint64_t>(6));
  EXPECT_EQ(saved.claim_id, std::optional<std::string>(std::string(kClaim)));
}

TEST(VaultRecord, OnlyNewerClaimsAreApplied) {
  const VaultReceipt with_sequence{std::string(kClaim), "cred", 5, 5, std::nullopt};
  const VaultReceipt without_sequence{std::nullopt, "cred", 5, std::nullopt, std::nullopt};
  struct Case {
    std::string name;
    const VaultReceipt& saved;
    AppliedClaim claim;
    std::string error;  // empty: accepted
  };
  const std::string other = "BAECAwQFBgcICQoLDA0ODw";
  const Case cases[] = {
      {"same claim",
       with_sequence,
       {std::string(kClaim), "other", 9, 9},
       "这条连接码已在本机应用，请重新获取 Key"},
      {"another credential", with_sequence, {other, "other", 1, 1}, ""},
      {"same sequence, higher revision",
       with_sequence,
       {other, "cred", 6, 5},
       "这份官方登录配置不是更新版本，请重新获取 Key"},
      {"higher sequence, same revision", with_sequence, {other, "cred", 5, 6}, ""},
      {"lower revision",
       with_sequence,
       {other, "cred", 4, 9},
       "这份官方登录配置不是更新版本，请重新获取 Key"},
      {"no sequence, equal revision",
       without_sequence,
       {other, "cred", 5, 9},
       "这份官方登录配置不是更新版本，请重新获取 Key"},
      {"no sequence, higher revision", without_sequence, {other, "cred", 6, 1}, ""},
  };
  for (const auto& c : cases) {
    auto checked = check_newer_than_receipt(c.saved, c.claim);
    EXPECT_EQ(checked.has_value(), c.error.empty()) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().display(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace larkspan::codex_login_cache
