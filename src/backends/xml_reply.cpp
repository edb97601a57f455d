#include "backends/xml_reply.h"

#include <tinyxml2.h>

namespace {

std::string_view without_prefix(std::string_view name) { return name.substr(name.find(':') + 1); }

// The length of the tag, comment or the like with which `text` begins; 0 when it does not end.
size_t markup_length(std::string_view text) {
  constexpr std::pair<std::string_view, std::string_view> BRACKETS[] = {
      {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}};
  for (const auto& [opening, closing] : BRACKETS) {
    if (!text.starts_with(opening)) continue;
    const size_t end = text.find(closing, opening.size());
    return end == std::string_view::npos ? 0 : end + closing.size();
  }
  char quote = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    if (quote) {
      if (text[at] == quote) quote = 0;
    } else if (text[at] == '"' || text[at] == '\'') {
      quote = text[at];
    } else if (text[at] == '>') {
      return at + 1;
    }
  }
  return 0;
}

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

bool for_each_xml_child(std::string_view body, std::string_view root_name,
                        const std::function<void(XmlElement)>& visit) {
  std::string frame;  // the tags of the top element
  size_t child_start = 0;
  int depth = 0;
  for (size_t at = body.find('<'); at != std::string_view::npos; at = body.find('<', at)) {
    const std::string_view tag = body.substr(at, markup_length(body.substr(at)));
    if (tag.empty()) return false;
    at += tag.size();
    if (tag[1] == '!' || tag[1] == '?') continue;

    const bool opens = tag[1] != '/';
    const bool closes = !opens || tag.ends_with("/>");
    if (opens) ++depth;
    if (depth <= 1) frame += tag;
    if (depth == 2 && opens) child_start = at - tag.size();
    if (depth == 2 && closes) {
      const XmlReply child(body.substr(child_start, at - child_start));
      if (!child.root()) return false;
      visit(child.root());
    }
    if (closes && --depth < 0) return false;
  }
  const XmlReply top(frame);
  return depth == 0 && top.root(root_name);
}
