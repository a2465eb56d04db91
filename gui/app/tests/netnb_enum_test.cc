// The neighbourhood walk over a scripted source: the provider filter, skipped entry kinds,
// names cut to 63 characters, cancellation midway, an empty neighbourhood, deep copies; and
// the console's own source over a hosts file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gui/app/netnb_local.h"
#include "gui/app/tests/netnb_fake_source.h"
#include "pal/handle.h"
#include "pal/paths.h"
#include "pal/testing/testing.h"

using netnbtest::E;

namespace {

std::string Dump(const std::list<_NETBIOS_NAME>& nodes) {
  std::string out;
  for (const _NETBIOS_NAME& n : nodes) {
    for (const char16_t* p = n.name; *p; ++p) out += static_cast<char>(*p);
    out += "/" + std::to_string(n.kind);
    if (!n.children.empty()) out += "(" + Dump(n.children) + ")";
    out += ";";
  }
  return out;
}

TEST(NetnbEnum, WindowsNetworkFilter) {
  netnbtest::FakeSource source;
  netnbtest::FillNeighbourhood(source);
  std::list<_NETBIOS_NAME> out;
  EnumerateNetworkResources(out, nullptr, nullptr, kWnncNetLanman, source);
  // Other providers' networks and domains at the filtered level are absent; printers and
  // shares are skipped.
  EXPECT_EQ(Dump(out),
            "Microsoft Windows Network/2(WORKGROUP/1(\\\\ALPHA/0;\\\\BETA/0;);CORP/1(\\\\GAMMA/0;););");
  EXPECT_EQ(source.open.load(), 0);

  std::list<_NETBIOS_NAME> all;
  EnumerateNetworkResources(all, nullptr, nullptr, -1, source);
  EXPECT_EQ(Dump(all).rfind("Other Network/2(\\\\OTHERBOX/0;);", 0), 0u) << Dump(all);
  EXPECT_NE(Dump(all).find("STRAY/1;"), std::string::npos);

  // Copies are deep.
  std::list<_NETBIOS_NAME> copy = out;
  out.clear();
  EXPECT_EQ(Dump(copy).substr(0, 27), "Microsoft Windows Network/2");
}

TEST(NetnbEnum, LongNamesAreCut) {
  netnbtest::FakeSource source;
  const std::u16string longName = u"\\\\" + std::u16string(100, u'N');
  source.containers[u""] = {E(NetResourceEntry::kServer, longName)};
  std::list<_NETBIOS_NAME> out;
  EnumerateNetworkResources(out, nullptr, nullptr, -1, source);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::u16string(out.front().name), longName.substr(0, 63));
}

TEST(NetnbEnum, CancelMidwayKeepsWhatWasFound) {
  netnbtest::FakeSource source;
  netnbtest::FillNeighbourhood(source);
  HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(cancel, nullptr);
  source.signalAfter = cancel;
  source.signalAt = 4;  // the other network, ours, WORKGROUP, ALPHA
  std::list<_NETBIOS_NAME> out;
  EnumerateNetworkResources(out, nullptr, cancel, kWnncNetLanman, source);
  EXPECT_EQ(Dump(out), "Microsoft Windows Network/2(WORKGROUP/1(\\\\ALPHA/0;););");
  EXPECT_EQ(source.open.load(), 0);  // every enumeration closed
  EXPECT_EQ(source.served.load(), 4);
  CloseHandle(cancel);
}

TEST(NetnbEnum, EmptyNeighbourhood) {
  netnbtest::FakeSource source;  // nothing opens
  std::list<_NETBIOS_NAME> out;
  EnumerateNetworkResources(out, nullptr, nullptr, kWnncNetLanman, source);
  EXPECT_TRUE(out.empty());
  source.containers[u""] = {};
  EnumerateNetworkResources(out, nullptr, nullptr, -1, source);
  EXPECT_TRUE(out.empty());
}

