/*
 * Splits POSIX shell, cmd and PowerShell text into commands made of words and redirect targets. It
 * also finds what a launcher or interpreter command line would run, and builds the normalised
 * lines that policy patterns are matched against. Each language scanner walks its text once and
 * feeds a ScriptBuilder, which ends words and commands and records each substitution's text as a
 * nested script. unwrapCommand reads the program name through wrapperName and hands the words to a
 * per-program reader. That reader adds inner commands (word lists) or scripts (text with a kind)
 * to Unwrapped, which splitScript and unwrapCommand can then take apart again. normalisedLines
 * reduces one command to comparable lines, and decodeEncodedCommand turns a PowerShell base64
 * argument back into text.
 */
#include "automation/command_unwrap.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "core/utf16.h"
#include "platform/build_info.h"

namespace zarvo::automation {

namespace {

// The six ASCII blank characters, with no locale involved; isSpace, splitWords, collapseSpace and
// decodeEncodedCommand all use this set.
constexpr std::string_view kSpace = " \t\n\r\v\f";

bool isSpace(char c) { return kSpace.find(c) != std::string_view::npos; }

// Words from index from onward, separated by single spaces, so {"sh","-c","ls"} from 1 gives "-c
// ls"; empty when from is at or past the end.
std::string joinWords(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// Whether word is one of the names in list, a text of names each followed by one blank.
bool inList(std::string_view list, std::string_view word) {
  // An empty word or one with a blank could match across names, so both are refused; the list must
  // end in a blank for its last name to match.
  if (word.empty() || word.find(' ') != std::string_view::npos) return false;
  // Each hit must be bounded by blanks on both sides; for list "sh bash " and word "ba" the hit at
  // 3 is followed by 's', so the search moves one past it and goes on.
  for (std::size_t at = 0; (at = list.find(word, at)) != std::string_view::npos; ++at) {
    const bool starts = at == 0 || list[at - 1] == ' ';
    const bool ends = at + word.size() < list.size() && list[at + word.size()] == ' ';
    if (starts && ends) return true;
  }
  return false;
}

// Whether prefix is a non-empty beginning of one of the names in list.
bool prefixOfListed(std::string_view list, std::string_view prefix) {
  // An empty prefix would begin every name. Abbreviations count: "adj" matches "adjustment", so
  // "--adj 5" is read as taking a value; the empty piece after the final blank never matches.
  if (prefix.empty()) return false;
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find(' ', start);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(start, end - start).starts_with(prefix)) return true;
    start = end + 1;
  }
  return false;
}

// NAME=VALUE with a shell variable name.
bool isAssignment(std::string_view w) {
  // The name must start with a letter or underscore, with digits allowed after that: "FOO=1" and
  // "X=" pass, while "1A=x", "a-b=c" and "=x" fail.
  const auto eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = w[i];
    const bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Each name ends in one blank, the form inList needs.
constexpr std::string_view kPosixShells = "sh bash dash zsh ksh mksh ash fish ";
constexpr std::string_view kPowerShells = "powershell pwsh ";
// Shell words that run the command after them.
constexpr std::string_view kShellKeywords = "if then else elif do while until ! { } coproc and or not begin ";

// A launcher: the options it reads before the command it starts.
struct LauncherSpec {
  std::string_view name;
  std::string_view valueShort;  // short options that take a value
  std::string_view valueLong;   // long options (without "--") that take a value, each followed by a blank
  bool assignments = false;     // NAME=VALUE words before the command are skipped
  int positionals = 0;          // words before the command that are not options
  bool slashOptions = false;    // options begin with "/" (cmd's start)
};

// Only programs named here are read as launchers by skipOptions. For example, "timeout -s KILL 5
// rm x" passes -s with its value KILL, then 5 as timeout's one positional, so the command starts
// at "rm".
constexpr std::array<LauncherSpec, 21> kLaunchers = {{
    {"nice", "n", "adjustment "},
    {"nohup", "", ""},
    {"timeout", "ks", "kill-after signal ", false, 1},
    {"setsid", "", ""},
    {"stdbuf", "ioe", "input output error "},
    {"sudo", "CDghpRrtTUu", "close-from chdir group host prompt chroot role type command-timeout other-user user ",
     true},
    {"doas", "uC", ""},
    {"pkexec", "", "user "},
    {"runuser", "ugGsw", "user group supp-group shell whitelist-environment "},
    {"busybox", "", ""},
    {"xargs", "adEILnPs", "arg-file delimiter eof replace max-lines max-args max-procs max-chars process-slot-var "},
    {"chroot", "", "userspec groups ", false, 1},
    {"ionice", "cnpPu", "class classdata pid pgid uid "},
    {"time", "fo", "format output "},
    {"exec", "a", ""},
    {"builtin", "", ""},
    {"call", "", ""},
    {"start", "", "d node affinity ", false, 0, true},
    {"watch", "nq", "interval equexit "},
    {"flock", "wE", "timeout conflict-exit-code ", false, 1},
    {"systemd-run", "upEMH",
     "unit property description slice setenv uid gid machine host working-directory on-active on-boot on-startup "
     "on-unit-active on-unit-inactive on-calendar timer-property path-property socket-property service-type nice "},
}};

// A linear search with exact comparison, so name must already be in programName's form; nullptr
// means not a launcher.
const LauncherSpec* launcherSpec(std::string_view name) {
  for (const auto& s : kLaunchers) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// The index of the first word after the launcher's options (and its positionals).
std::size_t skipOptions(const std::vector<std::string>& argv, std::size_t i, const LauncherSpec& s) {
  // A local copy of the spec's positional count, counted down as words that are not options pass,
  // so the table entry itself never changes.
  int positionals = s.positionals;
  while (i < argv.size()) {
    const std::string& a = argv[i];
    // After "--" no more options are read, but the launcher's positionals still come before the
    // command.
    if (a == "--") {
      ++i;
      while (positionals-- > 0 && i < argv.size()) ++i;
      return i;
    }
    if (a.size() > 1 && a[0] == '-') {
      if (a[1] == '-') {
        const std::string_view name = std::string_view(a).substr(2);
        // A long option takes the next word as its value only when written without "=value" and
        // naming a valued option by prefix: "--signal KILL" uses two words, while "--signal=KILL"
        // uses one.
        const bool takes = name.find('=') == std::string_view::npos && prefixOfListed(s.valueLong, name);
        i += takes ? 2 : 1;
        continue;
      }
      bool valueNext = false;
      // In a short cluster, the first letter that takes a value decides the case. "-n10" carries
      // its value in the same word; "-n 10" puts it in the next word because n is the last letter.
      for (std::size_t k = 1; k < a.size(); ++k) {
        if (s.valueShort.find(a[k]) != std::string_view::npos) {
          valueNext = k + 1 == a.size();
          break;
        }
      }
      i += valueNext ? 2 : 1;
      continue;
    }
    // cmd's start switches are compared in lower case and by exact name, so "/D dir" passes two
    // words and "/b" one.
    if (s.slashOptions && a.size() > 1 && a[0] == '/') {
      i += inList(s.valueLong, lowerAscii(std::string_view(a).substr(1))) ? 2 : 1;
      continue;
    }
    // sudo's VAR=value words before the command are passed over as well.
    if (s.assignments && isAssignment(a)) {
      ++i;
      continue;
    }
    if (positionals > 0) {
      --positionals;
      ++i;
      continue;
    }
    return i;
  }
  // Reached when every word was an option or a value; argv.size() then leaves no command for the
  // caller.
  return i;
}

// A copy of v from index from; empty when from is past the end.
std::vector<std::string> tail(const std::vector<std::string>& v, std::size_t from) {
  return from < v.size() ? std::vector<std::string>(v.begin() + static_cast<std::ptrdiff_t>(from), v.end())
                         : std::vector<std::string>{};
}

// Words of a plain text split at white space, with simple quotes removed (env -S).
std::vector<std::string> splitWords(std::string_view s) {
  // No backslash escapes are read. An unclosed quote runs to the end, and a lone "" still yields
  // an empty word because in is set when the quote opens.
  std::vector<std::string> out;
  std::string word;
  bool in = false;
  char quote = 0;
  for (char c : s) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      in = true;
    } else if (isSpace(c)) {
      if (in) out.push_back(std::move(word));
      word.clear();
      in = false;
    } else {
      word += c;
      in = true;
    }
  }
  if (in) out.push_back(std::move(word));
  return out;
}

// ---- script scanning -----------------------------------------------------------------------

// Collects the words and commands of one script as its scanner finds them.
class ScriptBuilder {
 public:
  // fold is copied into each finished command as foldCase, so commands from cmd and PowerShell
  // text compare program names the Windows way.
  explicit ScriptBuilder(bool fold) : fold_(fold) {}

