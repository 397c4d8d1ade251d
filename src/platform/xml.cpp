#include "platform/xml.h"

// The parser under Boost.PropertyTree's XML reader, used directly: the property tree it would
// build first cost five times the parse itself.
#include <boost/property_tree/detail/rapidxml.hpp>

namespace zarvo::platform {
namespace {

namespace rx = boost::property_tree::detail::rapidxml;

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

// Bounded by the depth check above.
XmlElement convert(const rx::xml_node<char>& node) {
  XmlElement e;
  e.name.assign(node.name(), node.name_size());
  for (const rx::xml_attribute<char>* a = node.first_attribute(); a != nullptr; a = a->next_attribute()) {
    e.attributes.emplace_back(std::string(a->name(), a->name_size()), std::string(a->value(), a->value_size()));
  }
  for (const rx::xml_node<char>* c = node.first_node(); c != nullptr; c = c->next_sibling()) {
    switch (c->type()) {
      case rx::node_element: e.children.push_back(convert(*c)); break;
      case rx::node_data:
      case rx::node_cdata: e.text.append(c->value(), c->value_size()); break;
      default: break;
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
  // The parser decodes entities in place, in a copy that ends with a NUL.
  std::string buffer(text);
  rx::xml_document<char> doc;
  try {
    doc.parse<rx::parse_default>(buffer.data());
  } catch (const rx::parse_error& e) {
    return fail(Error::invalidArgument(std::string("xml: ") + e.what()));
  }
  for (const rx::xml_node<char>* n = doc.first_node(); n != nullptr; n = n->next_sibling()) {
    if (n->type() == rx::node_element) return convert(*n);
  }
  return fail(Error::invalidArgument("xml: no root element"));
}

}  // namespace zarvo::platform
