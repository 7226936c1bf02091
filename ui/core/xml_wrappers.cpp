/*
 * Wraps a pugixml document, its nodes and its XPath results in small values that speak UTF-16
 * while pugixml holds UTF-8; the helpers at the top convert text on the way in and out. A document
 * wrapper loads a tree, RootNode() hands out its root element, and further nodes come from XPath,
 * child, sibling or insert calls on that. They all share one xml_document through doc_, so a
 * change made through one wrapper is seen through the others. A node wrapper holds either a node
 * or an attribute with its owner element, and isElementLike() keeps attributes out of operations
 * that need a node.
 */
#include "ui/core/xml_wrappers.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/core/text.h"

namespace {

std::string u8(std::u16string_view s) { return plat::toUtf8(s); }
std::u16string u16(std::string_view s) { return plat::toUtf16(s); }

// parse_ws_pcdata keeps text nodes made only of white space, and these count as children: in "<a>
// <b/></a>" ChildCount() of a is 2 and b is ChildAt(1). Dropping the flag would shift child
// indexes.
constexpr unsigned kLoadOptions = pugi::parse_default | pugi::parse_ws_pcdata;

std::u16string printed(const pugi::xml_node& node) {
  std::ostringstream out;
  // format_raw adds no indentation or line breaks, so the white space kept at load is not mixed
  // with new white space.
  node.print(out, "", pugi::format_raw);
  return u16(out.str());
}

// Walks depth first in document order, so "<a>x<b>y</b>z</a>" gives "xyz". A comment has no
// children and adds nothing.
void collectText(const pugi::xml_node& node, std::string& out) {
  if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
    out += node.value();
    return;
  }
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) collectText(c, out);
}

// Compiles `xpath`; false for an expression pugixml refuses.
bool compile(std::u16string_view xpath, std::unique_ptr<pugi::xpath_query>& query) {
  try {
    // The constructor throws for a malformed expression; the catch below turns that into false,
    // and the Select methods then answer with an empty result.
    query = std::make_unique<pugi::xpath_query>(u8(xpath).c_str());
    return static_cast<bool>(*query);
  } catch (const pugi::xpath_exception&) {
    return false;
  }
}

// Numbers are written the same whatever locale the process runs in.
template <typename F>
std::u16string fixedText(F value) {
  // The longest fixed output of a double is 309 digits, a sign, the point and six decimals, 317
  // characters, so it fits.
  char buf[512];
  // Always six decimals: 1.5 becomes "1.500000".
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  if (r.ec != std::errc()) return {};
  return u16(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

}  // namespace

// ---- CXmlDocumentWrapper ------------------------------------------------------

CXmlDocumentWrapper::CXmlDocumentWrapper() : doc_(std::make_shared<pugi::xml_document>()) {}

// A null pointer is allowed and makes HasDocument() false. url_ stays empty, so SaveFile() needs
// an explicit path the first time.
CXmlDocumentWrapper::CXmlDocumentWrapper(std::shared_ptr<pugi::xml_document> document) : doc_(std::move(document)) {}

CXmlDocumentWrapper::~CXmlDocumentWrapper() = default;

// Loading replaces the tree inside the shared xml_document, so node wrappers taken before the call
// must not be used after it.
bool CXmlDocumentWrapper::LoadFile(const std::filesystem::path& path) {
  if (!doc_) return false;
  pugi::xml_parse_result r = doc_->load_file(path.c_str(), kLoadOptions);
  if (!r) {
    // A parse error can leave the part read so far in the document; the reset drops it.
    doc_->reset();
    return false;
  }
  url_ = path;
  return true;
}

// Leaves url_ as it was, so a later SaveFile() without a path writes this text to the file last
// loaded or saved.
bool CXmlDocumentWrapper::LoadText(std::u16string_view text) {
  if (!doc_) return false;
  std::string s = u8(text);
  // The encoding is named so that pugixml does not guess it from the bytes. load_buffer copies its
  // input, so `s` may go at the end of the call.
  pugi::xml_parse_result r = doc_->load_buffer(s.data(), s.size(), kLoadOptions, pugi::encoding_utf8);
  if (!r) {
    doc_->reset();
    return false;
  }
  return true;
}

// Writes "a.xml" as "a.xml.tmp" in the same directory and then renames it, so a write that breaks
// off leaves the old file whole.
bool CXmlDocumentWrapper::SaveFile(const std::filesystem::path& path) {
  if (!doc_) return false;
  const std::filesystem::path target = path.empty() ? url_ : path;
  if (target.empty()) return false;
  std::filesystem::path temp = target;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    doc_->save(out, "\t", pugi::format_default, pugi::encoding_utf8);
    // Buffered data may fail only when it reaches the disk, so the stream is flushed before its
    // state is tested.
    out.flush();
    if (!out) {
      out.close();
      std::error_code ec;
      std::filesystem::remove(temp, ec);
      return false;
    }
  }
  std::error_code ec;
  // The stream was closed by the end of the block above; Windows would normally refuse to rename a
  // file still open for writing.
  std::filesystem::rename(temp, target, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return false;
  }
  // Remembered only after the rename worked, so a failed save under a new name does not change the
  // default target.
  url_ = target;
  return true;
}

