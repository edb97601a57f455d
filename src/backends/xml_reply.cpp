#include "backends/xml_reply.h"

#include <tinyxml2.h>

namespace {

std::string_view without_prefix(std::string_view name) { return name.substr(name.find(':') + 1); }

}  // namespace

std::string_view XmlElement::name() const {
  return element_ ? without_prefix(element_->Name()) : "";
}

std::string XmlElement::text() const {
  std::string text;
  if (!element_) return text;
  for (const auto* node = element_->FirstChild(); node; node = node->NextSibling()) {
    if (node->ToText()) text += node->Value();
  }
  return text;
}

std::string XmlElement::attribute(std::string_view name) const {
  if (!element_) return "";
  for (const auto* pair = element_->FirstAttribute(); pair; pair = pair->Next()) {
    if (without_prefix(pair->Name()) == name) return pair->Value();
  }
  return "";
}

XmlElement XmlElement::child(std::string_view name) const {
  if (!element_) return XmlElement();
  const auto* child = element_->FirstChildElement();
  while (child && without_prefix(child->Name()) != name) child = child->NextSiblingElement();
  return XmlElement(child);
}

std::vector<XmlElement> XmlElement::children(std::string_view name) const {
  std::vector<XmlElement> found;
  if (!element_) return found;
  for (const auto* child = element_->FirstChildElement(); child;
       child = child->NextSiblingElement()) {
    if (name.empty() || without_prefix(child->Name()) == name) found.emplace_back(child);
  }
  return found;
}

XmlReply::XmlReply(std::string_view body) : document_(std::make_unique<tinyxml2::XMLDocument>()) {
  document_->Parse(body.data(), body.size());
}

XmlReply::~XmlReply() = default;

XmlElement XmlReply::root(std::string_view name) const& {
  const XmlElement top(document_->Error() ? nullptr : document_->RootElement());
  return name.empty() || top.name() == name ? top : XmlElement();
}
