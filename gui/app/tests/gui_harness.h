// Test fixture of the console's data model: a stand-in API library installed where the model
// looks for the real one (<root>/usr/lib/kelvard/libkelvard.so under the test's own root), its
// controls bound from that same file, and a fake view that logs every row it gets.
//
// The lock rule is checked on every call the model makes into the view or the library: a
// probe asks the model for a device from another thread, which the model's data lock would
// block (as it would block the list's sort on the user-interface thread).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui/app/api_binding.h"
#include "gui/app/shell_data_model.h"
#include "pal/testing/testing.h"
#include "pal/text.h"

// Puts CShellDataModel between two fakes and lets a test act on either side. The builders make
// zeroed records with a few fields set, the fixture emits them through the fake library, and the
// model's reaction lands as text lines in FakeView or as calls in the library's log. Events arrive
// on the library's thread, so a test flushes before it looks, as Rows does. SetUp installs the
// library before it creates the model, and TearDown destroys the model before it closes the
// library.
struct FakeGui {
  void (*Reset)();
  size_t (*Calls)(char*, size_t, bool);
  void (*SetResult)(const char*, uint32_t);
  void (*SetPortName)(uint64_t, const char16_t*);
  void (*SetAliasShow)(uint32_t);
  void (*SetImportError)(const char16_t*) = nullptr;  // bound by the frame's tests
  void (*SetProbe)(void (*)(const char*, void*), void*);
  uint32_t (*Options)();
  void (*Emit)(uint32_t, const void*, size_t);
  void (*Flush)();
  size_t (*PacketCount)();
  size_t (*Packet)(size_t, void*, size_t);
};

inline std::string U8(const std::u16string& s) { return PalUtf16ToUtf8(s); }

// The root is simply put in front: "/tmp/x" gives /tmp/x/usr/lib/kelvard/libkelvard.so. It must
// therefore be the test's own folder, as an empty root would name the system's path. An existing
// copy is replaced, and a failing file operation throws.
inline std::string InstallApiLibrary(const std::string& from, const std::string& root) {
  const std::string folder = root + "/usr/lib/kelvard";
  std::filesystem::create_directories(folder);
  const std::string to = folder + "/libkelvard.so";
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms(0755));
  return to;
}

// ---- Records -----------------------------------------------------------------------------

inline ApiDeviceRecord Dev(DWORD id, DWORD state, const char* name, ULONGLONG port = 0x0201,
                           DWORD ruleId = 0xFFFFFFFFu) {
  ApiDeviceRecord d;
  // Clears the padding too, so the bytes that Emit copies are the same in each run.
  std::memset(&d, 0, sizeof(d));
  d.wVid = 0x1234;
  d.wPid = 0x5678;
  d.wRevision = 0x0100;
  d.u64PortLocation = port;
  d.wClass = d.wSubClass = d.wProtocol = 0xFFFF;
  d.dwState = state;
  d.dwDeviceType = 3;
  d.nRuleId = ruleId;
  d.nDeviceId = id;
  d.dwClientAddress = 0xFFFFFFFFu;
  PalStrCopyW(d.szName, 256, PalU16(name));
  d.nParentId = 0xFFFFFFFFu;
  return d;
}

// The id is the only non-zero field.
inline ApiDeviceRecord ListEnd() {
  ApiDeviceRecord d;
  std::memset(&d, 0, sizeof(d));
  d.nDeviceId = 0xFFFFFFFFu;
  return d;
}