CXmlNodeWrapper CXmlDocumentWrapper::RootNode() const {
  if (!doc_) return {};
  // This is the first element, not the document node above it, so a document without an element
  // gives an empty wrapper.
  pugi::xml_node root = doc_->document_element();
  if (!root) return {};
  return CXmlNodeWrapper(doc_, root);
}

std::u16string CXmlDocumentWrapper::XmlText() const {
  if (!doc_) return {};
  std::ostringstream out;
  doc_->save(out, "\t", pugi::format_default | pugi::format_no_declaration, pugi::encoding_utf8);
  return u16(out.str());
}

CXmlDocumentWrapper CXmlDocumentWrapper::CopyDocument() const {
  auto copy = std::make_shared<pugi::xml_document>();
  // reset() with a source makes a deep copy, so edits to either document do not reach the other.
  // The copy starts without a path.
  if (doc_) copy->reset(*doc_);
  return CXmlDocumentWrapper(copy);
}

// ---- CXmlNodeWrapper ----------------------------------------------------------

CXmlNodeWrapper::CXmlNodeWrapper(std::shared_ptr<pugi::xml_document> document, pugi::xml_node node)
    : doc_(node ? std::move(document) : nullptr), node_(node) {}

// An empty attribute leaves doc_ null, which makes the whole wrapper count as empty even though
// node_ still names the owner.
CXmlNodeWrapper::CXmlNodeWrapper(std::shared_ptr<pugi::xml_document> document, pugi::xml_attribute attribute,
                                 pugi::xml_node owner)
    : doc_(attribute ? std::move(document) : nullptr), node_(owner), attr_(attribute) {}

CXmlNodeWrapper::~CXmlNodeWrapper() = default;

std::u16string CXmlNodeWrapper::GetAttributeText(std::u16string_view name) const {
  if (!isElementLike()) return {};
  pugi::xml_attribute a = node_.attribute(u8(name).c_str());
  return a ? u16(a.value()) : std::u16string();
}

bool CXmlNodeWrapper::SetAttributeText(std::u16string_view name, std::u16string_view value) {
  // isElementLike() also lets text nodes and the document node through, and these cannot carry
  // attributes, hence the further type test.
  if (!isElementLike() || node_.type() != pugi::node_element || name.empty()) return false;
  const std::string n = u8(name);
  pugi::xml_attribute a = node_.attribute(n.c_str());
  if (!a) a = node_.append_attribute(n.c_str());
  return a && a.set_value(u8(value).c_str());
}

// Without this overload a char16_t pointer would pick the bool version, since pointer to bool is a
// standard conversion and wins over the one to string_view. Null writes an empty value.
bool CXmlNodeWrapper::SetAttributeText(std::u16string_view name, const char16_t* value) {
  return SetAttributeText(name, value ? std::u16string_view(value) : std::u16string_view());
}

bool CXmlNodeWrapper::SetAttributeText(std::u16string_view name, std::int32_t value) {
  return SetAttributeText(name, u16(std::to_string(value)));
}

bool CXmlNodeWrapper::SetAttributeText(std::u16string_view name, std::int16_t value) {
  return SetAttributeText(name, u16(std::to_string(value)));
}

