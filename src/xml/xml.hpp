#pragma once
// Reading XML that devices send: pugixml over text that must be valid UTF-8 and carry no
// document type declaration (so no entity definitions), with the namespaces of prefixed
// names resolved by hand since pugixml does not.
#include <pugixml.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vorn::xml {

// Loads `data` into `doc`; false for invalid UTF-8, a document type declaration or XML
// that does not parse.
bool Load(pugi::xml_document& doc, std::string_view data);

// The element name without its namespace prefix.
std::string_view LocalName(const pugi::xml_node& n);
// The namespace URI of the element's name, from the xmlns declarations in scope.
std::string_view NamespaceOf(const pugi::xml_node& n);
// The first child element with this local name (and namespace, when given).
pugi::xml_node Child(const pugi::xml_node& n, std::string_view local, std::string_view ns = {});
// The character data directly inside an element.
std::string Text(const pugi::xml_node& n);
// An integer element as devices' XML decoders read it: empty is 0, otherwise a decimal
// number (an optional sign) with white space around it; nothing for anything else.
std::optional<long long> Integer(std::string_view text);

bool ValidUTF8(std::string_view s);

}  // namespace vorn::xml
