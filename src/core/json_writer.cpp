#include "core/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/json_bytes.h"

namespace zarvo {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte starts no valid sequence
// (overlong forms, surrogates and code points past U+10FFFF are invalid).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) {
    const int c1 = cont(1);
    if (c1 < 0) return 0;
    cp = ((b0 & 0x1Fu) << 6) | static_cast<unsigned>(c1);
    return 2;
  }
  if (b0 < 0xF0) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return 0;
    cp = ((b0 & 0x0Fu) << 12) | (static_cast<unsigned>(c1) << 6) | static_cast<unsigned>(c2);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (b0 < 0xF5) {
    const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return 0;
    cp = ((b0 & 0x07u) << 18) | (static_cast<unsigned>(c1) << 12) | (static_cast<unsigned>(c2) << 6) |
         static_cast<unsigned>(c3);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

template <typename Json>
bool appendValue(std::string& out, const Json& v, const JsonWriteOptions& o) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return true;
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return true;
    case value_t::number_integer: {
      const auto n = v.template get<std::int64_t>();
      if (o.numbersAsDouble) return appendJsonDouble(out, static_cast<double>(n));
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, n);
      out.append(buf, r.ptr);
      return true;
    }
    case value_t::number_unsigned: {
      const auto n = v.template get<std::uint64_t>();
      if (o.numbersAsDouble) return appendJsonDouble(out, static_cast<double>(n));
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, n);
      out.append(buf, r.ptr);
      return true;
    }
    case value_t::number_float:
      return appendJsonDouble(out, v.template get<double>());
    case value_t::string:
      appendJsonString(out, v.template get_ref<const std::string&>(), o.escapeHtml);
      return true;
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (!appendValue(out, e, o)) return false;
      }
      out += ']';
      return true;
    }
    case value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, it.key(), o.escapeHtml);
        out += ':';
        if (!appendValue(out, it.value(), o)) return false;
      }
      out += '}';
      return true;
    }
    case value_t::binary:
      return false;
  }
  return false;
}

}  // namespace

namespace {

// Byte classes for the string writer: 0 copies as it is, 1 is an ASCII byte that may need an
// escape, 2 starts a multi-byte UTF-8 sequence that must be checked.
struct ByteClasses {
  unsigned char plain[256];
  unsigned char html[256];
  constexpr ByteClasses() : plain(), html() {
    for (int b = 0; b < 256; ++b) {
      unsigned char c = 0;
      if (b < 0x20 || b == '"' || b == '\\') c = 1;
      if (b >= 0x80) c = 2;
      plain[b] = c;
      html[b] = (b == '<' || b == '>' || b == '&') ? 1 : c;
    }
  }
};
constexpr ByteClasses kByteClasses;

}  // namespace

