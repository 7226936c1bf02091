/*
 * Holds an engine setting with separate AC and DC sides, each having a loaded value and an edit
 * value, and converts between engine values and text. Load fills both values from a profile,
 * SelectPossibleValue and SetEditValueFromText change the edit value, and Save sends the edit
 * value to the engine. An array setting instead owns one child CSetting per element and side;
 * these are rebuilt on every load, append and delete, which ends earlier element pointers.
 * Settings shown in minutes keep seconds inside, dividing by 60 for display and multiplying when
 * edited text is read. CSettings applies loading and saving to a whole list.
 */
#include "ui/core/setting.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "ky_client.h"
#include "platform/core/text.h"
#include "ui/core/shell_helpers.h"
#include "ui/core/tuning_ids.h"

namespace {

constexpr std::size_t kMaxStringChars = KY_STRING_VALUE_CHARS - 1;  // 511

bool isAc(_KYPowerType powerType) { return powerType == KY_AC; }

// A decimal integer at the start of a text: blanks, a sign, digits.
struct LeadingNumber {
  bool negative = false;
  bool digits = false;
  // When set, magnitude is not the number that was written and must not be used.
  bool overflow = false;
  std::uint64_t magnitude = 0;
  std::size_t end = 0;  // index after the last digit
};

// Never fails by itself: it stops at the first character that does not fit and leaves the
// judgement to the caller. "12abc" gives 12 with end 2, while "-" gives no digits and end 1.
LeadingNumber leadingNumber(std::u16string_view t) {
  LeadingNumber n;
  std::size_t i = 0;
  while (i < t.size() && (t[i] == u' ' || t[i] == u'\t')) ++i;
  if (i < t.size() && (t[i] == u'-' || t[i] == u'+')) n.negative = t[i++] == u'-';
  for (; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; ++i) {
    n.digits = true;
    const std::uint64_t d = static_cast<std::uint64_t>(t[i] - u'0');
    // Tested before multiplying, because the product itself would wrap. At 1844674407370955161 a
    // further 5 still gives the largest 64-bit value, while a 6 is an overflow. Later digits are
    // still consumed, so end stays correct.
    if (n.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) n.overflow = true;
    else n.magnitude = n.magnitude * 10 + d;
  }
  n.end = i;
  return n;
}

// The number times `factor` in the range of `type`; nullopt when it does not fit.
std::optional<std::uint64_t> fitNumber(const LeadingNumber& n, _KYValueType type, std::uint64_t factor) {
  if (n.overflow) return std::nullopt;
  // The division finds an overflow before the multiplication can wrap. factor must not be 0.
  if (n.magnitude != 0 && n.magnitude > std::numeric_limits<std::uint64_t>::max() / factor) return std::nullopt;
  const std::uint64_t m = n.magnitude * factor;
  switch (type) {
    case KY_UINT32:
      // A minus sign is refused only for a non-zero number, so "-0" is accepted as 0.
      if (n.negative && m != 0) return std::nullopt;
      // The limit applies after scaling: with factor 60, 71582788 becomes 4294967280 and fits,
      // while 71582789 becomes 4294967340 and is refused.
      if (m > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      return m;
    case KY_INT32:
      // The negative side reaches one further: -2147483648 fits, 2147483648 does not.
      if (n.negative ? m > 0x80000000ull : m > 0x7FFFFFFFull) return std::nullopt;
      // The result is sign-extended to 64 bits, and storeNumber keeps the low half: -1 ends up as
      // 0xFFFFFFFF.
      return n.negative ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(m)) : m;
    case KY_UINT64:
      if (n.negative && m != 0) return std::nullopt;
      return m;
    case KY_INT64:
      if (n.negative ? m > 0x8000000000000000ull : m > 0x7FFFFFFFFFFFFFFFull) return std::nullopt;
      // Negated in unsigned arithmetic, because the magnitude of the lowest value,
      // 0x8000000000000000, has no positive signed counterpart; it maps to itself here.
      return n.negative ? (~m + 1) : m;
    default:
      return std::nullopt;
  }
}

void storeNumber(_KYPropertyValue& v, _KYValueType type, std::uint64_t bits) {
  // Signed numbers are written through the unsigned members as bit patterns and read elsewhere
  // through int32Value and int64Value, so this relies on those members sharing storage.
  if (type == KY_UINT32 || type == KY_INT32) v.uint32Value = static_cast<std::uint32_t>(bits);
  else v.uint64Value = bits;
}

void storeString(_KYPropertyValue& v, std::u16string_view text) {
  // The whole field is zeroed first, so nothing of a longer earlier text stays behind the new one.
  std::fill(std::begin(v.stringValue), std::end(v.stringValue), u'\0');
  plat::copyToFixed(v.stringValue, text.substr(0, std::min(text.size(), kMaxStringChars)));
}

std::u16string decimal(std::uint64_t magnitude, bool negative) {
  std::u16string out;
  // The body runs at least once, so 0 gives "0". Digits come out lowest first and go in at the
  // front: 305 grows as "5", "05", "305".
  do {
    out.insert(out.begin(), static_cast<char16_t>(u'0' + magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) out.insert(out.begin(), u'-');
  return out;
}

std::u16string signedText(std::int64_t v) {
  const bool neg = v < 0;
  // Complement plus one in unsigned arithmetic also works for the lowest value, whose magnitude,
  // 9223372036854775808, does not fit a signed 64-bit number.
  const std::uint64_t m = neg ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  return decimal(m, neg);
}

}  // namespace

// Strict reading of a whole text. The result is built in a local value, so a refused text leaves
// `out` untouched.
bool ParsePropertyValue(std::u16string_view text, _KYValueType type, _KYPropertyValue& out) {
  _KYPropertyValue v{};
  v.type = type;
  if (type == KY_STRING) {
    // A text that is too long is refused here, whereas storeString alone would cut it.
    if (text.size() > kMaxStringChars) return false;
    storeString(v, text);
    out = v;
    return true;
  }
  const LeadingNumber n = leadingNumber(text);
  std::size_t rest = n.end;
  while (rest < text.size() && (text[rest] == u' ' || text[rest] == u'\t')) ++rest;
  // Only blanks may follow the number: " 42 " passes, but "42x" and an empty text are refused.
  // SetEditValueFromText is more lenient.
  if (!n.digits || rest != text.size()) return false;
  auto bits = fitNumber(n, type, 1);
  if (!bits) return false;
  storeNumber(v, type, *bits);
  out = v;
  return true;
}

// ---- CSetting -------------------------------------------------------------------

CSetting::CSetting() = default;

CSetting::CSetting(const _KYPropertyInfo& info, const GUID& module, const GUID& group, bool showsMinutes)
    : info_(info), showsMinutes_(showsMinutes), moduleGuid_(module), groupGuid_(group) {}

CSetting::~CSetting() = default;

std::u16string CSetting::GetName() const { return std::u16string(plat::fixedView(info_.propertyName)); }
std::u16string CSetting::GetDescription() const {
  return std::u16string(plat::fixedView(info_.propertyDescription));
}
std::u16string CSetting::GetUnits() const { return std::u16string(plat::fixedView(info_.unitsString)); }

namespace {
std::int64_t boundOf(const _KYPropertyValue& v, _KYValueType type) {
  switch (type) {
    case KY_UINT32: return v.uint32Value;
    case KY_INT32: return v.int32Value;
    case KY_UINT64: {
      const std::uint64_t u = v.uint64Value;
      // An unsigned bound above the signed range is held at the signed maximum; a plain cast would
      // turn it negative.
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(u);
    }
    case KY_INT64: return v.int64Value;
    default: return 0;
  }
}
}  // namespace

std::int64_t CSetting::GetMinValue() const { return boundOf(info_.minValue, info_.propertyType); }
std::int64_t CSetting::GetMaxValue() const { return boundOf(info_.maxValue, info_.propertyType); }

std::uint32_t CSetting::GetElementIndex(_KYPowerType powerType) const {
  return isAc(powerType) ? acElementIndex_ : dcElementIndex_;
}

std::int32_t CSetting::GetArrayCount(_KYPowerType powerType) const {
  return static_cast<std::int32_t>((isAc(powerType) ? acElements_ : dcElements_).size());
}

CSetting* CSetting::GetArrayElement(std::int32_t index, _KYPowerType powerType) const {
  const auto& list = isAc(powerType) ? acElements_ : dcElements_;
  // Null for an index out of range; DeleteArrayValue uses this as its range check.
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return nullptr;
  return list[static_cast<std::size_t>(index)].get();
}

std::u16string CSetting::GetGroupName() const {
  _KYGroupInfo g{};
  // The name is not kept in the setting, so each call asks the engine; a refusal gives an empty
  // text.
  if (KYGetGroupInfo(&moduleGuid_, &groupGuid_, &g) != STATUS_OK) return {};
  return std::u16string(plat::fixedView(g.groupName));
}

std::u16string CSetting::GetModuleName() const {
  _KYModuleInfo m{};
  if (KYGetModuleInfo(&moduleGuid_, &m) != STATUS_OK) return {};
  return std::u16string(plat::fixedView(m.moduleName));
}

void CSetting::ReloadInfo() {
  _KYPropertyInfo info{};
  const GUID property = info_.propertyId;
  // A refused read keeps the descriptor the GUI has.
  if (KYGetPropertyInfo(&moduleGuid_, &groupGuid_, &property, &info) == STATUS_OK) info_ = info;
}

// The type is kept even without a value, because SetEditValueFromText decides by the edit value's
// type how to read the input.
_KYPropertyValue CSetting::emptyValue() const {
  _KYPropertyValue v{};
  v.type = info_.propertyType;
  return v;
}

void CSetting::Load(const GUID& profile) {
  if (IsArray()) {
    LoadArrayValues(profile);
  } else {
    const GUID property = info_.propertyId;
    for (_KYPowerType pt : {KY_AC, KY_DC}) {
      _KYPropertyValue v{};
      // A refused read shows an empty value, never the last profile's value.
      if (KYGetPropertyValue(&profile, &moduleGuid_, &groupGuid_, &property, pt, &v) != STATUS_OK) v = emptyValue();
      // Sets the edit value too, so an edit that was not saved is dropped by loading.
      SetLoadedValue(pt, v);
    }
  }
  // Remembered because appending, deleting and GetPossibleValueText work on the profile loaded
  // last, without being given one.
  profileGuid_ = profile;
}

std::unique_ptr<CSetting> CSetting::makeElement(_KYPowerType powerType, std::uint32_t index,
                                                const _KYPropertyValue& value) const {
  auto e = std::make_unique<CSetting>(info_, moduleGuid_, groupGuid_, showsMinutes_);
  // The element has the same descriptor as its parent, so this flag is what tells the two apart in
  // Save, AppendArrayValue and DeleteArrayValue.
  e->isElement_ = true;
  if (isAc(powerType)) e->acElementIndex_ = index;
  else e->dcElementIndex_ = index;
  // Only the side the element was made for gets an index and a value; the other side keeps its
  // defaults.
  e->SetLoadedValue(powerType, value);
  return e;
}

void CSetting::LoadArrayValues(const GUID& profile) {
  acElements_.clear();
  dcElements_.clear();
  const GUID property = info_.propertyId;
  std::int32_t acSize = 0;
  KYGetPropertyArraySize(&profile, &moduleGuid_, &groupGuid_, &property, KY_AC, &acSize);
  // Clamped before the DC query, because the AC size may serve as the DC size below.
  acSize = std::max(acSize, 0);
  std::int32_t dcSize = 0;
  if (KYGetPropertyArraySize(&profile, &moduleGuid_, &groupGuid_, &property, KY_DC, &dcSize) != STATUS_OK) {
    // If the DC size is refused, the AC size stands in: with 3 AC elements, three DC elements are
    // made too, each read on its own.
    dcSize = acSize;
  }
  dcSize = std::max(dcSize, 0);
  for (_KYPowerType pt : {KY_AC, KY_DC}) {
    const std::int32_t size = isAc(pt) ? acSize : dcSize;
    auto& list = isAc(pt) ? acElements_ : dcElements_;
    for (std::int32_t i = 0; i < size; ++i) {
      _KYPropertyValue v{};
      if (KYGetPropertyArrayValue(&profile, &moduleGuid_, &groupGuid_, &property, pt, i, &v) != STATUS_OK) {
        // An element that cannot be read is still added with an empty value, so that list
        // positions and engine indices stay equal.
        v = emptyValue();
      }
      list.push_back(makeElement(pt, static_cast<std::uint32_t>(i), v));
    }
  }
  // Appending and deleting pass profileGuid_ itself as the argument, in which case this assigns it
  // to itself.
  profileGuid_ = profile;
}

const _KYPropertyValue& CSetting::GetValue(_KYPowerType powerType) const {
  return isAc(powerType) ? acValue_ : dcValue_;
}

const _KYPropertyValue& CSetting::GetEditValue(_KYPowerType powerType) const {
  return isAc(powerType) ? acEdit_ : dcEdit_;
}

void CSetting::SetLoadedValue(_KYPowerType powerType, const _KYPropertyValue& value) {
  if (isAc(powerType)) acValue_ = acEdit_ = value;
  else dcValue_ = dcEdit_ = value;
}

std::int32_t CSetting::ValueAsNumber(const _KYPropertyValue& value) const {
  // Relies on the numeric types not lying above KY_INT64 in the enumeration; a string counts as 0.
  if (value.type > KY_INT64) return 0;
  const std::int32_t n = value.int32Value;
  // Whole minutes, rounded toward zero: 150 seconds show as 2, and -90 as -1.
  return showsMinutes_ ? n / 60 : n;
}

std::int32_t CSetting::GetShownNumber(_KYPowerType powerType) const { return ValueAsNumber(GetValue(powerType)); }

std::u16string CSetting::GetShownText(_KYPowerType powerType) const {
  const _KYPropertyValue& v = GetValue(powerType);
  const unsigned div = showsMinutes_ ? 60 : 1;
  switch (v.type) {
    case KY_STRING: return std::u16string(plat::fixedView(v.stringValue));
    case KY_UINT32: return decimal(v.uint32Value / div, false);
    // The divisor must be signed here. Left unsigned, it would convert a negative value first, and
    // -120 / 60 would give 71582786 instead of -2.
    case KY_INT32: return signedText(v.int32Value / static_cast<std::int32_t>(div));
    case KY_UINT64: return decimal(v.uint64Value / div, false);
    case KY_INT64: return signedText(v.int64Value / static_cast<std::int64_t>(div));
    default: return {};
  }
}

namespace {
bool sameValue(const _KYPropertyValue& possible, const _KYPropertyValue& v) {
  switch (possible.type) {
    case KY_UINT32:
    // Equal bits mean equal numbers within one type, so the signed types can be compared through
    // the unsigned member.
    case KY_INT32: return possible.uint32Value == v.uint32Value;
    case KY_UINT64:
    case KY_INT64: return possible.uint64Value == v.uint64Value;
    case KY_STRING: return plat::fixedView(possible.stringValue) == plat::fixedView(v.stringValue);
    default: return false;
  }
}
}  // namespace

std::int32_t CSetting::FindPossibleValueIndex(_KYPowerType powerType) const {
  const _KYPropertyValue& v = GetValue(powerType);
  const GUID property = info_.propertyId;
  // The second limit keeps the index within the signed range that the engine call and the return
  // value use.
  for (std::uint32_t i = 0; i < info_.possibleValuesCount && i <= 0x7FFFFFFFu; ++i) {
    _KYPossibleValue pv{};
    if (KYGetPropertyPossibleValue(&moduleGuid_, &groupGuid_, &property, static_cast<std::int32_t>(i), &pv) !=
        STATUS_OK) {
      // Skipping does not renumber: the answer is the engine's index, and the first match wins.
      continue;
    }
    if (sameValue(pv.value, v)) return static_cast<std::int32_t>(i);
  }
  return -1;
}

std::u16string CSetting::GetPossibleValueText(std::int32_t index, _KYPowerType powerType) const {
  const GUID property = info_.propertyId;
  _KYPossibleValue pv{};
  const bool read = KYGetPropertyPossibleValue(&moduleGuid_, &groupGuid_, &property, index, &pv) == STATUS_OK;
  const std::u16string friendly = read ? std::u16string(plat::fixedView(pv.friendlyName)) : std::u16string();
  // Only entry 0 of these two overclock settings can get a text built from a figure; any other
  // entry shows its friendly name.
  const bool marker = moduleGuid_ == ui::GUID_OVERCLOCK_MODULE && groupGuid_ == GUID_DEFAULT_GROUP &&
                      (property == ui::GUID_OVERCLOCK_SETTING_A || property == ui::GUID_OVERCLOCK_SETTING_B) &&
                      index == 0;
  if (!marker) return friendly;
  _KYPropertyValue figure{};
  // Reads the figure from the profile this setting was loaded with, which need not be the active
  // one.
  if (KYGetPropertyValue(&profileGuid_, &ui::GUID_AUTOCLOCK_MODULE, &ui::GUID_AUTOCLOCK_GROUP,
                         &ui::GUID_AUTOCLOCK_SETTING, powerType, &figure) != STATUS_OK) {
    return friendly;
  }
  const std::uint32_t n = figure.uint32Value;
  // These two figures are not shown as numbers; the friendly name is used instead.
  if (n == 0 || n == 0xFFFFFFFFu) return friendly;
  std::u16string format = ui::LoadUiString(166, u"%u ***overclocked***");
  const std::u16string number = decimal(n, false);
  // The number is put in by text replacement, so the loaded string never acts as a printf format.
  // With the default text, 2850 gives "2850 ***overclocked***"; a text without "%u" gets the
  // number in front.
  if (auto at = format.find(u"%u"); at != std::u16string::npos) format.replace(at, 2, number);
  else format = number + u" " + format;
  return format;
}

// Asks the engine for the active profile's value at the time of the call, so neither the loaded
// nor the edit value plays a part. An element reads its own array position.
std::int32_t CSetting::GetActiveACNumber() const {
  GUID active{};
  KYGetActiveProfile(&active);
  const GUID property = info_.propertyId;
  _KYPropertyValue v{};
  const _KYStatus s =
      IsArray() ? KYGetPropertyArrayValue(&active, &moduleGuid_, &groupGuid_, &property, KY_AC,
                                          static_cast<std::int32_t>(acElementIndex_), &v)
                : KYGetPropertyValue(&active, &moduleGuid_, &groupGuid_, &property, KY_AC, &v);
  // A failed read gives 0, which the caller cannot tell from a real 0.
  return s == STATUS_OK ? ValueAsNumber(v) : 0;
}

std::u16string CSetting::GetActiveACText() const {
  GUID active{};
  KYGetActiveProfile(&active);
  const GUID property = info_.propertyId;
  _KYPropertyValue v{};
  const _KYStatus s =
      IsArray() ? KYGetPropertyArrayValue(&active, &moduleGuid_, &groupGuid_, &property, KY_AC,
                                          static_cast<std::int32_t>(acElementIndex_), &v)
                : KYGetPropertyValue(&active, &moduleGuid_, &groupGuid_, &property, KY_AC, &v);
  // Gives text for string values only; a number yields an empty text, just as a failed read does.
  if (s != STATUS_OK || v.type != KY_STRING) return {};
  return std::u16string(plat::fixedView(v.stringValue));
}

bool CSetting::SelectPossibleValue(std::int32_t index, _KYPowerType powerType) {
  const GUID property = info_.propertyId;
  _KYPossibleValue pv{};
  // On a refusal the edit value stays as it was; on success the loaded value still does not
  // change, so GetValue keeps answering the old one.
  if (KYGetPropertyPossibleValue(&moduleGuid_, &groupGuid_, &property, index, &pv) != STATUS_OK) return false;
  (isAc(powerType) ? acEdit_ : dcEdit_) = pv.value;
  return true;
}

bool CSetting::SetEditValueFromText(std::u16string_view text, _KYPowerType powerType) {
  _KYPropertyValue& edit = isAc(powerType) ? acEdit_ : dcEdit_;
  if (edit.type == KY_STRING) {
    storeString(edit, text);
    return true;
  }
  if (edit.type > KY_INT64) return false;
  // No digits at all count as 0, as a number field left empty.
  const LeadingNumber n = leadingNumber(text);
  // Minutes are turned into seconds here: "5" stores 300. Text after the digits is ignored, so
  // "12abc" counts as 12, and a number too large for the type leaves the edit value unchanged.
  auto bits = fitNumber(n, edit.type, showsMinutes_ ? 60 : 1);
  if (!bits) return false;
  storeNumber(edit, edit.type, *bits);
  return true;
}

void CSetting::sound(_KYStatus status) {
  // Only a status above STATUS_OK makes a sound.
  if (status > STATUS_OK) ui::PlayDefaultSound();
}

_KYStatus CSetting::AppendArrayValue(std::u16string_view text, _KYPowerType powerType) {
  // On a plain setting or a single element this does nothing and reports success; only the array's
  // parent can grow.
  if (!IsArray() || isElement_) return STATUS_OK;
  _KYPropertyValue v{};
  if (!ParsePropertyValue(text, info_.propertyType, v)) {
    sound(STATUS_INVALID_ARG);
    return STATUS_INVALID_ARG;
  }
  // The index one past the end makes the engine call an append: with 3 elements it is 3.
  const std::int32_t index = GetArrayCount(powerType);
  const GUID property = info_.propertyId;
  _KYStatus s;
  {
    ui::WaitCursor wait;
    s = KYSetPropertyArrayValue(&profileGuid_, &moduleGuid_, &groupGuid_, &property, powerType, index, &v);
  }
  // Reloads after a refusal as well, so the list follows the engine. All elements of both sides
  // are replaced, along with their unsaved edits.
  LoadArrayValues(profileGuid_);
  sound(s);
  return s;
}

_KYStatus CSetting::DeleteArrayValue(std::int32_t index, _KYPowerType powerType) {
  if (!IsArray() || isElement_ || GetArrayElement(index, powerType) == nullptr) return STATUS_OK;
  const GUID property = info_.propertyId;
  _KYStatus s;
  {
    ui::WaitCursor wait;
    s = KYDeletePropertyArrayValue(&profileGuid_, &moduleGuid_, &groupGuid_, &property, powerType, index);
  }
  // The remaining elements are read anew, because their stored indices must match the engine's for
  // a later Save.
  LoadArrayValues(profileGuid_);
  sound(s);
  return s;
}

_KYStatus CSetting::Save(const GUID& profile, _KYPowerType powerType) {
  const GUID property = info_.propertyId;
  const _KYPropertyValue& edit = isAc(powerType) ? acEdit_ : dcEdit_;
  _KYStatus result = STATUS_OK;
  {
    ui::WaitCursor wait;
    if (!IsArray()) {
      result = KYSetPropertyValue(&profile, &moduleGuid_, &groupGuid_, &property, powerType, &edit);
    } else if (isElement_) {
      // The side must be the one the element was made for, as makeElement sets only that index.
      const auto index = static_cast<std::int32_t>(GetElementIndex(powerType));
      result = KYSetPropertyArrayValue(&profile, &moduleGuid_, &groupGuid_, &property, powerType, index, &edit);
    } else {
      // An empty array has nothing to save (no element would be sent in its place).
      for (const auto& e : isAc(powerType) ? acElements_ : dcElements_) {
        const _KYStatus s = e->Save(profile, powerType);
        // A failure does not stop the loop, and the last one is reported: if elements 1 and 3
        // fail, the status of 3 is returned.
        if (s > STATUS_OK) result = s;
      }
      return result;  // each failing element has sounded already
    }
  }
  sound(result);
  return result;
}

// ---- CSettings ----------------------------------------------------------------

CSettings::~CSettings() = default;

CSetting* CSettings::GetAt(std::int32_t index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= settings_.size()) return nullptr;
  return settings_[static_cast<std::size_t>(index)].get();
}

void CSettings::LoadValues(const GUID& profile) {
  for (auto& s : settings_) s->Load(profile);
}

bool CSettings::FindByGuid(const GUID& property, CSetting** found) const {
  // Cleared first, so the caller holds null when nothing matches. Passing null for `found` turns
  // the call into a plain test for presence.
  if (found != nullptr) *found = nullptr;
  for (const auto& s : settings_) {
    if (s->GetPropertyGuid() == property) {
      if (found != nullptr) *found = s.get();
      return true;
    }
  }
  return false;
}

std::int32_t CSettings::SaveAll(const GUID& profile, _KYPowerType powerType) {
  // The statuses are not collected, and a failing setting does not stop the others. The returned
  // count is the size of the list, not the number of successful saves.
  for (auto& s : settings_) s->Save(profile, powerType);
  return GetCount();
}