// A rule for the device above (by serial when given, else by its port), Interfaces: none.
inline ApiRuleRecord DevRuleRec(DWORD id, BYTE share, BYTE enable, const char* name,
                                const char* serial = "", ULONGLONG port = 0x0201) {
  // Vendor, product, revision and class fields carry the same values as in Dev, and so does the
  // default port, so a rule and a device built with defaults agree in all of them.
  ApiRuleRecord r;
  std::memset(&r, 0, sizeof(r));
  r.nRuleId = id;
  r.wVid = 0x1234;
  r.wPid = 0x5678;
  r.wRevision = 0x0100;
  // strncpy writes no terminator after a serial of 255 characters; the zero left by memset ends
  // it.
  std::strncpy(r.szSerial, serial, 255);
  r.u64PortLocation = port;
  r.wClass = r.wSubClass = r.wProtocol = 0xFFFF;
  PalStrCopyW(r.szRuleName, 256, PalU16(name));
  r.bShare = share;
  r.bEnable = enable;
  r.dwCachingLevel = 10;
  r.dwIsochCachingTime = 150;
  r.Interfaces[0] = 0xFFFFFFFFu;
  r.dwDeviceType = 4;
  return r;
}

// Takes the port from the caller and overwrites the three fields that tie DevRuleRec to one
// device. PortRule(7, 0x0301) has id 7, 0xFFFF for vendor, product and revision, no serial, and
// share and enable set to 1.
inline ApiRuleRecord PortRule(DWORD id, ULONGLONG port, BYTE share = 1, BYTE enable = 1) {
  ApiRuleRecord r = DevRuleRec(id, share, enable, "port rule", "", port);
  r.wVid = r.wPid = r.wRevision = 0xFFFF;
  return r;
}

inline ApiCallbackRecord Client(DWORD id, DWORD status, const char* host, WORD port,
                                const char* alias = "") {
  ApiCallbackRecord c;
  std::memset(&c, 0, sizeof(c));
  c.nId = id;
  PalStrCopyW(c.szHost, 256, PalU16(host));
  c.wPort = port;
  c.dwStatus = status;
  PalStrCopyW(c.szClientAlias, 256, PalU16(alias));
  return c;
}

// ---- The fake view ---------------------------------------------------------------------

class FakeView final : public IShellModelView {
 public:
  std::function<void(const char*)> probe;  // set by the fixture
  std::vector<std::string> log;
  // Guards the log, which the library's thread writes while the test's thread may be reading it.
  std::mutex lock;
  bool hasWindow = true;
  // Stays -1 until the model first reports a state, so "never told" differs from 0.
  int connected = -1;
  int nextIndex = 0;
  std::function<bool(DevicePropertiesSheet&)> onDeviceSheet;
  std::function<bool(PortPropertiesSheet&)> onPortSheet;
  std::function<bool(std::u16string&)> onPortLabel;
  std::vector<DevicePropertiesSheet> deviceSheets;
  RulesDialogData rulesDialog;
  std::function<void()> whileRulesDialog;  // runs inside the modal rules dialog

  // The probe runs before the mutex is taken, because it can wait for another thread and would
  // hold up other writers of the log meanwhile.
  void Add(const std::string& s) {
    if (probe) probe(s.c_str());
    std::lock_guard<std::mutex> g(lock);
    log.push_back(s);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(lock);
    // Moving the vector out leaves the member empty, so each call returns only the lines added
    // since the one before.
    return std::move(log);
  }

