#include "platform/secret_store.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/data_protection.hpp"
#include "support/desktop_bus/private_session_bus.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::platform {
namespace {

/// The opened value, or the error's text.
std::string opened(const AppResult<std::string>& result) {
  return result ? *result : "error: " + result.error().display();
}

using namespace std::chrono_literals;
using testing::PrivateSessionBus;
using testing::ScopedEnv;
using testing::TempHome;

/// A value sealed before any Secret Service, and the key file it was sealed with.
struct SealedBefore {
  explicit SealedBefore(const std::filesystem::path& dir) : key_file(dir / "before" / "protect.key") {
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    auto sealed_value = DataProtector(key_file).protect("sk-sealed-before");
    EXPECT_TRUE(sealed_value);
    sealed = sealed_value.value_or("");
    key_text = testing::read_file(key_file);
  }
  /// The same key file at a path no protector has loaded yet.
  std::filesystem::path copy_to(const std::filesystem::path& file) const {
    testing::write_file(file, key_text);
    std::filesystem::permissions(file,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return file;
  }
  std::filesystem::path key_file;
  std::string sealed;
  std::string key_text;
};

TEST(SecretStorage, TheKeyFileMovesIntoTheSecretServiceOnceAndOldValuesStillOpen) {
  TempHome home;
  const SealedBefore before(home.path());
  PrivateSessionBus bus;
  bus.start_keyring();

  // First use on the desktop: the key file moves into the Secret Service and is removed.
  const auto moved = before.copy_to(home.path() / "moved" / "protect.key");
  EXPECT_EQ(opened(DataProtector(moved).unprotect(before.sealed)), "sk-sealed-before");
  EXPECT_FALSE(std::filesystem::exists(moved));
  const auto kept = lookup_protection_key(moved);
  ASSERT_EQ(kept.kind, SecretAnswer::Kind::Found) << kept.detail;
  EXPECT_EQ(kept.value, before.key_text);

  // A later start reads the key from the Secret Service alone (no file is made again).
  const auto later = home.path() / "later" / "protect.key";
  ASSERT_TRUE(store_protection_key(later, before.key_text));
  EXPECT_EQ(opened(DataProtector(later).unprotect(before.sealed)), "sk-sealed-before");
  EXPECT_FALSE(std::filesystem::exists(later));

  // A fresh key ends in the Secret Service; no key file is left.
  const auto fresh = home.path() / "fresh" / "protect.key";
  auto sealed = DataProtector(fresh).protect("sk-new");
  ASSERT_TRUE(sealed) << sealed.error().display();
  EXPECT_FALSE(std::filesystem::exists(fresh));
  EXPECT_EQ(lookup_protection_key(fresh).kind, SecretAnswer::Kind::Found);
}

TEST(SecretStorage, AFileBesideAKeptKey) {
  TempHome home;
  const SealedBefore before(home.path());
  PrivateSessionBus bus;
  bus.start_keyring();
  // The same key in both (a move interrupted before the file was removed): the file goes.
  const auto same = before.copy_to(home.path() / "same" / "protect.key");
  ASSERT_TRUE(store_protection_key(same, before.key_text));
  EXPECT_EQ(opened(DataProtector(same).unprotect(before.sealed)), "sk-sealed-before");
  EXPECT_FALSE(std::filesystem::exists(same));
  // Another key kept for it: the file's key stays in use and the file stays.
  const auto other = before.copy_to(home.path() / "other" / "protect.key");
  ASSERT_TRUE(store_protection_key(other, std::string(64, 'a') + "\n"));
  EXPECT_EQ(opened(DataProtector(other).unprotect(before.sealed)), "sk-sealed-before");
  EXPECT_TRUE(std::filesystem::exists(other));
}

TEST(SecretStorage, WithoutASecretServiceTheKeyFileStays) {
  TempHome home;
  const SealedBefore before(home.path());
  PrivateSessionBus bus;  // a bus, but nobody serves (or can start) the Secret Service
  const auto file = before.copy_to(home.path() / "kept" / "protect.key");
  EXPECT_EQ(lookup_protection_key(file).kind, SecretAnswer::Kind::NoService);
  EXPECT_EQ(opened(DataProtector(file).unprotect(before.sealed)), "sk-sealed-before");
  EXPECT_EQ(testing::read_file(file), before.key_text);
  const auto fresh = home.path() / "fresh" / "protect.key";
  ASSERT_TRUE(DataProtector(fresh).protect("x"));
  EXPECT_TRUE(std::filesystem::exists(fresh));
}

TEST(SecretStorage, ASecretServiceThatNeverAnswers) {
  TempHome home;
  const SealedBefore before(home.path());
  PrivateSessionBus bus;
  bus.start_fake("secrets");
  const auto started = std::chrono::steady_clock::now();
  const auto answer = lookup_protection_key(home.path() / "any", 300ms);
  EXPECT_EQ(answer.kind, SecretAnswer::Kind::Failed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // An existing key file stays in use, untouched.
  const auto file = before.copy_to(home.path() / "kept" / "protect.key");
  EXPECT_EQ(opened(DataProtector(file, 300ms).unprotect(before.sealed)), "sk-sealed-before");
  EXPECT_EQ(testing::read_file(file), before.key_text);
  // Without one no second key is made: the call fails and nothing is written.
  const auto none = home.path() / "none" / "protect.key";
  auto sealed = DataProtector(none, 300ms).protect("x");
  ASSERT_FALSE(sealed);
  EXPECT_NE(sealed.error().display().find("did not answer"), std::string::npos) << sealed.error().display();
  EXPECT_FALSE(std::filesystem::exists(none));
}

}  // namespace
}  // namespace larkspan::platform
