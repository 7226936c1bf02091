/*
 * Holds the packed device record, the category and class tables, and the GUIDs from which module
 * identifiers are derived. A record's base class and subclass select its category and are written
 * into the tail of a fixed base GUID, so an identifier can be computed from the record alone. The
 * record is copied byte for byte from the driver's table, and the static assertions pin its
 * layout.
 */
#pragma once
// Fixed identifiers and tables of the device-control module, and the device
// table record shared with the device-function driver.
#include <array>
#include <cstdint>
#include <cstring>

#include "include/ky_guid.h"

namespace veldra {

#pragma pack(push, 1)
// One device of the device table (the driver's 14-byte record format).
struct DeviceEntry {
  std::uint16_t length = 0;   // driver records: their length; 0 for Plug and Play devices
  std::uint8_t subclass = 0;
  std::uint8_t baseClass = 0;  // the device category
  std::uint16_t busKind = 0;   // 0 PCI function, 1 two levels below a controller, 2 first child, 3 USB port
  // Bus 2, device 3, function 1 is 2*256 + 3*8 + 1 = 537, or 0x0219.
  std::uint16_t location = 0;  // kind 0: bus*256 + device*8 + function
  // For kinds 1 to 3, the PCI location of the controller in the same encoding as location.
  std::uint16_t controller = 0;
  // Kinds 1 to 3 use address1 to pick a child device on the way down from the controller; address2
  // matters to kind 1 only.
  std::uint16_t address1 = 0;
  std::uint16_t address2 = 0;

