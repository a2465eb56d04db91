/*
 * Reads a log file whole, converts it to UTF-8 with LF line ends and writes it to a fresh
 * temporary folder for a viewer to open. One static owner holds the folder of the last successful
 * copy, so at most one such copy is kept at a time. A new request removes the old copy before
 * anything else, so a failure leaves none at all.
 */
#include "gui/windows/log_view_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

std::unique_ptr<QTemporaryDir>& LastCopy() {
  // Destroyed at exit, which removes the folder and the copy in it.
  static std::unique_ptr<QTemporaryDir> dir;
  return dir;
}

// UTF-16 without a byte order mark: most characters of a log are ASCII, so every second
// byte is zero.
bool LooksLikeUtf16Le(const QByteArray& b) {
  // UTF-16 text has whole two-byte units, so an odd length rules it out.
  if (b.size() < 2 || b.size() % 2) return false;
  const qsizetype pairs = std::min<qsizetype>(b.size() / 2, 512);
  qsizetype zeros = 0;
  for (qsizetype i = 0; i < pairs; ++i) zeros += b[2 * i + 1] == 0 && b[2 * i] != 0;
  // At least three quarters of the sampled pairs must look like ASCII: with the full sample of 512
  // pairs, 384 are needed.
  return zeros * 4 >= pairs * 3;
}

QString ReadError(const QString& path, int error) {
  if (error == EACCES || error == EPERM)
    return QStringLiteral("You have no right to read %1; it is readable by administrators only.")
        .arg(path);
  if (error == ENOENT) return QStringLiteral("%1 does not exist.").arg(path);
  // Opening a directory for reading succeeds on Linux, so this error comes from the first read
  // rather than from open.
  if (error == EISDIR) return QStringLiteral("%1 is not a file.").arg(path);
  return QStringLiteral("%1 could not be read: %2.").arg(path, QString::fromLocal8Bit(std::strerror(error)));
}

}  // namespace

// Byte order marks are tested before the guess, and each is cut off so it does not end up in the
// text. Bytes that match nothing are taken as UTF-8.
QByteArray LogTextAsUtf8(const QByteArray& bytes) {
  QString text;
  if (bytes.startsWith("\xFF\xFE")) {
    text = QStringDecoder(QStringConverter::Utf16LE)(bytes.mid(2));
  } else if (bytes.startsWith("\xFE\xFF")) {
    text = QStringDecoder(QStringConverter::Utf16BE)(bytes.mid(2));
  } else if (bytes.startsWith("\xEF\xBB\xBF")) {
    text = QString::fromUtf8(bytes.mid(3));
  } else if (LooksLikeUtf16Le(bytes)) {
    text = QStringDecoder(QStringConverter::Utf16LE)(bytes);
  } else {
    text = QString::fromUtf8(bytes);
  }
  // Replaces pairs alone; a lone carriage return stays.
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return text.toUtf8();
}

void RemoveLogViewCopy() { LastCopy().reset(); }

bool MakeLogViewCopy(const QString& logPath, QString* copyPath, QString* why) {
  RemoveLogViewCopy();
  // Read first: a log that cannot be read leaves no folder behind.
  const QByteArray name = QFile::encodeName(logPath);
  const int in = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *why = ReadError(logPath, errno);
    return false;
  }
  QByteArray bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(in);
      *why = ReadError(logPath, error);
      return false;
    }
    if (n == 0) break;
    bytes.append(buffer, n);
  }
  ::close(in);
  const QByteArray text = LogTextAsUtf8(bytes);

  // A folder only this user can enter (QTemporaryDir makes it 0700), a file only this user
  // can read, made new (never an existing file or link put there by someone else).
  auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kelvardgui-log-XXXXXX"));
  // The folder belongs to this local pointer until the end, so each failure return below also
  // removes it with any partial copy.
  if (!dir->isValid()) {
    *why = QStringLiteral("No private temporary folder could be made in %1: %2.")
               .arg(QDir::tempPath(), dir->errorString());
    return false;
  }
  const QString path = dir->filePath(QStringLiteral("service-log.txt"));
  const int out = ::open(QFile::encodeName(path).constData(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    *why = QStringLiteral("The copy %1 could not be made: %2.")
               .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
  }
  const char* p = text.constData();
  qsizetype left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(out, p, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno; it is reported as a full disk, which also keeps the
      // loop from spinning.
      const int error = n < 0 ? errno : ENOSPC;
      ::close(out);
      *why = QStringLiteral("The copy %1 could not be written: %2.")
                 .arg(path, QString::fromLocal8Bit(std::strerror(error)));
      return false;
    }
    // A write may take fewer bytes than asked, so the loop carries on from where it stopped.
    p += n;
    left -= n;
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(out) != 0) {
    *why = QStringLiteral("The copy %1 could not be written: %2.")
               .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
  }
  // Handing the folder to the static owner keeps it alive after this function returns.
  LastCopy() = std::move(dir);
  *copyPath = path;
  return true;
}