bool CXmlNodeWrapper::SetAttributeText(std::u16string_view name, double value) {
  return SetAttributeText(name, std::u16string_view(fixedText(value)));
}

bool CXmlNodeWrapper::SetAttributeText(std::u16string_view name, float value) {
  return SetAttributeText(name, std::u16string_view(fixedText(value)));
}

bool CXmlNodeWrapper::SetAttributeText(std::u16string_view name, bool value) {
  return SetAttributeText(name, std::u16string_view(value ? u"True" : u"False"));
}

CXmlNodeWrapper CXmlNodeWrapper::SelectFirst(std::u16string_view xpath) const {
  if (!isElementLike()) return {};
  std::unique_ptr<pugi::xpath_query> q;
  if (!compile(xpath, q)) return {};
  try {
    pugi::xpath_node found = node_.select_node(*q);
    // For an attribute hit node() is empty and parent() is the owner element, so this case is
    // tested first.
    if (found.attribute()) return CXmlNodeWrapper(doc_, found.attribute(), found.parent());
    return CXmlNodeWrapper(doc_, found.node());
  } catch (const pugi::xpath_exception&) {
    return {};  // an expression that yields no node set
  }
}

// An empty or attribute wrapper gives a list whose HasList() is false; a refused expression gives
// one with HasList() true and no nodes.
CXmlNodeListWrapper CXmlNodeWrapper::SelectAll(std::u16string_view xpath) const {
  if (!isElementLike()) return {};
  std::unique_ptr<pugi::xpath_query> q;
  if (!compile(xpath, q)) return CXmlNodeListWrapper(doc_, {});
  try {
    return CXmlNodeListWrapper(doc_, node_.select_nodes(*q));
  } catch (const pugi::xpath_exception&) {
    return CXmlNodeListWrapper(doc_, {});
  }
}

CXmlNodeWrapper CXmlNodeWrapper::ChildAt(std::int32_t index) const {
  if (!isElementLike() || index < 0) return {};
  pugi::xml_node c = node_.first_child();
  // Siblings are a linked list, so the cost grows with the index. Running off the end leaves `c`
  // empty, which gives an empty wrapper.
  for (std::int32_t i = 0; c && i < index; ++i) c = c.next_sibling();
  return CXmlNodeWrapper(doc_, c);
}

std::int32_t CXmlNodeWrapper::ChildCount() const {
  if (!isElementLike()) return 0;
  std::int32_t n = 0;
  for (pugi::xml_node c = node_.first_child(); c; c = c.next_sibling()) ++n;
  return n;
}

std::int32_t CXmlNodeWrapper::AttributeCount() const {
  if (!isElementLike()) return 0;
  std::int32_t n = 0;
  for (pugi::xml_attribute a = node_.first_attribute(); a; a = a.next_attribute()) ++n;
  return n;
}

std::u16string CXmlNodeWrapper::AttributeNameAt(std::int32_t index) const {
  if (!isElementLike() || index < 0) return {};
  pugi::xml_attribute a = node_.first_attribute();
  for (std::int32_t i = 0; a && i < index; ++i) a = a.next_attribute();
  return a ? u16(a.name()) : std::u16string();
}

std::u16string CXmlNodeWrapper::AttributeTextAt(std::int32_t index) const {
  if (!isElementLike() || index < 0) return {};
  pugi::xml_attribute a = node_.first_attribute();
  for (std::int32_t i = 0; a && i < index; ++i) a = a.next_attribute();
  return a ? u16(a.value()) : std::u16string();
}

std::u16string CXmlNodeWrapper::BaseName() const {
  if (!HasNode()) return {};
  std::string_view name = attr_ ? attr_.name() : node_.name();
  // Drops a namespace prefix: "x:item" becomes "item".
  if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return u16(name);
}

std::u16string CXmlNodeWrapper::NodeText() const {
  if (!HasNode()) return {};
  if (attr_) return u16(attr_.value());
  std::string out;
  collectText(node_, out);
  return u16(out);
}