  bool HasWindow() override { return hasWindow; }
  void SetConnected(int c) override {
    connected = c;
    Add("Connected " + std::to_string(c));
  }
  int UpdateDeviceItem(const ListRowData& r, int64_t prev) override {
    Add("Device " + std::to_string(r.nListId) + " prev " + std::to_string(prev) + " [" +
        U8(r.strTitle) + "|" + U8(r.strPort) + "|" + U8(r.strStatus) + "] img " +
        std::to_string(r.nImage) + " ov " + std::to_string(r.nOverlay));
    // The test chooses this index; the port and client rows answer 0.
    return nextIndex;
  }
  int UpdatePortItem(const ListRowDataShort& r, int64_t prev) override {
    Add("Port " + std::to_string(r.nListId) + " prev " + std::to_string(prev) + " [" +
        U8(r.strTitle) + "|" + U8(r.strDetail) + "] img " + std::to_string(r.nImage));
    return 0;
  }
  int UpdateClientItem(const ListRowDataShort& r) override {
    Add("Client " + std::to_string(r.nListId) + " [" + U8(r.strTitle) + "|" + U8(r.strDetail) +
        "] img " + std::to_string(r.nImage));
    return 0;
  }
  int DeleteItem(int group, int64_t id) override {
    Add("Delete " + std::to_string(group) + " " + std::to_string(id));
    return 0;
  }
  void ClearList() override {
    selected = -1;
    Add("Clear");
  }
  int64_t selected = -1;  // the selected row of the device group
  // Only group 0 keeps a selection. Selecting in another group is logged, but that group still
  // reports -1.
  int64_t SelectedListId(int group) override { return group == 0 ? selected : -1; }
  void SelectItem(int group, int64_t id) override {
    if (group == 0) selected = id;
    Add("Select " + std::to_string(group) + " " + std::to_string(id));
  }
  // This and the next method bypass Add, so they leave no line in the log and run no probe.
  void FocusList() override {}
  void AddDeviceImage(WORD, WORD, WORD, bool) override {}
  // Device 0x1234:0x5678 has an icon (5, faded 6); defaults are 100 + type (faded 200 + type).
  int FindDeviceImage(WORD vid, WORD pid, WORD, bool faded) override {
    if (vid == 0x1234 && pid == 0x9999) return faded ? 6 : 5;
    return -1;
  }
  int GetDefaultImage(DWORD type, bool faded) override {
    // A record from Dev has type 3 and so gets 103, or 203 when faded.
    return static_cast<int>((faded ? 200 : 100) + type);
  }
  int GetIconImage(int icon) override { return icon; }
  // Overlay numbers: the icon number, faded + 1000.
  int GetOverlayImage(int icon, bool faded) override { return faded ? 1000 + icon : icon; }
  bool PostMainWindowMessage(uint32_t m) override {
    Add("Post " + std::to_string(m));
    return true;
  }
  void ShowWarning(const std::u16string& text) override { Add("Warn " + U8(text)); }
  void RunTroubleDialog(const std::u16string& text) override { Add("Trouble " + U8(text)); }
  bool RunDeviceSheet(DevicePropertiesSheet& s) override {
    Add("DeviceSheet");
    // Copied before the hook can edit the sheet, so deviceSheets shows what the model passed in.
    // Without a hook the sheet stays unchanged and the answer is false.
    deviceSheets.push_back(s);
    return onDeviceSheet ? onDeviceSheet(s) : false;
  }
  bool RunPortSheet(PortPropertiesSheet& s) override {
    Add("PortSheet " + U8(s.strPortName) + "|" + U8(s.strPortText) + "|" + U8(s.strTagText));
    return onPortSheet ? onPortSheet(s) : false;
  }
  bool RunPortLabelDialog(const std::u16string& text, std::u16string& label) override {
    Add("PortLabel " + U8(text) + "|" + U8(label));
    return onPortLabel ? onPortLabel(label) : false;
  }
  void RunRulesDialog(const RulesDialogData& d) override {
    Add("RulesDialog " + std::to_string(d.Rules.size()) + " " +
        std::to_string(d.Devices.size()));
    // Stored before the hook runs, so the hook can inspect it. Changes the hook causes happen
    // while this call is still open, as with a real modal dialog.
    rulesDialog = d;
    if (whileRulesDialog) whileRulesDialog();
  }
  void RefreshRulesDialog(const std::map<DWORD, ApiRuleRecord>& rules,
                          const std::map<DWORD, ApiDeviceRecord>& devices) override {
    Add("RulesRefresh " + std::to_string(rules.size()) + " " + std::to_string(devices.size()));
  }
};