  void addChar(char c) {
    word_ += c;
    inWord_ = true;
  }
  void add(std::string_view s) {
    word_ += s;
    inWord_ = true;
  }
  // Starts a word even when nothing is added, so '' or a substitution still counts as one
  // argument.
  void markWord() { inWord_ = true; }
  // True before anything of the current command has been read; splitCmd uses it to drop a leading
  // "@".
  bool atCommandStart() const { return !inWord_ && cur_.argv.empty() && target_ == Target::None; }
  // True while the program name is still being read, including partway through that word.
  bool inFirstWord() const { return cur_.argv.empty() && target_ == Target::None; }

  // A word ended after an output operator becomes a "> word" redirect, and one after an input
  // operator is dropped; in either case the target applies to that one word only.
  void endWord() {
    if (!inWord_) return;
    if (target_ == Target::Output) {
      cur_.redirects.push_back("> " + word_);
    } else if (target_ == Target::None) {
      cur_.argv.push_back(word_);
    }
    target_ = Target::None;
    word_.clear();
    inWord_ = false;
  }
  // A redirection operator: a file descriptor number right before it is part of it; the next
  // word is its target.
  void redirect(bool output) {
    // A word made only of digits right before the operator is a descriptor number. "2>" drops the
    // 2, while in "a2>" the "a2" stays an argument.
    if (inWord_ && !word_.empty() && std::all_of(word_.begin(), word_.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      word_.clear();
      inWord_ = false;
    }
    endWord();
    target_ = output ? Target::Output : Target::Input;
  }
  // A command with neither words nor output redirects, as from ";;" or a lone "< file", is not
  // recorded.
  void endCommand() {
    endWord();
    target_ = Target::None;
    if (!cur_.argv.empty() || !cur_.redirects.empty()) {
      cur_.foldCase = fold_;
      parts_.commands.push_back(std::move(cur_));
    }
    cur_ = CommandWords{};
  }
  // Only the substitution's text is kept, as a script to split later; the word it stood in is
  // marked but gets none of its text.
  void nested(ScriptKind kind, std::string_view text) { parts_.nested.push_back({kind, std::string(text)}); }
  // Closes the last command and moves the parts out, so the builder is spent after this call.
  ScriptParts finish() {
    endCommand();
    return std::move(parts_);
  }

 private:
  enum class Target { None, Output, Input };
  bool fold_;
  ScriptParts parts_;
  CommandWords cur_;
  // Together with inWord_, this tells an empty quoted word apart from no word at all.
  std::string word_;
  bool inWord_ = false;
  Target target_ = Target::None;
};

// The index of the ")" that closes a substitution whose text begins at i, or s.size() when it is
// never closed. Quotes inside it are skipped; escape is the language's escape character.
std::size_t closeParen(std::string_view s, std::size_t i, char escape) {
  // Depth starts at 1 for the "(" already passed. Single quotes turn off escapes, but the escape
  // character still skips the next character inside double quotes.
  int depth = 1;
  char quote = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      continue;
    }
    if (c == escape) {
      ++i;
      continue;
    }
    if (quote == '"') {
      if (c == '"') quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i;
    }
  }
  // When the text is unclosed, the callers take the rest as the substitution and return s.size() +
  // 1, which ends their scanning loops.
  return s.size();
}

