/*
 * Reads an RSA or EC private key out of PEM text by walking its DER with DerReader, and checks a
 * parsed key against a certificate's public key. parsePrivateKeyPem takes the first PEM block of a
 * key type it knows and hands it to the PKCS#8, PKCS#1 or SEC 1 reader. The PKCS#8 reader unwraps
 * the inner key and passes it to one of the other two, with the curve OID for EC. oidToText turns
 * the algorithm and curve OIDs into dotted text so they compare with the constants here.
 */
#include "platform/net/private_key.h"

#include <cstdint>
#include <optional>

#include "platform/net/der_reader.h"
#include "platform/tls.h"

namespace zarvo::platform::net {

namespace {

// Dotted OIDs, compared with oidToText's output: rsaEncryption and id-ecPublicKey.
constexpr std::string_view kOidRsa = "1.2.840.113549.1.1.1";
constexpr std::string_view kOidEcPublicKey = "1.2.840.10045.2.1";

Error bad(std::string_view what) { return Error::invalidArgument("tls: " + std::string(what)); }

// Takes only version, modulus and public exponent, the first three INTEGERs of RSAPrivateKey; the
// whole DER is kept in rsaPkcs1.
Expected<PrivateKeyParts> rsaFromPkcs1(std::string_view der) {
  auto seq = sequenceOf(der);
  if (!seq) return fail(bad("malformed RSA private key"));
  DerReader& r = *seq;
  auto version = r.expect(kInteger);
  auto modulus = r.expect(kInteger);
  auto exponent = r.expect(kInteger);
  if (!version || !modulus || !exponent) return fail(bad("malformed RSA private key"));
  PrivateKeyParts k;
  k.kind = PrivateKeyParts::Kind::Rsa;
  k.rsaPkcs1 = std::string(der);
  // Leading zeros are stripped so the values compare equal to the certificate's, whose DER INTEGER
  // gains a 0x00 byte when its top bit is set.
  k.rsaModulus = std::string(stripLeadingZeros(modulus->value));
  k.rsaExponent = std::string(stripLeadingZeros(exponent->value));
  return k;
}

// SEC 1 ECPrivateKey; curveOid comes from PKCS#8's algorithm parameters when the key omits it.
Expected<PrivateKeyParts> ecFromSec1(std::string_view der, std::string curveOid) {
  auto seq = sequenceOf(der);
  if (!seq) return fail(bad("malformed EC private key"));
  DerReader& r = *seq;
  auto version = r.expect(kInteger);
  auto scalar = r.expect(kOctetString);
  if (!version || !scalar) return fail(bad("malformed EC private key"));
  PrivateKeyParts k;
  k.kind = PrivateKeyParts::Kind::Ec;
  k.ecPrivate = std::string(scalar->value);
  // Optional fields after the scalar: [0] holds a curve OID that overrides one from PKCS#8, [1]
  // the public key; other tags are read and ignored.
  while (!r.empty()) {
    auto field = r.next();
    if (!field) return fail(bad("malformed EC private key"));
    DerReader inner(field->value);
    if (field->tag == kContext0) {
      if (auto oid = inner.expect(kOid)) curveOid = oidToText(oid->value);
    } else if (field->tag == kContext1) {
      // A BIT STRING: one byte of unused bits (0), then the point.
      if (auto bits = inner.expect(kBitString); bits && bits->value.size() > 1) {
        k.ecPublicPoint = std::string(bits->value.substr(1));
      }
    }
  }
  // A key naming no curve, neither in itself nor in its PKCS#8 wrapper, is refused.
  if (curveOid.empty()) return fail(bad("EC private key names no curve"));
  k.ecCurveOid = std::move(curveOid);
  return k;
}

Expected<PrivateKeyParts> fromPkcs8(std::string_view der) {
  auto seq = sequenceOf(der);
  if (!seq) return fail(bad("malformed PKCS#8 private key"));
  DerReader& r = *seq;
  auto version = r.expect(kInteger);
  auto algorithm = r.expect(kSequence);
  // The key's OCTET STRING holds a PKCS#1 or SEC 1 DER of its own, chosen by the algorithm OID
  // below.
  auto key = r.expect(kOctetString);
  if (!version || !algorithm || !key) return fail(bad("malformed PKCS#8 private key"));
  DerReader alg(algorithm->value);
  auto oid = alg.expect(kOid);
  if (!oid) return fail(bad("malformed PKCS#8 private key"));
  const std::string name = oidToText(oid->value);
  if (name == kOidRsa) return rsaFromPkcs1(key->value);
  if (name == kOidEcPublicKey) {
    std::string curve;
    // For EC the AlgorithmIdentifier's parameters are the named curve's OID; when absent, curve
    // stays empty and ecFromSec1 must find it in [0].
    if (auto params = alg.expect(kOid)) curve = oidToText(params->value);
    return ecFromSec1(key->value, std::move(curve));
  }
  return fail(bad("unsupported private key algorithm " + name));
}

}  // namespace

// Each arc is base-128 with the high bit set on all but its last byte; the first value packs two
// arcs as 40·x+y. Example: 2A 86 48 gives 42, so "1.2", then (6<<7)|0x48 = 840, so "1.2.840".
std::string oidToText(std::string_view content) {
  std::string out;
  std::uint64_t arc = 0;
  bool first = true;
  for (const char ch : content) {
    const auto c = static_cast<unsigned char>(ch);
    arc = (arc << 7) | (c & 0x7f);
    if (c & 0x80) continue;
    if (first) {
      // Values from 80 up all fall to top arc 2, whose second arc may exceed 39: 2.999 is encoded
      // as 1079.
      const std::uint64_t top = arc < 40 ? 0 : arc < 80 ? 1 : 2;
      out = std::to_string(top) + "." + std::to_string(arc - top * 40);
      first = false;
    } else {
      out += "." + std::to_string(arc);
    }
    arc = 0;
  }
  return out;
}

Expected<PrivateKeyParts> parsePrivateKeyPem(std::string_view pem) {
  // Blocks of other types, such as a CERTIFICATE before the key, are skipped; the first key block
  // decides, even when it fails to parse.
  for (const auto& block : pemBlocks(pem)) {
    if (block.type == "PRIVATE KEY") return fromPkcs8(block.der);
    if (block.type == "RSA PRIVATE KEY") return rsaFromPkcs1(block.der);
    if (block.type == "EC PRIVATE KEY") return ecFromSec1(block.der, "");
    if (block.type == "ENCRYPTED PRIVATE KEY") return fail(bad("encrypted private keys are not supported"));
  }
  return fail(Error::invalidArgument("tls: failed to find any PEM data in key input"));
}

// For EC, publicKeyBits must be the point alone, without the BIT STRING's unused-bits byte, to
// match; a key with no stored point never matches.
bool keyMatchesPublicKey(const PrivateKeyParts& key, std::string_view algorithmOid, std::string_view publicKeyBits) {
  if (key.kind == PrivateKeyParts::Kind::Ec) {
    return algorithmOid == kOidEcPublicKey && !key.ecPublicPoint.empty() && publicKeyBits == key.ecPublicPoint;
  }
  if (algorithmOid != kOidRsa) return false;
  // For RSA the bits hold an RSAPublicKey SEQUENCE of modulus and exponent, compared without
  // leading zeros like the stored values.
  auto seq = sequenceOf(publicKeyBits);
  if (!seq) return false;
  DerReader& r = *seq;
  auto modulus = r.expect(kInteger);
  auto exponent = r.expect(kInteger);
  return modulus && exponent && stripLeadingZeros(modulus->value) == key.rsaModulus &&
         stripLeadingZeros(exponent->value) == key.rsaExponent;
}

}  // namespace zarvo::platform::net
