// A small XML document reader for texts the system renders (event log events), shared by both
// builds. The document is parsed by a real XML parser (RapidXml, as Boost.PropertyTree ships
// it) into a plain tree of elements; entities and character references come back decoded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace zarvo::platform {

struct XmlElement {
  std::string name;                                         // as written, prefix included
  std::vector<std::pair<std::string, std::string>> attributes;  // in document order
  std::string text;                                         // the character data directly inside, joined
  std::vector<XmlElement> children;                         // elements only, in document order

  // The first child element with this name, or null.
  const XmlElement* child(std::string_view childName) const;
  // The value of the first attribute with this name, or null.
  const std::string* attribute(std::string_view attributeName) const;
};

// Parses a whole document into its root element. InvalidArgument when the text is not well
// formed, has no root element, or nests elements deeper than maxDepth (checked before parsing,
// so no input can make the parser recurse without bound).
Expected<XmlElement> parseXml(std::string_view text, std::size_t maxDepth);

}  // namespace zarvo::platform
