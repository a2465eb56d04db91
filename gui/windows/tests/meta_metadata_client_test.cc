// The device metadata client against a scripted source: hardware-id matching, the provider
// choice, start with a pending query, icon lookups, and the worker's reports of changed,
// added and removed devices; and the folder source's limits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "gui/windows/meta_folder_source.h"
#include "gui/windows/meta_metadata_client.h"
#include "gui/windows/tests/img_test_support.h"
#include "pal/testing/testing.h"

namespace {

using imgtest::FakeSource;
using imgtest::Instance;

// A match needs all three numbers, compared by value: letter case, a leading zero and further
// parts such as MI_00 make no difference, while a missing revision refuses the id.
TEST(MetadataMatchTest, HardwareIdsAgainstKeys) {
  const DeviceKey logi{0x046D, 0xC52B, 0x1211};
  struct Case {
    std::u16string id;
    bool match;
  } cases[] = {
      {u"USB\\VID_046D&PID_C52B&REV_1211", true},
      {u"usb\\vid_046d&pid_c52b&rev_1211", true},
      {u"USB\\VID_046D&PID_C52B&REV_1211&MI_00", true},
      {u"USB\\VID_046D&PID_C52B", false},          // no revision part
      {u"USB\\VID_046D&PID_C52B&REV_1212", false},
      {u"USB\\VID_046E&PID_C52B&REV_1211", false},
      {u"USB\\VID_046D&PID_C52C&REV_1211", false},
      {u"USB\\VID_&PID_C52B&REV_1211", false},     // empty number
      {u"USB\\VID_04G6&PID_C52B&REV_1211", false},  // not hexadecimal
      {u"USB\\VID_1046D&PID_C52B&REV_1211", false},  // wider than 16 bits
      {u"USB\\VID_0046D&PID_C52B&REV_1211", true},   // leading zero
      {u"", false},
  };
  // The row with VID_1046D guards against silent truncation: cut to 16 bits, 0x1046D becomes
  // 0x046D and would wrongly equal the key's vendor.
  for (const Case& c : cases) {
    // The id is narrowed character by character for the failure message, which loses nothing
    // because every row is plain ASCII.
    EXPECT_EQ(CDeviceMetadataClient::MatchHardwareId(c.id, logi), c.match)
        << std::string(c.id.begin(), c.id.end());
  }
}

// The boundary lies at 6.2, which already gets the query provider. The 5.9 row shows that the
// major number decides first, so a high minor number cannot lift an older platform over it.
TEST(MetadataMatchTest, ProviderByPlatformVersion) {
  const std::u16string devQuery = u"Provider\\Microsoft.Base.DevQueryObjects";
  const std::u16string display = u"Provider\\Microsoft.Base.DeviceDisplayObjects";
  EXPECT_EQ(CDeviceMetadataClient::ProviderCategory(10, 0), devQuery);
  EXPECT_EQ(CDeviceMetadataClient::ProviderCategory(6, 3), devQuery);
  EXPECT_EQ(CDeviceMetadataClient::ProviderCategory(6, 2), devQuery);
  EXPECT_EQ(CDeviceMetadataClient::ProviderCategory(6, 1), display);
  EXPECT_EQ(CDeviceMetadataClient::ProviderCategory(5, 9), display);
}

// Vendor outweighs product and product outweighs revision, so {1, 9, 9} sorts before {2, 0, 0}.
// The equal pair must not be less than itself, as ordered containers require of a strict ordering.
TEST(DeviceKeyTest, OrderedByVendorProductRevision) {
  EXPECT_TRUE((DeviceKey{1, 9, 9} < DeviceKey{2, 0, 0}));
  EXPECT_TRUE((DeviceKey{1, 1, 9} < DeviceKey{1, 2, 0}));
  EXPECT_TRUE((DeviceKey{1, 1, 1} < DeviceKey{1, 1, 2}));
  EXPECT_FALSE((DeviceKey{1, 1, 1} < DeviceKey{1, 1, 1}));
  EXPECT_TRUE((DeviceKey{1, 1, 1} == DeviceKey{1, 1, 1}));
}

// Records the worker's reports.
struct Reports {
  // Guards seen, which the client's worker thread appends to while the test thread polls it.
  std::mutex lock;
  std::vector<std::pair<int, DeviceKey>> seen;
  // The context is the Reports object given at registration. The key is copied, so the record does
  // not depend on the pointer after the call returns.
  static void Callback(int event, const DeviceKey* key, void* context) {
    auto* self = static_cast<Reports*>(context);
    std::lock_guard<std::mutex> l(self->lock);
    self->seen.emplace_back(event, *key);
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(lock);
    return seen.size();
  }
  // Returns a copy taken under the lock, so a test can index it freely while reports may still
  // arrive.
  std::vector<std::pair<int, DeviceKey>> Copy() {
    std::lock_guard<std::mutex> l(lock);
    return seen;
  }
};

// Each test gets a scripted source with a mouse and a pad. The client is not created here, so a
// test can first alter the source and then call Start().
class MetadataClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    imgtest::App();
    source_ = std::make_shared<FakeSource>();
    mouse_ = Instance(u"USB\\VID_046D&PID_C52B&REV_1211", u"/icons/mouse.ico");
    // The path carries a resource index, but the icon below is registered under the bare file
    // name, so a lookup succeeds only once the suffix is cut off.
    pad_ = Instance(u"USB\\VID_046D&PID_C21D&REV_0100", u"/icons/pad.ico,-101");
    source_->SetInstances({mouse_, pad_});
    source_->SetIcon(u"/icons/mouse.ico", Qt::red);
    source_->SetIcon(u"/icons/pad.ico", Qt::blue);
  }
  // Stopping here joins the worker before the fixture's members, among them reports_, are
  // destroyed. Tests that have already stopped the client rely on a second Stop() being harmless.
  void TearDown() override {
    if (client_) {
      client_->Stop();
      client_->Release();
    }
  }
  bool Start() {
    // The second argument bounds the wait for a pending query. It is large so that a slow machine
    // does not fail the tests that expect a start to succeed.
    client_ = new CDeviceMetadataClient(source_, 20000);
    return client_->Start();
  }

  kvtest::ScopedRoot root_;
  std::shared_ptr<FakeSource> source_;
  std::shared_ptr<imgtest::FakeInstance> mouse_, pad_;
  // Stays null until a test creates the client, which TearDown checks. It is given up through
  // Release(), not deleted.
  CDeviceMetadataClient* client_ = nullptr;
  Reports reports_;
  // The same numbers as in the ids of mouse_ and pad_, so the lookups by key find those instances.
  const DeviceKey mouseKey_{0x046D, 0xC52B, 0x1211};
  const DeviceKey padKey_{0x046D, 0xC21D, 0x0100};
};

