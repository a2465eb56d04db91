// Test support of the device images, the metadata client and the About box: the offscreen
// Qt application (Fusion) and a scripted device metadata source.
#pragma once

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QStyleFactory>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gui/windows/meta_metadata_client.h"

namespace imgtest {

// Sets up what image and metadata tests share: one offscreen QApplication per process, and a
// metadata source that answers from memory. A test fills FakeSource with instances and
// path-to-colour icons and passes it to the code under test as an IDeviceMetadataSource.
// Afterwards it reads back the counters, the loaded paths and the kept sink. The mutex covers the
// lists, the icon map and the sink, but the plain public settings are read without it, so set them
// before a query starts.
inline QApplication* App() {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return app;
  // Qt picks its platform plugin while QApplication is being constructed, so the variable has to
  // be set before that. An application that already exists is returned with its platform and style
  // untouched.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // QApplication keeps references to argc and argv for its whole life, so these are static rather
  // than locals that die on return.
  static int argc = 1;
  static char name[] = "guiwindows_tests";
  static char* argv[] = {name, nullptr};
  auto* a = new QApplication(argc, argv);
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  return a;
}

// One scripted device instance.
struct FakeInstance final : IMetadataInstance {
  std::vector<std::u16string> ids;
  // When false, GetHardwareIds fails and leaves the caller's vector as it was.
  bool idsAreTexts = true;
  std::u16string iconPath;
  bool hasPath = true;
  bool metadata = true;
  bool GetHardwareIds(std::vector<std::u16string>* out) override {
    if (!idsAreTexts) return false;
    *out = ids;
    return true;
  }
  bool GetIconPath(std::u16string* out) override {
    if (!hasPath) return false;
    *out = iconPath;
    return true;
  }
  bool HasMetadataPackage() override { return metadata; }
};

inline std::shared_ptr<FakeInstance> Instance(const std::u16string& id, const std::u16string& path,
                                              bool metadata = true) {
  auto i = std::make_shared<FakeInstance>();
  i->ids = {id};
  i->iconPath = path;
  i->metadata = metadata;
  return i;
}

// Icons are plain squares whose colour is registered per path; the sink is kept so a test
// can send notifications as the platform's threads would.
class FakeSource final : public IDeviceMetadataSource {
 public:
  uint32_t major = 10, minor = 0;
  ExecuteResult result = ExecuteResult::kDone;
  bool collection = true;
  bool completeAtOnce = true;  // with kPending: report search-complete inside ExecuteQuery
  std::atomic<int> releases{0};
  std::atomic<int> collections{0};
  std::u16string category;

  void SetInstances(std::vector<MetadataInstancePtr> list) {
    std::lock_guard<std::mutex> l(lock_);
    instances_ = std::move(list);
  }
  void SetIcon(const std::u16string& path, QColor colour) {
    std::lock_guard<std::mutex> l(lock_);
    icons_[path] = colour;
  }
  IMetadataNotification* Sink() {
    std::lock_guard<std::mutex> l(lock_);
    return sink_;
  }
  std::vector<std::u16string> loaded() {
    std::lock_guard<std::mutex> l(lock_);
    return loaded_;
  }

  void GetVersion(uint32_t* ma, uint32_t* mi) override {
    *ma = major;
    *mi = minor;
  }
  ExecuteResult ExecuteQuery(const std::u16string& cat, IMetadataNotification* sink,
                             bool* collectionReturned) override {
    {
      // The lock is dropped before the sink is called below: a handler that calls GetInstances or
      // ReleaseQuery in turn would block on this non-recursive mutex.
      std::lock_guard<std::mutex> l(lock_);
      category = cat;
      sink_ = sink;
    }
    *collectionReturned = collection;
    if (result == ExecuteResult::kPending && completeAtOnce) sink->OnEvent(kMetadataEventSearchComplete);
    return result;
  }
  bool GetInstances(const std::u16string&, std::vector<MetadataInstancePtr>* out) override {
    ++collections;
    std::lock_guard<std::mutex> l(lock_);
    *out = instances_;
    return true;
  }
  void ReleaseQuery() override {
    ++releases;
    std::lock_guard<std::mutex> l(lock_);
    // From here Sink() returns null until the next ExecuteQuery.
    sink_ = nullptr;
  }
  QImage LoadIconFile(const std::u16string& path, int width, int height) override {
    std::lock_guard<std::mutex> l(lock_);
    // Recorded before the lookup, so loaded() also lists paths that have no icon and repeats a
    // path asked for twice.
    loaded_.push_back(path);
    auto it = icons_.find(path);
    // An unregistered path gives a null image.
    if (it == icons_.end()) return {};
    QImage img(width, height, QImage::Format_ARGB32);
    img.fill(it->second);
    return img;
  }

 private:
  std::mutex lock_;
  std::vector<MetadataInstancePtr> instances_;
  std::map<std::u16string, QColor> icons_;
  std::vector<std::u16string> loaded_;
  IMetadataNotification* sink_ = nullptr;
};

}  // namespace imgtest