// ---- The fixture -----------------------------------------------------------------------

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallAndBindControls(GUIAPP_FAKE_API_COMPLETE);
    model_ = std::make_unique<CShellDataModel>();
    model_->SetView(&view_);
    model_->SetHostResolver([this](DWORD address, std::string* host) {
      // Counts failed lookups as well. The counter is atomic because the model may resolve names
      // on another thread.
      ++lookups_;
      if (address != 0x0100007Fu) return false;  // 127.0.0.1 is "hostA"
      *host = "hostA";
      return true;
    });
    view_.probe = [this](const char* what) { ProbeDataLock(what); };
  }

  // The order matters. The library's probe is taken off first, then the model goes while the
  // library is still loaded, and dlclose comes last because the model calls into that code.
  void TearDown() override {
    if (handle_ && fake_.SetProbe) fake_.SetProbe(nullptr, nullptr);
    model_.reset();
    // A std::thread that is still joinable when destroyed terminates the process, so every kept
    // probe is joined here.
    for (auto& t : probes_) t.join();
    EXPECT_TRUE(violations_.empty()) << "data lock held across: " << violations_.front();
    if (handle_) dlclose(handle_);
  }

  // A failed ASSERT leaves only this function and SetUp goes on, which is why TearDown tests
  // handle_ before it uses it.
  void InstallAndBindControls(const char* from) {
    const std::string path = InstallApiLibrary(from, root_.path());
    // Opening a file that is already loaded yields the same library instance, so the model and
    // these controls share one state as long as both use this path.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
// The cast takes its type from the FakeGui field and nothing checks it against the export, so a
// changed signature must be changed in both places.
#define BIND(field, name) fake_.field = reinterpret_cast<decltype(fake_.field)>(dlsym(handle_, name))
    BIND(Reset, "FakeGuiReset");
    BIND(Calls, "FakeGuiCalls");
    BIND(SetResult, "FakeGuiSetResult");
    BIND(SetPortName, "FakeGuiSetPortName");
    BIND(SetAliasShow, "FakeGuiSetAliasShow");
    BIND(SetProbe, "FakeGuiSetProbe");
    BIND(Options, "FakeGuiOptions");
    BIND(Emit, "FakeGuiEmit");
    BIND(Flush, "FakeGuiFlush");
    BIND(PacketCount, "FakeGuiPacketCount");
    BIND(Packet, "FakeGuiPacket");
#undef BIND
    ASSERT_NE(fake_.Reset, nullptr);
    fake_.Reset();
  }

  // Starts the model as the application does: start, then clear and request every list.
  void StartModel() {
    ASSERT_EQ(model_->Start(), 1);
    // Set only after Start, so the calls made by Start itself are not probed.
    fake_.SetProbe(&ModelTest::ApiProbe, this);
    model_->ReloadAll();
    // Drops the lines and calls of the start, so a test sees only what it causes itself.
    view_.Take();
    Calls();
  }

  // Static because the library takes a plain function pointer; the fixture travels as the context.
  static void ApiProbe(const char* name, void* ctx) {
    static_cast<ModelTest*>(ctx)->ProbeDataLock(name);
  }

  // Fails the test (at tear-down) when the model's data lock is held by the calling thread:
  // another thread must be able to take it.
  void ProbeDataLock(const char* what) {
    // unique_ptr::reset clears the pointer before it deletes the model, so calls made from the
    // model's destructor end here.
    if (!model_) return;
    // Shared with the thread because a blocked probe outlives the wait below and still stores its
    // flag after this function has returned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    CShellDataModel* m = model_.get();
    std::thread t([m, done] {
      // The result does not matter; the lookup is there to take the data lock.
      m->FindDevice(0, nullptr);
      done->store(true);
    });
    if (!kvtest::WaitUntil([&] { return done->load(); })) {
      std::lock_guard<std::mutex> g(probeLock_);
      violations_.push_back(what);
    }
    std::lock_guard<std::mutex> g(probeLock_);
    // Kept for tear-down, not joined here: a probe blocked by the caller's own lock could not
    // finish before the caller returns, and the join would hang.
    probes_.push_back(std::move(t));
  }

  // The calls made since the last look, without the queries of port names and alias settings.
  std::string Calls(bool withQueries = false) {
    // The first call asks for the length and keeps the log; the second copies it with its
    // terminator and clears it.
    const size_t n = fake_.Calls(nullptr, 0, false);
    std::string s(n + 1, '\0');
    fake_.Calls(s.data(), s.size(), true);
    s.resize(std::strlen(s.c_str()));
    if (withQueries) return s;
    std::string out;
    size_t pos = 0;
    while (pos < s.size()) {
      size_t end = s.find('\n', pos);
      std::string line = s.substr(pos, end - pos);
      // rfind with position 0 matches only at the start of the line, so a port's name inside
      // another call's arguments does not hide that call.
      if (line.rfind("ZqVenGetPortName", 0) != 0 && line.rfind("ZqVenGetAliasSettings", 0) != 0)
        out += line + "\n";
      pos = end + 1;
    }
    return out;
  }

  void Emit(uint32_t type, const void* rec, size_t size) { fake_.Emit(type, rec, size); }
  void EmitDevice(const ApiDeviceRecord& d, uint32_t type = 1) { Emit(type, &d, sizeof(d)); }
  // The tag text travels behind the record, so the packet's own size is sent, not
  // sizeof(ApiRuleRecord). The packet may be a local because Emit copies it.
  void EmitRule(const ApiRuleRecord& r, const std::u16string& tags = u"") {
    RulePacket p = MakeRuleRecordWithText(r, tags);
    Emit(2, p.Data(), p.cbSize);
  }
  void EmitClient(const ApiCallbackRecord& c) { Emit(10, &c, sizeof(c)); }
  // A changed alias setting, as the service announces it: the client list sent again, whose
  // end record (id -1) tells the model to read the setting once more.
  void ChangeAliasShow(uint32_t show) {
    // Changed before the end record is sent, since the model reads the setting while it handles
    // that record. The flush then waits until it has done so.
    fake_.SetAliasShow(show);
    ApiCallbackRecord end;
    std::memset(&end, 0, sizeof(end));
    end.nId = static_cast<decltype(end.nId)>(0xFFFFFFFFu);
    EmitClient(end);
    fake_.Flush();
  }
  // Flushing first makes sure that rows caused by earlier events are in the log before it is
  // taken.
  std::vector<std::string> Rows() {
    fake_.Flush();
    return view_.Take();
  }
  // Asks for the size, then copies. The index follows the order of added and edited rules, and one
  // past the end gives an empty vector.
  std::vector<uint8_t> Packet(size_t i) {
    std::vector<uint8_t> p(fake_.Packet(i, nullptr, 0));
    fake_.Packet(i, p.data(), p.size());
    return p;
  }
  // The record lies at the front of the packet, so its leading bytes are copied out and the tail
  // is left behind; use Packet to look at the tail.
  ApiRuleRecord PacketRule(size_t i) {
    std::vector<uint8_t> p = Packet(i);
    ApiRuleRecord r;
    EXPECT_GE(p.size(), sizeof(r));
    std::memcpy(&r, p.data(), sizeof(r));
    return r;
  }

  kvtest::ScopedRoot root_;
  void* handle_ = nullptr;
  // The braces make every unbound pointer null, which TearDown relies on when SetUp stopped early.
  FakeGui fake_{};
  FakeView view_;
  std::unique_ptr<CShellDataModel> model_;
  std::atomic<int> lookups_{0};
  // Guards the two lists below, because probes start both on the test's thread and on the
  // library's worker.
  std::mutex probeLock_;
  std::vector<std::thread> probes_;
  std::vector<std::string> violations_;
};

using Lines = std::vector<std::string>;
