// The node table both worlds keep: the queries answered from it and the notes a scan gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/node_setup.h"
#include "pal/setupapi_node_table.h"

namespace {

// Carries the fields the shared table code works on; seen is the per-scan mark that BeginScan
// clears.
struct TestNode {
  pal::DEVINST devInst = 0;
  std::u16string instanceId;
  bool present = false;
  pal::DeviceNodeProperties props;
  std::vector<std::pair<GUID, std::u16string>> interfaces;
  bool seen = false;
};

class Table : public drivers::NodeTableSetup<TestNode> {
 public:
  // These overrides only make the class concrete. The tests drive the scan steps directly instead
  // of enumerating.
  DWORD EnumerateNodes(const std::u16string&, std::vector<pal::DEVINST>*) override {
    return ERROR_SUCCESS;
  }
  DWORD GetDeviceRegistryDword(const std::u16string&, const std::u16string&, DWORD*) override {
    return ERROR_FILE_NOT_FOUND;
  }
  DWORD DisableNode(pal::DEVINST, DWORD) override { return ERROR_NOT_SUPPORTED; }
  DWORD EnableNode(pal::DEVINST, DWORD) override { return ERROR_NOT_SUPPORTED; }

  TestNode& Add(const std::u16string& id) {
    TestNode& n = pal::node_table::FindOrAdd(&nodes_, &order_, &byId_, &next_, id);
    // Presence is kept both on the node and in its properties, so both are set together.
    n.present = n.props.present = true;
    return n;
  }
  // Turns the notes into short strings, "+" for an arrival and "-" for any other event, so that
  // their order can be compared too.
  std::vector<std::string> Announce(const ScanStart& start, bool interfacesLeave) {
    std::vector<std::string> notes;
    AnnounceScan(start, interfacesLeave, [&](DWORD event, const GUID&, const std::u16string& p) {
      notes.push_back((event == pal::DBT_DEVICEARRIVAL ? "+" : "-") +
                      std::string(p.begin(), p.end()));
    });
    return notes;
  }

 private:
  pal::DEVINST next_ = 1;
};

TEST(NodeTableSetup, AScanAnnouncesWhatCameAndOptionallyWhatLeftANodeThatStayed) {
  const GUID device = pal::GUID_DEVINTERFACE_USB_DEVICE;
  const GUID shared = pal::GUID_DEVINTERFACE_ZQUSB_SHARED;
  for (bool interfacesLeave : {false, true}) {
    SCOPED_TRACE(interfacesLeave);
    Table t;
    t.Add(u"A").interfaces = {{device, u"a"}};
    t.Add(u"B").interfaces = {{device, u"b"}};
    // The snapshot has to be taken before the nodes change, as AnnounceScan compares the table
    // against it.
    const auto start = t.BeginScan();
    for (auto& [d, n] : t.nodes_) EXPECT_FALSE(n.seen);
    // A stays as it was, B is now shared, C is new; D was known but absent and comes back.
    t.nodes_[2].interfaces = {{shared, u"b-shared"}};
    t.Add(u"C").interfaces = {{device, u"c"}};
    std::vector<std::string> want = {"+b-shared", "+c"};
    // Notes come node by node, and within B the new interface is announced before the old one
    // leaves. A gives none because nothing about it changed.
    if (interfacesLeave) want = {"+b-shared", "-b", "+c"};
    EXPECT_EQ(t.Announce(start, interfacesLeave), want);
  }
  Table t;
  t.Add(u"D").interfaces = {{device, u"d"}};
  // D is made absent before the snapshot and present after it, so its unchanged interface counts
  // as an arrival.
  t.nodes_[1].present = false;
  const auto start = t.BeginScan();
  t.nodes_[1].present = true;
  EXPECT_EQ(t.Announce(start, true), (std::vector<std::string>{"+d"}));

  pal::DEVINST found = 0;
  EXPECT_EQ(t.LocateNode(u"d", &found), ERROR_SUCCESS);  // ids are found in any case
  EXPECT_EQ(found, 1u);
  std::u16string id;
  EXPECT_EQ(t.GetInstanceId(1, &id), ERROR_SUCCESS);
  EXPECT_EQ(id, u"D");
}

}  // namespace