TEST_F(MetadataClientTest, StartsWithTheProviderOfThePlatformAndOnlyOnce) {
  // Version 6.1 is just below the boundary, so it selects the older display provider. The fields
  // must be set before Start(), which picks the category.
  source_->major = 6;
  source_->minor = 1;
  ASSERT_TRUE(Start());
  EXPECT_EQ(source_->category, u"Provider\\Microsoft.Base.DeviceDisplayObjects");
  EXPECT_TRUE(client_->IsStarted());
  // Starting a started client reports success again.
  EXPECT_TRUE(client_->Start());
}

TEST_F(MetadataClientTest, PendingQueryWaitsForSearchCompleteAndFetchesTheCollection) {
  source_->result = IDeviceMetadataSource::ExecuteResult::kPending;
  // The query hands over no collection of its own, so the client has to fetch it once the search
  // is complete. The icon lookup then shows that the fetched instances are really in use.
  source_->collection = false;
  ASSERT_TRUE(Start());
  EXPECT_EQ(source_->collections.load(), 1);  // fetched directly once
  EXPECT_FALSE(client_->ExtractDeviceIcon(mouseKey_, 48, 48).isNull());
}

TEST_F(MetadataClientTest, PendingQueryThatNeverCompletesFailsStart) {
  source_->result = IDeviceMetadataSource::ExecuteResult::kPending;
  // The search-complete notice is withheld, so the wait has to run out.
  source_->completeAtOnce = false;
  client_ = new CDeviceMetadataClient(source_, 50);  // short only to keep the failure quick
  EXPECT_FALSE(client_->Start());
  EXPECT_FALSE(client_->IsStarted());
  // After a failed start a lookup gives a null image, even though the source does hold an icon for
  // the mouse.
  EXPECT_TRUE(client_->ExtractDeviceIcon(mouseKey_, 48, 48).isNull());
}