// Encodes one code point in UTF-8, so 0xE9 becomes 0xC3 0xA9; values of 0x110000 and above add
// nothing.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x110000) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The value of one hex digit in either case, or -1 for any other character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// bash's $'...' quoting, from just after the opening quote; returns the index after the closing
// quote.
std::size_t ansiQuoted(std::string_view s, std::size_t i, ScriptBuilder& b) {
  // Marked first so that $'' still yields an empty word.
  b.markWord();
  while (i < s.size() && s[i] != '\'') {
    // Ordinary characters are copied, and so is a backslash that is the last character of the
    // text.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      b.addChar(s[i++]);
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a': b.addChar('\a'); break;
      case 'b': b.addChar('\b'); break;
      case 'e': case 'E': b.addChar('\x1b'); break;
      case 'f': b.addChar('\f'); break;
      case 'n': b.addChar('\n'); break;
      case 'r': b.addChar('\r'); break;
      case 't': b.addChar('\t'); break;
      case 'v': b.addChar('\v'); break;
      case 'x': case 'u': case 'U': {
        const std::size_t maxDigits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        std::uint32_t v = 0;
        std::size_t n = 0;
        while (n < maxDigits && i < s.size() && hexValue(s[i]) >= 0) v = v * 16 + static_cast<std::uint32_t>(hexValue(s[i++])), ++n;
        // With no digits after it, the escape stays as written, for example "\x".
        if (n == 0) {
          b.addChar('\\');
          b.addChar(e);
        } else if (e == 'x') {
          b.addChar(static_cast<char>(v));
        } else {
          std::string u;
          appendUtf8(u, v);
          b.add(u);
        }
        break;
      }
      default:
        // Octal takes up to three digits, and the result is cut to one byte: "\101" gives 'A',
        // while "\777" gives 511 & 0xFF.
        if (e >= '0' && e <= '7') {
          std::uint32_t v = static_cast<std::uint32_t>(e - '0');
          for (int n = 1; n < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++n) v = v * 8 + static_cast<std::uint32_t>(s[i++] - '0');
          b.addChar(static_cast<char>(v & 0xFF));
        } else {
          b.addChar(e);  // \\ \' \" \? and anything else: the character itself
        }
    }
  }
  // One past the closing quote; when the quote is missing, this is past the end and the caller's
  // loop stops.
  return i + 1;
}

// A backquoted substitution, from just after the opening backquote; returns the index after the
// closing one.
std::size_t backquoted(std::string_view s, std::size_t i, ScriptBuilder& b) {
  std::string inner;
  while (i < s.size() && s[i] != '`') {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '`' || s[i + 1] == '\\' || s[i + 1] == '$')) ++i;
    inner += s[i++];
  }
  b.nested(ScriptKind::Posix, inner);
  b.markWord();
  return i + 1;
}

std::size_t posixSubstitution(std::string_view s, std::size_t open, ScriptBuilder& b) {
  // open is the index of "("; this serves $(...), <(...) and >(...), each as a nested POSIX
  // script.
  const std::size_t close = closeParen(s, open + 1, '\\');
  b.nested(ScriptKind::Posix, s.substr(open + 1, close - open - 1));
  b.markWord();
  return close + 1;
}

// A double-quoted part, from just after the opening quote; returns the index after the closing
// quote.
std::size_t posixDoubleQuoted(std::string_view s, std::size_t i, ScriptBuilder& b) {
  b.markWord();
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') return i + 1;
    if (c == '\\' && i + 1 < s.size() && std::string_view("$`\"\\\n").find(s[i + 1]) != std::string_view::npos) {
      if (s[i + 1] != '\n') b.addChar(s[i + 1]);
      i += 2;
    } else if (c == '`') {
      i = backquoted(s, i + 1, b);
    } else if (c == '$' && i + 1 < s.size() && s[i + 1] == '(') {
      i = posixSubstitution(s, i + 1, b);
    } else {
      b.addChar(c);
      ++i;
    }
  }
  // An unclosed double quote takes the rest of the text.
  return i;
}

ScriptParts splitPosix(std::string_view s) {
  ScriptBuilder b(false);
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const char c = s[i];
    const char next = i + 1 < n ? s[i + 1] : '\0';
    switch (c) {
      // Outside quotes, a backslash makes the next character literal, and before a line end it
      // joins lines; a trailing backslash moves i past the end.
      case '\\':
        if (i + 1 < n && next != '\n') b.addChar(next);
        i += 2;
        break;
      // Single-quoted text is copied with no escapes; an unclosed quote runs to the end.
      case '\'': {
        std::size_t end = s.find('\'', i + 1);
        if (end == std::string_view::npos) end = n;
        b.add(s.substr(i + 1, end - i - 1));
        i = end + 1;
        break;
      }
      case '"':
        i = posixDoubleQuoted(s, i + 1, b);
        break;
      case '`':
        i = backquoted(s, i + 1, b);
        break;
      case '$':
        // Variables such as $HOME are not expanded: only $'...' and $(...) get special reading,
        // and any other $ is literal.
        if (next == '\'') {
          i = ansiQuoted(s, i + 2, b);
        } else if (next == '(') {
          i = posixSubstitution(s, i + 1, b);
        } else {
          b.addChar(c);
          ++i;
        }
        break;
      case '<':
      case '>':
        if (next == '(') {  // process substitution
          i = posixSubstitution(s, i + 1, b);
          break;
        }
        // The rest of the operator is passed over. "2>&1" drops the 2 as a descriptor, consumes
        // ">&", and records "> 1".
        b.redirect(c == '>');
        ++i;
        while (i < n && (s[i] == '>' || s[i] == '<' || s[i] == '&' || s[i] == '|')) ++i;
        break;
      // "&>" redirects output; a lone "&" or each half of "&&" ends the command, and the empty one
      // between them is not recorded.
      case '&':
        if (next == '>') {
          b.redirect(true);
          i += 2;
          while (i < n && s[i] == '>') ++i;
        } else {
          b.endCommand();
          ++i;
        }
        break;
      // Only space and tab separate words here; \v and \f become part of a word.
      case ' ':
      case '\t':
        b.endWord();
        ++i;
        break;
      // "||", pipes and subshell parentheses all split commands, while "{" and "}" stay words that
      // unwrapCommand reads as keywords.
      case '\n':
      case '\r':
      case ';':
      case '|':
      case '(':
      case ')':
        b.endCommand();
        ++i;
        break;
      default:
        b.addChar(c);
        ++i;
    }
  }
  return b.finish();
}

