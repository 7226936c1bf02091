#pragma once
// The GUI's copy of one engine property (CSetting) and the settings list of
// one tab (CSettings). A setting keeps its descriptor, the AC and DC values
// as last read, the values being edited, and for an array property one
// element setting per array element. Reads and writes go straight to the
// engine; a refused change sounds the default sound and answers its status.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ky_types.h"

class CEngine;

class CSetting {
 public:
  CSetting();
  // `showsMinutes`: the values are seconds, shown and entered as minutes.
  CSetting(const _KYPropertyInfo& info, const GUID& module, const GUID& group, bool showsMinutes = false);
  virtual ~CSetting();
  CSetting(const CSetting&) = delete;
  CSetting& operator=(const CSetting&) = delete;

  // ---- Descriptor
  const _KYPropertyInfo& Info() const { return info_; }
  void SetInfo(const _KYPropertyInfo& info) { info_ = info; }
  std::u16string GetName() const;
  std::u16string GetDescription() const;
  std::u16string GetUnits() const;
  GUID GetPropertyGuid() const { return info_.propertyId; }
  GUID GetModuleGuid() const { return moduleGuid_; }
  GUID GetGroupGuid() const { return groupGuid_; }
  GUID GetProfileGuid() const { return profileGuid_; }
  std::uint32_t GetPossibleValueCount() const { return info_.possibleValuesCount; }
  // The bounds read as the property's own type, so unsigned bounds of 2^31
  // and more keep their value (an unsigned 64-bit bound above the signed
  // range counts as the largest signed value).
  std::int64_t GetMinValue() const;
  std::int64_t GetMaxValue() const;
  bool IsArray() const { return info_.arrayProperty != 0; }
  bool IsReadOnly() const { return info_.isReadOnly == 1; }
  bool IsVolatile() const { return info_.isVolatile == 1; }
  bool ShowsMinutes() const { return showsMinutes_; }
  // An element of an array setting (made by LoadArrayValues).
  bool IsElement() const { return isElement_; }
  std::uint32_t GetElementIndex(_KYPowerType powerType) const;
  std::int32_t GetArrayCount(_KYPowerType powerType) const;
  // Valid until the next load, append or delete of this setting.
  CSetting* GetArrayElement(std::int32_t index, _KYPowerType powerType) const;

  std::u16string GetGroupName() const;
  std::u16string GetModuleName() const;
  // Reads the descriptor again (the units then come from the module again).
  void ReloadInfo();

  // ---- Values
  void Load(const GUID& profile);
  void Reload() { Load(profileGuid_); }
  void LoadArrayValues(const GUID& profile);
  const _KYPropertyValue& GetValue(_KYPowerType powerType) const;
  const _KYPropertyValue& GetEditValue(_KYPowerType powerType) const;
  // Sets the value as read and the edit value of a power type.
  void SetLoadedValue(_KYPowerType powerType, const _KYPropertyValue& value);

  // Low 32 bits of an integer (0 for a string), in minutes when the setting shows minutes.
  std::int32_t ValueAsNumber(const _KYPropertyValue& value) const;
  std::int32_t GetShownNumber(_KYPowerType powerType) const;
  std::u16string GetShownText(_KYPowerType powerType) const;
  // The first possible value equal to the value read; -1 when none is.
  std::int32_t FindPossibleValueIndex(_KYPowerType powerType) const;
  std::u16string GetPossibleValueText(std::int32_t index, _KYPowerType powerType) const;
  std::int32_t GetActiveACNumber() const;
  std::u16string GetActiveACText() const;

  // ---- Edits
  // Possible value `index` becomes the edit value; false when it cannot be read.
  bool SelectPossibleValue(std::int32_t index, _KYPowerType powerType);
  // The text parsed by the edit value's type (minutes become seconds);
  // false, with the edit value unchanged, for a number that does not fit.
  bool SetEditValueFromText(std::u16string_view text, _KYPowerType powerType);
  // STATUS_INVALID_ARG (nothing sent) for a text that is not a value of the type.
  _KYStatus AppendArrayValue(std::u16string_view text, _KYPowerType powerType);
  _KYStatus DeleteArrayValue(std::int32_t index, _KYPowerType powerType);
  _KYStatus Save(const GUID& profile, _KYPowerType powerType);

 private:
  std::unique_ptr<CSetting> makeElement(_KYPowerType powerType, std::uint32_t index,
                                        const _KYPropertyValue& value) const;
  _KYPropertyValue emptyValue() const;
  static void sound(_KYStatus status);

  _KYPropertyInfo info_{};
  _KYPropertyValue acValue_{};
  _KYPropertyValue dcValue_{};
  _KYPropertyValue acEdit_{};
  _KYPropertyValue dcEdit_{};
  bool showsMinutes_ = false;
  bool isElement_ = false;
  std::uint32_t acElementIndex_ = 0;
  std::uint32_t dcElementIndex_ = 0;
  std::vector<std::unique_ptr<CSetting>> acElements_;
  std::vector<std::unique_ptr<CSetting>> dcElements_;
  GUID moduleGuid_{};
  GUID groupGuid_{};
  GUID profileGuid_{};
};

// Parses `text` as a value of `type` (base 10; a string keeps at most 511
// characters); false when it is not one.
bool ParsePropertyValue(std::u16string_view text, _KYValueType type, _KYPropertyValue& out);

class CSettings {
 public:
  explicit CSettings(CEngine* engine = nullptr) : engine_(engine) {}
  virtual ~CSettings();
  CSettings(const CSettings&) = delete;
  CSettings& operator=(const CSettings&) = delete;

  CEngine* GetEngine() const { return engine_; }
  std::int32_t GetCount() const { return static_cast<std::int32_t>(settings_.size()); }
  CSetting* GetAt(std::int32_t index) const;
  void Add(std::unique_ptr<CSetting> setting) { settings_.push_back(std::move(setting)); }
  void LoadValues(const GUID& profile);
  bool FindByGuid(const GUID& property, CSetting** found) const;
  std::int32_t SaveAll(const GUID& profile, _KYPowerType powerType);

 private:
  CEngine* engine_;
  std::vector<std::unique_ptr<CSetting>> settings_;
};