TEST_F(MetadataClientTest, FailedQueryFailsStart) {
  source_->result = IDeviceMetadataSource::ExecuteResult::kFailed;
  EXPECT_FALSE(Start());
}

TEST_F(MetadataClientTest, IconOfTheFirstInstanceWithAMetadataPackage) {
  // Two instances of the same device; only the second has a package.
  auto noPackage = Instance(u"USB\\VID_046D&PID_C52B&REV_1211", u"/icons/other.ico", false);
  // Green marks the wrong choice: if the instance without a package were used, the pixel check
  // below would see green instead of red.
  source_->SetIcon(u"/icons/other.ico", Qt::green);
  source_->SetInstances({noPackage, mouse_, pad_});
  ASSERT_TRUE(Start());
  const QImage icon = client_->ExtractDeviceIcon(mouseKey_, 48, 48);
  ASSERT_FALSE(icon.isNull());
  EXPECT_EQ(icon.size(), QSize(48, 48));
  EXPECT_EQ(icon.pixelColor(10, 10), QColor(Qt::red));
  // The resource index after ",-" is cut off before the file is loaded.
  EXPECT_FALSE(client_->ExtractDeviceIcon(padKey_, 32, 32).isNull());
  // The pad was asked for last, so its path is the latest entry in the list of loaded files.
  EXPECT_EQ(source_->loaded().back(), u"/icons/pad.ico");
}

TEST_F(MetadataClientTest, NoIconWithoutMatchPackageOrUsablePath) {
  auto longPath = Instance(u"USB\\VID_1111&PID_2222&REV_0001", std::u16string(300, u'a'));
  // Icons exist under both the full 300 characters and the first 259. Loading the path whole or
  // cut short would therefore give an image, so a null result proves that the path was refused.
  source_->SetIcon(std::u16string(300, u'a'), Qt::red);
  source_->SetIcon(std::u16string(259, u'a'), Qt::red);
  auto noIds = Instance(u"", u"/icons/mouse.ico");
  // Makes this instance's ids unusable as texts, so it can match no key although its icon path is
  // good.
  noIds->idsAreTexts = false;
  auto noPackage = Instance(u"USB\\VID_3333&PID_4444&REV_0001", u"/icons/mouse.ico", false);
  source_->SetInstances({longPath, noIds, noPackage});
  ASSERT_TRUE(Start());
  EXPECT_TRUE(client_->ExtractDeviceIcon(DeviceKey{0x1111, 0x2222, 1}, 48, 48).isNull());
  EXPECT_TRUE(client_->ExtractDeviceIcon(DeviceKey{0x3333, 0x4444, 1}, 48, 48).isNull());
  // The new list has replaced the fixture's, so mouse_ is no longer among the instances and its
  // key finds no match.
  EXPECT_TRUE(client_->ExtractDeviceIcon(mouseKey_, 48, 48).isNull());
  // All three lookups must end before any file is loaded, not merely fail in loading.
  EXPECT_TRUE(source_->loaded().empty());
}

TEST_F(MetadataClientTest, ChangesAndRemovalsOfAskedDevicesAreReported) {
  ASSERT_TRUE(Start());
  client_->RegisterCallback(&Reports::Callback, &reports_);
  // Asking for an icon is what marks a device as asked for. Without these two lookups the changes
  // and the removal below would go unreported.
  ASSERT_FALSE(client_->ExtractDeviceIcon(mouseKey_, 48, 48).isNull());
  ASSERT_FALSE(client_->ExtractDeviceIcon(padKey_, 48, 48).isNull());
  IMetadataNotification* sink = source_->Sink();
  ASSERT_NE(sink, nullptr);

  EXPECT_FALSE(sink->OnUpdate(MetadataAction::kChange, nullptr));  // E_INVALIDARG
  sink->OnUpdate(MetadataAction::kChange, mouse_);
  // Waiting for each report before sending the next notice keeps the order fixed and keeps equal
  // notices from meeting in the queue.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return reports_.Count() >= 1; }));
  sink->OnUpdate(MetadataAction::kChange, pad_);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return reports_.Count() >= 2; }));
  sink->OnUpdate(MetadataAction::kRemove, mouse_);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return reports_.Count() >= 3; }));
  // An addition is reported although the mouse was just forgotten by its removal. It does not make
  // the mouse asked for again, as the next removal shows.
  sink->OnUpdate(MetadataAction::kAdd, mouse_);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return reports_.Count() >= 4; }));
  // A removed device is no longer asked for: a second removal is not reported.
  sink->OnUpdate(MetadataAction::kRemove, mouse_);
  // This addition follows the unreported removal, so its arrival shows that the worker has passed
  // it. A reported removal would have taken the fifth place instead.
  sink->OnUpdate(MetadataAction::kAdd, pad_);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return reports_.Count() >= 5; }));

  const auto seen = reports_.Copy();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].first, CDeviceMetadataClient::kEventChanged);
  EXPECT_TRUE(seen[0].second == mouseKey_);
  EXPECT_EQ(seen[1].first, CDeviceMetadataClient::kEventChanged);
  EXPECT_TRUE(seen[1].second == padKey_);
  EXPECT_EQ(seen[2].first, CDeviceMetadataClient::kEventRemoved);
  EXPECT_TRUE(seen[2].second == mouseKey_);
  EXPECT_EQ(seen[3].first, CDeviceMetadataClient::kEventAdded);
  EXPECT_EQ(seen[4].first, CDeviceMetadataClient::kEventAdded);
}

