/*
 * Checks how DataProtector seals and opens strings with a key kept in a file. Each test has a
 * temporary home of its own, and protectors share nothing but the path they are given, so a value
 * sealed by one and opened by another shows that the key came from the file. Failures come back as
 * results, which are tested before they are dereferenced.
 */
#include "platform/data_protection.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/temp_home.hpp"

namespace larkspan::platform {
namespace {

using testing::TempHome;

TEST(DataProtection, RoundTripsValuesAndMarksThem) {
  TempHome home;
  DataProtector protector(home.path() / "keys" / "protect.key");
  const std::vector<std::string> values = {"sk-test-123", "π ✓ 日本", "x", std::string(4096, 'k')};
  for (const auto& clear : values) {
    auto sealed = protector.protect(clear);
    ASSERT_TRUE(sealed) << sealed.error().display();
    EXPECT_TRUE(is_protected(*sealed));
    // A short value such as "x" can occur in the sealed text by chance, so only values of 8 bytes
    // or more are searched for.
    if (clear.size() >= 8) {
      EXPECT_EQ(sealed->find(clear), std::string::npos);
    }
    auto opened = protector.unprotect(*sealed);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(*opened, clear);
  }
}

TEST(DataProtection, SealsEachValueWithAFreshNonce) {
  TempHome home;
  DataProtector protector(home.path() / "protect.key");
  auto a = protector.protect("same");
  auto b = protector.protect("same");
  ASSERT_TRUE(a && b);
  // Key and text are the same in both calls, so only the nonce can make the results differ;
  // without it equal secrets would show as equal.
  EXPECT_NE(*a, *b);
}

// Text without the prefix comes back as it is, so values stored in clear stay readable, and
// sealing twice adds no second layer that one unprotect would leave behind.
TEST(DataProtection, ClearAndAlreadyProtectedValuesPassThrough) {
  TempHome home;
  DataProtector protector(home.path() / "protect.key");
  auto clear = protector.unprotect("legacy clear value");
  ASSERT_TRUE(clear);
  EXPECT_EQ(*clear, "legacy clear value");
  auto sealed = protector.protect("secret");
  ASSERT_TRUE(sealed);
  auto twice = protector.protect(*sealed);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, *sealed);
}

TEST(DataProtection, KeyFileIsPrivateAndStable) {
  TempHome home;
  const auto key_file = home.path() / "cfg" / "protect.key";
  DataProtector protector(key_file);
  auto sealed = protector.protect("secret");
  ASSERT_TRUE(sealed);
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const auto before = testing::read_file(key_file);
  EXPECT_EQ(before.size(), 65u);
  // A second protector over the same file opens the value; the file is unchanged.
  auto opened = DataProtector(key_file).unprotect(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "secret");
  EXPECT_EQ(testing::read_file(key_file), before);
}

TEST(DataProtection, RefusesTamperedForeignAndMalformedValues) {
  TempHome home;
  DataProtector mine(home.path() / "a" / "protect.key");
  DataProtector other(home.path() / "b" / "protect.key");
  auto sealed = mine.protect("secret-value");
  ASSERT_TRUE(sealed);
  std::string tampered = *sealed;
  // Swaps one character of the body for another base64 letter: 'A' becomes 'B', anything else 'A'.
  // The text always changes yet still decodes, so the refusal has to come from a later check than
  // decoding.
  tampered[kProtectedPrefix.size() + 20] = tampered[kProtectedPrefix.size() + 20] == 'A' ? 'B' : 'A';

  struct Case {
    std::string name;
    std::string value;
    const DataProtector* protector;
  };
  const std::vector<Case> cases = {
      {"tampered", tampered, &mine},
      {"other key", *sealed, &other},
      {"not base64", std::string(kProtectedPrefix) + "%%%%", &mine},
      {"too short", std::string(kProtectedPrefix) + "AAAA", &mine},
      {"empty body", std::string(kProtectedPrefix), &mine},
  };
  for (const auto& c : cases) {
    auto opened = c.protector->unprotect(c.value);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().display().find("secret-value"), std::string::npos) << c.name;
  }
}

TEST(DataProtection, MalformedKeyFileIsReportedNotReplaced) {
  TempHome home;
  const auto key_file = home.path() / "protect.key";
  testing::write_file(key_file, "not a key");
  DataProtector protector(key_file);
  // Writing a new key over the file would make every value sealed under the old one unreadable, so
  // protect has to fail instead.
  EXPECT_FALSE(protector.protect("secret"));
  EXPECT_EQ(testing::read_file(key_file), "not a key");
}

TEST(DataProtection, ConcurrentFirstUseAgreesOnOneKey) {
  TempHome home;
  const auto key_file = home.path() / "race" / "protect.key";
  // Sized before the threads start: each writes its own element and nothing reallocates, so no
  // lock is needed.
  std::vector<std::string> sealed(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    // Each thread builds its own protector, so a lock inside one object could not make them agree
    // on the key.
    threads.emplace_back([&, i] {
      auto v = DataProtector(key_file).protect(fmt::format("v{}", i));
      // A failed call leaves the element empty, and the checks after the join then fail for that
      // index.
      if (v) sealed[i] = *v;
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto opened = DataProtector(key_file).unprotect(sealed[i]);
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(*opened, fmt::format("v{}", i));
  }
}

TEST(DataProtection, DefaultKeyLivesUnderTheHomeConfigFolder) {
  TempHome home;
  EXPECT_EQ(protection_key_path(), home.path() / ".config" / "larkspan" / "protect.key");
  auto sealed = protect("abc");
  ASSERT_TRUE(sealed);
  auto opened = unprotect(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "abc");
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "protect.key"));
}

}  // namespace
}  // namespace larkspan::platform
