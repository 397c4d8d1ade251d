// The cryptographic primitives against known answers, and the Base64 and PEM readers on the
// inputs that matter for stored keys and CA files.
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include "platform/tls.h"

namespace zarvo::platform {
namespace {

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += digits[(static_cast<unsigned char>(c) >> 4) & 15];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

TEST(CryptoTest, Sha256KnownAnswers) {
  auto empty = sha256("");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(hex(*empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(*sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CryptoTest, GcmSealsAndOpensAndRefusesAnyChange) {
  const std::string key(32, '\x11');
  const std::string nonce(12, '\x22');
  auto sealed = aes256GcmSeal(key, nonce, "zk-secret");
  ASSERT_TRUE(sealed) << sealed.error().text();
  ASSERT_EQ(sealed->size(), 9u + kGcmTagBytes);
  EXPECT_EQ(*aes256GcmOpen(key, nonce, *sealed), "zk-secret");

  auto emptySealed = aes256GcmSeal(key, nonce, "");
  ASSERT_TRUE(emptySealed);
  EXPECT_EQ(emptySealed->size(), kGcmTagBytes);
  EXPECT_EQ(*aes256GcmOpen(key, nonce, *emptySealed), "");

  std::string flipped = *sealed;
  flipped[3] = static_cast<char>(flipped[3] ^ 1);
  std::string otherKey = key;
  otherKey[0] = '\x12';
  for (auto r : {aes256GcmOpen(key, nonce, flipped), aes256GcmOpen(otherKey, nonce, *sealed),
                 aes256GcmOpen(key, std::string(12, '\x23'), *sealed), aes256GcmOpen(key, nonce, "short")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "cipher: message authentication failed");
  }
  EXPECT_TRUE(aes256GcmSeal(std::string(16, 'k'), nonce, "x").error().isInvalidArgument());
}

TEST(CryptoTest, RandomBytesDiffer) {
  auto a = secureRandomBytes(12);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->size(), 12u);
  auto b = secureRandomBytes(12);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_NE(*a, *b);
}

TEST(Base64Test, StandardAlphabetWithPadding) {
  const std::vector<std::pair<std::string, std::string>> known = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (const auto& [raw, text] : known) {
    EXPECT_EQ(base64Encode(raw), text);
    auto back = base64Decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, raw);
  }
  EXPECT_EQ(*base64Decode("Zm9v\r\nYg==\n"), "foob");  // line breaks are skipped

  struct Bad {
    std::string text;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {"Zm9vYg", "illegal base64 data at input byte 6"},    // padding missing
      {"Zm9v Yg==", "illegal base64 data at input byte 4"},  // a blank
      {"Zm9-", "illegal base64 data at input byte 3"},       // URL alphabet
      {"Zg==Zg==", "illegal base64 data at input byte 4"},   // data after padding
      {"Z===", "illegal base64 data at input byte 1"},
  };
  for (const auto& b : bad) {
    auto r = base64Decode(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().text(), b.error) << b.text;
  }
}

TEST(PemTest, OnlyCertificateBlocksWithoutHeaders) {
  const std::string text =
      "junk before\n"
      "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"
      "-----BEGIN CERTIFICATE-----\nAQID\nBA==\n-----END CERTIFICATE-----\r\n"
      "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\nAQID\n-----END CERTIFICATE-----\n"
      "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"
      "-----BEGIN CERTIFICATE-----\nBQY=\n-----END CERTIFICATE-----\n"
      "-----BEGIN CERTIFICATE-----\nBwg=\n";  // never ended
  const auto blocks = pemCertificateBlocks(text);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], std::string("\x01\x02\x03\x04"));
  EXPECT_EQ(blocks[1], std::string("\x05\x06"));
  EXPECT_TRUE(pemCertificateBlocks("no pem here").empty());
}

}  // namespace
}  // namespace zarvo::platform