// On an element this removes all children, child elements included, so wrappers still holding them
// must not be used afterwards. Other node types get the text as their own value, and the result is
// false where pugixml allows none.
bool CXmlNodeWrapper::SetNodeText(std::u16string_view text) {
  if (!HasNode()) return false;
  if (attr_) return attr_.set_value(u8(text).c_str());
  if (node_.type() != pugi::node_element) return node_.set_value(u8(text).c_str());
  while (node_.first_child()) node_.remove_child(node_.first_child());
  // An empty text leaves the element without children instead of adding an empty text node.
  if (text.empty()) return true;
  return node_.append_child(pugi::node_pcdata).set_value(u8(text).c_str());
}

std::u16string CXmlNodeWrapper::XmlText() const {
  if (!HasNode()) return {};
  if (attr_) return u16(std::string(attr_.name()) + "=\"" + attr_.value() + "\"");
  return printed(node_);
}

std::u16string CXmlNodeWrapper::TypeText() const {
  if (!HasNode()) return {};
  if (attr_) return u"attribute";
  switch (node_.type()) {
    case pugi::node_document: return u"document";
    case pugi::node_element: return u"element";
    case pugi::node_pcdata: return u"text";
    case pugi::node_cdata: return u"cdatasection";
    case pugi::node_comment: return u"comment";
    case pugi::node_pi: return u"processinginstruction";
    case pugi::node_declaration: return u"processinginstruction";
    case pugi::node_doctype: return u"documenttype";
    default: return {};
  }
}

CXmlNodeWrapper CXmlNodeWrapper::PreviousSibling() const {
  if (!isElementLike()) return {};
  return CXmlNodeWrapper(doc_, node_.previous_sibling());
}

CXmlNodeWrapper CXmlNodeWrapper::NextSibling() const {
  if (!isElementLike()) return {};
  return CXmlNodeWrapper(doc_, node_.next_sibling());
}

CXmlNodeWrapper CXmlNodeWrapper::ParentNode() const {
  if (!HasNode()) return {};
  if (attr_) return {};  // an attribute has no parent node, only an owner element
  return CXmlNodeWrapper(doc_, node_.parent());
}

// The result shares this tree rather than copying it, but knows no file path.
CXmlDocumentWrapper CXmlNodeWrapper::OwnerDocument() const {
  if (!HasNode()) return CXmlDocumentWrapper(nullptr);
  return CXmlDocumentWrapper(doc_);
}

// Guards the calls that take a reference child: it must be a direct child, and doc_ must be the
// very same document object.
bool CXmlNodeWrapper::isChild(const CXmlNodeWrapper& child) const {
  return isElementLike() && child.isElementLike() && child.doc_ == doc_ && child.node_.parent() == node_;
}

CXmlNodeWrapper CXmlNodeWrapper::InsertElementAt(std::int32_t index, std::u16string_view name) {
  if (!isElementLike() || name.empty()) return {};
  // A negative index or one past the end gives an empty wrapper here, which leads to the append.
  CXmlNodeWrapper before = ChildAt(index);
  const std::string n = u8(name);
  pugi::xml_node made = before.HasNode() ? node_.insert_child_before(n.c_str(), before.node_)
                                         : node_.append_child(n.c_str());
  return CXmlNodeWrapper(doc_, made);
}

CXmlNodeWrapper CXmlNodeWrapper::InsertCopyAt(std::int32_t index, const CXmlNodeWrapper& node) {
  if (!isElementLike() || !node.isElementLike()) return {};
  CXmlNodeWrapper before = ChildAt(index);
  pugi::xml_node made = before.HasNode() ? node_.insert_copy_before(node.node_, before.node_)
                                         : node_.append_copy(node.node_);
  return CXmlNodeWrapper(doc_, made);
}

CXmlNodeWrapper CXmlNodeWrapper::InsertElementBefore(const CXmlNodeWrapper& reference, std::u16string_view name) {
  if (!isChild(reference) || name.empty()) return {};
  return CXmlNodeWrapper(doc_, node_.insert_child_before(u8(name).c_str(), reference.node_));
}

CXmlNodeWrapper CXmlNodeWrapper::InsertElementAfter(const CXmlNodeWrapper& reference, std::u16string_view name) {
  if (!isChild(reference) || name.empty()) return {};
  return CXmlNodeWrapper(doc_, node_.insert_child_after(u8(name).c_str(), reference.node_));
}

