// Platform-layer extension: file operations relative to a folder that was opened without
// following a symbolic link (the openat family). A writer that keeps its files in a folder
// other users may be able to touch (log files) opens the folder once and then creates,
// renames, lists and deletes its files relative to that handle, never following a link at
// the file's name, so that no link planted in the folder redirects a write or a delete.
//
// Names given to the *At functions are single path components: no separators, not "." or
// ".." (ERROR_INVALID_NAME otherwise). A symbolic link where a folder or file is expected
// fails with ERROR_CANT_RESOLVE_FILENAME.
#pragma once

#include <string>
#include <vector>

#include "pal/file.h"

// Opens a folder without following a symbolic link in its last component. The handle is a
// folder handle for the *At functions; close it with CloseHandle. ERROR_DIRECTORY when the
// path is not a folder.
HANDLE PalOpenFolderNoFollow(LPCWSTR path);

// CreateFileW on folder\name (dispositions and access as CreateFileW; no folders). A new
// file gets the permission bits `mode` exactly (e.g. 0640). The last error after success is
// ERROR_ALREADY_EXISTS when CREATE_ALWAYS or OPEN_ALWAYS found the file, else 0.
HANDLE PalCreateFileAt(HANDLE hFolder, LPCWSTR name, DWORD access, DWORD disposition,
                       DWORD flags, DWORD mode);
// DeleteFileW on folder\name; a link is removed itself, a folder is refused.
BOOL PalDeleteFileAt(HANDLE hFolder, LPCWSTR name);
// MoveFileExW within the folder (MOVEFILE_REPLACE_EXISTING honoured).
BOOL PalMoveFileAt(HANDLE hFolder, LPCWSTR from, LPCWSTR to, DWORD flags);
// The entry folder\name as FindFirstFileW describes it, without following a link.
BOOL PalGetFileInfoAt(HANDLE hFolder, LPCWSTR name, WIN32_FIND_DATAW* data);
// The entries of the folder whose names match the pattern ("*" and "?", ASCII letters
// without case), sorted by name; "." and ".." are left out. An empty result is success.
BOOL PalFindFilesAt(HANDLE hFolder, LPCWSTR pattern, std::vector<WIN32_FIND_DATAW>* entries);
// True when the folder handle still refers to the folder at `path` (same file, and path
// is a folder, not a link); false when the folder was deleted, moved or replaced.
BOOL PalFolderMatchesPath(HANDLE hFolder, LPCWSTR path);

// True when folder\name is the very file open on hFile (not deleted, renamed or replaced
// since it was opened).
BOOL PalFileMatchesAt(HANDLE hFolder, LPCWSTR name, HANDLE hFile);

// SHCreateDirectoryExW: creates the folder and every missing parent; new folders get the
// permission bits `mode` (e.g. 0755). TRUE when the path is a folder afterwards (also when
// it already was one); a symbolic link in the last component is refused.
BOOL PalCreateDirectoryTree(LPCWSTR path, DWORD mode);

// Matches a file name against a Windows wildcard pattern ("*" any run, "?" one character;
// ASCII letters compared without case). "*.*" matches every name.
bool PalMatchWildcard(std::u16string_view pattern, std::u16string_view name);
