// Loading the system's own shared libraries so that no other local user can plant code in
// them: a library is taken only from a file and a folder that belong to root or to the user
// running the program and that nobody else may write.
#pragma once

#include <string>
#include <vector>

// The places a library of the installation is looked for, in order: beside the running
// program, then the installation's library folder (<root>/usr/lib/kelvard). A place that
// cannot be found (no program path, no root) is left out.
std::vector<std::string> PalLibraryCandidates(const char* leafName);

// True when the file or folder exists, belongs to root or to the effective user, and is not
// writable by others.
bool PalIsTrustedPath(const std::string& path);

// dlopen (RTLD_NOW | RTLD_LOCAL) of the first candidate that exists and whose file and folder
// are trusted; candidates that are missing, untrusted or fail to load are passed over. Null
// when none loaded; the caller reports that with its own error.
void* PalLoadTrustedLibrary(const std::vector<std::string>& candidates);
