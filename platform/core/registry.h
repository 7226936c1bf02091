#pragma once
// The registry of the simulated machine: hierarchical keys with typed values,
// one store under the system root shared by all processes.
//
// Key paths look like u"SOFTWARE\\ORV\\TamrelUtility2" (relative to a hive,
// backslash-separated; a leading or trailing backslash is ignored, u"" is the
// hive itself). Key and value names compare case-insensitively and keep the
// spelling they were created with. The value name u"" is the key's default
// value. Strings are stored as UTF-16LE including their terminator, so sizes
// are byte sizes as callers of the byte-size protocol expect.
//
// Errors: 2 (kErrorFileNotFound) for a missing key or value (keyExists tells
// them apart), 234 (kErrorMoreData) for a too-small buffer, 87 for bad
// arguments, 1015 when the store cannot be read, 1016 when it stays busy
// or a write fails.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/errors.h"

namespace plat::reg {

enum class Hive {
  Machine,  // shared by all users
  User,     // one per user (keyed by the effective uid)
};

enum class Type : std::uint32_t {
  None = 0,
  Sz = 1,
  ExpandSz = 2,
  Binary = 3,
  Dword = 4,
  MultiSz = 7,
  Qword = 11,
};

bool keyExists(Hive hive, std::u16string_view key);

// Creates the key and any missing parents; success when it exists already.
ErrorCode createKey(Hive hive, std::u16string_view key);

// Byte-size protocol. `type` (optional) receives the value's type. With
// `data` null, *sizeBytes (if given) receives the size needed and the call
// succeeds. With `data`, `sizeBytes` is required and holds the buffer size:
// too small answers 234 with the size needed in *sizeBytes; otherwise the
// data is copied and *sizeBytes is set to its size.
ErrorCode queryValue(Hive hive, std::u16string_view key, std::u16string_view name, Type* type,
                     void* data, std::uint32_t* sizeBytes);

// Typed reads: nullopt when the key or value is missing or of another type.
std::optional<std::uint32_t> readDword(Hive hive, std::u16string_view key, std::u16string_view name);
std::optional<std::uint64_t> readQword(Hive hive, std::u16string_view key, std::u16string_view name);
// Sz or ExpandSz (not expanded), without its terminator.
std::optional<std::u16string> readString(Hive hive, std::u16string_view key, std::u16string_view name);
std::optional<std::vector<std::u16string>> readMultiString(Hive hive, std::u16string_view key,
                                                           std::u16string_view name);
// Any type's raw bytes.
std::optional<std::vector<std::uint8_t>> readBinary(Hive hive, std::u16string_view key,
                                                    std::u16string_view name);

// Writes create the key (and parents) when missing and replace an existing
// value of any type.
ErrorCode writeDword(Hive hive, std::u16string_view key, std::u16string_view name, std::uint32_t value);
ErrorCode writeQword(Hive hive, std::u16string_view key, std::u16string_view name, std::uint64_t value);
// `type` is Sz or ExpandSz; the text may not contain a NUL (87).
ErrorCode writeString(Hive hive, std::u16string_view key, std::u16string_view name,
                      std::u16string_view value, Type type = Type::Sz);
// Items may be neither empty nor contain a NUL (87): either would end the list early.
ErrorCode writeMultiString(Hive hive, std::u16string_view key, std::u16string_view name,
                           const std::vector<std::u16string>& items);
ErrorCode writeBinary(Hive hive, std::u16string_view key, std::u16string_view name,
                      std::span<const std::uint8_t> data);
// Raw bytes under any type, stored as given.
ErrorCode setValue(Hive hive, std::u16string_view key, std::u16string_view name, Type type,
                   std::span<const std::uint8_t> data);

ErrorCode deleteValue(Hive hive, std::u16string_view key, std::u16string_view name);
// Deletes the key with all its subkeys and values. The hive itself cannot be deleted (87).
ErrorCode deleteKey(Hive hive, std::u16string_view key);

// Direct subkey names (as spelled at creation), sorted case-insensitively.
ErrorCode enumSubkeys(Hive hive, std::u16string_view key, std::vector<std::u16string>& names);

struct ValueEntry {
  std::u16string name;
  Type type = Type::None;
  std::vector<std::uint8_t> data;
};
// The key's value names, or its values with their data, sorted case-insensitively.
ErrorCode enumValues(Hive hive, std::u16string_view key, std::vector<std::u16string>& names);
ErrorCode enumValues(Hive hive, std::u16string_view key, std::vector<ValueEntry>& values);

// Case folding used for key and value names (ASCII and the common
// alphabets of the BMP); exposed for callers that compare names the same way.
std::u16string foldName(std::u16string_view name);

// The store file under the system root.
std::filesystem::path storePath();

}  // namespace plat::reg
