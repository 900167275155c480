#include "remote/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/support/crypto_primitives.hpp"
#include "remote/build_settings.hpp"

namespace larkspan::remote::crypto {
namespace {

namespace prim = larkspan::crypto;

std::string unhex(std::string_view hex_text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex_text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex_text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string range(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out.push_back(static_cast<char>(i));
  return out;
}

TEST(RemoteKeys, HkdfMatchesTheRfc5869Vectors) {
  struct Case {
    std::string ikm, salt, info, okm_hex;
  };
  const std::vector<Case> cases = {
      {std::string(22, '\x0b'), range(0x00, 0x0c), range(0xf0, 0xf9),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da327"
       "5600c2f09b8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::string(22, '\x0b'), "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    std::string out(c.okm_hex.size() / 2, '\0');
    prim::hkdf_sha256(c.ikm, c.salt, c.info, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
    EXPECT_EQ(hex(out), c.okm_hex);
  }
}

TEST(RemoteKeys, HkdfWithAnEmptySaltEqualsThirtyTwoZeroBytesAndAnyLengthWorks) {
  SecretBytes ikm;
  prim::random_bytes(ikm.bytes());
  for (std::size_t length : {0u, 1u, 32u, 44u, 72u, 8160u}) {
    std::string a(length, '\0'), b(length, '\0');
    hkdf_sha256(ikm, "", "info", {reinterpret_cast<std::uint8_t*>(a.data()), a.size()});
    hkdf_sha256(ikm, std::string(32, '\0'), "info", {reinterpret_cast<std::uint8_t*>(b.data()), b.size()});
    EXPECT_EQ(a, b) << length;
  }
}

TEST(RemoteKeys, Base32EncodesAndDecodesWithoutPadding) {
  EXPECT_EQ(base32_encode("abc"), "MFRGG");
  EXPECT_EQ(*base32_decode("MFRGG"), "abc");
  EXPECT_EQ(base32_encode(""), "");
  EXPECT_EQ(*base32_decode(""), "");
  EXPECT_EQ(base32_encode("foobar"), "MZXW6YTBOI");
  for (std::string bad : {"MFRGG=", "mfrgg", "MFRG0", "MF1GG", "MF8GG", "M-RGG"}) {
    auto decoded = base32_decode(bad);
    ASSERT_FALSE(decoded) << bad;
    EXPECT_EQ(decoded.error().display(), "密钥格式不正确：含非法字符");
  }
}

TEST(RemoteKeys, PairingTokensRoundTripAndParseLeniently) {
  SecretBytes secret = *new_pairing_secret();
  const std::string token = format_pairing_token(secret);
  ASSERT_EQ(token.size(), 57u);
  EXPECT_TRUE(token.starts_with(kTokenPrefix));
  const std::string body = token.substr(5);
  std::string lower_body = body;
  for (char& c : lower_body) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string upper_all = token;
  for (char& c : upper_all) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> same = {
      token,
      "  " + token + "\n",
      token.substr(0, 20) + "\n" + token.substr(20, 20) + " \t" + token.substr(40),
      std::string(kTokenPrefix) + lower_body,
      upper_all,
      token.substr(0, 10) + "\xE3\x80\x80" + token.substr(10)};
  for (const auto& text : same) {
    auto parsed = parse_pairing_token(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->view(), secret.view()) << text;
  }
  const std::string prefix = prefix_detail();
  struct Bad {
    std::string text;
    std::string detail;
  };
  const std::vector<Bad> bad = {
      {"", prefix},
      {"   \n", prefix},
      {std::string(kSubprotocol) + body, prefix},
      {std::string(kTokenPrefix) + body.substr(0, 51) + "=", std::string(kIllegalCharacters)},
      {std::string(kTokenPrefix) + body.substr(0, 51) + "0", std::string(kIllegalCharacters)},
      {std::string(kTokenPrefix) + body.substr(0, 51) + "1", std::string(kIllegalCharacters)},
      {std::string(kTokenPrefix) + body.substr(0, 51) + "8", std::string(kIllegalCharacters)},
      {std::string(kTokenPrefix) + body.substr(0, 51) + "9", std::string(kIllegalCharacters)},
      {std::string(kTokenPrefix) + body.substr(0, 51) + "-", std::string(kIllegalCharacters)},
      {std::string(kTokenPrefix) + body.substr(0, 51), std::string(kWrongLength)},
      {std::string(kTokenPrefix) + body + "A", std::string(kWrongLength)},
  };
  for (const auto& c : bad) {
    auto parsed = parse_pairing_token(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().kind, SecureChannelError::Kind::KeyFormat);
    EXPECT_EQ(parsed.error().display(), "密钥格式不正确：" + c.detail) << c.text;
  }
}

// The holder of the relay authenticator, the host's token and the texts made from them:
// nothing it takes, copies or gives up keeps the secret's bytes.
TEST(RemoteKeys, SecretTextLeavesNoCopyBehind) {
  const std::string token = "auth." + std::string(43, 'k');
  const std::string zeros(token.size(), '\0');
  std::string given = token;
  SecretText held(std::move(given));
  EXPECT_EQ(given, zeros) << "the text it was made from";
  EXPECT_EQ(held.view(), token);

  SecretText copy = held;
  SecretText moved(std::move(copy));
  EXPECT_EQ(copy.view(), zeros) << "a moved-from holder";
  EXPECT_EQ(moved.view(), token);
  SecretText assigned;
  assigned = std::move(moved);
  EXPECT_EQ(moved.view(), zeros);
  EXPECT_EQ(assigned.view(), token);

  // The room keys and the texts derived from the pairing secret are such holders.
  RoomKeys keys = derive_room_keys(*new_pairing_secret());
  SecretText authenticator = keys.relay_authenticator;
  keys.relay_authenticator.wipe();
  EXPECT_EQ(keys.relay_authenticator.view(), std::string(43, '\0'));
  EXPECT_EQ(authenticator.size(), 43u);
}

TEST(RemoteKeys, RoomKeysHaveTheirFormsAndSessionKeysRefuseAZeroSecret) {
  for (int i = 0; i < 8; ++i) {
    SecretBytes secret = *new_pairing_secret();
    RoomKeys keys = derive_room_keys(secret);
    ASSERT_EQ(keys.room_id.size(), 32u);
    EXPECT_EQ(keys.room_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_EQ(keys.relay_authenticator.size(), 43u);
    EXPECT_EQ(keys.relay_authenticator.view().find('='), std::string::npos);
    EXPECT_EQ(derive_room_keys(secret).room_id, keys.room_id);
  }
  SecretBytes zero;
  SecretBytes psk = *new_pairing_secret();
  auto refused = derive_session_keys(zero, psk, "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "对方提供的密钥无效，无法安全连接。");
  SecretBytes shared = *new_pairing_secret();
  auto keys = derive_session_keys(shared, psk, "t");
  ASSERT_TRUE(keys);
  std::string expected(72, '\0');
  hkdf_sha256(shared, psk.view(), "larkspan/remote/v1/sessiont",
              {reinterpret_cast<std::uint8_t*>(expected.data()), expected.size()});
  EXPECT_EQ(keys->client_to_host.view(), expected.substr(0, 32));
  EXPECT_EQ(keys->host_to_client.view(), expected.substr(32, 32));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(keys->host_prefix.data()), 4), expected.substr(68, 4));
}

TEST(RemoteKeys, X25519AndAesGcmAreThePublishedPrimitives) {
  Bytes32 alice{};
  const std::string alice_secret = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  std::copy(alice_secret.begin(), alice_secret.end(), alice.begin());
  auto alice_public = prim::x25519_public_key(alice);
  ASSERT_TRUE(alice_public);
  EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(alice_public->data()), 32)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  Bytes32 bob{};
  prim::random_bytes(bob);
  auto bob_public = *prim::x25519_public_key(bob);
  EXPECT_EQ(*prim::x25519_shared(alice, bob_public), *prim::x25519_shared(bob, *alice_public));

  SecretBytes key = *new_pairing_secret();
  std::array<std::uint8_t, 12> nonce{};
  auto sealed = aead_key(key).seal(nonce, "head", "hello");
  EXPECT_EQ(sealed.size(), 5u + 16u);
  EXPECT_EQ(*aead_key(key).open(nonce, "head", sealed), "hello");
  EXPECT_FALSE(aead_key(key).open(nonce, "HEAD", sealed));
  sealed[0] ^= 1;
  EXPECT_FALSE(aead_key(key).open(nonce, "head", sealed));
}

TEST(RemoteKeys, Base64UrlRefusesPaddingAndStrayBits) {
  EXPECT_EQ(base64url_encode(std::string(32, '\xff')).size(), 43u);
  EXPECT_EQ(base64url_encode(std::string(16, '\x01')).size(), 22u);
  EXPECT_TRUE(base64url_decode("AQ"));
  for (std::string bad : {"AQ==", "AR", "A", "a+b/", "ab$c"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

}  // namespace
}  // namespace larkspan::remote::crypto
