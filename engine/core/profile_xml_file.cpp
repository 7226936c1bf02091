/*
 * Turns a profile into XML text and a parsed XML document back into a profile. Build writes the
 * text directly, with descriptions from the modules or a cache and values from the profile. Read
 * goes the other way round: it walks what the loaded modules list, looks up the matching element
 * by GUID, and lets the profile_sync functions fill in what the file lacks. Elements of modules
 * that are not loaded travel through the profile as plain text, collected at the end of Read and
 * written back at the end of Build. The escaping on the way out is matched to what pugixml undoes
 * on the way in.
 */
#include "engine/core/profile_xml_file.h"

#include <cstring>
#include <limits>

#include <pugixml.hpp>

#include "engine/core/engine_log.h"
#include "engine/core/profile_sync.h"
#include "platform/core/text.h"

namespace engine {
namespace {

// Modules get a cleared struct, so fields they do not fill read as zero or as empty text.
template <typename T>
T zeroed() {
  T v;
  std::memset(&v, 0, sizeof v);
  return v;
}

std::string utf8(std::u16string_view s) { return plat::toUtf8(s); }

// pugixml answers a missing node or one without text with an empty string, so an optional child
// needs no check before this.
std::u16string textOf(const pugi::xml_node& node) { return plat::toUtf16(node.text().get()); }

bool isSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f'; }

// A decimal number with an optional sign; stops at the first character that
// cannot continue it. False when there is no digit or it overflows 64 bits.
bool readDecimal(std::u16string_view text, bool& negative, std::uint64_t& magnitude, std::size_t* end = nullptr) {
  // `negative` and `magnitude` are written even when the answer is false, so callers use them only
  // after true. White space may stand before the sign but not after it: "- 5" has no digit where
  // one is needed.
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  std::size_t digits = 0;
  magnitude = 0;
  bool overflow = false;
  while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
    const std::uint64_t d = static_cast<std::uint64_t>(text[i] - u'0');
    // Tested before the multiplication, which would wrap. With 1844674407370955161 read so far, a
    // 5 still fits and gives the largest 64-bit number, while a 6 lowers the limit to
    // 1844674407370955160 and counts as overflow. The loop goes on, so `end` still lands behind
    // the last digit.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
    magnitude = magnitude * 10 + d;
    ++i;
    ++digits;
  }
  if (end) *end = i;
  return digits > 0 && !overflow;
}

// The whole attribute text must be one signed 32-bit number.
bool readIntAttribute(const pugi::xml_node& node, const char* name, std::uint32_t& out) {
  pugi::xml_attribute a = node.attribute(name);
  // A missing attribute is a failure, not a zero.
  if (!a) return false;
  std::u16string text = plat::toUtf16(a.value());
  bool negative = false;
  std::uint64_t magnitude = 0;
  std::size_t end = 0;
  if (!readDecimal(text, negative, magnitude, &end)) return false;
  while (end < text.size() && isSpace(text[end])) ++end;
  // White space around the number is accepted, but "1x" stops at 1 with a length of 2 and is
  // refused.
  if (end != text.size()) return false;
  // The negative side reaches one further: -2147483648 is taken, 2147483648 is not.
  if (negative ? magnitude > 2147483648ull : magnitude > 2147483647ull) return false;
  const std::int64_t v = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  // The sign is kept as a bit pattern: "-1" becomes 0xFFFFFFFF, which signedAttribute writes as
  // "-1" again.
  out = static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
  return true;
}

// Null for a status without a name here; FormatStatusContext then adds no name.
const char* statusName(_KYStatus s) {
  switch (s) {
    case STATUS_OK_FALSE: return "STATUS_OK_FALSE";
    case STATUS_OK: return "STATUS_OK";
    case STATUS_FAILED: return "STATUS_FAILED";
    case STATUS_INVALID_ARG: return "STATUS_INVALID_ARG";
    case STATUS_INVALID_PROFILE_ID: return "STATUS_INVALID_PROFILE_ID";
    case STATUS_INVALID_MODULE_ID: return "STATUS_INVALID_MODULE_ID";
    case STATUS_INVALID_GROUP_ID: return "STATUS_INVALID_GROUP_ID";
    case STATUS_INVALID_PROPERTY_ID: return "STATUS_INVALID_PROPERTY_ID";
    case STATUS_INVALID_VALUE_TYPE: return "STATUS_INVALID_VALUE_TYPE";
    case STATUS_ARRAY_VALUE_MISMATCH: return "STATUS_ARRAY_VALUE_MISMATCH";
    case STATUS_INDEX_OUT_OF_BOUNDS: return "STATUS_INDEX_OUT_OF_BOUNDS";
    case STATUS_INVALID_POWER_TYPE: return "STATUS_INVALID_POWER_TYPE";
    case STATUS_INTERNAL_CORRUPTION: return "STATUS_INTERNAL_CORRUPTION";
    case STATUS_OUT_OF_MEMORY: return "STATUS_OUT_OF_MEMORY";
    case STATUS_UNSUPPORTED: return "STATUS_UNSUPPORTED";
    default: return nullptr;
  }
}

// Appends a text so that the parser reads it back as it stands: markup and
// control characters as references, CR too (the parser would turn it into
// LF) and, in an attribute, the quote and the white space the parser would
// turn into spaces. A text ends at its first NUL, as a C string would.
void appendEscaped(std::string& out, std::string_view text, bool attribute) {
  // Start of the stretch not yet copied, so plain text goes over in one piece. For "a<b" the "<"
  // at 1 first copies "a", then adds its reference and sets run to 2; the last append brings "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that the bytes of a UTF-8 sequence count as 128 and more and pass through
    // unchanged; as negative numbers they would be taken for control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    const char* ref = nullptr;
    if (c == '&') ref = "&amp;";
    else if (c == '<') ref = "&lt;";
    else if (c == '>') ref = "&gt;";
    else if (c == '\r') ref = "&#13;";
    else if (attribute && c == '"') ref = "&quot;";
    else if (attribute && c == '\t') ref = "&#9;";
    else if (attribute && c == '\n') ref = "&#10;";
    else if (c >= 32 || c == '\t' || c == '\n') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    // The text before the NUL has just been copied, so nothing is lost by leaving here.
    if (c == 0) return;
    if (ref) {
      out += ref;
    } else {
      // Only codes below 32 get here, so two digits are enough: 7 is written with the digits 07,
      // 31 with 31.
      const char number[] = {'&', '#', static_cast<char>('0' + c / 10), static_cast<char>('0' + c % 10), ';'};
      out.append(number, sizeof number);
    }
  }
  out.append(text.data() + run, text.size() - run);
}