TEST_F(MetadataClientTest, ABurstOfChangesOfOneDeviceIsOneReport) {
  ASSERT_TRUE(Start());
  ASSERT_FALSE(client_->ExtractDeviceIcon(mouseKey_, 48, 48).isNull());
  ASSERT_FALSE(client_->ExtractDeviceIcon(padKey_, 48, 48).isNull());
  IMetadataNotification* sink = source_->Sink();
  // Queued before a callback exists would be dropped; register a callback that blocks the
  // worker on its first report so the rest queue up behind it.
  struct Gate {
    std::mutex lock;
    std::condition_variable cv;
    // Guarded by the gate's own lock. Once true it stays true, so later reports pass without
    // waiting.
    bool open = false;
    Reports reports;
    static void Callback(int event, const DeviceKey* key, void* context) {
      auto* g = static_cast<Gate*>(context);
      // The report is recorded before the wait, so the test can see a count of 1 while the worker
      // is held here.
      Reports::Callback(event, key, &g->reports);
      std::unique_lock<std::mutex> l(g->lock);
      // The condition is checked before sleeping and after each wake-up, so a spurious wake-up or
      // a gate that is already open does no harm.
      g->cv.wait(l, [g] { return g->open; });
    }
  } gate;
  client_->RegisterCallback(&Gate::Callback, &gate);
  sink->OnUpdate(MetadataAction::kChange, pad_);  // the worker takes this one and blocks
  // The rest may be sent only now: the worker holds the first pad change, so the later notices
  // must stay queued and can be compared with each other.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return gate.reports.Count() == 1; }));
  sink->OnUpdate(MetadataAction::kChange, mouse_);
  sink->OnUpdate(MetadataAction::kChange, mouse_);  // same as the last queued: dropped
  // Equal to a change already reported but not to the last one queued, so it is kept. Four
  // notices, pad, mouse, mouse, pad, thus give three reports: pad, mouse, pad.
  sink->OnUpdate(MetadataAction::kChange, pad_);
  {
    std::lock_guard<std::mutex> l(gate.lock);
    // Set under the lock, so the worker cannot check the old value and fall asleep after the
    // notification has gone by.
    gate.open = true;
  }
  gate.cv.notify_all();
  ASSERT_TRUE(kvtest::WaitUntil([&] { return gate.reports.Count() >= 3; }));
  // The client also holds the address of gate, a local, so the worker must be finished before this
  // function returns.
  client_->Stop();  // joins the worker: nothing further can arrive
  const auto seen = gate.reports.Copy();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[1].second == mouseKey_);
  EXPECT_TRUE(seen[2].second == padKey_);
}

TEST_F(MetadataClientTest, NothingIsReportedForUnaskedDevicesOrWithoutCallback) {
  ASSERT_TRUE(Start());
  IMetadataNotification* sink = source_->Sink();
  // The pad is asked for, so the missing callback is the one reason for the next change to go
  // unreported.
  ASSERT_FALSE(client_->ExtractDeviceIcon(padKey_, 48, 48).isNull());
  sink->OnUpdate(MetadataAction::kChange, pad_);  // no callback yet: ignored
  client_->RegisterCallback(&Reports::Callback, &reports_);
  sink->OnUpdate(MetadataAction::kRemove, mouse_);  // never asked for
  sink->OnUpdate(MetadataAction::kChange, mouse_);
  sink->OnUpdate(MetadataAction::kAdd, pad_);       // a marker that the worker went past
  ASSERT_TRUE(kvtest::WaitUntil([&] { return reports_.Count() >= 1; }));
  // Joining the worker makes the list final, so a size of exactly 1 rules out a late report for
  // the mouse.
  client_->Stop();
  const auto seen = reports_.Copy();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, CDeviceMetadataClient::kEventAdded);
}