CXmlNodeWrapper CXmlNodeWrapper::InsertCopyAfter(const CXmlNodeWrapper& reference, const CXmlNodeWrapper& node) {
  if (!isChild(reference) || !node.isElementLike()) return {};
  return CXmlNodeWrapper(doc_, node_.insert_copy_after(node.node_, reference.node_));
}

bool CXmlNodeWrapper::RemoveChildNode(const CXmlNodeWrapper& child) {
  if (!isChild(child)) return false;
  return node_.remove_child(child.node_);
}

std::int32_t CXmlNodeWrapper::RemoveSelected(std::u16string_view xpath) {
  CXmlNodeListWrapper list = SelectAll(xpath);
  std::int32_t removed = 0;
  // Deepest first: removing a node frees its subtree, which the list may hold too.
  for (std::int32_t i = list.NodeCount() - 1; i >= 0; --i) {
    CXmlNodeWrapper n = list.NodeAt(i);
    if (n.attr_) {
      // For an attribute hit node_ is the owner element, which is where the attribute has to be
      // removed.
      if (n.node_.remove_attribute(n.attr_)) ++removed;
    } else if (n.node_ && n.node_.parent() && n.node_.type() != pugi::node_document) {
      if (n.node_.parent().remove_child(n.node_)) ++removed;
    }
  }
  return removed;
}

// Puts the new node in front of the old one and only then removes the old one, so a refused
// placement changes nothing. A new node that sits inside the old one is moved out before its
// parent is deleted.
bool CXmlNodeWrapper::ReplaceChildNode(const CXmlNodeWrapper& oldChild, const CXmlNodeWrapper& newChild) {
  if (!isChild(oldChild) || !newChild.isElementLike() || newChild.node_ == oldChild.node_) return false;
  // Within one document the node is moved, and the caller's wrapper stays valid at the new place.
  // A node of another document, or this node itself, is copied.
  pugi::xml_node placed = newChild.doc_ == doc_ && newChild.node_ != node_
                              ? node_.insert_move_before(newChild.node_, oldChild.node_)
                              : node_.insert_copy_before(newChild.node_, oldChild.node_);
  if (!placed) return false;
  return node_.remove_child(oldChild.node_);
}

// ---- CXmlNodeListWrapper ----------------------------------------------------

CXmlNodeListWrapper::CXmlNodeListWrapper(std::shared_ptr<pugi::xml_document> document,
                                         const pugi::xpath_node_set& nodes)
    : doc_(std::move(document)), nodes_(nodes.begin(), nodes.end()) {}

CXmlNodeListWrapper::~CXmlNodeListWrapper() = default;

// Walks the list with next_, which stays at the end until Reset().
CXmlNodeWrapper CXmlNodeListWrapper::NextNode() {
  if (next_ >= nodes_.size()) return {};
  return NodeAt(static_cast<std::int32_t>(next_++));
}

CXmlNodeWrapper CXmlNodeListWrapper::NodeAt(std::int32_t index) const {
  if (!doc_ || index < 0 || static_cast<std::size_t>(index) >= nodes_.size()) return {};
  const pugi::xpath_node& n = nodes_[static_cast<std::size_t>(index)];
  if (n.attribute()) return CXmlNodeWrapper(doc_, n.attribute(), n.parent());
  return CXmlNodeWrapper(doc_, n.node());
}

CXmlDocumentWrapper CXmlNodeListWrapper::ToDocument() const {
  auto doc = std::make_shared<pugi::xml_document>();
  pugi::xml_node root = doc->append_child("NodeList");
  for (const pugi::xpath_node& n : nodes_) {
    if (n.attribute()) {
      // An attribute cannot stand alone as a child, so it becomes an attribute of the NodeList
      // element.
      root.append_attribute(n.attribute().name()).set_value(n.attribute().value());
    } else if (n.node().type() == pugi::node_document) {
      // A document node cannot be appended to an element, so its children are copied in its place.
      for (pugi::xml_node c = n.node().first_child(); c; c = c.next_sibling()) root.append_copy(c);
    } else {
      root.append_copy(n.node());
    }
  }
  return CXmlDocumentWrapper(doc);
}