// A node as the parser saw it, written so that it reads back the same (the
// library's own printer writes CR in text as it is, which reads back as LF).
void printExactly(const pugi::xml_node& n, std::string& out) {
  // Goes down through the children without adding any white space of its own, since that would
  // become part of the element's text.
  switch (n.type()) {
    case pugi::node_element:
      out += '<';
      out += n.name();
      for (const pugi::xml_attribute& a : n.attributes()) {
        out += ' ';
        out += a.name();
        out += "=\"";
        appendEscaped(out, a.value(), true);
        out += '"';
      }
      if (!n.first_child()) {
        out += "/>";
        return;
      }
      out += '>';
      for (const pugi::xml_node& c : n.children()) printExactly(c, out);
      out += "</";
      out += n.name();
      out += '>';
      return;
    case pugi::node_pcdata: appendEscaped(out, n.value(), false); return;
    // References are not resolved inside CDATA, so the text has to go out unescaped.
    case pugi::node_cdata:
      out += "<![CDATA[";
      out += n.value();
      out += "]]>";
      return;
    case pugi::node_comment:
      out += "<!--";
      out += n.value();
      out += "-->";
      return;
    case pugi::node_pi:
      out += "<?";
      out += n.name();
      if (*n.value()) {
        out += ' ';
        out += n.value();
      }
      out += "?>";
      return;
    // Other node kinds, such as a document type, write nothing.
    default: return;
  }
}

// Writes the file's text as it goes: each element line indented by one TAB
// per nesting level, a line feed after it. Texts are escaped the way the
// parser reads them back: markup characters and control characters as
// references, and CR too, which the parser would turn into LF.
class LayoutWriter {
 public:
  // Keeps a reference, so the string must outlive the writer. The writer does not track nesting:
  // callers give the level and pair open, endStart and close themselves. That lets Build prepare
  // pieces in separate strings, at the level they will have in the file.
  explicit LayoutWriter(std::string& out) : out_(out) {}

  // Only the text is escaped; the name goes out as it is and must be a valid element name.
  void leaf(int level, std::string_view name, std::string_view text) {
    out_.append(static_cast<std::size_t>(level), '\t');
    out_ += '<';
    out_ += name;
    out_ += '>';
    escaped(text);
    out_ += "</";
    out_ += name;
    out_ += ">\n";
  }

  void leaf(int level, std::string_view name, std::u16string_view text) {
    // Most texts are ASCII: those need no conversion and no new buffer.
    scratch_.clear();
    for (char16_t c : text) {
      // One such character is enough to convert the whole text anew, which replaces what was
      // gathered so far.
      if (c >= 0x80) {
        scratch_ = plat::toUtf8(text);
        break;
      }
      scratch_ += static_cast<char>(c);
    }
    leaf(level, name, std::string_view(scratch_));
  }

  // Takes the fixed-size text fields of the info structs. Without it they would turn into a view
  // that runs to the first NUL, wherever that lies.
  template <std::size_t N>
  void leaf(int level, std::string_view name, const char16_t (&text)[N]) {
    leaf(level, name, plat::fixedView(text));
  }

  // The start tag; attributes follow, then endStart().
  void open(int level, std::string_view name) {
    // Leaves the tag unfinished: attributes must come before endStart and content after it.
    out_.append(static_cast<std::size_t>(level), '\t');
    out_ += '<';
    out_ += name;
  }

  void attribute(std::string_view name, std::uint32_t v) { attributeText(name, std::to_string(v)); }
  // Writes the same 32 bits as a signed number. readIntAttribute takes only the signed range, so
  // 0xFFFFFFFF has to go out as "-1" and not as 4294967295.
  void signedAttribute(std::string_view name, std::uint32_t v) {
    attributeText(name, std::to_string(static_cast<std::int32_t>(v)));
  }

  void endStart() { out_ += ">\n"; }

  // A container's end tag stands indented like its start tag.
  void close(int level, std::string_view name) {
    out_.append(static_cast<std::size_t>(level), '\t');
    out_ += "</";
    out_ += name;
    out_ += ">\n";
  }

 private:
  void attributeText(std::string_view name, const std::string& digits) {
    out_ += ' ';
    out_ += name;
    out_ += "=\"";
    out_ += digits;
    out_ += '"';
  }

  void escaped(std::string_view text) { appendEscaped(out_, text, false); }

  std::string& out_;
  std::string scratch_;
};

// A number's text by its type, as ValueToText writes it.
std::string numberText(_KYValueType type, std::uint64_t n) {
  // The 32-bit types use only the low half of `n`. For KY_INT32 a stored 0xFFFFFFFF is first cut
  // to 32 bits and then read as signed, which gives "-1". A type that is not a number gives an
  // empty text.
  switch (type) {
    case KY_UINT32: return std::to_string(static_cast<std::uint32_t>(n));
    case KY_INT32: return std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(n)));
    case KY_UINT64: return std::to_string(n);
    case KY_INT64: return std::to_string(static_cast<std::int64_t>(n));
    default: return {};
  }
}

