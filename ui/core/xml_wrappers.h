#pragma once
// Small value classes over a pugixml document: a document, a node (or an
// attribute an XPath selected) and a node list. Every wrapper keeps its
// document alive, so a node outlives the document wrapper it came from
// safely. An empty wrapper answers empty results (empty text, 0, an empty
// wrapper, false) and never fails.
#include <pugixml.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CXmlNodeWrapper;
class CXmlNodeListWrapper;

class CXmlDocumentWrapper {
 public:
  CXmlDocumentWrapper();  // a new, empty document
  explicit CXmlDocumentWrapper(std::shared_ptr<pugi::xml_document> document);
  virtual ~CXmlDocumentWrapper();

  bool HasDocument() const { return doc_ != nullptr; }
  // White space is kept. A failed load leaves an empty, usable document.
  bool LoadFile(const std::filesystem::path& path);
  bool LoadText(std::u16string_view text);
  // Saves to `path`, or to the file last loaded or saved when empty; the
  // file is written beside and renamed into place.
  bool SaveFile(const std::filesystem::path& path = {});
  CXmlNodeWrapper RootNode() const;
  std::u16string XmlText() const;
  std::filesystem::path SourceUrl() const { return url_; }
  CXmlDocumentWrapper CopyDocument() const;

 private:
  std::shared_ptr<pugi::xml_document> doc_;
  std::filesystem::path url_;
};

class CXmlNodeWrapper {
 public:
  CXmlNodeWrapper() = default;
  CXmlNodeWrapper(std::shared_ptr<pugi::xml_document> document, pugi::xml_node node);
  CXmlNodeWrapper(std::shared_ptr<pugi::xml_document> document, pugi::xml_attribute attribute,
                  pugi::xml_node owner);
  virtual ~CXmlNodeWrapper();

  bool HasNode() const { return doc_ != nullptr && (node_ || attr_); }
  bool IsAttribute() const { return doc_ != nullptr && static_cast<bool>(attr_); }

  std::u16string GetAttributeText(std::u16string_view name) const;
  bool SetAttributeText(std::u16string_view name, std::u16string_view value);
  bool SetAttributeText(std::u16string_view name, const char16_t* value);
  bool SetAttributeText(std::u16string_view name, std::int32_t value);
  bool SetAttributeText(std::u16string_view name, std::int16_t value);
  bool SetAttributeText(std::u16string_view name, double value);
  bool SetAttributeText(std::u16string_view name, float value);
  bool SetAttributeText(std::u16string_view name, bool value);

  // XPath from this node; an invalid expression selects nothing.
  CXmlNodeWrapper SelectFirst(std::u16string_view xpath) const;
  CXmlNodeListWrapper SelectAll(std::u16string_view xpath) const;
  CXmlNodeWrapper ChildAt(std::int32_t index) const;
  std::int32_t ChildCount() const;
  std::int32_t AttributeCount() const;
  std::u16string AttributeNameAt(std::int32_t index) const;
  std::u16string AttributeTextAt(std::int32_t index) const;

  std::u16string BaseName() const;
  // The text of the node and all its descendants.
  std::u16string NodeText() const;
  bool SetNodeText(std::u16string_view text);
  std::u16string XmlText() const;
  std::u16string TypeText() const;

  CXmlNodeWrapper PreviousSibling() const;
  CXmlNodeWrapper NextSibling() const;
  CXmlNodeWrapper ParentNode() const;
  CXmlDocumentWrapper OwnerDocument() const;

  // Before child `index`, or appended when there is no such child.
  CXmlNodeWrapper InsertElementAt(std::int32_t index, std::u16string_view name);
  CXmlNodeWrapper InsertCopyAt(std::int32_t index, const CXmlNodeWrapper& node);
  CXmlNodeWrapper InsertElementBefore(const CXmlNodeWrapper& reference, std::u16string_view name);
  CXmlNodeWrapper InsertElementAfter(const CXmlNodeWrapper& reference, std::u16string_view name);
  CXmlNodeWrapper InsertCopyAfter(const CXmlNodeWrapper& reference, const CXmlNodeWrapper& node);
  bool RemoveChildNode(const CXmlNodeWrapper& child);
  // Removes every node (or attribute) the XPath selects; the number removed.
  std::int32_t RemoveSelected(std::u16string_view xpath);
  bool ReplaceChildNode(const CXmlNodeWrapper& oldChild, const CXmlNodeWrapper& newChild);

  pugi::xml_node Node() const { return node_; }

 private:
  bool isElementLike() const { return doc_ != nullptr && node_ && !attr_; }
  bool isChild(const CXmlNodeWrapper& child) const;

  std::shared_ptr<pugi::xml_document> doc_;
  pugi::xml_node node_;       // the node, or the owner element of attr_
  pugi::xml_attribute attr_;  // set when an XPath selected an attribute
};

class CXmlNodeListWrapper {
 public:
  CXmlNodeListWrapper() = default;
  CXmlNodeListWrapper(std::shared_ptr<pugi::xml_document> document, const pugi::xpath_node_set& nodes);
  virtual ~CXmlNodeListWrapper();

  bool HasList() const { return doc_ != nullptr; }
  std::int32_t NodeCount() const { return static_cast<std::int32_t>(nodes_.size()); }
  void Reset() { next_ = 0; }
  CXmlNodeWrapper NextNode();
  CXmlNodeWrapper NodeAt(std::int32_t index) const;
  // A document "<NodeList></NodeList>" with a copy of every node appended.
  CXmlDocumentWrapper ToDocument() const;

 private:
  std::shared_ptr<pugi::xml_document> doc_;
  std::vector<pugi::xpath_node> nodes_;
  std::size_t next_ = 0;
};