TEST_F(MetadataClientTest, StopJoinsTheWorkerAndReleasesTheQuery) {
  ASSERT_TRUE(Start());
  client_->RegisterCallback(&Reports::Callback, &reports_);
  ASSERT_FALSE(client_->ExtractDeviceIcon(mouseKey_, 48, 48).isNull());
  // Fetched while the query is live, so the test can still send notices after Stop().
  IMetadataNotification* sink = source_->Sink();
  EXPECT_TRUE(client_->IsWorkerRunning());
  client_->Stop();
  EXPECT_FALSE(client_->IsWorkerRunning());
  EXPECT_FALSE(client_->IsStarted());
  EXPECT_EQ(source_->releases.load(), 1);
  sink->OnUpdate(MetadataAction::kChange, mouse_);  // after stop: ignored
  sink->OnUpdate(MetadataAction::kAdd, mouse_);
  EXPECT_EQ(reports_.Count(), 0u);
  EXPECT_TRUE(client_->ExtractDeviceIcon(mouseKey_, 48, 48).isNull());
  client_->Stop();  // twice is fine
  // The count stays at 1: the second Stop() must not release the query again.
  EXPECT_EQ(source_->releases.load(), 1);
}

TEST_F(MetadataClientTest, ResetForgetsAskedDevices) {
  ASSERT_TRUE(Start());
  client_->RegisterCallback(&Reports::Callback, &reports_);
  ASSERT_FALSE(client_->ExtractDeviceIcon(mouseKey_, 48, 48).isNull());
  IMetadataNotification* sink = source_->Sink();
  // Like Stop(), this releases the query, but the worker is joined only by the Stop() further
  // down.
  client_->Reset();
  EXPECT_EQ(source_->releases.load(), 1);
  sink->OnUpdate(MetadataAction::kChange, mouse_);  // the initial collection is gone
  EXPECT_TRUE(client_->ExtractDeviceIcon(mouseKey_, 48, 48).isNull());
  // Joins the worker first, so a count of zero is final and not just early.
  client_->Stop();
  EXPECT_EQ(reports_.Count(), 0u);
}

// ---- The folder source -----------------------------------------------------------------

class FolderSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    imgtest::App();
    folder_ = root_.path() + "/usr/lib/kelvard/devicemetadata";
    ASSERT_EQ(system(("mkdir -p '" + folder_ + "'").c_str()), 0);
    // Sets the mode outright, since the one mkdir leaves depends on the umask, and the source
    // refuses a folder that others may write to.
    chmod(folder_.c_str(), 0755);
    QImage img(64, 64, QImage::Format_ARGB32);
    img.fill(Qt::green);
    // The name holds vendor, product and revision in hexadecimal, from which the source builds the
    // hardware id.
    ASSERT_TRUE(img.save(QString::fromStdString(folder_ + "/046d-c52b-1211.png"), "PNG"));
    source_ = MakeFolderMetadataSource();
  }
  std::vector<MetadataInstancePtr> List() {
    std::vector<MetadataInstancePtr> out;
    // The call must succeed even when the folder is missing or refused. Those cases show as an
    // empty list, not as a failure.
    EXPECT_TRUE(source_->GetInstances(u"", &out));
    return out;
  }
  std::u16string Path(const std::string& name) {
    // Widens byte by byte, which suits the ASCII names used here. The name is not checked, so a
    // test can pass one with "../".
    const std::string p = folder_ + "/" + name;
    return std::u16string(p.begin(), p.end());
  }

  kvtest::ScopedRoot root_;
  std::string folder_;
  std::shared_ptr<IDeviceMetadataSource> source_;
};

