#pragma once
// The GUI's copies of the engine's profiles: one profile's descriptor and
// class text with its active mark, and the list of all profiles in the
// engine's order. Every change goes straight to the engine.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ky_types.h"

class CProfile {
 public:
  CProfile(const _KYProfileInfo& info, const _KYLocaleInfo& classText, bool active);
  virtual ~CProfile();

  GUID GetGuid() const { return info_.profileId; }
  std::u16string GetName() const;
  std::u16string GetDescription() const;
  std::u16string GetClass() const;
  bool IsActive() const { return isActive_; }
  bool IsReadOnly() const { return info_.readOnly != 0; }
  const _KYProfileInfo& Info() const { return info_; }

  void SetName(std::u16string_view name);
  void SetDescription(std::u16string_view description);
  // Reads the descriptor and class again; a refused read keeps the old copy.
  void Refresh();

 private:
  friend class CProfiles;
  bool isActive_ = false;
  _KYProfileInfo info_{};
  _KYLocaleInfo classText_{};
};

// The recovery profile shows the GUI's own name (string 167) and
// description (168) when they load.
void ApplyRecoveryProfileTexts(_KYProfileInfo& info);

class CProfiles {
 public:
  CProfiles();
  virtual ~CProfiles();

  std::int32_t GetCount() const { return static_cast<std::int32_t>(profiles_.size()); }
  CProfile* GetAt(std::int32_t index) const;
  CProfile* FindByGuid(const GUID& profile) const;

  // Empties the list and reads every profile; false when the count cannot
  // be read (the list stays empty). Holders of CProfile pointers rebuild.
  bool Load();
  // The new profile is appended; false (nothing added) when the engine refuses.
  bool Duplicate(const CProfile* source, std::u16string_view name, std::u16string_view description);
  // Removes the entry whatever the engine answers; answers the engine's status.
  _KYStatus Delete(const CProfile* profile);
  void SetActive(const CProfile* profile);
  void MarkActive(const GUID& profile);

 private:
  std::vector<std::unique_ptr<CProfile>> profiles_;
};