// cmd's quoting is irregular (a quote may stay open across "&"), so every "&", "|", line end and
// parenthesis ends a command here, quoted or not; quotes only keep blanks inside a word.
ScriptParts splitCmd(std::string_view s) {
  // Folding is on, so commands read from cmd text compare names the Windows way.
  ScriptBuilder b(true);
  bool quoted = false;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const char c = s[i];
    // A caret makes the next character literal, even a separator; a caret at the very end is
    // dropped.
    if (c == '^') {
      if (i + 1 < n) b.addChar(s[i + 1]);
      i += 2;
      continue;
    }
    // A quote only toggles whether blanks split words; marking the word keeps "" as an empty
    // argument.
    if (c == '"') {
      quoted = !quoted;
      b.markWord();
      ++i;
      continue;
    }
    // Separators end a command even inside quotes, and the quote state is reset so an unclosed
    // quote cannot carry into the next command.
    if (c == '&' || c == '|' || c == '\n' || c == '\r' || c == '(' || c == ')') {
      b.endCommand();
      quoted = false;
      ++i;
      continue;
    }
    if (!quoted && (c == ' ' || c == '\t' || c == '\v' || c == '\f')) {
      b.endWord();
      ++i;
      continue;
    }
    // cmd also ends the command's name at these.
    if (!quoted && (c == ',' || c == ';' || c == '=') && b.inFirstWord()) {
      b.endWord();
      ++i;
      continue;
    }
    // Only unquoted operators redirect; ">>" and ">&" are read as one operator.
    if (!quoted && (c == '>' || c == '<')) {
      b.redirect(c == '>');
      ++i;
      while (i < n && (s[i] == '>' || s[i] == '&')) ++i;
      continue;
    }
    // A leading "@" before a command is dropped, so "@del x" is read as "del x".
    if (c == '@' && b.atCommandStart()) {
      ++i;
      continue;
    }
    b.addChar(c);
    ++i;
  }
  return b.finish();
}

