// Reading XML replies. Servers choose their own namespace prefixes, so names are compared without
// them. A missing element reads as an empty one, which lets look-ups be chained.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

// Valid for as long as its `XmlReply` lives.
class XmlElement {
 public:
  explicit XmlElement(const tinyxml2::XMLElement* element = nullptr) : element_(element) {}

  explicit operator bool() const { return element_; }

  // Without the prefix.
  std::string_view name() const;
  // With its blanks, and with entities resolved.
  std::string text() const;
  std::string attribute(std::string_view name) const;

  // The first child of that name.
  XmlElement child(std::string_view name) const;
  std::string text(std::string_view name) const { return child(name).text(); }
  // The children of that name in their order; all of them for the empty name.
  std::vector<XmlElement> children(std::string_view name = "") const;

 private:
  const tinyxml2::XMLElement* element_;
};

class XmlReply {
 public:
  explicit XmlReply(std::string_view body);
  ~XmlReply();

  // The top element. Missing when the body is not a whole XML document, or when `name` is given
  // and is not the element's.
  XmlElement root(std::string_view name = "") const&;
  XmlElement root(std::string_view name = "") const&& = delete;

 private:
  const std::unique_ptr<tinyxml2::XMLDocument> document_;
};

// Shows `visit` each child of the top element in turn, parsing only one at a time: a parsed
// document takes many times the room of its text. False, perhaps after some visits, when the body
// is not a whole document with that top element.
bool for_each_xml_child(std::string_view body, std::string_view root_name,
                        const std::function<void(XmlElement)>& visit);
