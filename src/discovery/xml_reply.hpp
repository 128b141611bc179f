#pragma once
// Reading device replies as XML: pugixml (no DTD, no entity definitions) over text that
// must be valid UTF-8, with the namespaces of prefixed names resolved by hand.
#include <pugixml.hpp>

#include <string>
#include <string_view>

namespace vorn::discovery::xml {

// Loads `data` into `doc`; false for invalid UTF-8, a document type declaration or XML
// that does not parse.
bool load(pugi::xml_document& doc, std::string_view data);

std::string_view localName(const pugi::xml_node& n);
// The namespace URI of the element's name, from the xmlns declarations in scope.
std::string_view namespaceOf(const pugi::xml_node& n);
// The first child element with this local name (and namespace, when given).
pugi::xml_node child(const pugi::xml_node& n, std::string_view local, std::string_view ns = {});
// The text directly inside an element.
std::string text(const pugi::xml_node& n);

bool validUTF8(std::string_view s);

}  // namespace vorn::discovery::xml