// ValueToText as UTF-8, without the detour through UTF-16 for numbers.
std::string valueUtf8(const _KYPropertyValue& v) {
  switch (v.type) {
    case KY_UINT32:
    // The signed number is fetched through the unsigned field too; numberText turns the bits back
    // by the type.
    case KY_INT32: return numberText(v.type, v.uint32Value);
    case KY_UINT64:
    case KY_INT64: return numberText(v.type, v.uint64Value);
    default: return utf8(ValueToText(v));
  }
}

// An array becomes one text with ";" between its elements: 1, 2 and 3 give "1;2;3", which
// SplitValueList takes apart again. A property that is not an array writes its first element only,
// and an empty sequence gives an empty text.
std::string valueText(const PropertyData& p, _KYPowerType pt) {
  const auto& seq = p.current(pt);
  if (p.valueType != KY_STRING) {
    std::string text;
    for (std::size_t i = 0; i < seq.size(); ++i) {
      if (i) text += ';';
      text += numberText(p.valueType, seq[i].number);
      if (!p.isArray) break;
    }
    return text;
  }
  std::u16string text;
  for (std::size_t i = 0; i < seq.size(); ++i) {
    if (i) text += u';';
    // A stored element carries no type of its own, so a full value is rebuilt from the property's
    // type before ValueToText can read it.
    _KYPropertyValue v = zeroed<_KYPropertyValue>();
    v.type = p.valueType;
    copyPayloadOut(v, p.valueType, seq[i]);
    text += ValueToText(v);
    if (!p.isArray) break;
  }
  return utf8(text);
}

// Callers give null for the levels they have not reached, and the entry then leaves those out.
void logLoad(const ModulesManager& m, const char* step, _KYStatus s, const GUID* module, const GUID* group,
             const GUID* property) {
  engineLog(kGroupStorage, kError,
            plat::toUtf16(std::string("Engine Serialization (load): ") + step) +
                FormatStatusContext(m, s, module, group, property));
}

void logSave(const ModulesManager& m, const char* step, _KYStatus s, const GUID* module, const GUID* group,
             const GUID* property) {
  engineLog(kGroupStorage, kError,
            plat::toUtf16(std::string("Engine Serialization (save): ") + step) +
                FormatStatusContext(m, s, module, group, property));
}

// The children `name` of an element by the GUID their `idName` child holds,
// found as a scan in order finds them: the first of a GUID, and a child that
// lacks the identifier child makes the file malformed once the scan reaches it.
class ChildIndex {
 public:
  // The GUIDs are parsed once here, so the lookups in Read compare GUIDs and need not read the
  // texts again.
  ChildIndex(const pugi::xml_node& parent, const char* name, const char* idName) {
    for (pugi::xml_node e : parent.children(name)) {
      pugi::xml_node idNode = e.child(idName);
      if (!idNode) {
        // Children before this one stay in the index and can still be found; those behind it are
        // never looked at.
        malformed_ = true;
        break;
      }
      // An identifier that is present but is no GUID only leaves its child out; the file still
      // counts as well formed.
      if (auto id = parseGuid(std::string_view(idNode.text().get()))) entries_.push_back({*id, e});
    }
  }

  // False when the file is malformed; `found` is empty when no child holds `id`.
  bool find(const GUID& id, pugi::xml_node& found) const {
    // Entries stand in file order, so the first of two equal GUIDs wins. With children A, one
    // without identifier, and B, asking for A succeeds while asking for B fails. If all had
    // identifiers, an unknown C would give true and an empty node, which Read answers with
    // defaults.
    for (const auto& e : entries_) {
      if (e.id == id) {
        found = e.node;
        return true;
      }
    }
    found = pugi::xml_node();
    return !malformed_;
  }

 private:
  struct Entry {
    GUID id;
    pugi::xml_node node;
  };
  std::vector<Entry> entries_;
  bool malformed_ = false;
};

}  // namespace

std::u16string ValueToText(const _KYPropertyValue& value) {
  switch (value.type) {
    case KY_UINT32: return plat::toUtf16(std::to_string(value.uint32Value));
    case KY_INT32: return plat::toUtf16(std::to_string(value.int32Value));
    case KY_UINT64: return plat::toUtf16(std::to_string(value.uint64Value));
    case KY_INT64: return plat::toUtf16(std::to_string(value.int64Value));
    case KY_STRING: return std::u16string(valueString(value));
  }
  return {};
}