void appendJsonString(std::string& out, std::string_view s, bool escapeHtml) {
  const unsigned char* cls = escapeHtml ? kByteClasses.html : kByteClasses.plain;
  const std::size_t n = s.size();
  const std::size_t old = out.size();
  // Written straight into the string's storage, sized for the worst case (every byte six
  // characters, as "\u00XX" or "\ufffd"), then cut to what was written: appending piece by
  // piece cost a capacity check per piece.
  out.resize_and_overwrite(old + 6 * n + 2, [&](char* buf, std::size_t) {
    const char* src = s.data();
    char* p = buf + old;
    auto put6 = [&p](const char* six) {
      std::memcpy(p, six, 6);
      p += 6;
    };
    *p++ = '"';
    std::size_t start = 0;
    auto flush = [&](std::size_t upto) {
      if (upto > start) {
        std::memcpy(p, src + start, upto - start);
        p += upto - start;
      }
    };
    for (std::size_t i = 0; i < n;) {
      // Runs of bytes that need nothing are the common case: skip them in a tight loop.
      i = json_bytes::skipBytesToCopy(src, i, n, escapeHtml);
      while (i < n && cls[static_cast<unsigned char>(src[i])] == 0) ++i;
      if (i == n) break;
      const auto b = static_cast<unsigned char>(src[i]);
      if (cls[b] == 1) {
        flush(i);
        *p++ = '\\';
        switch (b) {
          case '"': *p++ = '"'; break;
          case '\\': *p++ = '\\'; break;
          case '\b': *p++ = 'b'; break;
          case '\f': *p++ = 'f'; break;
          case '\n': *p++ = 'n'; break;
          case '\r': *p++ = 'r'; break;
          case '\t': *p++ = 't'; break;
          default:
            *p++ = 'u';
            *p++ = '0';
            *p++ = '0';
            *p++ = kHex[b >> 4];
            *p++ = kHex[b & 0xF];
        }
        ++i;
        start = i;
        continue;
      }
      std::uint32_t cp = 0;
      const std::size_t len = utf8SequenceLength(s, i, cp);
      if (len == 0) {
        flush(i);
        put6("\\ufffd");
        ++i;
        start = i;
        continue;
      }
      if (cp == 0x2028 || cp == 0x2029) {
        flush(i);
        put6(cp == 0x2028 ? "\\u2028" : "\\u2029");
        i += len;
        start = i;
        continue;
      }
      i += len;
    }
    flush(n);
    *p++ = '"';
    return static_cast<std::size_t>(p - buf);
  });
}

bool appendJsonDouble(std::string& out, double x) {
  if (std::isnan(x) || std::isinf(x)) return false;
  // A whole number below 2^53 has its exact decimal digits as its shortest round-trip form
  // (neighbouring doubles are at most 1 apart): printed as an integer, the same text.
  if (std::fabs(x) < 9007199254740992.0 && std::fabs(x) >= 1 && x == std::trunc(x)) {
    char ibuf[24];
    auto ir = std::to_chars(ibuf, ibuf + sizeof ibuf, static_cast<std::int64_t>(x));
    out.append(ibuf, ir.ptr);
    return true;
  }
  // The shortest round-trip digits come from the scientific form; the plain decimal form is
  // built from them, so 12345678901234567890 reads 12345678901234567000 and not the exact
  // binary value's digits.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const double a = std::fabs(x);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string e(sci);
    const auto n = e.size();
    if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0') e.erase(n - 2, 1);  // e-07 -> e-7
    out += e;
    return true;
  }
  if (a == 0) {
    out += std::signbit(x) ? "-0" : "0";
    return true;
  }
  const auto ePos = sci.find('e');
  std::string_view mant = sci.substr(0, ePos);
  int exp = 0;
  std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (!mant.empty() && mant[0] == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  char digitBuf[32];  // at most 17 significant digits
  std::size_t nDigits = 0;
  for (char c : mant) {
    if (c != '.') digitBuf[nDigits++] = c;
  }
  const std::string_view digits(digitBuf, nDigits);
  if (exp >= 0) {
    const auto intLen = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out += digits;
      out.append(intLen - digits.size(), '0');
    } else {
      out.append(digits.substr(0, intLen));
      out += '.';
      out.append(digits.substr(intLen));
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return true;
}

bool appendJson(std::string& out, const nlohmann::json& v, const JsonWriteOptions& o) {
  return appendValue(out, v, o);
}
bool appendJson(std::string& out, const nlohmann::ordered_json& v, const JsonWriteOptions& o) {
  return appendValue(out, v, o);
}

Expected<std::string> toJson(const nlohmann::json& v) {
  std::string out;
  if (!appendJson(out, v)) return fail(Error::invalidArgument("json: unsupported value"));
  return out;
}

Expected<std::string> toJson(const nlohmann::ordered_json& v) {
  std::string out;
  if (!appendJson(out, v)) return fail(Error::invalidArgument("json: unsupported value"));
  return out;
}

Expected<std::string> Marshal(const nlohmann::json& v) {
  std::string out;
  if (!appendJson(out, v, JsonWriteOptions{.escapeHtml = false})) {
    return fail(Error::invalidArgument("json: unsupported value"));
  }
  return out;
}

}  // namespace zarvo
