#include "platform/xml.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <sstream>

namespace zarvo::platform {
namespace {

namespace pt = boost::property_tree;

// Whether no element of the text nests deeper than limit. The reader recurses once per level,
// so the depth is bounded before it runs. Quoted attribute values, comments, CDATA sections and
// processing instructions are skipped as the parser skips them; text the parser will refuse
// anyway may be counted loosely. A document type declaration is refused: rendered events have
// none, and its internal subset is the one construct this scan would have to parse.
bool depthWithin(std::string_view s, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto skipPast = [&](std::size_t from, std::string_view end) {
    const std::size_t e = s.find(end, from);
    return e == std::string_view::npos ? n : e + end.size();
  };
  while (i < n) {
    if (s[i] != '<') {
      const std::size_t next = s.find('<', i);
      i = next == std::string_view::npos ? n : next;
      continue;
    }
    const std::string_view rest = s.substr(i);
    if (rest.starts_with("<!--")) {
      i = skipPast(i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i = skipPast(i + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      i = skipPast(i + 2, "?>");
    } else if (rest.starts_with("<!DOCTYPE") || rest.starts_with("<!doctype")) {
      return false;
    } else if (rest.starts_with("<!") || rest.starts_with("</")) {
      if (rest[1] == '/' && depth > 0) --depth;
      i = skipPast(i + 2, ">");
    } else {
      if (++depth > limit) return false;
      std::size_t j = i + 1;
      char quote = 0;
      for (; j < n; ++j) {
        const char c = s[j];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      if (j >= n) return true;  // an unterminated tag: the parser refuses it
      if (s[j - 1] == '/') --depth;
      i = j + 1;
    }
  }
  return true;
}

bool isSpecialKey(const std::string& key) { return key.starts_with("<xml"); }

// Bounded by the depth check above.
XmlElement convert(const std::string& name, const pt::ptree& node) {
  XmlElement e;
  e.name = name;
  e.text = node.data();
  for (const auto& [key, child] : node) {
    if (key == "<xmlattr>") {
      for (const auto& [attr, value] : child) e.attributes.emplace_back(attr, value.data());
    } else if (!isSpecialKey(key)) {
      e.children.push_back(convert(key, child));
    }
  }
  return e;
}

}  // namespace

const XmlElement* XmlElement::child(std::string_view childName) const {
  for (const XmlElement& c : children) {
    if (c.name == childName) return &c;
  }
  return nullptr;
}

const std::string* XmlElement::attribute(std::string_view attributeName) const {
  for (const auto& [k, v] : attributes) {
    if (k == attributeName) return &v;
  }
  return nullptr;
}

Expected<XmlElement> parseXml(std::string_view text, std::size_t maxDepth) {
  if (!depthWithin(text, maxDepth)) return fail(Error::invalidArgument("xml nests deeper than the limit"));
  pt::ptree tree;
  try {
    std::istringstream in{std::string(text)};
    pt::read_xml(in, tree);
  } catch (const pt::ptree_error& e) {
    return fail(Error::invalidArgument(std::string("xml: ") + e.what()));
  }
  for (const auto& [key, node] : tree) {
    if (!isSpecialKey(key)) return convert(key, node);
  }
  return fail(Error::invalidArgument("xml: no root element"));
}

}  // namespace zarvo::platform