// PowerShell also reads typographic quotes as quotes and dashes as "-".
std::string plainPowerShellText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Each replaced sequence is three bytes long; the check on i + 2 makes sure the third byte
    // exists before it is read, and i then skips two more bytes.
    if (static_cast<unsigned char>(s[i]) == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
      const auto third = static_cast<unsigned char>(s[i + 2]);
      if (third >= 0x98 && third <= 0x9B) {
        out += '\'';
        i += 2;
        continue;
      }
      if (third >= 0x9C && third <= 0x9E) {
        out += '"';
        i += 2;
        continue;
      }
      if (third >= 0x93 && third <= 0x95) {
        out += '-';
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::size_t powerShellSubstitution(std::string_view s, std::size_t open, ScriptBuilder& b) {
  // PowerShell's escape is the backtick; this handles both $(...) and @(...).
  const std::size_t close = closeParen(s, open + 1, '`');
  b.nested(ScriptKind::PowerShell, s.substr(open + 1, close - open - 1));
  b.markWord();
  return close + 1;
}

ScriptParts splitPowerShell(std::string_view text) {
  // The text is normalised first, so the scanner only meets ASCII quotes and dashes; s views
  // plain, which lives for the whole call.
  const std::string plain = plainPowerShellText(text);
  const std::string_view s = plain;
  ScriptBuilder b(true);
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const char c = s[i];
    const char next = i + 1 < n ? s[i + 1] : '\0';
    // A backtick makes the next character literal; a trailing one is dropped.
    if (c == '`') {
      if (i + 1 < n) b.addChar(next);
      i += 2;
    } else if (c == '\'') {
      b.markWord();
      ++i;
      while (i < n) {
        if (s[i] == '\'') {
          if (i + 1 < n && s[i + 1] == '\'') {
            b.addChar('\'');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        b.addChar(s[i++]);
      }
    } else if (c == '"') {
      b.markWord();
      ++i;
      while (i < n) {
        const char d = s[i];
        if (d == '"') {
          if (i + 1 < n && s[i + 1] == '"') {
            b.addChar('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        if (d == '`' && i + 1 < n) {
          b.addChar(s[i + 1]);
          i += 2;
        } else if ((d == '$' || d == '@') && i + 1 < n && s[i + 1] == '(') {
          i = powerShellSubstitution(s, i + 1, b);
        } else {
          b.addChar(d);
          ++i;
        }
      }
    } else if ((c == '$' || c == '@') && next == '(') {
      i = powerShellSubstitution(s, i + 1, b);
    } else if (c == ' ' || c == '\t' || c == ',') {
      b.endWord();
      ++i;
    } else if (c == ';' || c == '|' || c == '&' || c == '\n' || c == '\r' || c == '(' || c == ')' || c == '{' ||
               c == '}') {
      b.endCommand();
      ++i;
    } else if (c == '>' || c == '<') {
      b.redirect(c == '>');
      ++i;
      while (i < n && (s[i] == '>' || s[i] == '&')) ++i;
    } else {
      b.addChar(c);
      ++i;
    }
  }
  return b.finish();
}

// ---- interpreters --------------------------------------------------------------------------

void unwrapPosixShell(const std::vector<std::string>& argv, Unwrapped& u) {
  // Option words are read until the first word that is not an option; when -c was seen, that word
  // is the script.
  bool command = false;
  std::size_t i = 1;
  for (; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // "--" or "-" ends the options; the next word is taken as script text only when -c came before
    // it.
    if (a == "--" || a == "-") {
      ++i;
      break;
    }
    // Options start with "-" or "+", as in "+x"; a word of one character ends the options.
    if (a.size() < 2 || (a[0] != '-' && a[0] != '+')) break;
    if (a.starts_with("--")) {
      const std::string_view name = std::string_view(a).substr(2);
      if (name.starts_with("command=")) {
        u.scripts.push_back({ScriptKind::Posix, std::string(name.substr(8))});
      } else if (name == "command") {
        command = true;
      } else if (name == "rcfile" || name == "init-file") {
        ++i;
      }
      continue;
    }
    bool valueNext = false;
    // A c anywhere in a cluster such as "-ec" means command mode. An o or O takes the next word as
    // its value: in "bash -o pipefail -c 'rm x'", pipefail is passed over and "rm x" becomes the
    // script.
    for (std::size_t k = 1; k < a.size(); ++k) {
      if (a[k] == 'c') command = true;
      if (a[k] == 'o' || a[k] == 'O') valueNext = true;
    }
    if (valueNext) ++i;
  }
  // Only the first word after the options is the script; any later words are its arguments.
  if (command && i < argv.size()) u.scripts.push_back({ScriptKind::Posix, argv[i]});
}

void unwrapCmd(const std::vector<std::string>& argv, Unwrapped& u) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // Switches must come first: once a word does not start with "/", nothing is read, so "cmd foo
    // /c x" yields no script.
    if (a.empty() || a[0] != '/') return;
    // "/c", "/k" and the old "/r" take the rest of the line as the command, even right after
    // another switch ("/q/c").
    const std::string l = lowerAscii(a);
    // For "/q/c del x", the hit at index 2 takes the empty rest of that word plus " del" and " x";
    // the leading blank is later dropped by the scanner.
    for (std::size_t at = 0; (at = l.find('/', at)) != std::string::npos; ++at) {
      if (at + 1 < l.size() && (l[at + 1] == 'c' || l[at + 1] == 'k' || l[at + 1] == 'r')) {
        std::string text = a.substr(at + 2);
        for (std::size_t j = i + 1; j < argv.size(); ++j) text += " " + argv[j];
        u.scripts.push_back({ScriptKind::Cmd, std::move(text)});
        return;
      }
    }
  }
}

// A PowerShell parameter's name: without its leading dashes or slash, in lower case, without a
// ":value" part. Empty when word is not a parameter.
std::string powerShellParam(const std::string& word) {
  // Dashes are normalised first, so a typographic dash still marks a parameter. "--Command:ls"
  // gives "command", while "-" alone gives empty.
  const std::string plain = plainPowerShellText(word);
  if (plain.size() < 2 || (plain[0] != '-' && plain[0] != '/')) return {};
  std::size_t start = 1;
  while (start < plain.size() && plain[start] == '-') ++start;
  std::string name = lowerAscii(std::string_view(plain).substr(start));
  if (const auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
  return name;
}

void unwrapPowerShell(const std::vector<std::string>& argv, Unwrapped& u) {
  // Parameters whose value is the next word, matched by prefix so that abbreviations count.
  constexpr std::string_view kValued =
      "executionpolicy ep windowstyle configurationname configurationfile inputformat outputformat psconsolefile "
      "version workingdirectory wd settingsfile custompipename encodedarguments ea ";
  for (std::size_t i = 1; i < argv.size();) {
    const std::string name = powerShellParam(argv[i]);
    // The first word that is not a parameter starts the command text.
    if (name.empty()) {
      // Windows PowerShell reads the rest as a command, pwsh as a script file's name; read as
      // a command either way.
      u.scripts.push_back({ScriptKind::PowerShell, joinWords(argv, i)});
      return;
    }
    // A value may also come joined to its parameter: -Command:"..." or -EncodedCommand:...
    const auto colon = argv[i].find(':');
    const std::optional<std::string> joined =
        colon == std::string::npos ? std::nullopt : std::optional<std::string>(argv[i].substr(colon + 1));
    // Any prefix of "encodedcommand" of two or more letters, or "e", or "ec", counts as the
    // encoded form; "ea" is not such a prefix and is handled below as a valued parameter.
    const bool encoded = name == "e" || name == "ec" || (name.size() >= 2 && std::string_view("encodedcommand").starts_with(name));
    if (encoded) {
      if (joined) {
        u.scripts.push_back({ScriptKind::PowerShell, decodeEncodedCommand(*joined)});
      } else if (i + 1 < argv.size()) {
        u.scripts.push_back({ScriptKind::PowerShell, decodeEncodedCommand(argv[i + 1])});
      }
      // The value is passed over whether or not it was present, and reading goes on.
      i += joined ? 1 : 2;
      continue;
    }
    // Any prefix of "command", even "-c", takes every remaining word as the text, after a value
    // joined with ":".
    if (std::string_view("command").starts_with(name)) {
      std::string text = joined ? *joined + " " : std::string();
      u.scripts.push_back({ScriptKind::PowerShell, text + joinWords(argv, i + 1)});
      return;
    }
    // A script file is run, and its contents are not available here, so nothing more is read.
    if (name == "f" || (name.size() >= 2 && std::string_view("file").starts_with(name))) return;
    // Other parameters take one word, plus their value when it is in kValued and was not joined
    // with ":".
    i += prefixOfListed(kValued, name) && !joined ? 2 : 1;
  }
}

// Start-Process: -FilePath (or the first positional) and -ArgumentList (or the second).
void unwrapStartProcess(const CommandWords& cmd, Unwrapped& u) {
  constexpr std::string_view kValued =
      "verb workingdirectory windowstyle credential redirectstandardinput redirectstandardoutput "
      "redirectstandarderror environment ";
  const auto& argv = cmd.argv;
  std::vector<std::string> inner;
  std::vector<std::string> arguments;
  // The first positional is the program; every later positional is an argument.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string name = powerShellParam(argv[i]);
    if (name.empty()) {
      (inner.empty() ? inner : arguments).push_back(argv[i]);
    } else if (name == "path" || std::string_view("filepath").starts_with(name)) {
      // The -FilePath value goes in front, so it becomes the program even when a positional came
      // before it.
      if (i + 1 < argv.size()) inner.insert(inner.begin(), argv[++i]);
    } else if (name == "args" || std::string_view("argumentlist").starts_with(name)) {
      while (i + 1 < argv.size() && powerShellParam(argv[i + 1]).empty()) arguments.push_back(argv[++i]);
    } else if (prefixOfListed(kValued, name)) {
      ++i;
    }
  }
  // With no program found, nothing is recorded.
  if (inner.empty()) return;
  inner.insert(inner.end(), arguments.begin(), arguments.end());
  // The inner command keeps the outer command's foldCase and has no redirects.
  u.commands.push_back({std::move(inner), cmd.foldCase, {}});
}

// su and runuser: the shell command after -c or --command.
void unwrapSu(const std::vector<std::string>& argv, Unwrapped& u) {
  // Every -c or --command found is recorded, so a line with two of them yields two scripts.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--command" || a == "--session-command") {
      if (i + 1 < argv.size()) u.scripts.push_back({ScriptKind::Posix, argv[++i]});
    } else if (a.starts_with("--command=") || a.starts_with("--session-command=")) {
      u.scripts.push_back({ScriptKind::Posix, a.substr(a.find('=') + 1)});
    } else if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
      const auto c = a.find('c');
      if (c == std::string::npos) continue;
      if (c + 1 < a.size()) {
        u.scripts.push_back({ScriptKind::Posix, a.substr(c + 1)});
      } else if (i + 1 < argv.size()) {
        u.scripts.push_back({ScriptKind::Posix, argv[++i]});
      }
    }
  }
}

// Options and NAME=VALUE words come before the program; -S instead splits its value into the inner
// command's first words.
void unwrapEnv(const CommandWords& cmd, Unwrapped& u) {
  const auto& argv = cmd.argv;
  std::size_t i = 1;
  while (i < argv.size()) {
    const std::string& a = argv[i];
    std::optional<std::string> split;
    std::size_t after = i + 1;
    if (a == "--") {
      ++i;
      break;
    }
    // The -S value is the next word, and reading of the remaining words starts after it.
    if (a == "-S" || a == "--split-string") {
      if (i + 1 < argv.size()) split = argv[i + 1];
      after = i + 2;
    } else if (a.starts_with("--split-string=")) {
      split = a.substr(15);
    } else if (a.size() > 2 && a[0] == '-' && a[1] != '-' && a.find('S') != std::string::npos) {
      const auto s = a.find('S');
      if (s + 1 < a.size()) {
        split = a.substr(s + 1);
      } else if (i + 1 < argv.size()) {
        split = argv[i + 1];
        after = i + 2;
      }
    }
    if (split) {
      // For example, env -S "rm -rf" / gives rm, -rf and /.
      std::vector<std::string> inner = splitWords(*split);
      for (std::size_t j = after; j < argv.size(); ++j) inner.push_back(argv[j]);
      u.commands.push_back({std::move(inner), cmd.foldCase, {}});
      return;
    }
    // These options take the next word as their value.
    if (a == "-u" || a == "-C" || a == "-P" || a == "--unset" || a == "--chdir") {
      i += 2;
    } else if ((a.size() > 1 && a[0] == '-') || isAssignment(a)) {
      ++i;
    } else {
      // The first word that is neither an option nor an assignment is the program.
      break;
    }
  }
  if (i < argv.size()) u.commands.push_back({tail(argv, i), cmd.foldCase, {}});
}

}  // namespace

CommandDialect hostCommandDialect() {
  // Any build OS other than "windows" is read as POSIX.
  return platform::buildOs() == "windows" ? CommandDialect::Windows : CommandDialect::Posix;
}

// Only A to Z are changed; every other byte, UTF-8 included, stays as it was.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Leading and trailing blanks are dropped and every inner run becomes one space: "  rm \t -rf  / "
// gives "rm -rf /".
std::string collapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  for (char c : s) {
    if (isSpace(c)) {
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += c;
  }
  return out;
}

// On Windows the name is also cut after "\" or ":", lower-cased, trimmed, and stripped of one
// extension. "C:\Windows\System32\CMD.EXE." gives "cmd.exe." and then "cmd.exe" and then "cmd"; on
// POSIX only the folder is cut.
std::string programName(std::string_view program, CommandDialect d) {
  const bool windows = d == CommandDialect::Windows;
  const auto cut = program.find_last_of(windows ? "/\\:" : "/");
  if (cut != std::string_view::npos) program.remove_prefix(cut + 1);
  if (!windows) return std::string(program);
  std::string name = lowerAscii(program);
  // Windows drops trailing dots and blanks from a file name.
  auto trimEnd = [&name] {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  };
  trimEnd();
  for (std::string_view ext : {".exe", ".com", ".bat", ".cmd"}) {
    // A name that is only an extension keeps it, and only one extension is removed, so "a.exe.exe"
    // gives "a.exe".
    if (name.size() > ext.size() && name.ends_with(ext)) {
      name.resize(name.size() - ext.size());
      trimEnd();
      break;
    }
  }
  return name;
}

bool runsOtherPrograms(std::string_view name) {
  // Keywords and assignments are included because the words after them form a command, as in
  // "FOO=1 rm x".
  return inList(kPosixShells, name) || inList(kPowerShells, name) || name == "cmd" || name == "env" || name == "su" ||
         name == "command" || name == "eval" || name == "runas" || name == "iex" || name == "invoke-expression" ||
         name == "start-process" || name == "saps" || name == "find" || name == "script" || name == "forfiles" ||
         name == "wmic" || launcherSpec(name) != nullptr || inList(kShellKeywords, name) || isAssignment(name);
}

// When the host's reading names no wrapper, the Windows reading is tried: "CMD.EXE" on POSIX stays
// as it is, but reads as "cmd".
std::string wrapperName(std::string_view program, CommandDialect d) {
  std::string name = programName(program, d);
  if (runsOtherPrograms(name)) return name;
  // cmd.exe or POWERSHELL.EXE named on another host: still read as what they are.
  std::string windows = programName(program, CommandDialect::Windows);
  return runsOtherPrograms(windows) ? windows : name;
}

// Words from cmd or PowerShell text are read the Windows way whatever the host. The first branch
// that matches decides, so shells and interpreters are tried before keywords and launchers.
Unwrapped unwrapCommand(const CommandWords& cmd, CommandDialect d) {
  Unwrapped u;
  if (cmd.argv.empty()) return u;
  const auto& argv = cmd.argv;
  // Words from cmd and PowerShell name programs the Windows way, whatever the host.
  const std::string name = wrapperName(argv[0], cmd.foldCase ? CommandDialect::Windows : d);
  u.runsOthers = runsOtherPrograms(name);
  if (!u.runsOthers) return u;
  // Records the words from index from onward as an inner command with the outer foldCase; nothing
  // is recorded when no word remains.
  auto command = [&](std::size_t from) {
    if (from < argv.size()) u.commands.push_back({tail(argv, from), cmd.foldCase, {}});
  };

  if (inList(kPosixShells, name)) {
    unwrapPosixShell(argv, u);
  } else if (name == "cmd") {
    unwrapCmd(argv, u);
  } else if (inList(kPowerShells, name)) {
    unwrapPowerShell(argv, u);
  } else if (name == "env") {
    unwrapEnv(cmd, u);
  } else if (name == "su") {
    unwrapSu(argv, u);
  } else if (name == "eval") {
    // All words after eval are rejoined and read as one POSIX script.
    u.scripts.push_back({ScriptKind::Posix, joinWords(argv, 1)});
  } else if (name == "runas") {
    // runas takes the program and its arguments as one command line.
    std::size_t i = 1;
    while (i < argv.size() && !argv[i].empty() && argv[i][0] == '/') ++i;
    if (i < argv.size()) u.scripts.push_back({ScriptKind::Cmd, joinWords(argv, i)});
  } else if (name == "iex" || name == "invoke-expression") {
    std::vector<std::string> words;
    for (std::size_t i = 1; i < argv.size(); ++i) {
      // Only a parameter named exactly -Command is dropped; the remaining words are joined into
      // the PowerShell text.
      if (powerShellParam(argv[i]) != "command") words.push_back(argv[i]);
    }
    u.scripts.push_back({ScriptKind::PowerShell, joinWords(words, 0)});
  } else if (name == "start-process" || name == "saps") {
    unwrapStartProcess(cmd, u);
  } else if (name == "find") {
    // Each -exec, -execdir, -ok and -okdir runs the words up to its ";" or "+".
    for (std::size_t i = 1; i < argv.size(); ++i) {
      if (argv[i] != "-exec" && argv[i] != "-execdir" && argv[i] != "-ok" && argv[i] != "-okdir") continue;
      std::vector<std::string> inner;
      // A word that is ";", "+" or a literal backslash-semicolon ends the clause; an empty clause
      // is not recorded.
      for (++i; i < argv.size() && argv[i] != ";" && argv[i] != "+" && argv[i] != "\\;"; ++i) inner.push_back(argv[i]);
      if (!inner.empty()) u.commands.push_back({std::move(inner), cmd.foldCase, {}});
    }
  } else if (name == "script") {
    unwrapSu(argv, u);  // script -c runs its command through the shell
  } else if (name == "forfiles") {
    // forfiles /c takes a command line, run for each file.
    for (std::size_t i = 1; i + 1 < argv.size(); ++i) {
      // Every "/c", in any case, takes the next word as a cmd line.
      if (lowerAscii(argv[i]) == "/c") u.scripts.push_back({ScriptKind::Cmd, argv[i + 1]});
    }
  } else if (name == "wmic") {
    // "process call create" starts its command line.
    for (std::size_t i = 1; i + 1 < argv.size(); ++i) {
      // Each "create" word takes all the words after it as a cmd line: "wmic process call create
      // notepad x" gives "notepad x".
      if (lowerAscii(argv[i]) == "create") u.scripts.push_back({ScriptKind::Cmd, joinWords(argv, i + 1)});
    }
  } else if (name == "command") {
    // "command -v" and "-V" only say where a program is.
    std::size_t i = 1;
    for (; i < argv.size() && argv[i].size() > 1 && argv[i][0] == '-'; ++i) {
      if (argv[i] == "--") {
        ++i;
        break;
      }
      // Any option containing v or V makes this a lookup, so runsOthers stays set but no inner
      // command is recorded.
      if (argv[i].find_first_of("vV") != std::string::npos) return u;
    }
    command(i);
  } else if (inList(kShellKeywords, name) || isAssignment(name)) {
    // After a keyword or a first assignment, further assignments are passed over: "FOO=1 BAR=2 rm
    // x" gives the command "rm x".
    std::size_t i = 1;
    while (i < argv.size() && isAssignment(argv[i])) ++i;
    command(i);
  } else if (const LauncherSpec* spec = launcherSpec(name)) {
    // These two also take -c, so they are read in su's way as well as in the launcher's way.
    if (name == "runuser" || name == "flock") unwrapSu(argv, u);
    const std::size_t at = skipOptions(argv, 1, *spec);
    command(at);
    // cmd's start takes a quoted first word as the window's title; its quotes are gone here.
    if (name == "start") command(at + 1);
  }
  return u;
}

// The Posix kind, and any value outside the three kinds, is split as POSIX text.
ScriptParts splitScript(const Script& s) {
  switch (s.kind) {
    case ScriptKind::Cmd:
      return splitCmd(s.text);
    case ScriptKind::PowerShell:
      return splitPowerShell(s.text);
    case ScriptKind::Posix:
      break;
  }
  return splitPosix(s.text);
}

std::vector<CheckLine> normalisedLines(const CommandWords& c, CommandDialect d) {
  std::vector<CheckLine> out;
  if (c.argv.empty() && c.redirects.empty()) return out;
  // Lines are lower-cased, and marked as such, for words from cmd or PowerShell and for any
  // command under the Windows dialect.
  const bool fold = c.foldCase || d == CommandDialect::Windows;
  auto add = [&](std::string line) {
    line = collapseSpace(line);
    out.push_back({fold ? lowerAscii(line) : std::move(line), fold});
  };
  if (!c.argv.empty()) {
    // The first line uses the program name without its folder, followed by the arguments as
    // written: on Windows, "C:\Windows\System32\CMD.EXE /C DEL X" gives "cmd /c del x".
    const std::string name = programName(c.argv[0], c.foldCase ? CommandDialect::Windows : d);
    std::string line = name;
    for (std::size_t i = 1; i < c.argv.size(); ++i) line += " " + c.argv[i];
    add(std::move(line));

    // For example, "rm -R -v -f /tmp/x" also gives "rm -rf /tmp/x"; options that are neither flag
    // are dropped from that line.
    if (name == "rm") {
      // rm's recursive and force flags in any spelling and order (GNU rm reads options after
      // the operands too), as "rm -rf" and the operands.
      bool recursive = false, force = false, endOfOptions = false;
      std::string operands;
      for (std::size_t i = 1; i < c.argv.size(); ++i) {
        const std::string& a = c.argv[i];
        // After "--", every word is an operand, even one that starts with "-".
        if (!endOfOptions && a == "--") {
          endOfOptions = true;
        } else if (!endOfOptions && a.size() > 2 && a.starts_with("--")) {
          // The long name is read up to any "=" and matched by prefix, so "--rec" and "--f" count.
          const std::string_view opt = std::string_view(a).substr(2, a.find('=') - 2);
          recursive = recursive || std::string_view("recursive").starts_with(opt);
          force = force || std::string_view("force").starts_with(opt);
        } else if (!endOfOptions && a.size() > 1 && a[0] == '-') {
          // Any r or R and any f anywhere in a cluster count, so "-fvR" sets both flags.
          recursive = recursive || a.find_first_of("rR") != std::string::npos;
          force = force || a.find('f') != std::string::npos;
        } else {
          operands += " " + a;
        }
      }
      // The extra line is added only when both flags are present.
      if (recursive && force) add("rm -rf" + operands);
    }
    static constexpr std::string_view kRemoveItem = "remove-item ri rm rmdir del erase rd ";
    // Only when folding; a Windows "rm" with both flags can give both the "rm -rf" line and this
    // one.
    if (fold && inList(kRemoveItem, name)) {
      // PowerShell's Remove-Item (and its aliases) with -Recurse, as "remove-item -recurse" and
      // its paths.
      bool recurse = false;
      std::string paths;
      for (std::size_t i = 1; i < c.argv.size(); ++i) {
        const std::string param = powerShellParam(c.argv[i]);
        if (param.empty()) {
          paths += " " + c.argv[i];
        } else if (std::string_view("recurse").starts_with(param)) {
          recurse = true;
        } else if (param == "lp" || param == "pspath" || std::string_view("path").starts_with(param) ||
                   std::string_view("literalpath").starts_with(param)) {
          // A path parameter's value joins the paths.
          if (i + 1 < c.argv.size()) paths += " " + c.argv[++i];
        } else if (prefixOfListed("filter include exclude credential stream ", param)) {
          // These parameters' values are passed over and are not paths.
          ++i;
        }
      }
      if (recurse) add("remove-item -recurse" + paths);
    }
  }
  // Each output target becomes its own "> target" line, so patterns can match writes to a file.
  for (const auto& r : c.redirects) add(r);
  return out;
}

// Both the standard and the URL-safe base64 letters are accepted, "=" and blanks are passed over,
// and any other character makes the result empty.
std::string decodeEncodedCommand(std::string_view value) {
  std::string bytes;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : value) {
    int v;
    if (ch >= 'A' && ch <= 'Z') {
      v = ch - 'A';
    } else if (ch >= 'a' && ch <= 'z') {
      v = ch - 'a' + 26;
    } else if (ch >= '0' && ch <= '9') {
      v = ch - '0' + 52;
    } else if (ch == '+' || ch == '-') {
      v = 62;
    } else if (ch == '/' || ch == '_') {
      v = 63;
    } else if (ch == '=' || isSpace(ch)) {
      continue;
    } else {
      return {};
    }
    // Only the low 14 bits of acc are ever read. For example, "QQ" puts 16 and then 16 into acc,
    // giving 1040 with 12 bits, and the byte taken is (1040 >> 4) & 0xFF, which is 65, 'A'; any
    // leftover bits fewer than 8 are dropped.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A NUL unit would end the decoder's text early; read it as a line end.
  std::string out;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // The bytes are read as UTF-16LE units; an odd last byte is dropped.
  const std::size_t units = bytes.size() / 2;
  std::size_t start = 0;
  for (std::size_t u = 0; u <= units; ++u) {
    // Bytes 41 00 00 00 42 00 give "A", then a line end for the zero unit, then "B".
    if (u == units || (data[2 * u] == 0 && data[2 * u + 1] == 0)) {
      if (u > start) out += utf16leToUtf8(data + 2 * start, 2 * (u - start));
      if (u < units) out += '\n';
      start = u + 1;
    }
  }
  return out;
}

}  // namespace zarvo::automation
