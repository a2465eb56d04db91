// The neighbourhood walk over a scripted source: the provider filter, skipped entry kinds,
// names cut to 63 characters, cancellation midway, an empty neighbourhood, deep copies; and
// the console's own source over a hosts file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
  auto source = MakeHostsFileNetResourceSource();
  std::list<_NETBIOS_NAME> out;
  EnumerateNetworkResources(out, nullptr, nullptr, kWnncNetLanman, *source);
  EXPECT_EQ(Dump(out),
            "Microsoft Windows Network/2(WORKGROUP/1(\\\\alpha/0;\\\\alpha.lan/0;\\\\beta/0;););");

  std::filesystem::remove(root.path() + "/etc/hosts");
  out.clear();
  EnumerateNetworkResources(out, nullptr, nullptr, kWnncNetLanman, *source);
  EXPECT_EQ(Dump(out), "Microsoft Windows Network/2(WORKGROUP/1;);");
}

}  // namespace
