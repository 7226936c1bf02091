#pragma once
// One profile's XML file: building the document from a ProfileData and the
// modules' current descriptions, and reading a document back into a
// ProfileData. Runs on the storage thread only.
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/core/modules_manager.h"
#include "engine/core/profile_data.h"

namespace pugi {
class xml_document;
class xml_node;
}

namespace engine {

class ModuleListing;

// Value text by type tag: decimal integers, or the string as stored.
std::u16string ValueToText(const _KYPropertyValue& value);
// Reads `text` into `value` by its tag. An integer that cannot be read, or
// lies outside its type's range, leaves the value as it was; a string takes
// the whole text, cut to 511 units.
void TextToValue(std::u16string_view text, _KYPropertyValue& value);
// Pieces between ";" separators; empty pieces are dropped.
std::vector<std::u16string> SplitValueList(std::u16string_view text);
// How many pieces SplitValueList would give, without making them.
std::size_t CountValuePieces(std::u16string_view text);

// The end (one past the closing ">") of the element whose "<" is at `start`
// in well-formed XML text; npos when the text ends first.
std::size_t ElementEnd(std::string_view xml, std::size_t start);

// "\n\t KYStatus {...} " and the module, group and property (with names when
// the modules can tell them) that a storage log entry refers to.
std::u16string FormatStatusContext(const ModulesManager& modules, _KYStatus status, const GUID* module,
                                   const GUID* group, const GUID* property);

// The modules' descriptions of their modules, groups and properties as a
// profile file writes them, kept while many profiles are built in a row:
// they do not depend on the profile, so each is asked for once. Only
// descriptions the modules gave without a failure are kept.
class DescriptionCache {
 public:
  struct Module {
    bool written = false;  // the module's values go to the file
    std::string text;      // the start tag and the module's leaves
  };
  struct Property {
    std::uint32_t arrayProperty = 0;
    std::string text;  // the start tag, the leaves and the listed values
  };

  const Module* module(const GUID& m) const;
  const std::string* group(const GUID& m, const GUID& g) const;
  const Property* property(const GUID& m, const GUID& g, const GUID& p) const;
  void keep(const GUID& m, Module d);
  void keep(const GUID& m, const GUID& g, std::string text);
  void keep(const GUID& m, const GUID& g, const GUID& p, Property d);

 private:
  struct Key {
    GUID m{}, g{}, p{};
    bool operator==(const Key& o) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  std::unordered_map<Key, Module, KeyHash> modules_;
  std::unordered_map<Key, std::string, KeyHash> groups_;
  std::unordered_map<Key, Property, KeyHash> properties_;
};

class ProfileXmlFile {
 public:
  explicit ProfileXmlFile(const ModulesManager& modules) : modules_(modules) {}

  // Builds the file's bytes; a positive status when the modules cannot
  // describe what the profile holds (nothing is to be written then). With a
  // cache, descriptions kept there are not asked for again, and those asked
  // for are kept.
  _KYStatus Build(const ProfileData& profile, const GUID& profileId, std::string& out,
                  DescriptionCache* cache = nullptr) const;

  // Fills an empty ProfileData from a parsed document: 0, or a positive status
  // (the caller discards the modules added so far). `source` is the text the
  // document was parsed from (UTF-8); the elements of modules that are not
  // loaded are kept from it as they stand (without it, as the parser saw them).
  // A listing, when given, answers what the read asks of the modules' lists.
  _KYStatus Read(const pugi::xml_document& doc, const GUID& profileId, ProfileData& profile,
                 std::string_view source = {}, ModuleListing* listing = nullptr) const;

 private:
  void keepUnloadedModules(const pugi::xml_node& root, std::string_view source, ProfileData& profile) const;

  const ModulesManager& modules_;
};

}  // namespace engine