  // Base class 0x0C with subclass 0x03 gives 0x0C03; setClassWord is the exact inverse.
  std::uint16_t classWord() const { return static_cast<std::uint16_t>(baseClass << 8 | subclass); }
  void setClassWord(std::uint16_t w) {
    subclass = static_cast<std::uint8_t>(w & 0xFF);
    baseClass = static_cast<std::uint8_t>(w >> 8);
  }
};
#pragma pack(pop)
// Parsing copies 14 raw bytes into the struct, so a changed size or offset would misread every
// field behind it.
static_assert(sizeof(DeviceEntry) == 14);
static_assert(offsetof(DeviceEntry, subclass) == 2 && offsetof(DeviceEntry, baseClass) == 3);
static_assert(offsetof(DeviceEntry, location) == 6 && offsetof(DeviceEntry, controller) == 8);
static_assert(offsetof(DeviceEntry, address1) == 10 && offsetof(DeviceEntry, address2) == 12);

// Registry order: the 16 bytes as stored, compared as unsigned bytes.
struct GuidBytesLess {
  // This differs from the order of the printed text: on a little-endian machine Data1 of
  // 0x01000000 is stored as 00 00 00 01 and sorts before 0x00000001, stored as 01 00 00 00.
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

inline constexpr std::size_t kCategoryCount = 19;
inline constexpr std::size_t kClassCount = 13;
inline constexpr std::size_t kMaxTableEntries = 256;

struct CategoryRow {
  std::uint32_t textId;
  GUID propertyBase;
};
// Indexed by base class, 0 to 0x12, so the order of the rows is fixed. The last row also takes the
// larger base classes and shares its text with row 0. Each GUID ends in a zero byte.
inline constexpr std::array<CategoryRow, kCategoryCount> kCategories{{
    {10110, guidLiteral("{F7F8605C-158A-4189-8BF7-61F147A43600}")},
    {10111, guidLiteral("{D273E564-7615-493E-B065-4A8E8112E800}")},
    {10112, guidLiteral("{4001C06D-F2AD-41D7-A796-A144E6C29C00}")},
    {10113, guidLiteral("{D8649D49-C3BF-4688-B35C-997BC711C900}")},
    {10114, guidLiteral("{0C8C2B97-75BC-4063-A3A8-546309F42F00}")},
    {10115, guidLiteral("{78D4CD2A-DE1A-4AE1-AB80-282B5D286100}")},
    {10116, guidLiteral("{541646C3-5271-4482-9430-D70EABB5CA00}")},
    {10117, guidLiteral("{87535D8D-CDB0-4B4E-A1D3-4156D27B6C00}")},
    {10118, guidLiteral("{92E2734E-A039-4A55-8DF8-BF2C10B39E00}")},
    {10119, guidLiteral("{11114FAC-0A5A-4584-BB2B-0364BD184600}")},
    {10120, guidLiteral("{8B44CD0D-0AED-4E55-80AA-158FBC310A00}")},
    {10121, guidLiteral("{7CEEB9D1-90E3-451B-8DCF-4907C0F00800}")},
    {10122, guidLiteral("{98528423-A22E-4122-93F6-B0907B904A00}")},
    {10123, guidLiteral("{E384DE52-2EFA-4D95-8D7A-9B7BD524F500}")},
    {10124, guidLiteral("{E77F5964-28B7-478E-BA3B-63BBF3638A00}")},
    {10125, guidLiteral("{BE42CFB4-8410-4B5A-9C8E-C3292EBBA500}")},
    {10126, guidLiteral("{085E8156-D594-4DCC-BD14-8B06EDDA1F00}")},
    {10127, guidLiteral("{34DC5596-2B57-403F-9E63-C89056FBD800}")},
    {10110, guidLiteral("{150F4614-DF79-4BA5-A7F6-D8109EACD700}")},
}};

// Categories above 0x12 count as 0x12.
inline std::size_t categoryOf(std::uint8_t baseClass) { return baseClass > 0x12 ? 0x12 : baseClass; }

struct ClassRow {
  std::uint32_t classCode;  // base class, subclass, programming interface
  std::uint32_t textId;
};
// Sorted neither by code nor by text id, so a search has to look at the rows one by one. 0x0C0300
// reads as base class 0x0C, subclass 0x03, interface 0x00.
inline constexpr std::array<ClassRow, kClassCount> kClasses{{
    {0x020000, 10136}, {0x010200, 10137}, {0x010000, 10138}, {0x010100, 10139}, {0x010500, 10600},
    {0x010400, 10601}, {0x0C0000, 10602}, {0x0C0300, 10603}, {0x0D1100, 10604}, {0x0D2000, 10606},
    {0x0D2100, 10607}, {0x028000, 10605}, {0x030000, 10113},
}};

// The last two bytes are zero because deviceModuleGuid fills them in.
inline constexpr GUID kDeviceModuleBase = guidLiteral("{93579BCE-E1C6-45D5-BCF3-D477F20B0000}");
inline constexpr GUID kClassStateModuleBase = guidLiteral("{D78905B0-3113-46B1-A849-4A80E3F53A00}");
inline constexpr GUID kDeviceFunctionGroup = guidLiteral("{E17B6FA3-DA8F-4B14-AC08-CBCCC77EA07F}");
inline constexpr GUID kPnpGroup = guidLiteral("{83DA9D96-2A63-4F2C-ABA3-76364C092A65}");
inline constexpr GUID kClassStateDfProperty = guidLiteral("{8615F192-BC2A-49B0-9337-2C8ED6F26EBF}");
inline constexpr GUID kClassStatePnpProperty = guidLiteral("{7298E3AD-31A2-44C9-B0C3-670CEAAF43C3}");
inline constexpr GUID kTemplateGroup = guidLiteral("{24209651-2DC8-4020-B656-A7D9C06D99A9}");

inline constexpr std::uint32_t kDfGroupName = 10130, kDfGroupDescription = 10131;
inline constexpr std::uint32_t kPnpGroupName = 10132, kPnpGroupDescription = 10133;
inline constexpr std::uint32_t kDefaultDescriptionText = 10110;

// Subclass 0x03 and base class 0x0C turn the ending 0000 into 030C. Devices with the same class
// word get the same GUID.
inline GUID deviceModuleGuid(const DeviceEntry& e) {
  GUID g = kDeviceModuleBase;
  g.Data4[6] = e.subclass;
  g.Data4[7] = e.baseClass;
  return g;
}
// Only the last byte changes, so the index must stay below 256 to remain unique; index 12 ends in
// 0C.
inline GUID classStateModuleGuid(std::size_t index) {
  GUID g = kClassStateModuleBase;
  g.Data4[7] = static_cast<std::uint8_t>(index);
  return g;
}
// Compares the first 14 of 16 bytes, so the byte that classStateModuleGuid sets plays no part and
// each GUID it makes matches.
inline bool isClassStateModule(const GUID& g) { return std::memcmp(&g, &kClassStateModuleBase, 14) == 0; }

// Class state values.
inline constexpr std::uint32_t kClassOn = 0, kClassOff = 1, kClassIgnore = 2;

}  // namespace veldra