TEST_F(FolderSourceTest, IconFilesAreDeviceInstances) {
  {
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the folder is listed.
    std::ofstream(folder_ + "/readme.txt") << "not an icon";
    std::ofstream(folder_ + "/046d-c52b.png") << "short name";
  }
  const auto list = List();
  ASSERT_EQ(list.size(), 1u);
  std::vector<std::u16string> ids;
  ASSERT_TRUE(list[0]->GetHardwareIds(&ids));
  ASSERT_EQ(ids.size(), 1u);
  // The file name is in lower case, but the id is given in upper case.
  EXPECT_EQ(ids[0], u"USB\\VID_046D&PID_C52B&REV_1211");
  EXPECT_TRUE(list[0]->HasMetadataPackage());

  auto client = new CDeviceMetadataClient(source_);
  ASSERT_TRUE(client->Start());
  // The file is 64 by 64, so the size check below also proves scaling to 48 by 48. The image stays
  // usable after the client is released.
  const QImage icon = client->ExtractDeviceIcon(DeviceKey{0x046D, 0xC52B, 0x1211}, 48, 48);
  client->Stop();
  client->Release();
  ASSERT_FALSE(icon.isNull());
  EXPECT_EQ(icon.size(), QSize(48, 48));
  EXPECT_EQ(icon.pixelColor(24, 24), QColor(Qt::green));
}

TEST_F(FolderSourceTest, RefusesWhatTheFolderOwnerDidNotPutThere) {
  // A path outside the folder, or not of the pattern, is never read.
  QImage img(16, 16, QImage::Format_ARGB32);
  img.fill(Qt::red);
  // A valid PNG under a valid name, so its place outside the folder is the sole ground for
  // refusing it.
  ASSERT_TRUE(img.save(QString::fromStdString(root_.path() + "/046d-c52b-1211.png"), "PNG"));
  const std::string outside = root_.path() + "/046d-c52b-1211.png";
  EXPECT_TRUE(source_->LoadIconFile(std::u16string(outside.begin(), outside.end()), 16, 16).isNull());
  EXPECT_TRUE(source_->LoadIconFile(Path("../046d-c52b-1211.png"), 16, 16).isNull());
  // The counter-check: the proper file does load, so the refusals around it do not come from a
  // source that refuses everything.
  EXPECT_FALSE(source_->LoadIconFile(Path("046d-c52b-1211.png"), 16, 16).isNull());

  // A symbolic link in the folder is not followed.
  ASSERT_EQ(symlink(outside.c_str(), (folder_ + "/1111-2222-0001.png").c_str()), 0);
  // The link's name fits the pattern and its target is a readable PNG, so the refusal can rest
  // only on its being a link.
  EXPECT_TRUE(source_->LoadIconFile(Path("1111-2222-0001.png"), 16, 16).isNull());

  // Too large a file, or one that is not a PNG, gives no icon.
  {
    std::ofstream big(folder_ + "/3333-4444-0001.png", std::ios::binary);
    // That is 1048577 bytes, one more than 1 MiB. The stream is closed at the end of the block, so
    // the whole size is on disk before the load.
    big << std::string((1 << 20) + 1, 'x');
    std::ofstream(folder_ + "/5555-6666-0001.png") << "GIF89a not a png";
  }
  EXPECT_TRUE(source_->LoadIconFile(Path("3333-4444-0001.png"), 16, 16).isNull());
  EXPECT_TRUE(source_->LoadIconFile(Path("5555-6666-0001.png"), 16, 16).isNull());

  // Too many pixels.
  QImage huge(2048, 8, QImage::Format_ARGB32);
  huge.fill(Qt::blue);
  // 2048 by 8 is 16384 pixels, at four bytes each 64 KiB before compression. The file is a valid
  // PNG far below 1 MiB, so its dimensions are what rule it out.
  ASSERT_TRUE(huge.save(QString::fromStdString(folder_ + "/7777-8888-0001.png"), "PNG"));
  EXPECT_TRUE(source_->LoadIconFile(Path("7777-8888-0001.png"), 16, 16).isNull());

  // A folder that others may write to is not trusted at all.
  chmod(folder_.c_str(), 0777);
  EXPECT_TRUE(List().empty());
  // The same file loaded earlier in this test, and only the folder's mode has changed since.
  EXPECT_TRUE(source_->LoadIconFile(Path("046d-c52b-1211.png"), 16, 16).isNull());
}

TEST_F(FolderSourceTest, MissingFolderHasNoInstances) {
  // SetUp has already created the source, so this covers a folder that vanishes after the source
  // was made.
  ASSERT_EQ(system(("rm -rf '" + folder_ + "'").c_str()), 0);
  EXPECT_TRUE(List().empty());
}

}  // namespace
