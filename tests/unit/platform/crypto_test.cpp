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

TEST(CryptoTest, Sha256InPiecesEqualsTheWholeDigest) {
  std::string data;
  for (int i = 0; i < 200000; ++i) data += static_cast<char>(i * 7);
  auto h = Sha256Hasher::create();
  ASSERT_TRUE(h) << h.error().text();
  for (std::size_t off = 0, n = 1; off < data.size(); off += n, n = n * 3 + 1) {
    ASSERT_TRUE(h->update(std::string_view(data).substr(off, n)));
  }
  ASSERT_TRUE(h->update(""));
  auto digest = h->finish();
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(*digest, *sha256(data));
  EXPECT_FALSE(h->update("more"));  // spent
}

// Made with `openssl ecparam -name prime256v1 -genkey`, `openssl ec -pubout` and
// `openssl dgst -sha256 -sign` over kSigned.
constexpr const char* kP256Public =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEeqTH5MPIyx+S58DU/gfJbEA69tW+\n"
    "lu2MJfAKxEQwOJ2Pvgw2rBbGkp3mQSXqIiS+LsDb3ZSZ49Z+2/W5ofcwRg==\n"
    "-----END PUBLIC KEY-----\n";
constexpr const char* kP384Public =
    "-----BEGIN PUBLIC KEY-----\n"
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEdthTf1cPatR+g4tv7HfS/bQKAl2LAKVA\n"
    "l5sdA9sEu7+yoefq5ol3/ev1Ckt/bswPrtFbXQjTNfqlgnqZTNrLC892w0BS0lNA\n"
    "7u+t7hU64VoDBrxGNLEmN1H2v0sjWDiB\n"
    "-----END PUBLIC KEY-----\n";
constexpr const char* kSigned = "zarvo-update\n9.1.0\n2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881\n";
// Both integers of 32 bytes, and both with the leading zero of a high first byte.
constexpr const char* kSignatureShort =
    "MEQCIEzduX+JBma6xaGurCmfO2u52TCktyJRDHqGVpbswRsYAiAOJGO0qOHNER/oEk+Ki0rw+i8uuYgi7haUREqSknmtpg==";
constexpr const char* kSignaturePadded =
    "MEYCIQDoG3VDD3HrlBgkqv80R2AITJKMsYW0/8LAEalbxg2owQIhAIO5SnG548twQl0EHL9AyH56IzDdZs2IQsMrEGVr3kMp";
// The same text signed by another P-256 key.
constexpr const char* kSignatureOtherKey =
    "MEQCIAplejTCk4QjaJ/LlW7Fw8b4HXp5kvTMRPRRvAqLCnqUAiBhvZCJxCgv8QFVN0iX1WBaCDhFHpVh41LvQvAhh1f07g==";

TEST(CryptoTest, P256SignaturesVerifyOnlyForTheirKeyAndText) {
  auto key = P256PublicKey::fromPem(kP256Public);
  ASSERT_TRUE(key) << key.error().text();
  const std::string good = *base64Decode(kSignatureShort);
  EXPECT_TRUE(key->verify(kSigned, good));
  EXPECT_TRUE(key->verify(kSigned, *base64Decode(kSignaturePadded)));

  std::string otherText = kSigned;
  otherText[13] = '8';  // version 8.1.0
  std::string flipped = good;
  flipped[20] = static_cast<char>(flipped[20] ^ 1);
  const struct {
    const char* name;
    std::string text;
    std::string signature;
  } refused[] = {
      {"another text", otherText, good},
      {"a changed signature", kSigned, flipped},
      {"another key's signature", kSigned, *base64Decode(kSignatureOtherKey)},
      {"trailing bytes", kSigned, good + '\0'},
      {"cut short", kSigned, good.substr(0, good.size() - 1)},
      {"raw r||s, not DER", kSigned, std::string(64, '\x01')},
      {"empty", kSigned, ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(key->verify(c.text, c.signature));
  }
}

TEST(CryptoTest, OnlyAP256PublicKeyIsTaken) {
  const char* rsa =
      "-----BEGIN PUBLIC KEY-----\n"
      "MFwwDQYJKoZIhvcNAQEBBQADSwAwSAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf\n"
      "9Cnzj4p4WGeKLs1Pt8QuKUpRKfFLfRYC9AIKjbJTWit+CqvjWYzvQwECAwEAAQ==\n"
      "-----END PUBLIC KEY-----\n";
  for (const char* pem : {kP384Public, rsa, "", "not pem", "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n"}) {
    SCOPED_TRACE(pem);
    auto k = P256PublicKey::fromPem(pem);
    ASSERT_FALSE(k);
    EXPECT_TRUE(k.error().isInvalidArgument()) << k.error().text();
  }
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
