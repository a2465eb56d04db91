// Starting the programs the update check hands over to: the maker's updater `zqupdate2` and
// the web browser for the update page. Downloaded code never runs from here: the updater is
// only ever the fixed file in the common program files folder, and only when that file and
// its folders belong to root and nobody else may write them. The browser is reached through
// a seam so tests never open anything.
#pragma once

#include <functional>
#include <string>
#include <vector>

// <root>/usr/lib/kelvard/Verdanto/zqupdate2
std::string UpdaterPath();

// True when path is a regular file (no symbolic link) owned by root, executable and not
// writable by group or others, and every folder from the common program files folder down
// to it is owned by root and not writable by group or others. *why says what failed.
bool IsTrustedProgramFile(const std::string& path, std::string* why = nullptr);

// The updater argument line split as a command line: blanks separate, double quotes group.
std::vector<std::string> SplitArgumentLine(const std::u16string& line);

// Starts the verified updater with the argument line, detached (its own session, no handles
// kept). False when the updater is missing, not trusted, or cannot be started.
bool LaunchUpdater(const std::u16string& argumentLine, std::string* why = nullptr);

// Opens a web page in the user's browser. Only http and https addresses are handed on.
using UrlOpener = std::function<bool(const std::u16string& url)>;
// The console's opener: `xdg-open` when present, started without a shell.
bool OpenUrlWithDesktop(const std::u16string& url);
// Replaces the opener (tests); an empty function restores the desktop one. Returns the old.
UrlOpener SetUrlOpener(UrlOpener opener);
bool OpenUrl(const std::u16string& url);
bool IsWebAddress(const std::u16string& url);
