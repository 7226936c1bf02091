#pragma once
// Object names ("Global\Name", "Local\Name", "Name") mapped to files of the
// system root. Both namespaces are per root; "Local\" (and a bare name) is
// also per user. Names compare without regard to ASCII case.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/errors.h"

namespace plat {

// Who may open an object that this process creates.
enum class ObjectAccess {
  Private,     // the creating user only (0600)
  LocalUsers,  // every local user may open and change it (0666)
  // The creating user and the group of users allowed to use the engine
  // (kEngineUsersGroup when the system has it, else the creator's group),
  // 0660. Creating finds an existing object only when root or the creating
  // user made it, in a folder only they can write; else 5.
  EngineUsers,
};

// The group whose members may use the engine's objects.
inline constexpr char kEngineUsersGroup[] = "tamrel";

namespace ipc_detail {

// The file that holds a named object's state, or an error (123 for a name
// that cannot name an object: empty, too long or with a backslash).
std::optional<std::filesystem::path> objectPath(std::u16string_view name, ErrorCode& error);

// The stem used in file names for a name part: ASCII lower case, [a-z0-9_-]
// kept, everything else %XX-escaped; long names end in a hash.
std::string encodeNamePart(std::u16string_view part);

}  // namespace ipc_detail
}  // namespace plat