// The caller sets `value.type` first, as it decides how the text is read. A text without a number
// or outside the type's range leaves the value as it was, so whatever the caller put there acts as
// the fallback.
void TextToValue(std::u16string_view text, _KYPropertyValue& value) {
  if (value.type == KY_STRING) {
    std::memset(value.stringValue, 0, sizeof value.stringValue);
    // Cut to leave at least one character at the end, which the clearing above has made the
    // closing NUL.
    const std::size_t n = text.size() < KY_STRING_VALUE_CHARS - 1 ? text.size() : KY_STRING_VALUE_CHARS - 1;
    std::memcpy(value.stringValue, text.data(), n * sizeof(char16_t));
    return;
  }
  bool negative = false;
  std::uint64_t m = 0;
  // No end position is asked for, so text behind the number is ignored here: "12abc" reads as 12.
  // The attributes are read more strictly.
  if (!readDecimal(text, negative, m)) return;
  switch (value.type) {
    case KY_UINT32:
      // "4294967296" is one too large and changes nothing; "-0" is accepted as 0, any other
      // negative number is not.
      if (!negative && m <= 0xFFFFFFFFull) value.uint32Value = static_cast<std::uint32_t>(m);
      else if (negative && m == 0) value.uint32Value = 0;
      break;
    case KY_INT32:
      // The magnitude is checked before the sign is applied, so "-2147483648" passes and
      // "2147483648" does not.
      if (negative ? m <= 2147483648ull : m <= 2147483647ull)
        value.int32Value = static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(m) : static_cast<std::int64_t>(m));
      break;
    case KY_UINT64:
      if (!negative) value.uint64Value = m;
      else if (m == 0) value.uint64Value = 0;
      break;
    case KY_INT64:
      // The lowest number has a magnitude that does not fit the signed type, so it is set directly
      // instead of being negated.
      if (!negative && m <= 9223372036854775807ull) value.int64Value = static_cast<std::int64_t>(m);
      else if (negative && m <= 9223372036854775808ull)
        value.int64Value = m == 9223372036854775808ull ? std::numeric_limits<std::int64_t>::min()
                                                       : -static_cast<std::int64_t>(m);
      break;
    default:
      break;
  }
}

// Empty pieces are dropped: "1;;2;" gives "1" and "2", and an empty text gives no piece at all.
// Positions in an array therefore count only pieces that hold something.
std::vector<std::u16string> SplitValueList(std::u16string_view text) {
  std::vector<std::u16string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(u';', start);
    if (end == std::u16string_view::npos) end = text.size();
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    // After the last piece this is one past the size, which ends the loop; a ";" at the very end
    // leads to one more round that adds nothing.
    start = end + 1;
  }
  return pieces;
}

// Gives the number of pieces SplitValueList would make, without building them: ";a;;b" counts 2.
// The two must keep the same idea of an empty piece, as Read checks its limit with this one.
std::size_t CountValuePieces(std::u16string_view text) {
  std::size_t n = 0;
  bool inPiece = false;
  for (char16_t c : text) {
    if (c == u';') inPiece = false;
    else if (!inPiece) inPiece = true, ++n;
  }
  return n;
}

