// The login vault record: its strict form, the invariants every read checks, the
// canonical claim id and the reader's path rules.
#include "accounts/codex_auth_vault.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_home.hpp"

namespace larkspan::codex_auth_vault {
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
       R"("credentialSnapshot":{)" + origin + R"(,"snapshotRevision":3,"apiKey":"k"}})",
       true},
      {R"({"credentialId":"a.b:c_d-9","vaultRevision":1})", true},
      {R"({"claimId":null,"credentialId":"c","vaultRevision":1,"issuanceSequence":null,"credentialSnapshot":null})", true},
      {R"({"credentialId":"c","vaultRevision":0})", false},
      {R"({"credentialId":"c","vaultRevision":1,"issuanceSequence":0})", false},
      {R"({"credentialId":"c d","vaultRevision":1})", false},
      {R"({"credentialId":"","vaultRevision":1})", false},
      {R"({"credentialId":")" + std::string(129, 'c') + R"(","vaultRevision":1})", false},
      {R"({"vaultRevision":1})", false},
      {R"({"credentialId":"c","vaultRevision":1,"extra":1})", false},
      {R"({"credentialId":"c","credentialId":"d","vaultRevision":1})", false},
      {R"({"claimId":"AAECAwQFBgcICQoLDA0O","credentialId":"c","vaultRevision":1})", false},    // 15 bytes
      {R"({"claimId":"AAECAwQFBgcICQoLDA0ODx","credentialId":"c","vaultRevision":1})", false},  // trailing bits
      {R"({"claimId":"AAECAwQFBgcICQoLDA0ODw==","credentialId":"c","vaultRevision":1})", false},
      {R"({"claimId":"AAECAwQFBgcICQoLDA0OD+","credentialId":"c","vaultRevision":1})", false},
      {R"({"credentialId":"c","vaultRevision":2,"credentialSnapshot":{)" + origin + R"(,"snapshotRevision":1}})", false},
      {R"({"credentialId":"c","vaultRevision":1,"credentialSnapshot":{"controlPlaneOrigin":"","snapshotRevision":1}})", false},
      {R"({"credentialId":"c","vaultRevision":1,"credentialSnapshot":{"controlPlaneOrigin":"a\u0007b","snapshotRevision":1}})", false},
      {R"({"credentialId":"c","vaultRevision":1,"credentialSnapshot":{)" + origin + R"(,"snapshotRevision":1,"apiKey":"a\u0085b"}})", false},
      {R"({"credentialId":"c","vaultRevision":1,"credentialSnapshot":{)" + origin + R"(,"snapshotRevision":1,"apiKey":""}})", false},
      {R"({"credentialId":"c","vaultRevision":1,"credentialSnapshot":{)" + origin + R"(,"snapshotRevision":1,"x":1}})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_vault_record(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    if (!c.valid && !parsed) EXPECT_EQ(parsed.error().display(), "登录保险库记录格式无效") << c.text;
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
  for (std::string_view bad : {"", "AAECAwQFBgcICQoLDA0OD", "AAECAwQFBgcICQoLDA0ODw=", "AAECAwQFBgcICQoLDA0OD/"}) {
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

}  // namespace
}  // namespace larkspan::codex_auth_vault