TEST(NetnbEnum, HostsFileSource) {
  kvtest::ScopedRoot root;
  std::filesystem::create_directories(root.path() + "/etc");
  std::ofstream(root.path() + "/etc/hosts")
      << "127.0.0.1 localhost\n::1 localhost ip6-localhost\n"
         "192.168.1.10 alpha alpha.lan # the printer room\n"
         "# 10.0.0.1 commented\n"
         "10.0.0.2 beta ALPHA bad_name;rm " << std::string(80, 'x') << "\n"
         "10.0.0.3\n";
  // The system's file stands in for the root's; here one of the test's own.
  const std::string system = root.path() + "/system-hosts";
  std::ofstream(system) << "127.0.1.1 self\n10.1.1.1 gamma\n";
  auto source = MakeHostsFileNetResourceSource(system);
  std::list<_NETBIOS_NAME> out;
  EnumerateNetworkResources(out, nullptr, nullptr, kWnncNetLanman, *source);
  EXPECT_EQ(Dump(out), "Local Network/2(Known Hosts/1(alpha/0;alpha.lan/0;beta/0;););");

  // A root without a hosts file (a private service's): the system's names are known hosts.
  std::filesystem::remove(root.path() + "/etc/hosts");
  out.clear();
  EnumerateNetworkResources(out, nullptr, nullptr, kWnncNetLanman, *source);
  EXPECT_EQ(Dump(out), "Local Network/2(Known Hosts/1(gamma/0;););");

  std::filesystem::remove(system);
  out.clear();
  EnumerateNetworkResources(out, nullptr, nullptr, kWnncNetLanman, *source);
  EXPECT_EQ(Dump(out), "Local Network/2(Known Hosts/1;);");
}

// A stand-in for the DNS-SD daemon: what it "finds", or no daemon at all.
class FakeBrowser : public IDnsSdBrowser {
 public:
  bool daemon = true;
  std::vector<std::vector<std::string>> found;
  std::vector<std::string> askedTypes;
  HANDLE seenCancel = nullptr;
  int calls = 0;
  bool Browse(const std::vector<std::string>& types, HANDLE cancel,
              std::vector<std::vector<std::string>>* hostsPerType) override {
    ++calls;
    askedTypes = types;
    seenCancel = cancel;
    *hostsPerType = found;
    return daemon;
  }
};

// Through the daemon: one network with the computers and the sharing servers, as found.
TEST(NetnbLocal, DnsSdHostsMakeTheTree) {
  auto browser = std::make_shared<FakeBrowser>();
  browser->found = {{"alpha.local", "beta.local"}, {"usbhost.local"}};
  auto source = MakeLocalNetworkSource(browser, std::make_unique<netnbtest::FakeSource>());
  HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::list<_NETBIOS_NAME> out;
  EnumerateNetworkResources(out, nullptr, cancel, kWnncNetLanman, *source);
  EXPECT_EQ(Dump(out),
            "Local Network/2(Computers/1(alpha.local/0;beta.local/0;);"
            "USB Sharing Servers/1(usbhost.local/0;););");
  EXPECT_EQ(browser->calls, 1);  // one browse for the whole walk
  EXPECT_EQ(browser->askedTypes,
            (std::vector<std::string>{"_workstation._tcp", "_kelvard._tcp"}));
  EXPECT_EQ(browser->seenCancel, cancel);  // a cancelled dialog ends the browse too
  CloseHandle(cancel);
}

// Without a daemon the fallback's tree is shown.
TEST(NetnbLocal, NoDaemonFallsBackToTheKnownHosts) {
  kvtest::ScopedRoot root;
  std::filesystem::create_directories(root.path() + "/etc");
  std::ofstream(root.path() + "/etc/hosts") << "192.168.1.10 alpha\n";
  auto browser = std::make_shared<FakeBrowser>();
  browser->daemon = false;
  auto source = MakeLocalNetworkSource(browser, MakeHostsFileNetResourceSource());
  std::list<_NETBIOS_NAME> out;
  EnumerateNetworkResources(out, nullptr, nullptr, kWnncNetLanman, *source);
  EXPECT_EQ(Dump(out), "Local Network/2(Known Hosts/1(alpha/0;););");
}

// The real Avahi client with no reachable bus reports no daemon at once, so the console falls
// back; it never reaches a real daemon here (nothing is multicast).
TEST(NetnbLocal, AvahiWithoutADaemonReportsIt) {
  kvtest::ScopedRoot root;
  const std::string bus = "unix:path=" + root.path() + "/no-bus";
  const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string saved = old ? old : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
  std::vector<std::vector<std::string>> hosts;
  EXPECT_FALSE(MakeAvahiBrowser(1000)->Browse({"_workstation._tcp"}, nullptr, &hosts));
  if (old) setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(NetnbLocal, HostNamesFromTheNetworkAreChecked) {
  for (const std::string& good : {std::string("alpha"), std::string("alpha.local"),
                                  std::string("a-1.b"), std::string(61, 'x')})
    EXPECT_TRUE(IsUsableHostName(good)) << good;
  for (const std::string& bad : {std::string(), std::string("-x"), std::string(".x"),
                                 std::string("a b"), std::string("a;rm"), std::string("a\\b"),
                                 std::string(62, 'x')})
    EXPECT_FALSE(IsUsableHostName(bad)) << bad;
}

}  // namespace
