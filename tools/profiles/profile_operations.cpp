// The operations on one listed profile: its file in the engine's profiles
// folder and the power scheme of the same GUID.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <pugixml.hpp>
#include <sstream>

#include "common/logging.h"
#include "engine/core/profile_storage.h"
#include "include/ky_types.h"
#include "platform/core/text.h"
#include "platform/power/power.h"
#include "tools/profiles/profiles_tool.h"

namespace profiles_tool {
namespace fs = std::filesystem;
namespace power = plat::power;

namespace {

constexpr std::uint32_t kGroupSchemes = 13;
// Comments, processing instructions, the declaration, the doctype and text made only of white
// space stay in the tree. Saving is raw, so whatever the parser dropped here would be gone from
// the rewritten file.
constexpr unsigned kParseOptions = pugi::parse_full | pugi::parse_ws_pcdata;

void logInfo(const std::u16string& text) { AddLogEntry(kGroupSchemes, text.c_str()); }
std::u16string num(long long v) { return plat::toUtf16(std::to_string(v)); }
std::u16string pathText(const fs::path& p) { return plat::toUtf16(p.string()); }

// The list's GUIDs in either case, as the system's own GUID parse takes them.
std::optional<GUID> parseListGuid(std::u16string text) {
  // Only the letters a to f are raised. The GUIDs inside a profile file do not come through here;
  // collectPowerSettingsValues hands them to parseGuid as written.
  for (char16_t& c : text)
    if (c >= u'a' && c <= u'f') c = static_cast<char16_t>(c - u'a' + u'A');
  return parseGuid(text);
}

// The operations spare these three: removing deletes the profile file but keeps the scheme,
// renaming does nothing, and restoring turns into removing the file.
bool isBuiltInScheme(const GUID& g) {
  return g == power::kSchemeBalanced || g == power::kSchemeHighPerformance || g == power::kSchemePowerSaver;
}

bool schemeExists(const GUID& g) {
  std::uint32_t size = 0;
  // Asks for the size of the name without giving a buffer, so "more data" proves existence as well
  // as success does. Every other error counts as no such scheme.
  plat::ErrorCode e = power::readFriendlyName(&g, nullptr, nullptr, nullptr, &size);
  return e == 0 || e == plat::kErrorMoreData;
}

// A loaded document and what its saving must keep: the encoding and the
// byte-order mark it came with.
struct LoadedDocument {
  pugi::xml_document doc;
  pugi::xml_encoding encoding = pugi::encoding_utf8;
  bool bom = false;
};

bool loadDocument(const fs::path& file, LoadedDocument& out) {
  std::error_code ec;
  // A path that is no regular file fails without a log entry here; the callers log the path
  // themselves. A file that does not parse is logged with the parser's reason.
  if (!fs::is_regular_file(file, ec)) return false;
  pugi::xml_parse_result r = out.doc.load_file(file.c_str(), kParseOptions);
  if (!r) {
    logInfo(u"Cannot load " + pathText(file) + u": " + plat::toUtf16(r.description()));
    return false;
  }
  out.encoding = r.encoding;
  // The parse result tells the encoding but not whether a mark was present, so the first bytes are
  // read once more: FF FE or FE FF for UTF-16, EF BB BF for UTF-8. If this second open fails, the
  // document still counts as loaded, without a mark.
  char head[3] = {};
  if (FILE* f = std::fopen(file.c_str(), "rb")) {
    std::size_t n = std::fread(head, 1, 3, f);
    std::fclose(f);
    auto b = [&](int i) { return static_cast<unsigned char>(head[i]); };
    out.bom = (n >= 2 && ((b(0) == 0xFF && b(1) == 0xFE) || (b(0) == 0xFE && b(1) == 0xFF))) ||
              (n == 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF);
  }
  return true;
}

// Written to a temporary file and renamed into place, so a crash leaves the
// old file or the new one.
bool saveDocument(const LoadedDocument& d, const fs::path& file) {
  std::ostringstream s;
  // The flag only keeps pugixml from adding a declaration of its own. One that was in the file is
  // a node of the tree and is written with the rest.
  unsigned flags = pugi::format_raw | pugi::format_no_declaration;
  if (d.bom) flags |= pugi::format_write_bom;
  d.doc.save(s, "", flags, d.encoding);
  std::string bytes = s.str();
  std::error_code ec;
  // The error is not looked at, because a folder that is still missing makes the open below fail.
  fs::create_directories(file.parent_path(), ec);
  fs::path tmp = file;
  tmp += ".tmp";
  // The temporary file lies next to the target, so the rename stays within one file system.
  // O_TRUNC clears what an earlier interrupted run left under the same name, and O_NOFOLLOW makes
  // the open fail if that name is a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool ok = true;
  // A write may take fewer bytes than offered, so the loop goes on from where it stopped. An
  // interrupted call is repeated; a result of zero counts as failure, which keeps the loop from
  // spinning.
  for (std::size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on a
  // file with incomplete contents.
  ok = ok && ::fsync(fd) == 0;
  // close stands on the left of the && so that the descriptor is closed even after an earlier
  // failure.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), file.c_str()) == 0;
  // On failure the target still has its old content, and only the temporary file is removed.
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// An element the file must have; its absence ends the run.
pugi::xml_node required(pugi::xml_node parent, const char* name) {
  // The exception passes through forEachRecord, so the records after this one are not worked on.
  // RunProfilesTool catches it, logs the message and ends with -1.
  pugi::xml_node n = parent.child(name);
  if (!n) throw std::runtime_error(std::string("the profile file has no element ") + name);
  return n;
}

std::u16string textOf(pugi::xml_node n) { return plat::toUtf16(n.child_value()); }

// Replaces everything inside the element by the text.
void setText(pugi::xml_node n, const std::u16string& text) {
  while (pugi::xml_node c = n.first_child()) n.remove_child(c);
  // The old children are all removed first because the element may hold several nodes, such as
  // text split by a comment, and a new text node beside them would add to the old text instead of
  // replacing it.
  n.append_child(pugi::node_pcdata).set_value(plat::toUtf8(text).c_str());
}

pugi::xml_node setProfileTexts(pugi::xml_document& doc, const std::u16string& name, const std::u16string& description,
                               const std::u16string& className) {
  // All three elements have to be present. A missing one throws before the caller saves, so the
  // file on disk is not touched by a half-changed document.
  pugi::xml_node profile = required(doc, "profile");
  setText(required(profile, "profileName"), name);
  setText(required(profile, "profileDescription"), description);
  setText(required(profile, "profileClass"), className);
  return profile;
}

// Lays the text out as little-endian UTF-16 with a closing zero, whatever the byte order of the
// host. "Hi" becomes 48 00 69 00 00 00: (2 + 1) * 2 = 6 bytes, and the terminator counts in the
// size passed on.
std::vector<std::uint8_t> textBytes(const std::u16string& text) {
  std::vector<std::uint8_t> bytes((text.size() + 1) * 2, 0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
  }
  return bytes;
}

}  // namespace

std::optional<fs::path> ProfilesTool::GetProfilesFolder() {
  // Worked out on the first call and kept for the run, so the log names the folder once. That
  // there is no folder is remembered too, as a set outer value with an empty one inside; callers
  // test the inner one.
  if (!profilesFolder_) {
    fs::path p = options_.profilesFolder.empty() ? engine::GetProfilesPath() : options_.profilesFolder;
    profilesFolder_ = p.empty() ? std::nullopt : std::optional<fs::path>(p);
    logInfo(u"Profiles folder: " + (p.empty() ? std::u16string(u"(none)") : pathText(p)));
  }
  return *profilesFolder_;
}

// Both texts are tried even if the first fails. A failure is only logged and does not change the
// result of the rename that asked for it.
void ProfilesTool::writeSchemeTexts(const GUID& g, const std::u16string& name, const std::u16string& description) {
  auto n = textBytes(name);
  auto d = textBytes(description);
  plat::ErrorCode e1 = power::writeFriendlyName(&g, nullptr, nullptr, n.data(), static_cast<std::uint32_t>(n.size()));
  plat::ErrorCode e2 =
      power::writeDescription(&g, nullptr, nullptr, d.data(), static_cast<std::uint32_t>(d.size()));
  if (e1 || e2) logInfo(u"Writing the texts of scheme " + guidToU16String(g) + u" failed: " + num(e1) + u", " + num(e2));
}

// Runs the operation on one record after another while the list is being read. A record that fails
// does not stop the later ones, but it turns the final result into -1. A list that breaks off
// inside a record ends the run at once, with the earlier records already worked on.
int ProfilesTool::forEachRecord(bool activateBalanced, const std::function<int(const ProfileListRecord&)>& operation) {
  bool failed = false;
  auto file = ProfileListFile::open(listPath_);
  if (!file) {
    showError(formatText(u"Failed to open %s", pathText(listPath_)));
    return -1;
  }
  // Removal asks for this, since the scheme in use may be one of those about to be deleted. A
  // failure marks the run as failed, but the records are still worked on.
  if (activateBalanced) {
    plat::ErrorCode e = power::setActiveScheme(power::kSchemeBalanced);
    if (e != 0) {
      logInfo(u"Activating Balanced failed: " + num(e));
      failed = true;
    }
  }
  for (;;) {
    ProfileListRecord r;
    int rc = ReadProfileListRecord(*file, r);
    if (rc == 1) break;
    if (rc < 0) return -1;
    int result = operation(r);
    logInfo(u"Profile " + r.guid + u": " + num(result));
    if (result != 0) failed = true;
  }
  return failed ? -1 : 0;
}

int ProfilesTool::RemoveAllProfiles() {
  return forEachRecord(true, [this](const ProfileListRecord& r) { return RemoveProfile(r.guid); });
}

int ProfilesTool::RenameOrRestoreAllProfiles(bool restore) {
  // Every record carries the fields for both operations; renaming leaves the personality unused.
  return forEachRecord(false, [this, restore](const ProfileListRecord& r) {
    return restore ? RestoreProfile(r.guid, r.name, r.description, r.className, r.personality)
                   : RenameProfile(r.guid, r.name, r.description, r.className);
  });
}

int ProfilesTool::RemoveProfile(const std::u16string& guidText) {
  auto g = parseListGuid(guidText);
  if (!g) {
    logInfo(u"RemoveProfile: not a GUID: " + guidText);
    return -1;
  }
  auto folder = GetProfilesFolder();
  if (!folder) return -1;
  int result = 0;
  fs::path file = engine::ProfileFilePath(*folder, *g);
  std::error_code ec;
  // A file that does not exist is no error for this overload, and a missing scheme is accepted
  // below, so removing the same profile twice gives 0 both times. If the file cannot be deleted,
  // the scheme is still tried and the result is -1.
  fs::remove(file, ec);
  if (ec) {
    logInfo(u"Deleting " + pathText(file) + u" failed: " + plat::toUtf16(ec.message()));
    result = -1;
  }
  if (!isBuiltInScheme(*g)) {
    plat::ErrorCode e = power::deleteScheme(*g);
    if (e != 0 && e != plat::kErrorFileNotFound) {
      logInfo(u"Deleting scheme " + guidToU16String(*g) + u" failed: " + num(e));
      result = -1;
    }
  }
  return result;
}

int ProfilesTool::RenameProfile(const std::u16string& guidText, const std::u16string& name,
                                const std::u16string& description, const std::u16string& className) {
  auto g = parseListGuid(guidText);
  if (!g) {
    logInfo(u"RenameProfile: not a GUID: " + guidText);
    return -1;
  }
  // Nothing is changed for a built-in scheme, and the record counts as done.
  if (isBuiltInScheme(*g)) return 0;
  auto folder = GetProfilesFolder();
  if (!folder) return -1;
  fs::path file = engine::ProfileFilePath(*folder, *g);
  LoadedDocument d;
  if (!loadDocument(file, d)) {
    logInfo(u"RenameProfile: no profile file " + pathText(file));
    return -1;
  }
  setProfileTexts(d.doc, name, description, className);
  // A failed save is shown to the user and makes the result -1, but the scheme still gets its new
  // texts. A profile without a scheme is normal, so its absence is not an error.
  bool saved = saveDocument(d, file);
  if (!saved)
    notifier_.show(u"Warning!", formatText(u"Failed to save profile file %s", pathText(file)), BoxIcon::Warning);
  if (schemeExists(*g)) writeSchemeTexts(*g, name, description);
  return saved ? 0 : -1;
}

// Gives 0 when the scheme was rebuilt with all its values, 1 when it was rebuilt but some values
// were unusable or refused, and -1 when it was not replaced. The personality is the scheme that
// the new one is built from, so its existence is checked before anything else.
int ProfilesTool::recreateScheme(const GUID& g, const GUID& personality, const std::u16string& name,
                                 const std::u16string& description, const pugi::xml_document& document) {
  if (!schemeExists(personality)) {
    logInfo(u"The personality scheme " + guidToU16String(personality) + u" does not exist");
    return -1;
  }
  std::vector<power::SchemeValue> values;
  // The values are collected before the replacement, so a document that lacks a required element
  // throws while the scheme is still untouched.
  int failures = collectPowerSettingsValues(document, values);
  // One step: a kill leaves scheme g as it was or as restored, and no copy
  // of it anywhere.
  std::vector<std::size_t> refused;
  plat::ErrorCode e = power::replaceScheme(g, personality, name, description, values, &refused);
  if (e != 0) {
    logInfo(u"Re-creating scheme " + guidToU16String(g) + u" from " + guidToU16String(personality) +
            u" failed: " + num(e));
    return -1;
  }
  // The refused entries are positions in values, which is why values must stay unchanged until
  // they are logged. With two unreadable GUIDs and one refused value, failures is 3 and the result
  // is 1.
  for (std::size_t i : refused)
    logInfo(u"Writing " + guidToU16String(values[i].setting) + u" (AC " + num(values[i].ac) + u", DC " +
            num(values[i].dc) + u") failed");
  failures += static_cast<int>(refused.size());
  return failures == 0 ? 0 : 1;
}

int ProfilesTool::RestoreProfile(const std::u16string& guidText, const std::u16string& name,
                                 const std::u16string& description, const std::u16string& className,
                                 const std::u16string& personalityGuidText) {
  auto g = parseListGuid(guidText);
  if (!g) {
    logInfo(u"RestoreProfile: not a GUID: " + guidText);
    return -1;
  }
  auto folder = GetProfilesFolder();
  if (!folder) return -1;
  // The engine makes a fresh profile for a built-in scheme at its next start.
  if (isBuiltInScheme(*g)) return RemoveProfile(guidText);

  // The settings come from the default file in the tool's folder, while the name, description and
  // class come from the list record and replace the file's own texts.
  fs::path source = options_.toolFolder / "Profiles" / (guidToString(*g) + ".xml");
  LoadedDocument d;
  if (!loadDocument(source, d)) {
    logInfo(u"RestoreProfile: no default profile file " + pathText(source));
    return -1;
  }
  pugi::xml_node profile = setProfileTexts(d.doc, name, description, className);
  // A missing attribute reads as 0, the same as an explicit 0. Such a profile gets its file
  // restored but no power scheme, and its personality text is not even parsed.
  long long pmVisible = profile.attribute("PMVisible").as_llong(0);

  fs::path file = engine::ProfileFilePath(*folder, *g);
  bool saved = saveDocument(d, file);
  if (!saved)
    notifier_.show(u"Warning!", formatText(u"Failed to save profile file %s", pathText(file)), BoxIcon::Warning);
  if (pmVisible == 0) return saved ? 0 : -1;

  auto personality = parseListGuid(personalityGuidText);
  // The profile file has already been written at this point, so a bad personality leaves the
  // restored file in place and reports -1.
  if (!personality) {
    logInfo(u"RestoreProfile: personality is not a GUID: " + personalityGuidText);
    return -1;
  }
  GUID active{};
  bool switched = false;
  // If the scheme to be replaced is the active one, Balanced stands in for it meanwhile. The flag
  // is set only when that switch worked, so a user's other active scheme is not disturbed
  // afterwards. Failing to switch is logged but does not alter the result.
  if (power::getActiveScheme(&active) == 0 && active == *g) {
    plat::ErrorCode e = power::setActiveScheme(power::kSchemeBalanced);
    if (e != 0) logInfo(u"Activating Balanced failed: " + num(e));
    switched = e == 0;
  }
  const int recreated = recreateScheme(*g, *personality, name, description, d.doc);
  // A scheme rebuilt with some values missing (1) counts as failed here, just like one that was
  // not rebuilt (-1).
  int result = recreated == 0 ? 0 : -1;
  if (switched) {
    plat::ErrorCode e = power::setActiveScheme(active);
    if (e != 0) logInfo(u"Activating " + guidToU16String(active) + u" again failed: " + num(e));
  }
  if (!saved) result = -1;
  return result;
}

// Writes the values one by one into an existing scheme, where recreateScheme replaces the scheme
// in one step. The result counts unusable entries plus settings that could not be written; a
// setting whose AC and DC writes both fail counts once.
int ProfilesTool::WritePowerSettingsValues(const pugi::xml_document& document, const GUID& scheme) {
  std::vector<power::SchemeValue> values;
  int failures = collectPowerSettingsValues(document, values);
  for (const auto& v : values) {
    plat::ErrorCode e1 = power::writeACValueIndex(&scheme, &v.subgroup, &v.setting, v.ac);
    plat::ErrorCode e2 = power::writeDCValueIndex(&scheme, &v.subgroup, &v.setting, v.dc);
    if (e1 || e2) {
      logInfo(u"Writing " + guidToU16String(v.setting) + u" (AC " + num(v.ac) + u", DC " + num(v.dc) +
              u") failed: " + num(e1) + u", " + num(e2));
      ++failures;
    }
  }
  return failures;
}

// Appends to values without clearing it, and returns how many properties had an unusable GUID.
// Values are read as decimal numbers, so text without digits becomes 0.
int ProfilesTool::collectPowerSettingsValues(const pugi::xml_document& document,
                                             std::vector<plat::power::SchemeValue>& values) {
  int failures = 0;
  for (pugi::xml_node module : document.child("profile").children("module")) {
    auto moduleId = parseGuid(textOf(required(module, "moduleId")));
    // Modules other than the power settings one are passed over, and so is a module whose id
    // cannot be parsed; neither adds to the failures.
    if (!moduleId || *moduleId != GUID_POWER_SETTINGS_MODULE) continue;
    for (pugi::xml_node group : module.children("group")) {
      std::u16string groupText = textOf(required(group, "groupId"));
      auto subgroup = parseGuid(groupText);
      for (pugi::xml_node property : group.children("property")) {
        std::u16string settingText = textOf(required(property, "propertyId"));
        std::uint32_t ac = parseUnsignedDecimal(textOf(required(property, "ACValue")));
        std::uint32_t dc = parseUnsignedDecimal(textOf(required(property, "DCValue")));
        auto setting = parseGuid(settingText);
        // A bad group GUID is counted once for each property under it: a group with three
        // properties adds 3 failures. The rest of the document is still collected.
        if (!subgroup || !setting) {
          logInfo(u"Not a power setting: " + groupText + u" " + settingText);
          ++failures;
          continue;
        }
        values.push_back({*subgroup, *setting, ac, dc});
      }
    }
  }
  return failures;
}

}  // namespace profiles_tool
