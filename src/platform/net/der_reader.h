// A reader of DER elements, for the few key and signature structures the agent reads itself.
// Portable code: no OS type appears here.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zarvo::platform::net {

constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kBitString = 0x03;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kOid = 0x06;
constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kContext0 = 0xA0;
constexpr unsigned char kContext1 = 0xA1;

struct Tlv {
  unsigned char tag = 0;
  std::string_view value;
};

// Reads DER elements one after the other. Only what keys and signatures use: one-byte tags,
// definite lengths up to 4 length bytes.
class DerReader {
 public:
  explicit DerReader(std::string_view data) : rest_(data) {}
  bool empty() const { return rest_.empty(); }

  std::optional<Tlv> next() {
    if (rest_.size() < 2) return std::nullopt;
    const auto tag = static_cast<unsigned char>(rest_[0]);
    std::size_t len = static_cast<unsigned char>(rest_[1]);
    std::size_t head = 2;
    if (len & 0x80) {
      const std::size_t n = len & 0x7f;
      if (n == 0 || n > 4 || rest_.size() < 2 + n) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(rest_[2 + i]);
      head += n;
    }
    if (rest_.size() - head < len) return std::nullopt;
    Tlv t{tag, rest_.substr(head, len)};
    rest_.remove_prefix(head + len);
    return t;
  }

  std::optional<Tlv> expect(unsigned char tag) {
    auto t = next();
    if (!t || t->tag != tag) return std::nullopt;
    return t;
  }

 private:
  std::string_view rest_;
};

inline std::string_view stripLeadingZeros(std::string_view v) {
  while (v.size() > 1 && v.front() == '\0') v.remove_prefix(1);
  return v;
}

// The elements of the DER SEQUENCE that der holds.
inline std::optional<DerReader> sequenceOf(std::string_view der) {
  DerReader outer(der);
  auto seq = outer.expect(kSequence);
  if (!seq) return std::nullopt;
  return DerReader(seq->value);
}

}  // namespace zarvo::platform::net
