#pragma once
// The system root: the one folder that holds all state of the simulated
// machine. Read from TAMREL_ROOT on every call, so a test can switch roots.
#include <filesystem>
#include <string>

namespace plat {

// $TAMREL_ROOT if set, else /var/lib/tamrel for uid 0, else
// $XDG_STATE_HOME/tamrel or ~/.local/state/tamrel. Created (with run/) on
// first use; a relative TAMREL_ROOT is made absolute.
std::filesystem::path systemRoot();

// The choice systemRoot() makes, from its inputs (null or empty when unset);
// creates nothing.
std::filesystem::path resolveSystemRoot(unsigned uid, const char* tamrelRoot, const char* xdgStateHome,
                                        const char* home);

// root/run: sockets and lock files. Created on first use.
std::filesystem::path runDir();

// A short tag (16 lower-case hex digits) derived from the root's canonical
// path. Names that live outside the root (shared-memory objects) or must stay
// short (socket paths) embed it so that two roots never collide.
std::string rootTag();

}  // namespace plat
