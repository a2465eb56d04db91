/*
 * Serves device icons from a folder of PNG files whose names encode the hardware id. GetInstances
 * lists the folder and turns each fitting name into a CFolderInstance that carries the id and the
 * file's path. LoadIconFile later gets such a path back, checks it again from scratch and decodes
 * the file. No state is kept between calls except the folder name, so a file may vanish or change
 * between listing and loading.
 */
#include "gui/windows/meta_folder_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include "pal/paths.h"

namespace {

constexpr off_t kMaxIconFileBytes = 1 << 20;
constexpr int kMaxIconPixels = 1024;

// "vvvv-pppp-rrrr.png", hexadecimal digits in either case.
bool ParseIconName(const std::string& name, std::u16string* hardwareId) {
  // The fixed layout puts the groups at 0, 5 and 10, the dashes at 4 and 9 and the extension at
  // 14. "1a2b-00ff-0100.png" gives "USB\VID_1A2B&PID_00FF&REV_0100". A slash or a dot within the
  // groups fails, so an accepted name cannot lead out of the folder. The output is written only on
  // success.
  static const char kExt[] = ".png";
  if (name.size() != 14 + 4) return false;
  std::u16string parts[3];
  for (int part = 0; part < 3; ++part) {
    for (int i = 0; i < 4; ++i) {
      char c = name[static_cast<size_t>(part * 5 + i)];
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
      parts[part].push_back(static_cast<char16_t>(c));
    }
    if (part < 2 && name[static_cast<size_t>(part * 5 + 4)] != '-') return false;
  }
  for (int i = 0; i < 4; ++i) {
    char c = name[14 + static_cast<size_t>(i)];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kExt[i]) return false;
  }
  *hardwareId = u"USB\\VID_" + parts[0] + u"&PID_" + parts[1] + u"&REV_" + parts[2];
  return true;
}

// Widens byte by byte and does not decode UTF-8. Listing and loading both use it, so the prefix
// comparison in LoadIconFile also holds for a folder name outside ASCII.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class CFolderInstance final : public IMetadataInstance {
 public:
  CFolderInstance(std::u16string hardwareId, std::u16string path)
      : m_id(std::move(hardwareId)), m_path(std::move(path)) {}
  bool GetHardwareIds(std::vector<std::u16string>* ids) override {
    ids->assign(1, m_id);
    return true;
  }
  bool GetIconPath(std::u16string* path) override {
    *path = m_path;
    return true;
  }
  bool HasMetadataPackage() override { return true; }

 private:
  std::u16string m_id;
  std::u16string m_path;
};

class CFolderMetadataSource final : public IDeviceMetadataSource {
 public:
  explicit CFolderMetadataSource(std::string folder) : m_folder(std::move(folder)) {}

  void GetVersion(uint32_t* major, uint32_t* minor) override {
    *major = 10;
    *minor = 0;
  }
  // The sink is not kept and the query is finished at once, so the client's Start does not wait
  // for a search-complete event and ReleaseQuery has nothing to end.
  ExecuteResult ExecuteQuery(const std::u16string&, IMetadataNotification*,
                             bool* collectionReturned) override {
    *collectionReturned = true;
    return ExecuteResult::kDone;
  }
  bool GetInstances(const std::u16string&, std::vector<MetadataInstancePtr>* out) override {
    out->clear();
    if (!FolderTrusted()) return true;  // no folder (or an unsafe one): no instances
    DIR* dir = opendir(m_folder.c_str());
    if (!dir) return true;
    while (dirent* e = readdir(dir)) {
      std::u16string id;
      const std::string name = e->d_name;
      // Names differing only in letter case give the same id and are both listed, in whatever
      // order readdir returns them.
      if (!ParseIconName(name, &id)) continue;
      out->push_back(std::make_shared<CFolderInstance>(id, Wide(m_folder + "/" + name)));
    }
    closedir(dir);
    return true;
  }
  void ReleaseQuery() override {}
  QImage LoadIconFile(const std::u16string& path, int width, int height) override {
    // Only a file this source listed: the folder followed by a name of the pattern.
    const std::u16string prefix = Wide(m_folder + "/");
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return {};
    std::string name;
    for (size_t i = prefix.size(); i < path.size(); ++i) {
      // Checked before the cast to char, which would otherwise fold a wide character onto an
      // unrelated byte.
      if (path[i] > 0x7F) return {};
      name.push_back(static_cast<char>(path[i]));
    }
    std::u16string id;
    if (!ParseIconName(name, &id) || !FolderTrusted()) return {};
    // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps the open from hanging on
    // a FIFO.
    const int fd = open((m_folder + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    QByteArray bytes;
    struct stat st {};
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read below.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        st.st_size <= kMaxIconFileBytes) {
      bytes.resize(static_cast<qsizetype>(st.st_size));
      qsizetype got = 0;
      while (got < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + got, static_cast<size_t>(bytes.size() - got));
        // An error or an early end of file stops the loop; the buffer is then cut to what arrived,
        // and an empty one gives a null image.
        if (n <= 0) break;
        got += n;
      }
      bytes.resize(got);
    }
    close(fd);
    if (bytes.isEmpty()) return {};
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    // Keeps the reader on PNG; otherwise the content could select another image decoder.
    reader.setDecideFormatFromContent(false);
    // The size is asked for before read(), so an oversized picture is refused before its pixels
    // are decoded.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > kMaxIconPixels || size.height() > kMaxIconPixels) return {};
    QImage image = reader.read();
    if (image.isNull()) return {};
    image = image.convertToFormat(QImage::Format_ARGB32);
    if (image.width() == width && image.height() == height) return image;
    // Stretches to the exact size asked for: a 64 x 32 file requested at 32 x 32 loses half its
    // width only.
    return image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }

 private:
  bool FolderTrusted() const {
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a folder is refused too. Mode 0755 passes
    // the last check, while 0775 fails on the group's write bit.
    if (lstat(m_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  }

  std::string m_folder;
};

}  // namespace

std::shared_ptr<IDeviceMetadataSource> MakeFolderMetadataSource(const std::string& folder) {
  return std::make_shared<CFolderMetadataSource>(
      folder.empty() ? PalProgramFilesDir() + "/devicemetadata" : folder);
}
