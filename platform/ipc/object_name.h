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
  LocalUsers,  // every local user may open and change it (0666): the engine's
               // objects, which clients running as other users signal and write
};

namespace ipc_detail {

// The file that holds a named object's state, or an error (123 for a name
// that cannot name an object: empty, too long or with a backslash).
std::optional<std::filesystem::path> objectPath(std::u16string_view name, ErrorCode& error);

// The stem used in file names for a name part: ASCII lower case, [a-z0-9_-]
// kept, everything else %XX-escaped; long names end in a hash.
std::string encodeNamePart(std::u16string_view part);

}  // namespace ipc_detail
}  // namespace plat