// Gives the position just behind the element that starts at `start`, or npos when the text ends
// first. In "<a><b/></a>" the depth becomes 1, "<b/>" leaves it there, and the end tag brings it
// to 0, so the answer is 11. Names are not compared; only the nesting is counted.
std::size_t ElementEnd(std::string_view xml, std::size_t start) {
  constexpr auto npos = std::string_view::npos;
  auto skipPast = [&](std::size_t from, std::string_view end) {
    const std::size_t at = xml.find(end, from);
    return at == npos ? npos : at + end.size();
  };
  int depth = 0;
  std::size_t i = start;
  while (i < xml.size()) {
    i = xml.find('<', i);
    if (i == npos) return npos;
    const std::string_view rest = xml.substr(i);
    // Comments and CDATA are tested before the general "<!", which they also begin with, because
    // they may hold ">" and "<" and end with marks of their own.
    if (rest.starts_with("<!--")) {
      i = skipPast(i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i = skipPast(i + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      i = skipPast(i + 2, "?>");
    } else if (rest.starts_with("<!")) {
      i = skipPast(i + 2, ">");
    } else if (rest.starts_with("</")) {
      i = skipPast(i + 2, ">");
      if (i == npos) return npos;
      // Back at the level where the element began, so this end tag is its own.
      if (--depth == 0) return i;
    } else {
      // A start tag; a quoted attribute value may hold ">".
      char quote = 0;
      std::size_t j = i + 1;
      for (; j < xml.size(); ++j) {
        const char c = xml[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      if (j >= xml.size()) return npos;
      // There is at least the "<" before `j`, so this index is always inside the text.
      const bool selfClosing = xml[j - 1] == '/';
      i = j + 1;
      // A self-closing tag does not change the depth; at depth 0 it is itself the whole element,
      // and the search ends with it.
      if (!selfClosing) ++depth;
      else if (depth == 0) return i;
    }
    if (i == npos) return npos;
  }
  return npos;
}

// Builds the tail of a log entry: the status name, then one line for each GUID given, with its
// name in braces when the module can tell it. A lookup that fails here only leaves the name out,
// so describing one error does not raise another.
std::u16string FormatStatusContext(const ModulesManager& modules, _KYStatus status, const GUID* module,
                                   const GUID* group, const GUID* property) {
  std::u16string s = u"\n\t KYStatus {";
  if (status == STATUS_OK_FALSE) {
    s += u"STATUS_OK_FALSE }";
  } else if (const char* name = statusName(status)) {
    s += plat::toUtf16(name) + u"} ";
  }
  // Null without a module or when none of the loaded ones has this GUID; the group and property
  // then appear by GUID alone.
  const ContainerRecord* c = module ? modules.FindContainerByModule(module) : nullptr;
  if (module) {
    s += u"\n\t Module: " + guidToU16String(*module);
    auto info = zeroed<_KYModuleInfo>();
    if (modules.GetModuleInfoFn(module, &info) == STATUS_OK) s += u"{" + std::u16string(plat::fixedView(info.moduleName)) + u"}";
  }
  if (group) {
    s += u"\n\t Group: " + guidToU16String(*group);
    auto info = zeroed<_KYMGroupInfo>();
    if (c && module && c->fn.GetGroupInfo(module, group, &info) == STATUS_OK)
      s += u"{" + std::u16string(plat::fixedView(info.info.groupName)) + u"}";
  }
  if (property) {
    s += u"\n\t Property: " + guidToU16String(*property);
    auto info = zeroed<_KYMPropertyInfo>();
    if (c && module && group && c->fn.GetPropertyInfo(module, group, property, &info) == STATUS_OK)
      s += u"{" + std::u16string(plat::fixedView(info.info.propertyName)) + u"}";
  }
  return s;
}

// Three GUIDs fill the six words exactly. The words are mixed in order, so a GUID counts
// differently as module, group or property.
std::size_t DescriptionCache::KeyHash::operator()(const Key& k) const noexcept {
  std::uint64_t words[6];
  std::memcpy(words, &k.m, sizeof k.m);
  std::memcpy(words + 2, &k.g, sizeof k.g);
  std::memcpy(words + 4, &k.p, sizeof k.p);
  std::uint64_t h = 0;
  for (std::uint64_t w : words) {
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  return static_cast<std::size_t>(h);
}

// Gives a pointer into the cache, not a copy, and null when this module was not described yet. The
// unused parts of the key stay empty, as they do in the matching `keep`.
const DescriptionCache::Module* DescriptionCache::module(const GUID& m) const {
  auto it = modules_.find(Key{m, {}, {}});
  return it == modules_.end() ? nullptr : &it->second;
}

const std::string* DescriptionCache::group(const GUID& m, const GUID& g) const {
  auto it = groups_.find(Key{m, g, {}});
  return it == groups_.end() ? nullptr : &it->second;
}

const DescriptionCache::Property* DescriptionCache::property(const GUID& m, const GUID& g, const GUID& p) const {
  auto it = properties_.find(Key{m, g, p});
  return it == properties_.end() ? nullptr : &it->second;
}

// A second description for the same key takes the place of the first, under the pointers handed
// out for it.
void DescriptionCache::keep(const GUID& m, Module d) { modules_.insert_or_assign(Key{m, {}, {}}, std::move(d)); }

void DescriptionCache::keep(const GUID& m, const GUID& g, std::string text) {
  groups_.insert_or_assign(Key{m, g, {}}, std::move(text));
}

void DescriptionCache::keep(const GUID& m, const GUID& g, const GUID& p, Property d) {
  properties_.insert_or_assign(Key{m, g, p}, std::move(d));
}

// Walks the profile's modules, groups and properties in their stored order. The description of
// each comes from the cache or is built now and kept there for the next profile; only the values
// are always taken from this one. Such a description holds the start tag and leading children but
// no end tag, which is written here once the inner elements are done.
_KYStatus ProfileXmlFile::Build(const ProfileData& profile, const GUID& profileId, std::string& out,
                                DescriptionCache* cache) const {
  // Collected apart from `out`, which is changed only at the end, so a failed build leaves the
  // caller's string alone.
  std::string text;
  text.reserve(4096);
  LayoutWriter w(text);
  text += "<?xml version='1.0'?>\n<!--Tamrel Utility Serialized profile-->\n";
  w.open(0, "profile");
  w.signedAttribute("readOnly", profile.info.readOnly);
  w.signedAttribute("PMVisible", profile.info.PMVisible);
  w.endStart();
  w.leaf(1, "profileName", profile.info.profileName);
  w.leaf(1, "profileDescription", profile.info.profileDescription);
  w.leaf(1, "profileClass", profile.profileClass);
  w.leaf(1, "guid", std::string_view(guidToString(profileId)));

  for (const auto& m : profile.modules) {
    // An empty entry means the profile itself is damaged, so no file is made from it.
    if (!m) return STATUS_INTERNAL_CORRUPTION;
    const GUID& moduleId = m->moduleId;
    _KYStatus s = STATUS_OK;
    const DescriptionCache::Module* md = cache ? cache->module(moduleId) : nullptr;
    DescriptionCache::Module ownModule;
    if (!md) {
      auto mi = zeroed<_KYMModuleInfo>();
      s = modules_.GetModuleInfoFn(&moduleId, &mi);
      // A module that gives no description is left out of the file and the others are still
      // written, whereas a failing group or property ends the whole build.
      if (s > 0) {
        logSave(modules_, "GetModuleInfoFn() ", s, &moduleId, nullptr, nullptr);
        continue;
      }
      // The power settings are always written: the profiles tool rebuilds schemes from them.
      ownModule.written = mi.engineKeepsValues != 0 || moduleId == GUID_POWER_SETTINGS_MODULE;
      if (ownModule.written) {
        LayoutWriter mw(ownModule.text);
        mw.open(1, "module");
        mw.attribute("moduleFlags", mi.info.moduleFlags);
        mw.attribute("versionMajor", mi.info.versionMajor);
        mw.attribute("versionMinor", mi.info.versionMinor);
        mw.attribute("versionBuildNo", mi.info.versionBuildNo);
        mw.attribute("moduleClass", mi.info.moduleClass);
        mw.attribute("moduleSubClass", mi.info.moduleSubClass);
        mw.endStart();
        mw.leaf(2, "moduleName", mi.info.moduleName);
        mw.leaf(2, "moduleDescription", mi.info.moduleDescription);
        mw.leaf(2, "moduleId", std::string_view(guidToString(moduleId)));
      }
      // A module that is not written is kept too, with an empty text, so that the next profile
      // does not ask about it again.
      if (cache) {
        cache->keep(moduleId, std::move(ownModule));
        // Looked up again because `ownModule` has been moved from and must not be used any more.
        md = cache->module(moduleId);
      } else {
        md = &ownModule;
      }
    }
    if (!md->written) continue;
    text += md->text;

    // May be null. The container is needed only for descriptions that the cache does not hold.
    const ContainerRecord* c = modules_.FindContainerByModule(&moduleId);
    for (const auto& g : m->groups) {
      if (!g) return STATUS_INTERNAL_CORRUPTION;
      const GUID& groupId = g->groupId;
      const std::string* gd = cache ? cache->group(moduleId, groupId) : nullptr;
      std::string ownGroup;
      if (!gd) {
        auto gi = zeroed<_KYMGroupInfo>();
        // A missing container is turned into a status, so that it goes through the same logging as
        // a module's own failure.
        s = c ? c->fn.GetGroupInfo(&moduleId, &groupId, &gi) : STATUS_INVALID_ARG;
        if (s > 0) {
          logSave(modules_, "GetGroupInfoFn() ", s, &moduleId, &groupId, nullptr);
          return s;
        }
        LayoutWriter gw(ownGroup);
        gw.open(2, "group");
        gw.endStart();
        gw.leaf(3, "groupName", gi.info.groupName);
        gw.leaf(3, "groupDescription", gi.info.groupDescription);
        gw.leaf(3, "groupId", std::string_view(guidToString(groupId)));
        if (cache) {
          cache->keep(moduleId, groupId, std::move(ownGroup));
          gd = cache->group(moduleId, groupId);
        } else {
          gd = &ownGroup;
        }
      }
      text += *gd;

      for (const auto& p : g->properties) {
        if (!p) return STATUS_INTERNAL_CORRUPTION;
        const GUID& propertyId = p->propertyId;
        const DescriptionCache::Property* pd = cache ? cache->property(moduleId, groupId, propertyId) : nullptr;
        DescriptionCache::Property ownProperty;
        if (!pd) {
          auto pi2 = zeroed<_KYMPropertyInfo>();
          s = c ? c->fn.GetPropertyInfo(&moduleId, &groupId, &propertyId, &pi2) : STATUS_INVALID_ARG;
          if (s > 0) {
            logSave(modules_, "GetPropertyInfoFn() ", s, &moduleId, &groupId, &propertyId);
            return s;
          }
          const _KYPropertyInfo& info = pi2.info;
          // Kept beside the text, since the check further down needs it for every profile, also
          // when the description comes from the cache.
          ownProperty.arrayProperty = info.arrayProperty;
          LayoutWriter pw(ownProperty.text);
          pw.open(3, "property");
          pw.signedAttribute("propertyType", info.propertyType);
          pw.signedAttribute("arrayProperty", info.arrayProperty);
          pw.attribute("complexityLevel", info.complexityLevel);
          pw.attribute("possibleValuesCount", info.possibleValuesCount);
          pw.endStart();
          pw.leaf(4, "propertyName", info.propertyName);
          pw.leaf(4, "propertyDescription", info.propertyDescription);
          pw.leaf(4, "propertyId", std::string_view(guidToString(propertyId)));
          pw.leaf(4, "minValue", std::string_view(valueUtf8(info.minValue)));
          pw.leaf(4, "maxValue", std::string_view(valueUtf8(info.maxValue)));
          pw.leaf(4, "stepValue", std::string_view(valueUtf8(info.stepValue)));
          pw.leaf(4, "unitsString", info.unitsString);
          for (std::uint32_t i = 0; i < info.possibleValuesCount; ++i) {
            auto pv = zeroed<_KYPossibleValue>();
            // The possible values belong to the description, so they are asked once per cached
            // property and not for each profile.
            s = c->fn.GetPropertyPossibleValue(&moduleId, &groupId, &propertyId, i, &pv);
            if (s > 0) {
              logSave(modules_, "GetPropertyPossibleValueFn() ", s, &moduleId, &groupId, &propertyId);
              return s;
            }
            pw.open(4, "possiblevalue");
            pw.endStart();
            pw.leaf(5, "friendlyName", pv.friendlyName);
            pw.leaf(5, "friendlyDescription", pv.friendlyDescription);
            pw.leaf(5, "value", std::string_view(valueUtf8(pv.value)));
            pw.close(4, "possiblevalue");
          }
          if (cache) {
            cache->keep(moduleId, groupId, propertyId, std::move(ownProperty));
            pd = cache->property(moduleId, groupId, propertyId);
          } else {
            pd = &ownProperty;
          }
        }
        // The module and the profile must agree on this, because Read chooses by the module's word
        // between one value and a list.
        if ((pd->arrayProperty != 0) != (p->isArray != 0)) return STATUS_ARRAY_VALUE_MISMATCH;
        text += pd->text;
        // Read finds both values by name, so their order matters only for keeping the file's bytes
        // the same from save to save.
        w.leaf(4, "DCValue", std::string_view(valueText(*p, KY_DC)));
        w.leaf(4, "ACValue", std::string_view(valueText(*p, KY_AC)));
        w.close(3, "property");
      }
      w.close(2, "group");
    }
    w.close(1, "module");
  }
  // Elements of modules that are not loaded go back as they were read.
  for (const auto& e : profile.keptModuleElements) {
    // These are already finished XML, so they are added without escaping; only the tab and the
    // line feed around them are new.
    text += '\t';
    text += e;
    text += '\n';
  }
  text += "</profile>\n";
  out = std::move(text);
  return STATUS_OK;
}

// The modules' lists lead and the file follows: an element inside a loaded module that the module
// does not list is not read. Each entry is added to the profile before its element is looked up,
// so the defaults have a place to go when the element is missing. A failure can leave the profile
// partly filled, so its content counts only when the answer is STATUS_OK.
_KYStatus ProfileXmlFile::Read(const pugi::xml_document& doc, const GUID& profileId, ProfileData& profile,
                               std::string_view source, ModuleListing* listing) const {
  ModuleListing direct(modules_, false);
  ModuleListing& list = listing ? *listing : direct;
  pugi::xml_node root = doc.child("profile");
  if (!root) return STATUS_FAILED;
  pugi::xml_node name = root.child("profileName");
  pugi::xml_node description = root.child("profileDescription");
  // Both elements must exist, though they may be empty; "profileClass" may be missing and then
  // reads as empty.
  if (!name || !description) return STATUS_FAILED;
  std::uint32_t readOnly = 0, pmVisible = 0;
  if (!readIntAttribute(root, "readOnly", readOnly) || !readIntAttribute(root, "PMVisible", pmVisible))
    return STATUS_FAILED;
  profile.info.profileId = profileId;
  plat::copyToFixed(profile.info.profileName, textOf(name));
  plat::copyToFixed(profile.info.profileDescription, textOf(description));
  profile.info.readOnly = readOnly;
  profile.info.PMVisible = pmVisible;
  plat::copyToFixed(profile.profileClass, textOf(root.child("profileClass")));

  const std::uint32_t moduleCount = modules_.moduleCount();
  try {
    // Made inside the try block, as building the index allocates.
    const ChildIndex moduleElements(root, "module", "moduleId");
    for (std::uint32_t mi = 0; mi < moduleCount; ++mi) {
      auto minfo = zeroed<_KYMModuleInfo>();
      _KYStatus s = list.GetModuleInfoByIndexFn(mi, &minfo);
      if (s > 0) {
        logLoad(modules_, "ModulesManager::GetModuleInfoByIndexFn() ", s, nullptr, nullptr, nullptr);
        return s;
      }
      const GUID moduleId = minfo.info.moduleId;
      // Values the engine does not keep are not expected in the file; hidden modules are read all
      // the same.
      if (minfo.engineKeepsValues == 0 && minfo.moduleHidden == 0) continue;
      // Its values come from the power scheme, never from the file; a
      // profile without a scheme of its own has them only in its file.
      if (moduleId == GUID_POWER_SETTINGS_MODULE && pmVisible != 0) continue;
      s = profile.AddModule(moduleId);
      if (s > 0) {
        logLoad(modules_, "profileData->AddModule() ", s, &moduleId, nullptr, nullptr);
        return s;
      }
      // A second module record with the same GUID reaches the same library
      // as the first: it was loaded already.
      if (s == STATUS_OK_FALSE) continue;

      pugi::xml_node me;
      // False means a broken file and ends the load; an empty node only means that the file does
      // not know this module.
      if (!moduleElements.find(moduleId, me)) return STATUS_FAILED;
      if (!me) {
        // The load goes on whatever the answer is; a failing step has been logged there.
        InitializeNewModule(modules_, profile, profileId, moduleId, listing);
        continue;
      }
      const ChildIndex groupElements(me, "group", "groupId");
      std::uint32_t groupCount = 0;
      s = list.GetGroupCountFn(&moduleId, &groupCount);
      if (s > 0) {
        logLoad(modules_, "ModulesManager::GetGroupCountFn() ", s, &moduleId, nullptr, nullptr);
        return s;
      }
      for (std::uint32_t gi = 0; gi < groupCount; ++gi) {
        auto ginfo = zeroed<_KYMGroupInfo>();
        s = list.GetGroupInfoByIndexFn(&moduleId, gi, &ginfo);
        if (s > 0) {
          logLoad(modules_, "GetGroupInfoByIndexFn() ", s, &moduleId, nullptr, nullptr);
          return s;
        }
        const GUID groupId = ginfo.info.groupId;
        if (!profile.AddGroup(moduleId, groupId)) {
          logLoad(modules_, "profileData->AddGroup() ", STATUS_FAILED, &moduleId, &groupId, nullptr);
          return STATUS_FAILED;
        }
        pugi::xml_node ge;
        if (!groupElements.find(groupId, ge)) return STATUS_FAILED;
        // The same rule one level down: a group that a module gained since the file was written
        // starts with its defaults.
        if (!ge) {
          InitializeNewGroup(modules_, profile, profileId, moduleId, groupId, listing);
          continue;
        }
        const ChildIndex propertyElements(ge, "property", "propertyId");
        std::uint32_t propertyCount = 0;
        s = list.GetPropertiesCountFn(&moduleId, &groupId, &propertyCount);
        if (s > 0) {
          logLoad(modules_, "ModulesManager::GetPropertiesCountFn() ", s, &moduleId, &groupId, nullptr);
          return s;
        }
        // Reused for each property, so `answer` is good only within its round of the loop.
        _KYMPropertyInfo scratch;
        for (std::uint32_t pi = 0; pi < propertyCount; ++pi) {
          const _KYMPropertyInfo* answer = nullptr;
          s = list.PropertyInfoByIndex(&moduleId, &groupId, pi, scratch, answer);
          if (s > 0) {
            logLoad(modules_, "GetPropertyInfoByIndexFn() ", s, &moduleId, &groupId, nullptr);
            return s;
          }
          const _KYMPropertyInfo& pinfo = *answer;
          const _KYPropertyInfo& info = pinfo.info;
          // Skipped here as in InitializeNewGroup, so a profile holds the same properties whether
          // it was loaded or newly made.
          if (info.isReadOnly != 0 || info.isVolatile != 0) continue;
          const GUID propertyId = info.propertyId;
          const bool isArray = info.arrayProperty != 0;
          if (!profile.AddProperty(moduleId, groupId, propertyId, isArray, info.propertyType)) {
            logLoad(modules_, "profileData->AddProperty() ", STATUS_FAILED, &moduleId, &groupId, &propertyId);
            return STATUS_FAILED;
          }
          pugi::xml_node pe;
          if (!propertyElements.find(propertyId, pe)) return STATUS_FAILED;
          if (!pe) {
            InitializeNewProperty(modules_, profile, profileId, moduleId, groupId, pinfo);
            continue;
          }
          pugi::xml_node ac = pe.child("ACValue");
          pugi::xml_node dc = pe.child("DCValue");
          // Both must be there even when they are empty; one value alone does not make a usable
          // property.
          if (!ac || !dc) return STATUS_FAILED;
          for (_KYPowerType pt : {KY_AC, KY_DC}) {
            const std::u16string text = textOf(pt == KY_AC ? ac : dc);
            const bool isAc = pt == KY_AC;
            if (!isArray) {
              auto def = zeroed<_KYPropertyValue>();
              // The file holds only current values, so the defaults are asked of the module on
              // each load.
              s = modules_.GetPropertyDefaultValueFn(&profileId, &moduleId, &groupId, &propertyId, pt, &def);
              if (s > 0) {
                logLoad(modules_, isAc ? "GetPropertyDefaultValueFn(KY_AC) " : "GetPropertyDefaultValueFn(KY_DC) ", s,
                        &moduleId, &groupId, &propertyId);
                return s;
              }
              profile.SetDefaultValue(moduleId, groupId, propertyId, pt, def);
              // Starting from the default gives the type and a fallback at once. With a KY_UINT32
              // default of 5, the text "7" gives 7, while "abc" or "4294967296" leaves 5.
              _KYPropertyValue v = def;
              TextToValue(text, v);
              profile.SetValue(moduleId, groupId, propertyId, pt, v);
              continue;
            }
            std::uint32_t n = 0;
            s = modules_.GetPropertyDefaultArraySizeFn(&profileId, &moduleId, &groupId, &propertyId, pt, &n);
            if (s > 0) {
              logLoad(modules_,
                      isAc ? "GetPropertyDefaultArraySizeFn(KY_AC) " : "GetPropertyDefaultArraySizeFn(KY_DC) ", s,
                      &moduleId, &groupId, &propertyId);
              return s;
            }
            // The defaults have their own length, which need not match the number of elements in
            // the file.
            for (std::uint32_t i = 0; i < n; ++i) {
              auto def = zeroed<_KYPropertyValue>();
              s = modules_.GetPropertyDefaultArrayValueFn(&profileId, &moduleId, &groupId, &propertyId, pt, i, &def);
              if (s > 0) {
                logLoad(modules_,
                        isAc ? "GetPropertyDefaultArrayValueFn(KY_AC) " : "GetPropertyDefaultArrayValueFn(KY_DC) ",
                        s, &moduleId, &groupId, &propertyId);
                return s;
              }
              profile.SetDefaultArrayValue(moduleId, groupId, propertyId, pt, i, def);
            }
            // Counted before splitting, so a list that is too long is refused before memory is
            // spent on its pieces. The whole file is refused then, not just this property.
            if (CountValuePieces(text) > kMaxArrayElements) {
              engineLog(kGroupStorage, kError,
                        u"Engine Serialization (load): more than " +
                            plat::toUtf16(std::to_string(kMaxArrayElements)) + u" elements in one array" +
                            FormatStatusContext(modules_, STATUS_FAILED, &moduleId, &groupId, &propertyId));
              return STATUS_FAILED;
            }
            const auto pieces = SplitValueList(text);
            for (std::uint32_t i = 0; i < pieces.size(); ++i) {
              // Unlike a single value, an element starts from zero and takes its type from the
              // description: as KY_UINT32, "1;x;3" gives 1, 0 and 3. An empty text sets no
              // element.
              auto v = zeroed<_KYPropertyValue>();
              v.type = info.propertyType;
              TextToValue(pieces[i], v);
              profile.SetArrayValue(moduleId, groupId, propertyId, pt, i, v);
            }
          }
        }
      }
    }
    // Comes last, so elements are collected only when every loaded module has been read without
    // failure.
    keepUnloadedModules(root, source, profile);
  } catch (_KYStatus s) {
    // A status thrown while the profile was being filled becomes the answer, so callers see one
    // kind of failure.
    return s;
  } catch (const std::bad_alloc&) {
    return STATUS_OUT_OF_MEMORY;
  }
  return STATUS_OK;
}

// Collects the elements that no loaded module answers for, in file order. Their exact bytes are
// preferred, so a load followed by a save does not alter them.
void ProfileXmlFile::keepUnloadedModules(const pugi::xml_node& root, std::string_view source,
                                         ProfileData& profile) const {
  for (pugi::xml_node e : root.children("module")) {
    const auto id = parseGuid(std::u16string_view(textOf(e.child("moduleId"))));
    // An element whose identifier is no GUID cannot belong to a loaded module, so it is kept as
    // well.
    if (id && modules_.FindContainerByModule(&*id)) continue;
    // pugixml gives the position of the element's name in the text it parsed, or a negative number
    // when it has none; the "<" stands one before it.
    const std::ptrdiff_t name = e.offset_debug();
    std::string bytes;
    // The position is trusted only if `source` shows the expected tag there, since a text
    // converted while parsing would have other offsets. The bounds come first because the later
    // tests read at that position. With the name at 101 the element starts at 100, and an end of
    // 250 gives 150 bytes.
    if (name > 0 && static_cast<std::size_t>(name) <= source.size() && source[name - 1] == '<' &&
        source.substr(name).starts_with("module")) {
      const std::size_t end = ElementEnd(source, static_cast<std::size_t>(name - 1));
      if (end != std::string_view::npos) bytes.assign(source.substr(name - 1, end - (name - 1)));
    }
    // Reached when the position did not fit or no end was found; the element is then written anew
    // from the parsed tree.
    if (bytes.empty()) printExactly(e, bytes);
    profile.keptModuleElements.push_back(std::move(bytes));
  }
}

}  // namespace engine
