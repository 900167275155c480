/*
 * Pins down the text form of the sync key, the vault keys derived from its secret and the sealing
 * of objects under those keys. A secret goes to text and back, derivation turns it into vault
 * keys, and those keys give the object ids and seal the contents. The secrets are fixed byte
 * patterns, so derived ids can be compared between calls, while sealed bytes differ each time.
 */
#include "skills/vault.hpp"

#include <gtest/gtest.h>

#include "base/support/crypto.hpp"

namespace larkspan::skills::vault {
namespace {

// Byte i is fill + i modulo 256: secret_of(7) begins 7, 8, 9. Two different fills therefore differ
// in every byte.
Secret secret_of(std::uint8_t fill) {
  crypto::Bytes32 bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(fill + i);
  return Secret(bytes);
}

TEST(SyncKey, FormatsAndParsesTolerantly) {
  const Secret secret = secret_of(7);
  const std::string key = format_sync_key(secret);
  ASSERT_EQ(key.size(), kKeyLength);
  EXPECT_TRUE(key.starts_with("lks1."));
  std::string lower = key;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string grouped;
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Puts "- " before characters 5, 10, 15 and so on, so the parser must skip separators even
    // straight after the five-character prefix.
    if (i > 0 && i % 5 == 0) grouped += "- ";
    grouped += key[i];
  }
  for (const std::string& typed : {key, lower, grouped, key + "\n", "  " + key + "\t",
                                   std::string("\u3000") + key + "\u00a0", "LKS1." + key.substr(5)}) {
    auto parsed = parse_sync_key(typed);
    ASSERT_TRUE(parsed) << typed;
    EXPECT_EQ(parsed->bytes(), secret.bytes()) << typed;
    // Whatever way the key was typed, formatting the parsed secret gives the one canonical text
    // again.
    EXPECT_EQ(format_sync_key(*parsed), key);
  }
}

TEST(SyncKey, RefusesBadForms) {
  const std::string key = format_sync_key(secret_of(1));
  std::string checksum_broken = key;
  // Q and R are both Base32 letters, so length and alphabet stay right and just the checksum
  // fails. Choosing between them makes sure that the character really changes.
  checksum_broken[30] = checksum_broken[30] == 'Q' ? 'R' : 'Q';
  // A wrong length, prefix or character gives BadKey; BadKeyChecksum is for text whose form is
  // right.
  struct Case {
    std::string text;
    KeyError error;
  } cases[] = {
      {checksum_broken, KeyError::BadKeyChecksum},
      {key.substr(0, 60), KeyError::BadKey},
      {key + "A", KeyError::BadKey},
      {"lks2." + key.substr(5), KeyError::BadKey},
      {key.substr(0, 40) + "1" + key.substr(41), KeyError::BadKey},  // "1" is not Base32
      {"", KeyError::BadKey},
      {"lks1", KeyError::BadKey},
  };
  for (const auto& c : cases) {
    auto parsed = parse_sync_key(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
  EXPECT_EQ(key_error_code(KeyError::BadKeyChecksum), "bad_key_checksum");
}

TEST(VaultKeys, AreTheSameEverywhereAndDifferPerSecret) {
  auto a = derive_vault_keys(secret_of(3));
  auto b = derive_vault_keys(secret_of(3));
  auto c = derive_vault_keys(secret_of(4));
  EXPECT_EQ(a->vault_id.size(), 32u);
  EXPECT_EQ(a->vault_id, b->vault_id);
  EXPECT_NE(a->vault_id, c->vault_id);
  EXPECT_EQ(object_id(*a, "codex", "demo"), object_id(*b, "codex", "demo"));
  EXPECT_NE(object_id(*a, "codex", "demo"), object_id(*c, "codex", "demo"));
  // The second argument is part of the id, so the same name under "codex" and "agents" gives two
  // objects.
  EXPECT_NE(object_id(*a, "codex", "demo"), object_id(*a, "agents", "demo"));
  EXPECT_EQ(object_id(*a, "codex", "demo").size(), 32u);
}

TEST(SealedObject, OpensOnlyUnderItsOwnIdAndVault) {
  auto keys = derive_vault_keys(secret_of(9));
  auto other = derive_vault_keys(secret_of(10));
  const std::string id = object_id(*keys, "codex", "demo");
  const std::string other_id = object_id(*keys, "codex", "other");

  auto empty = seal_object(*keys, id, "");
  ASSERT_TRUE(empty);
  // Sealing nothing leaves just the overhead, which fixes how many bytes are added to a package.
  EXPECT_EQ(empty->size(), kSealedOverhead);
  EXPECT_EQ(open_sealed_object(*keys, id, *empty).value(), "");

  const std::string package = "package bytes";
  auto first = seal_object(*keys, id, package);
  auto second = seal_object(*keys, id, package);
  ASSERT_TRUE(first && second);
  // Sealing the same bytes twice gives different results, so sealed objects cannot be compared to
  // find out whether their contents are equal.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(open_sealed_object(*keys, id, *second).value(), package);

  // A flipped ciphertext bit under a re-made signature fails to decrypt.
  std::string flipped = first->substr(0, first->size() - 64);
  flipped[40] ^= 0x01;
  // The signed message is the label, a zero byte, the vault id, the object id and the sealed bytes
  // without their 64-byte signature. The order must match what opening checks, or this case would
  // stop at Signature and not reach Decrypt.
  std::string message(kObjectLabel);
  message.push_back('\0');
  message += keys->vault_id + id + flipped;
  flipped += *crypto::ed25519_sign(keys->signing_seed.view(), message);

  // Another id or another vault fails at the signature, which covers both. The changed "LKS2"
  // start would break the signature as well, yet gives Malformed: the form is checked first.
  struct Case {
    const VaultKeys* keys;
    std::string id;
    std::string sealed;
    SealedObjectError error;
  } cases[] = {
      {keys.get(), other_id, *first, SealedObjectError::Signature},
      {other.get(), id, *first, SealedObjectError::Signature},
      {keys.get(), id, flipped, SealedObjectError::Decrypt},
      {keys.get(), id, empty->substr(0, 116), SealedObjectError::Malformed},
      {keys.get(), id, "LKS2" + first->substr(4), SealedObjectError::Malformed},
  };
  for (const auto& c : cases) {
    auto opened = open_sealed_object(*c.keys, c.id, c.sealed);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error) << sealed_object_error_text(c.error);
  }
  EXPECT_EQ(sealed_object_error_text(SealedObjectError::Decrypt), "sealed object does not decrypt");
}

}  // namespace
}  // namespace larkspan::skills::vault
