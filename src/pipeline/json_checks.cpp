#include "pipeline/json_checks.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/json_bytes.h"
#include "core/json_writer.h"
#include "pipeline/flat_record.h"

namespace zarvo::pipeline {

namespace {

// The nesting limit of the decoder whose acceptance this check reproduces.
constexpr std::size_t kMaxDepth = 10000;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A forward-only scanner over one JSON text.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  std::size_t pos() const { return i_; }
  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  void skipSpace() {
    while (i_ < s_.size() && static_cast<unsigned char>(s_[i_]) <= ' ' && isJsonSpace(s_[i_])) ++i_;
  }

  bool consume(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // A string starting at its opening quote. Raw bytes >= 0x20 are taken as they are (no UTF-8
  // check); control bytes are refused; escapes must be one of \" \\ \/ \b \f \n \r \t \uXXXX.
  bool string() {
    if (!consume('"')) return false;
    while (i_ < s_.size()) {
      i_ = json_bytes::skipPlainStringBytes(s_.data(), i_, s_.size());
      if (i_ >= s_.size()) break;
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u':
          for (int k = 0; k < 4; ++k) {
            if (i_ >= s_.size() || !isHex(s_[i_])) return false;
            ++i_;
          }
          break;
        default: return false;
      }
    }
    return false;
  }

  // A number in the JSON grammar that a 64-bit float can hold (overflow fails; underflow to
  // zero is fine).
  bool number() {
    const std::size_t start = i_;
    consume('-');
    if (atEnd()) return false;
    if (peek() == '0') {
      ++i_;
    } else if (isDigit(peek()) ) {
      while (!atEnd() && isDigit(peek())) ++i_;
    } else {
      return false;
    }
    bool exponent = false;
    if (consume('.')) {
      if (atEnd() || !isDigit(peek())) return false;
      while (!atEnd() && isDigit(peek())) ++i_;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      exponent = true;
      ++i_;
      if (!consume('+')) consume('-');
      if (atEnd() || !isDigit(peek())) return false;
      while (!atEnd() && isDigit(peek())) ++i_;
    }
    const std::string_view token = s_.substr(start, i_ - start);
    // Without an exponent, fewer than 300 characters are far below the float range.
    if (!exponent && token.size() < 300) return true;
    return fitsDouble(token);
  }

 private:
  static bool fitsDouble(std::string_view token) {
    double v = 0;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
    if (r.ec == std::errc()) return true;
    // Out of range is either an overflow (refused) or an underflow (read as zero, accepted).
    // strtod tells them apart; the agent never changes the C locale, so "." is the point.
    const std::string copy(token);
    return !std::isinf(std::strtod(copy.c_str(), nullptr));
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// The open containers, '{' or '['. Queue lines rarely nest deeply: the first levels live in
// place, so a line costs no allocation.
class OpenContainers {
 public:
  explicit OpenContainers(char first) { push_back(first); }
  void push_back(char c) {
    if (n_ < sizeof small_) small_[n_] = c;
    else deep_.push_back(c);
    ++n_;
  }
  void pop_back() {
    --n_;
    if (n_ >= sizeof small_) deep_.pop_back();
  }
  char back() const { return n_ <= sizeof small_ ? small_[n_ - 1] : deep_.back(); }
  bool empty() const { return n_ == 0; }
  std::size_t size() const { return n_; }

 private:
  char small_[64];
  std::vector<char> deep_;  // the levels beyond small_
  std::size_t n_ = 0;
};

// Scans the rest of a value whose first container (an object, just opened) the caller
// consumed. Iterative, so deep nesting cannot exhaust the stack.
bool scanObjectBody(Scanner& sc) {
  OpenContainers open('{');
  bool expectKey = true;  // right after "{" or ",": a key (or "}" after "{")
  bool justOpened = true;
  for (;;) {
    sc.skipSpace();
    if (sc.atEnd()) return false;
    const char top = open.back();
    bool valueDone = false;
    if (top == '{' && expectKey) {
      if (justOpened && sc.consume('}')) {
        open.pop_back();
        valueDone = true;
      } else {
        if (!sc.string()) return false;
        sc.skipSpace();
        if (!sc.consume(':')) return false;
        sc.skipSpace();
        expectKey = false;
        justOpened = false;
        continue;  // now at a member value
      }
    } else if (top == '[' && justOpened && sc.consume(']')) {
      open.pop_back();
      valueDone = true;
    }
    if (!valueDone) {
      // A value.
      justOpened = false;
      if (sc.atEnd()) return false;
      const char c = sc.peek();
      if (c == '{' || c == '[') {
        sc.consume(c);
        open.push_back(c);
        if (open.size() > kMaxDepth) return false;
        expectKey = c == '{';
        justOpened = true;
        continue;
      }
      bool ok = false;
      if (c == '"') ok = sc.string();
      else if (c == 't') ok = sc.literal("true");
      else if (c == 'f') ok = sc.literal("false");
      else if (c == 'n') ok = sc.literal("null");
      else ok = sc.number();
      if (!ok) return false;
    }
    // After a value: close containers or move to the next element.
    for (;;) {
      if (open.empty()) return true;
      sc.skipSpace();
      if (sc.atEnd()) return false;
      const char t = open.back();
      if (sc.consume(',')) {
        expectKey = t == '{';
        justOpened = false;
        break;
      }
      if (sc.consume(t == '{' ? '}' : ']')) {
        open.pop_back();
        continue;
      }
      return false;
    }
  }
}

}  // namespace

bool IsValidJSON(std::string_view text) {
  // Most lines are flat records, which a lighter pass reads whole; the rest are scanned anew.
  if (flat::read<false>(text, [](const flat::Member&) {})) return true;
  Scanner sc(text);
  sc.skipSpace();
  if (sc.atEnd()) return false;
  if (sc.peek() == 'n') {
    if (!sc.literal("null")) return false;
  } else {
    if (!sc.consume('{')) return false;
    if (!scanObjectBody(sc)) return false;
  }
  sc.skipSpace();
  return sc.atEnd() || sc.peek() == ']' || sc.peek() == '}';
}

std::string SafeJSONString(std::string_view text) {
  // The project writer encodes every text (invalid UTF-8 included) and cannot fail here, so the
  // hand-escaped fallback of writers that can fail is not needed.
  std::string out;
  out.reserve(text.size() + 2);
  appendJsonString(out, text, /*escapeHtml=*/true);
  return out;
}

}  // namespace zarvo::pipeline
