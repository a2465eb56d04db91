// File operations of the settings file (service/settings_xml.h) outside the XML itself: the
// atomic replacement of a file the service writes on its own (the stop backup), and the reading
// and writing of a file that a local control program opened and passed to the service as a
// descriptor (so that the program's own rights decide which file it may name).
//
// Every function is plain Linux I/O with no lock of its own; any thread may call it. Errors
// come back as a text for the log.
#pragma once

#include <cstddef>
#include <string>

// The largest settings file read (the XML reader's own limit).
inline constexpr size_t kSettingsFileMaxBytes = 8u << 20;

// Writes content into a temporary file in the folder of `path`, syncs it and renames it over
// `path`; the folder is opened without following a link and neither the temporary name nor
// `path` is followed when it is a link. A `path` that exists and is not a regular file is
// refused, and on any failure the old file stays as it was.
bool SettingsReplaceFile(const std::string& path, const std::string& content, std::string* error);

// Reads a whole settings file through a descriptor: only a regular file of 1 to maxBytes bytes
// is accepted (a pipe, a device, a folder, an empty file are refused without a blocking read).
bool SettingsReadFd(int fd, size_t maxBytes, std::string* content, std::string* error);

// Writes content over a regular file open for writing on fd (from offset 0, cut to its
// length, synced).
bool SettingsWriteFd(int fd, const std::string& content, std::string* error);
