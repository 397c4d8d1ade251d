/*
 * Takes apart the PEM, SubjectPublicKeyInfo and ECDSA signature forms with DerReader.
 * p256PointFromSpki and ecdsaSignatureToRaw each require the outer SEQUENCE to fill the whole
 * input and its elements to leave nothing over, so trailing bytes anywhere fail. Each signature
 * INTEGER passes through coordinate, which turns a minimal positive DER integer into a fixed
 * 32-byte big-endian field.
 */
#include "platform/net/ecdsa_der.h"

#include "platform/net/der_reader.h"
#include "platform/net/private_key.h"
#include "platform/tls.h"

namespace zarvo::platform::net {

namespace {

constexpr std::string_view kOidEcPublicKey = "1.2.840.10045.2.1";
constexpr std::string_view kOidP256 = "1.2.840.10045.3.1.7";

Error notP256() { return Error::invalidArgument("not an ECDSA P-256 public key"); }

// The value of a minimal, positive DER INTEGER, left-padded to 32 bytes.
std::optional<std::string> coordinate(std::string_view v) {
  if (v.empty()) return std::nullopt;
  const auto first = static_cast<unsigned char>(v[0]);
  if (first & 0x80) return std::nullopt;  // negative
  if (first == 0) {
    // A leading zero only where the next byte would read as a sign.
    if (v.size() == 1 || (static_cast<unsigned char>(v[1]) & 0x80) == 0) return std::nullopt;
    v.remove_prefix(1);
  }
  if (v.size() > kP256CoordinateBytes) return std::nullopt;
  // Short values are zero-filled on the left: a 31-byte integer gains one zero byte, and a 33-byte
  // one starting 00 80 loses its sign zero and stays 32.
  return std::string(kP256CoordinateBytes - v.size(), '\0') + std::string(v);
}

}  // namespace

Expected<std::string> publicKeyDerFromPem(std::string_view pem) {
  for (auto& block : pemBlocks(pem)) {
    if (block.type == "PUBLIC KEY") return std::move(block.der);
  }
  return fail(Error::invalidArgument("no \"PUBLIC KEY\" block in the PEM text"));
}

Expected<std::string> p256PointFromSpki(std::string_view spkiDer) {
  DerReader outer(spkiDer);
  auto spki = outer.expect(kSequence);
  if (!spki || !outer.empty()) return fail(notP256());
  DerReader r(spki->value);
  auto algorithm = r.expect(kSequence);
  auto bits = r.expect(kBitString);
  if (!algorithm || !bits || !r.empty()) return fail(notP256());
  DerReader alg(algorithm->value);
  auto oid = alg.expect(kOid);
  auto curve = alg.expect(kOid);
  if (!oid || !curve || !alg.empty() || oidToText(oid->value) != kOidEcPublicKey ||
      oidToText(curve->value) != kOidP256) {
    return fail(notP256());
  }
  // No unused bits, then the uncompressed point.
  const std::string_view point = bits->value;
  // The BIT STRING must be exactly 66 bytes: the unused-bits count 0, the 0x04 prefix, then 64
  // coordinate bytes. The result keeps the 0x04, so it is 65 bytes.
  if (point.size() != 2 + 2 * kP256CoordinateBytes || point[0] != '\0' || point[1] != '\x04') return fail(notP256());
  return std::string(point.substr(1));
}

std::optional<std::string> ecdsaSignatureToRaw(std::string_view der) {
  DerReader outer(der);
  auto seq = outer.expect(kSequence);
  if (!seq || !outer.empty()) return std::nullopt;
  DerReader r(seq->value);
  auto rv = r.expect(kInteger);
  auto sv = r.expect(kInteger);
  if (!rv || !sv || !r.empty()) return std::nullopt;
  auto rs = coordinate(rv->value);
  auto ss = coordinate(sv->value);
  if (!rs || !ss) return std::nullopt;
  // Always 64 bytes here, since both halves come back padded to 32.
  return *rs + *ss;
}

}  // namespace zarvo::platform::net
