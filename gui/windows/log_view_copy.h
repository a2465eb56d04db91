// The service's log as a desktop viewer can show it: the log is written in UTF-16 and is
// readable by administrators only, so "View Log" hands the viewer a UTF-8 copy that only this
// user can read, in a private folder of its own that goes with the next copy or when the
// console exits.
#pragma once

#include <QString>

// Makes the copy of the log at `logPath`; true with its path in *copyPath, else false with
// why in *why (one line: the rights, a missing file, a failed write). The previous copy and
// its folder are removed first.
bool MakeLogViewCopy(const QString& logPath, QString* copyPath, QString* why);

// Removes the last copy and its folder now (also done at exit).
void RemoveLogViewCopy();

// The log's bytes as UTF-8 text with LF line ends: UTF-16 (little- or big-endian, by its byte
// order mark, little-endian without one when the bytes look like it) or UTF-8 as written.
QByteArray LogTextAsUtf8(const QByteArray& bytes);
