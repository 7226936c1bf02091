/*
 * Keeps local copies of the engine's profiles and passes every change on through the KY client
 * calls. CProfiles::Load builds the list, after which the getters answer from the copied
 * descriptor and class text without asking the engine. The setters write to the engine and then
 * read the profile back, so the copy follows what the engine holds. The active mark is a flag in
 * each entry, set when the entry is made and moved by SetActive or MarkActive. A CProfile pointer
 * stays valid while the list grows, but ends when Load or Delete destroys its entry.
 */
#include "ui/core/profile.h"

#include <algorithm>

#include "ky_client.h"
#include "platform/core/text.h"
#include "platform/power/string_resources.h"
#include "ui/core/shell_helpers.h"

namespace {

// A text for the engine, cut to what its field holds (terminator included).
std::u16string bounded(std::u16string_view text, std::size_t chars) {
  // One place is kept for the terminator: with chars 8, a text of ten characters is cut to 7.
  // chars must be at least 1, since 0 would wrap around and cut nothing.
  return std::u16string(text.substr(0, std::min(text.size(), chars - 1)));
}

}  // namespace

void ApplyRecoveryProfileTexts(_KYProfileInfo& info) {
  if (!(info.profileId == GUID_RECOVERY_PROFILE)) return;
  // Each text is replaced only if its string loads; otherwise the engine's own text stays.
  if (auto name = plat::res::loadString(ui::kStringTable, 167)) plat::copyToFixed(info.profileName, *name);
  if (auto text = plat::res::loadString(ui::kStringTable, 168)) plat::copyToFixed(info.profileDescription, *text);
}

// ---- CProfile -----------------------------------------------------------------

CProfile::CProfile(const _KYProfileInfo& info, const _KYLocaleInfo& classText, bool active)
    : isActive_(active), info_(info), classText_(classText) {}

CProfile::~CProfile() = default;

std::u16string CProfile::GetName() const { return std::u16string(plat::fixedView(info_.profileName)); }
std::u16string CProfile::GetDescription() const { return std::u16string(plat::fixedView(info_.profileDescription)); }
std::u16string CProfile::GetClass() const { return std::u16string(plat::fixedView(classText_.localeName)); }

void CProfile::SetName(std::u16string_view name) {
  const std::u16string text = bounded(name, KY_NAME_CHARS);
  KYSetProfileName(&info_.profileId, text.c_str());
  // The status of the set call is not examined; reading back shows the name the engine now has,
  // even after a refusal.
  Refresh();
}

void CProfile::SetDescription(std::u16string_view description) {
  const std::u16string text = bounded(description, KY_DESCRIPTION_CHARS);
  KYSetProfileDescription(&info_.profileId, text.c_str());
  Refresh();
}

void CProfile::Refresh() {
  const GUID id = info_.profileId;
  _KYProfileInfo info{};
  if (KYGetProfileInfo(&id, &info) == STATUS_OK) info_ = info;
  _KYLocaleInfo cls{};
  if (KYGetProfileClass(&id, &cls) == STATUS_OK) classText_ = cls;
  // A fresh descriptor brings the engine's texts back, so the GUI's texts for the recovery profile
  // have to be applied again.
  ApplyRecoveryProfileTexts(info_);
}

// ---- CProfiles ----------------------------------------------------------------

CProfiles::CProfiles() = default;
CProfiles::~CProfiles() = default;

CProfile* CProfiles::GetAt(std::int32_t index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= profiles_.size()) return nullptr;
  return profiles_[static_cast<std::size_t>(index)].get();
}

CProfile* CProfiles::FindByGuid(const GUID& profile) const {
  for (const auto& p : profiles_) {
    if (p->GetGuid() == profile) return p.get();
  }
  return nullptr;
}

bool CProfiles::Load() {
  ui::WaitCursor wait;
  profiles_.clear();
  std::int32_t count = 0;
  if (KYGetProfileCount(&count) != STATUS_OK) return false;
  GUID active{};
  KYGetActiveProfile(&active);
  for (std::int32_t i = 0; i < count; ++i) {
    _KYProfileInfo info{};
    // A profile that cannot be read is left out, so positions here can differ from engine indices:
    // with three profiles and index 1 refused, entry 1 holds engine profile 2.
    if (KYGetProfileInfoByIndex(i, &info) != STATUS_OK) continue;
    _KYLocaleInfo cls{};
    if (KYGetProfileClass(&info.profileId, &cls) != STATUS_OK) continue;
    ApplyRecoveryProfileTexts(info);
    profiles_.push_back(std::make_unique<CProfile>(info, cls, info.profileId == active));
  }
  return true;
}

bool CProfiles::Duplicate(const CProfile* source, std::u16string_view name, std::u16string_view description) {
  if (source == nullptr) return false;
  const GUID from = source->GetGuid();
  const std::u16string n = bounded(name, KY_NAME_CHARS);
  const std::u16string d = bounded(description, KY_DESCRIPTION_CHARS);
  GUID made{};
  if (KYDuplicateProfile(&from, &made, n.c_str(), d.c_str()) != STATUS_OK) return false;
  _KYProfileInfo info{};
  _KYLocaleInfo cls{};
  // Both reads must succeed before anything is appended, so an entry never has a descriptor
  // without its class text.
  if (KYGetProfileInfo(&made, &info) != STATUS_OK || KYGetProfileClass(&made, &cls) != STATUS_OK) return false;
  ui::WaitCursor wait;
  GUID active{};
  KYGetActiveProfile(&active);
  profiles_.push_back(std::make_unique<CProfile>(info, cls, made == active));
  return true;
}

_KYStatus CProfiles::Delete(const CProfile* profile) {
  // The search compares addresses and does not dereference the argument, so null or a pointer that
  // is not in the list ends in STATUS_INVALID_ARG.
  auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const auto& p) { return p.get() == profile; });
  if (it == profiles_.end()) return STATUS_INVALID_ARG;
  ui::WaitCursor wait;
  // The id is copied out because the entry is destroyed below; the caller's pointer dangles after
  // the erase.
  const GUID id = (*it)->GetGuid();
  const _KYStatus status = KYDeleteProfile(&id);
  profiles_.erase(it);
  return status;
}

void CProfiles::SetActive(const CProfile* profile) {
  for (auto& p : profiles_) {
    if (p.get() != profile) {
      p->isActive_ = false;
      continue;
    }
    ui::WaitCursor wait;
    p->isActive_ = true;
    const GUID id = p->GetGuid();
    KYSetActiveProfile(&id);
  }
}

void CProfiles::MarkActive(const GUID& profile) {
  // Changes the flags alone and sends nothing to the engine, unlike SetActive. An id that is not
  // in the list leaves no entry marked.
  for (auto& p : profiles_) p->isActive_ = p->GetGuid() == profile;
}
