/*
 * Checks XML before pugixml parses it, then reads it by local name and namespace. Load comes
 * first; Child compares through LocalName and NamespaceOf, and Text and Integer turn what it finds
 * into values. The views of names and namespaces point into the document's own memory, so they
 * must not outlive it.
 */
#include "xml/xml.hpp"

#include <charconv>

#include "text/utf8.hpp"
#include "text/ascii.hpp"

namespace vorn::xml {

bool ValidUTF8(std::string_view s) { return text::ValidUtf8(s); }

bool Load(pugi::xml_document& doc, std::string_view data) {
  if (!ValidUTF8(data)) return false;
  // Entity definitions live in a document type declaration; a device reply has no use for one.
  if (data.find("<!DOCTYPE") != std::string_view::npos || data.find("<!ENTITY") != std::string_view::npos) return false;
  return bool(doc.load_buffer(data.data(), data.size(), pugi::parse_default, pugi::encoding_utf8));
}

std::string_view LocalName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view NamespaceOf(const pugi::xml_node& n) {
  std::string_view name = n.name();
  auto colon = name.find(':');
  // A name such as "s:Body" looks for "xmlns:s", a plain name for "xmlns". The walk below starts
  // at the element itself, so the nearest declaration wins over an ancestor's.
  std::string attr = colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
  for (pugi::xml_node p = n; p && p.type() == pugi::node_element; p = p.parent())
    if (pugi::xml_attribute a = p.attribute(attr.c_str())) return a.value();
  return {};
}

pugi::xml_node Child(const pugi::xml_node& n, std::string_view local, std::string_view ns) {
  for (pugi::xml_node c : n.children()) {
    if (c.type() != pugi::node_element || LocalName(c) != local) continue;
    if (!ns.empty() && NamespaceOf(c) != ns) continue;
    return c;
  }
  return {};
}

std::string Text(const pugi::xml_node& n) {
  std::string out;
  for (pugi::xml_node c : n.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

std::optional<long long> Integer(std::string_view text) {
  if (text.empty()) return 0;
  std::string_view s = text::Trim(text);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // White space alone is nothing, not 0: it passes the first check and is empty only once trimmed.
  // "12a" fails on end, a number too large on ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace vorn::xml
