/*
 * Checks how CServiceSettings keeps the service's settings in the registry, from single values to
 * rules, callbacks, passwords and certificates. A test opens a scoped store, writes through a
 * setter or plants raw values, then reads back through the getters and through GetRaw, so that
 * both the API and the exact stored bytes are pinned. Each store must be in scope before the
 * settings object is used, because the calls work on whatever store is current. Planted raw values
 * stand for what other installations left behind, and the byte offsets used for them match the
 * golden-byte tests.
 */
#include "service/service_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "foundation/yorbkit/base64.h"
#include "pal/text.h"
#include "service/dev_tag_storage.h"
#include "service/secret_protect.h"
#include "service/settings_adapters.h"
#include "service/tests/settings_test_util.h"
#include "usb/zq_usb_api.h"

using namespace svcsettest;

namespace {

// Builds an identification with fixed defaults: revision 0x0100 and the whole device rather than
// one interface. The nickname tests depend on that revision, since it appears as "100" in their
// value names.
DeviceInfo MakeInfo(WORD vid, WORD pid, const char* serial, uint64_t port) {
  DeviceInfo d;
  d.Vid = vid;
  d.Pid = pid;
  d.bcdDevice = 0x0100;
  // strncpy pads up to its limit of 255 but adds no terminator to a text that long. Zeroing first
  // gives the bytes beyond the limit a known value.
  std::memset(d.Serial, 0, sizeof(d.Serial));
  std::strncpy(d.Serial, serial, 255);
  d.SetPortPath(port);
  d.IfaceCnt = kWholeDevice;
  return d;
}

// Builds a shared, enabled rule with no password. The port path is left unset, so rules made here
// differ by vendor, serial and name. A ttl of 0 or 1 is stored by SaveRules, while 2 lasts until
// restart and is left out.
UsbDevRule MakeRule(WORD vid, const char* serial, const char16_t* name, uint8_t ttl = 0) {
  UsbDevRule r;
  r.Info = MakeInfo(vid, 0x2222, serial, kNoPortPath);
  r.Rule = DeviceRule();
  r.Rule.RuleTTL = ttl;
  // These bytes are part of the stored block and of the memcmp checks, so they need a fixed value
  // for two equal rules to compare equal.
  std::memset(r.Rule.Reserved, 0, sizeof(r.Rule.Reserved));
  PalStrCopyW(r.Rule.RuleName, 256, name);
  r.Rule.Share = 1;
  r.Rule.Enable = 1;
  return r;
}

// The in-memory DevicePass of a password: base64 of its UTF-8 bytes.
std::u16string MemoryPass(const std::string& password) {
  char* text = nullptr;
  size_t length = 0;
  yorbkit::Base64Encode(password.data(), password.size(), &text, &length, 0);
  // Base64 text is plain ASCII, so widening each char to one UTF-16 unit changes no value.
  std::u16string out(text, text + length);
  // The encoder hands over a buffer that the caller has to release with free.
  free(text);
  return out;
}

size_t FieldLen(const WCHAR* f) { return PalStrLenW(f); }

std::vector<BYTE> Bytes(const std::string& s) { return std::vector<BYTE>(s.begin(), s.end()); }
// Gives the bytes as they lie in a stored value: low byte first and no terminator. U+20AC becomes
// AC 20, for example. Leaving out the terminator lets the result be searched for in the middle of
// a larger block.
std::vector<BYTE> Utf16Bytes(std::u16string_view s) {
  std::vector<BYTE> d;
  for (char16_t c : s) d.insert(d.end(), {BYTE(c), BYTE(c >> 8)});
  return d;
}

}  // namespace

// ---- single values: defaults, stored forms, round trips ------------------------------------

TEST(ServiceSettingsValues, DefaultsWhenAbsent) {
  // The service key exists here but holds no values. This differs from having no key at all, which
  // gives other answers for the interrupt, UPnP and ping getters.
  ServiceKeyRoot root;
  CServiceSettings s;
  DWORD v = 0;
  // FALSE means that nothing was stored, yet the default is still written to the output, so a
  // caller may use the value without looking at the result.
  EXPECT_FALSE(s.GetPreventSleep(&v));
  EXPECT_EQ(v, 2u);
  WORD port = 1234;
  EXPECT_FALSE(s.GetPortNumber(&port));
  EXPECT_EQ(s.GetResetTimeout(), 4000u);
  EXPECT_EQ(s.GetSharingAttempts(), 3u);
  EXPECT_EQ(s.GetInterruptCfg(), 1u);
  EXPECT_FALSE(s.GetWaitActionTimeout(&v));
  std::vector<BYTE> raw;
  EXPECT_FALSE(s.GetRemoveSerial(&raw));
  EXPECT_EQ(s.GetDoNotObtainDeviceName(), 1);
  EXPECT_EQ(s.GetObtainAddress(), 1u);
  DWORD tick = 0, timeout = 0;
  // Ping options report success even when both values are absent, since the defaults form a usable
  // pair. The results are in milliseconds, while the store holds seconds.
  EXPECT_TRUE(s.GetPingOptions(&tick, &timeout));
  EXPECT_EQ(tick, 15000u);
  EXPECT_EQ(timeout, 45000u);
  EXPECT_FALSE(s.TakeFirstStart());
  std::string handshake;
  EXPECT_FALSE(s.GetHandshakeText(&handshake));
  // Absent "UPnPFunctionsEnabled" is created as 0.
  EXPECT_EQ(s.GetUPnPEnabled(), 0u);
  // Reading the flag has a side effect on the store, so the raw check must follow the getter call.
  RawValue stored;
  ASSERT_TRUE(GetRaw(u"", u"UPnPFunctionsEnabled", &stored));
  EXPECT_EQ(stored, (RawValue{REG_DWORD, Dword(0)}));
}

// The network limits: stored values in range are taken; absent ones, out-of-range ones and
// values of another type keep the defaults.
TEST(ServiceSettingsValues, NetworkLimitsTakeStoredValuesWithinTheirRanges) {
  ServiceKeyRoot root;
  CServiceSettings s;
  NetLimits limits;
  EXPECT_TRUE(s.GetNetLimits(&limits));
  // Taken from the struct's own initial values, so the test follows a changed default without
  // being edited.
  const NetLimits defaults;
  EXPECT_EQ(limits.dwMaxSetupsPerAddress, defaults.dwMaxSetupsPerAddress);
  EXPECT_EQ(limits.dwMaxSessions, defaults.dwMaxSessions);
  EXPECT_EQ(limits.dwMaxSessionsPerAddress, defaults.dwMaxSessionsPerAddress);
  EXPECT_EQ(limits.dwMaxCallbacks, defaults.dwMaxCallbacks);
  EXPECT_EQ(limits.dwSessionInfoIntervalMs, defaults.dwSessionInfoIntervalMs);

  struct Case {
    const char16_t* name;
    DWORD stored;
    // A pointer to member lets each row name the field it affects, so one loop can check different
    // limits.
    DWORD NetLimits::*field;
    DWORD expected;
  };
  // Rows sit on both sides of a bound where it matters: 4096 callbacks are accepted and 4097 are
  // not. Zero is refused for the counts but is a valid session-info interval, so it must come back
  // as 0 and not as the default.
  const Case cases[] = {
      {u"MaxSetupsPerAddress", 3, &NetLimits::dwMaxSetupsPerAddress, 3},
      {u"MaxSetupsPerAddress", 0, &NetLimits::dwMaxSetupsPerAddress,
       defaults.dwMaxSetupsPerAddress},
      {u"MaxSetupsPerAddress", 65, &NetLimits::dwMaxSetupsPerAddress,
       defaults.dwMaxSetupsPerAddress},
      {u"MaxSessions", 2, &NetLimits::dwMaxSessions, 2},
      {u"MaxSessions", 0, &NetLimits::dwMaxSessions, defaults.dwMaxSessions},
      {u"MaxSessionsPerAddress", 2, &NetLimits::dwMaxSessionsPerAddress, 2},
      {u"MaxSessionsPerAddress", 0, &NetLimits::dwMaxSessionsPerAddress,
       defaults.dwMaxSessionsPerAddress},
      {u"MaxSessionsPerAddress", 65537, &NetLimits::dwMaxSessionsPerAddress,
       defaults.dwMaxSessionsPerAddress},
      {u"MaxCallbacks", 4096, &NetLimits::dwMaxCallbacks, 4096},
      {u"MaxCallbacks", 4097, &NetLimits::dwMaxCallbacks, defaults.dwMaxCallbacks},
      {u"SessionInfoInterval", 0, &NetLimits::dwSessionInfoIntervalMs, 0},
      {u"SessionInfoInterval", 250, &NetLimits::dwSessionInfoIntervalMs, 250},
  };
  // The rows share one store, and values from earlier rows stay in it. Each row overwrites its own
  // value and looks at that one field, so the leftovers do not disturb it.
  for (const Case& c : cases) {
    ASSERT_TRUE(SetDword(u"", c.name, c.stored));
    NetLimits l;
    EXPECT_TRUE(s.GetNetLimits(&l));
    EXPECT_EQ(l.*c.field, c.expected) << PalUtf16ToUtf8(c.name) << " = " << c.stored;
  }
  // Only REG_DWORD counts.
  ASSERT_TRUE(SetRaw(u"", u"MaxSessions", REG_BINARY, Dword(5)));
  NetLimits l;
  EXPECT_TRUE(s.GetNetLimits(&l));
  EXPECT_EQ(l.dwMaxSessions, defaults.dwMaxSessions);
}

TEST(ServiceSettingsValues, WithoutServiceKeyReadersGiveDefaultsAndWritersFail) {
  kvtest::ScopedRoot root;  // no service key
  CServiceSettings s;
  // Starts at a value that is neither the default nor zero, to show that the getter overwrites it
  // even when it fails.
  DWORD v = 7;
  EXPECT_FALSE(s.GetPreventSleep(&v));
  EXPECT_EQ(v, 2u);
  // Without the key this reads 0, although a missing value under an existing key reads 1.
  // GetUPnPEnabled below differs the other way round: 1 without the key and 0 with it.
  EXPECT_EQ(s.GetInterruptCfg(), 0u);
  EXPECT_EQ(s.GetObtainAddress(), 1u);
  EXPECT_EQ(s.GetUPnPEnabled(), 1u);
  DWORD tick = 0, timeout = 0;
  EXPECT_FALSE(s.GetPingOptions(&tick, &timeout));
  EXPECT_EQ(tick, 15000u);
  EXPECT_EQ(timeout, 45000u);
  EXPECT_FALSE(s.SetPreventSleep(1));
  EXPECT_FALSE(s.SetPortNumber(1));
  EXPECT_FALSE(s.SetPortName(1, u"x"));
  PasswordSettings p = {};
  EXPECT_FALSE(s.SetPassword(p));
  // The failing paths must not leave a key handle open either.
  EXPECT_EQ(PalRegOpenKeyCount(), 0u);
}

TEST(ServiceSettingsValues, StoredFormsOfTheWriters) {
  ServiceKeyRoot root;
  CServiceSettings s;
  struct Case {
    const char* what;
    // The lambdas hold the settings object by reference, and the loop calls them one at a time.
    // Each write is therefore checked before the next one runs.
    std::function<BOOL()> write;
    std::u16string sub, name;
    RawValue want;
  };
  // Locations and ids are written in hexadecimal without leading zeros: location 0x0302 gives
  // "Port302", and product 0x3 with revision 0x0100 gives "_3_100". The nickname's value name ends
  // with the serial AB12, so the port 0x0201 plays no part in it.
  const Case cases[] = {
      {"PreventSleep", [&] { return s.SetPreventSleep(1); }, u"", u"PreventSleep", {REG_DWORD, Dword(1)}},
      {"PortNumber", [&] { return s.SetPortNumber(33010); }, u"", u"PortNumber", {REG_DWORD, Dword(33010)}},
      {"PingTick", [&] { return s.SetPingOptions(20, 60); }, u"", u"PingTick", {REG_DWORD, Dword(20)}},
      {"PingTimeout", [&] { return s.SetPingOptions(20, 60); }, u"", u"PingTimeout", {REG_DWORD, Dword(60)}},
      {"UPnP", [&] { return s.SetUPnPEnabled(TRUE); }, u"", u"UPnPFunctionsEnabled", {REG_DWORD, Dword(1)}},
      {"Alias text", [&] { return s.SetAliasSettings(u"Lab PC", 1); }, u"AliasSettings", u"AliasOfThisComputer",
       {REG_SZ, Sz(u"Lab PC")}},
      {"Alias flag", [&] { return s.SetAliasSettings(u"Lab PC", 1); }, u"AliasSettings", u"ShowOtherAliases",
       {REG_DWORD, Dword(1)}},
      {"Port name", [&] { return s.SetPortName(0x0302ull, u"Front left"); }, u"PortNames\\Port302", u"PortName",
       {REG_SZ, Sz(u"Front left")}},
      {"Nickname", [&] { return s.SetNickName(MakeInfo(0x1d6b, 0x3, "AB12", 0x0201), u"Scanner"); }, u"NickNames",
       u"1d6b_3_100_AB12", {REG_SZ, Sz(u"Scanner")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.write());
    RawValue got;
    ASSERT_TRUE(GetRaw(c.sub, c.name, &got));
    EXPECT_EQ(got, c.want);
  }
  // And back.
  DWORD v = 0;
  EXPECT_TRUE(s.GetPreventSleep(&v));
  EXPECT_EQ(v, 1u);
  WORD port = 0;
  EXPECT_TRUE(s.GetPortNumber(&port));
  EXPECT_EQ(port, 33010);
  DWORD tick = 0, timeout = 0;
  // The pair was stored as 20 and 60 seconds, and the getter multiplies by 1000. Setter and getter
  // therefore use different units, and a value that was read must not be passed straight back to
  // the setter.
  s.GetPingOptions(&tick, &timeout);
  EXPECT_EQ(tick, 20000u);
  EXPECT_EQ(timeout, 60000u);
  std::u16string alias;
  DWORD show = 0;
  EXPECT_TRUE(s.GetAliasSettings(&alias, &show));
  EXPECT_EQ(alias, u"Lab PC");
  EXPECT_EQ(show, 1u);
  EXPECT_EQ(PalRegOpenKeyCount(), 0u);
}

TEST(ServiceSettingsValues, ReadersTakeOnlyTheirStoredForms) {
  ServiceKeyRoot root;
  CServiceSettings s;
  // PortNumber: up to 4 bytes, the low 16 bits.
  SetRaw(u"", u"PortNumber", REG_DWORD, Dword(0x00018001));
  WORD port = 0;
  EXPECT_TRUE(s.GetPortNumber(&port));
  EXPECT_EQ(port, 0x8001);
  // ResetTimeout only as REG_DWORD; a stored one reaches the device layer.
  SetRaw(u"", u"ResetTimeout", REG_BINARY, Dword(100));
  EXPECT_EQ(s.GetResetTimeout(), 4000u);
  SetDword(u"", u"ResetTimeout", 2500);
  EXPECT_EQ(s.GetResetTimeout(), 2500u);
  EXPECT_EQ(CZqUsbLoadApi::GetResetTimeout(), 2500u);
  // SharingAttempts only non-zero REG_DWORD.
  SetDword(u"", u"SharingAttempts", 0);
  EXPECT_EQ(s.GetSharingAttempts(), 3u);
  SetDword(u"", u"SharingAttempts", 7);
  EXPECT_EQ(s.GetSharingAttempts(), 7u);
  // PingTick 20, PingTimeout absent.
  SetDword(u"", u"PingTick", 20);
  DWORD tick = 0, timeout = 0;
  // A stored interval is paired with the default time-out. 20 seconds lies below 45, so the mixed
  // pair is accepted.
  s.GetPingOptions(&tick, &timeout);
  EXPECT_EQ(tick, 20000u);
  EXPECT_EQ(timeout, 45000u);
  // RemoveSerial of any type and length, raw.
  SetRaw(u"", u"RemoveSerial", REG_MULTI_SZ, {1, 2, 3, 4, 5, 6, 7});
  std::vector<BYTE> raw;
  EXPECT_TRUE(s.GetRemoveSerial(&raw));
  EXPECT_EQ(raw, (std::vector<BYTE>{1, 2, 3, 4, 5, 6, 7}));
  SetDword(u"", u"DoNotObtainDeviceName", 1);
  // The getter answers with the opposite of the stored flag: a stored 1 gives 0, and an absent
  // value gives 1.
  EXPECT_EQ(s.GetDoNotObtainDeviceName(), 0);
  SetDword(u"", u"ObtainAddress", 0);
  EXPECT_EQ(s.GetObtainAddress(), 0u);
  SetDword(u"", u"InterruptCfg", 0);
  EXPECT_EQ(s.GetInterruptCfg(), 0u);
  DWORD wait = 0;
  SetDword(u"", u"WaitActionTimeout", 1200);
  EXPECT_TRUE(s.GetWaitActionTimeout(&wait));
  EXPECT_EQ(wait, 1200u);
  // The handshake text: exactly 20 characters.
  SetRaw(u"", u"HandshakeText", REG_SZ, Sz(u"short"));
  std::string hs;
  EXPECT_FALSE(s.GetHandshakeText(&hs));
  // The letters A to T make exactly 20 characters. They are stored as UTF-16 and come back as a
  // narrow string.
  SetRaw(u"", u"HandshakeText", REG_SZ, Sz(u"ABCDEFGHIJKLMNOPQRST"));
  EXPECT_TRUE(s.GetHandshakeText(&hs));
  EXPECT_EQ(hs, "ABCDEFGHIJKLMNOPQRST");
}

// A ping pair command 44 would refuse reads as the defaults as a whole: an interval of 0 would
// ping without pause, a time-out of 0 or not above the interval would close every session.
TEST(ServiceSettingsValues, StoredPingValuesThatCannotWorkReadAsTheDefaults) {
  // Marks a value that is not to be stored. It cannot also serve as a stored number in the table.
  constexpr DWORD kAbsent = 0xFFFFFFFFu;
  struct Case {
    DWORD tick, timeout;  // stored seconds, or kAbsent
    DWORD tickMs, timeoutMs;
  } cases[] = {
      {20, kAbsent, 20000, 45000},
      {kAbsent, 60, 15000, 60000},
      {30, 31, 30000, 31000},
      {9998, 9999, 9998000, 9999000},
      // A time-out equal to the interval closes a pinged session as it pings.
      {30, 30, 15000, 45000},
      {9999, 9999, 15000, 45000},
      {45, kAbsent, 15000, 45000},
      {0, 0, 15000, 45000},
      {0, kAbsent, 15000, 45000},
      {45, 0, 15000, 45000},
      {kAbsent, 0, 15000, 45000},
      {60, 30, 15000, 45000},
      {60, kAbsent, 15000, 45000},  // the time-out's default is below the interval
      {10000, 10000, 15000, 45000},
      {15, 5000000, 15000, 45000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tick << "/" << c.timeout);
    // A fresh store for each row matters here: an absent value must really be absent and not left
    // over from the row before.
    ServiceKeyRoot root;
    if (c.tick != kAbsent) SetDword(u"", u"PingTick", c.tick);
    if (c.timeout != kAbsent) SetDword(u"", u"PingTimeout", c.timeout);
    CServiceSettings s;
    DWORD tick = 0, timeout = 0;
    EXPECT_TRUE(s.GetPingOptions(&tick, &timeout));
    EXPECT_EQ(tick, c.tickMs);
    EXPECT_EQ(timeout, c.timeoutMs);
  }
}

TEST(ServiceSettingsValues, FirstStartIsReportedOnce) {
  ServiceKeyRoot root;
  CServiceSettings s;
  SetDword(u"", u"firstStart", 1);
  // Taking the flag deletes its value, so the answer is TRUE once and the second call below finds
  // nothing.
  EXPECT_TRUE(s.TakeFirstStart());
  RawValue gone;
  EXPECT_FALSE(GetRaw(u"", u"firstStart", &gone));
  EXPECT_FALSE(s.TakeFirstStart());
}

// ---- port names and nicknames -----------------------------------------------------------------

// Names for ports without one stop at "MaxPortNames" (1 to 4096, 1024 when absent); a stored
// name can still be changed, and clearing one deletes it, which frees its slot. An import
// bringing more names than fit takes the rest of the file and the names up to the cap, and
// says how many it left out.
TEST(ServiceSettingsPortNames, NamesForNewPortsStopAtTheCap) {
  struct Case {
    const char* name;
    DWORD stored;  // "MaxPortNames"
    size_t cap;
  } cases[] = {
      {"three", 3, 3},
      {"zero takes the lowest bound", 0, 1},
  };
  // Tells whether a key exists, not whether it holds a name. A cleared port must lose its whole
  // subkey, and GetPortName alone could not show that. The handle is closed before returning;
  // afterwards the pointer is just compared with null.
  auto keyExists = [](const char16_t* name) {
    HKEY k = OpenKey(name);
    if (k) RegCloseKey(k);
    return k != nullptr;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceKeyRoot root;
    SetDword(u"", u"MaxPortNames", c.stored);
    CServiceSettings s;
    // Fills the store exactly to the cap. With a cap of 3 the named ports are 0x100, 0x101 and
    // 0x102, so the next new port has to be refused.
    for (size_t i = 0; i < c.cap; ++i) ASSERT_TRUE(s.SetPortName(0x0100 + i, u"hub port")) << i;
    EXPECT_FALSE(s.SetPortName(0x0900, u"one more"));
    EXPECT_TRUE(s.SetPortName(0x0901, u""));  // clearing what is not there stores nothing
    std::u16string name;
    EXPECT_FALSE(s.GetPortName(0x0900, &name));
    EXPECT_FALSE(keyExists(u"PortNames\\Port900"));
    EXPECT_FALSE(keyExists(u"PortNames\\Port901"));
    // The ports already named keep working.
    EXPECT_TRUE(s.SetPortName(0x0100, u"renamed"));
    EXPECT_TRUE(s.GetPortName(0x0100, &name));
    EXPECT_EQ(name, u"renamed");
    // Clearing deletes the name: the slot is free for another port.
    EXPECT_TRUE(s.SetPortName(0x0100, u"  "));
    EXPECT_FALSE(keyExists(u"PortNames\\Port100"));
    EXPECT_FALSE(s.GetPortName(0x0100, &name));
    std::vector<PortNameEntry> list;
    ASSERT_TRUE(s.EnumPortNames(&list));
    // With a cap of 3 two names are left. With a cap of 1 the list is empty, and the enumeration
    // still has to succeed.
    EXPECT_EQ(list.size(), c.cap - 1);
    EXPECT_TRUE(s.SetPortName(0x0900, u"one more"));

    // The store is full again. An import that names two new ports and clears one (listed
    // after the first new one): the cleared slot takes the first, the second is left out,
    // the rest of the file is stored.
    ImportedSettings in;
    in.bHasPort = TRUE;
    in.wPort = 33123;
    // The order is deliberate. If the entries were counted strictly in turn, 0x0200 would meet a
    // full store, because the clearing of 0x0900 comes after it. It must be stored all the same,
    // so clearings count first.
    in.PortNames = {{0x0200, u"new one"}, {0x0900, u""}, {0x0201, u"new two"}};
    // Starts at 99 so that the check below proves the count was really written.
    DWORD next = 0, leftOut = 99;
    ASSERT_TRUE(s.ApplyImport(in, &next, nullptr, &leftOut));
    EXPECT_EQ(leftOut, 1u);
    WORD port = 0;
    EXPECT_TRUE(s.GetPortNumber(&port));
    EXPECT_EQ(port, 33123);
    EXPECT_TRUE(s.GetPortName(0x0200, &name));
    EXPECT_EQ(name, u"new one");
    EXPECT_FALSE(s.GetPortName(0x0201, &name));
    EXPECT_FALSE(s.GetPortName(0x0900, &name));
    ASSERT_TRUE(s.EnumPortNames(&list));
    // One name was cleared and one added, so the store is exactly full again and not above its
    // cap.
    EXPECT_EQ(list.size(), c.cap);
  }
  // Absent: 1024. A file with 1,100 new names stores the first 1,024 of them.
  ServiceKeyRoot root;
  CServiceSettings s;
  ImportedSettings in;
  // The locations start at 0x10000 and rise by one, so the last name that fits is 0x10000 + 1023.
  // The remaining 1100 - 1024 = 76 are reported as left out.
  for (size_t i = 0; i < 1100; ++i) in.PortNames.push_back({0x10000 + i, u"imported"});
  DWORD next = 0, leftOut = 0;
  ASSERT_TRUE(s.ApplyImport(in, &next, nullptr, &leftOut));
  EXPECT_EQ(leftOut, 76u);
  std::u16string name;
  EXPECT_TRUE(s.GetPortName(0x10000 + 1023, &name));
  EXPECT_FALSE(s.GetPortName(0x10000 + 1024, &name));
  EXPECT_FALSE(s.SetPortName(0x0100, u"one more"));
  // The cap limits new names. A port that already has one can be renamed even while the store is
  // full.
  EXPECT_TRUE(s.SetPortName(0x10000, u"renamed"));
}

TEST(ServiceSettingsPortNames, EnumerateTrimAndRefuse) {
  ServiceKeyRoot root;
  CServiceSettings s;
  ASSERT_TRUE(s.SetPortName(0x010203ull, u"  Desk hub  "));
  // An empty name stored by an older installation is still a named port; clearing one now
  // stores nothing.
  SetRaw(u"PortNames\\Portff01", u"PortName", REG_SZ, Sz(u""));
  ASSERT_TRUE(s.SetPortName(0xFF02ull, u""));
  // A subkey whose name is no location and one without "PortName" are not ports.
  SetRaw(u"PortNames\\Portzz", u"PortName", REG_SZ, Sz(u"bad"));
  // The second argument creates the key, which leaves a port subkey without any value in it.
  HKEY k = OpenKey(u"PortNames\\Port55", true);
  RegCloseKey(k);
  std::u16string name;
  EXPECT_TRUE(s.GetPortName(0x010203ull, &name));
  EXPECT_EQ(name, u"Desk hub");
  std::vector<PortNameEntry> list;
  ASSERT_TRUE(s.EnumPortNames(&list));
  // This count also proves that the port with the empty name was listed. The map lookup below
  // would create an empty entry for a missing location and so could not tell the difference.
  ASSERT_EQ(list.size(), 2u);
  std::map<ULONGLONG, std::u16string> byLocation;
  for (auto& e : list) byLocation[e.u64Location] = e.sName;
  EXPECT_EQ(byLocation[0x010203ull], u"Desk hub");
  EXPECT_EQ(byLocation[0xFF01ull], u"");
  // 254 characters fit the 510-byte read; 255 would not be readable and are refused.
  EXPECT_TRUE(s.SetPortName(7, std::u16string(254, u'x')));
  EXPECT_TRUE(s.GetPortName(7, &name));
  EXPECT_EQ(name.size(), 254u);
  EXPECT_FALSE(s.SetPortName(8, std::u16string(255, u'x')));
  EXPECT_FALSE(s.GetPortName(8, &name));
}

TEST(ServiceSettingsNickNames, KeyFormAndDeletion) {
  ServiceKeyRoot root;
  CServiceSettings s;
  EXPECT_EQ(CServiceSettings::NickNameKey(0x1D6B, 0x0002, 0x0510, 0x0103, "SER1"), u"1d6b_2_510_SER1");
  // Without a serial: the port location in hexadecimal.
  EXPECT_EQ(CServiceSettings::NickNameKey(0x1D6B, 0x0002, 0x0510, 0x0A0103, ""), u"1d6b_2_510_a0103");
  std::string longSerial(255, 'S');
  // The value name is cut at 200 characters. Here "1_2_3_" takes 6 of them, which leaves 194 for
  // the serial.
  EXPECT_EQ(CServiceSettings::NickNameKey(1, 2, 3, 0, longSerial.c_str()).size(), 200u);

  // The empty serial makes the port location the last part of the value name, so 0x0204 becomes
  // "204". Such a nickname belongs to the port the device is plugged into.
  DeviceInfo dev = MakeInfo(0x046d, 0xc52b, "", 0x0204);
  ASSERT_TRUE(s.SetNickName(dev, u"Mouse"));
  RawValue v;
  ASSERT_TRUE(GetRaw(u"NickNames", u"46d_c52b_100_204", &v));
  std::u16string nick;
  EXPECT_TRUE(s.GetNickName(dev, &nick));
  EXPECT_EQ(nick, u"Mouse");
  EXPECT_TRUE(s.SetNickName(dev, u""));
  EXPECT_FALSE(s.GetNickName(dev, &nick));
  EXPECT_TRUE(s.SetNickName(dev, u""));  // deleting what is not there succeeds too
}

TEST(ServiceSettingsNickNames, LegacyEntriesAreFoundAndMigrated) {
  ServiceKeyRoot root;
  CServiceSettings s;
  // The older form keeps numbered subkeys and a count beside them. Name0 and Name2 describe the
  // same device on purpose, to show which one each call picks.
  SetDword(u"", u"NumOfNickNames", 3);
  SetRaw(u"NickNames\\Name0", u"DeviceInfo", REG_SZ, Sz(u"USB\\VID_1&PID_2\\A"));
  SetRaw(u"NickNames\\Name0", u"Name", REG_SZ, Sz(u"first"));
  SetRaw(u"NickNames\\Name1", u"DeviceInfo", REG_SZ, Sz(u"USB\\VID_1&PID_2\\B"));
  SetRaw(u"NickNames\\Name1", u"Name", REG_SZ, Sz(u"other"));
  SetRaw(u"NickNames\\Name2", u"DeviceInfo", REG_SZ, Sz(u"USB\\VID_1&PID_2\\A"));
  SetRaw(u"NickNames\\Name2", u"Name", REG_SZ, Sz(u"last"));
  std::u16string name;
  EXPECT_TRUE(s.GetLegacyNickName(u"USB\\VID_1&PID_2\\A", &name));
  EXPECT_EQ(name, u"last");  // the last equal entry
  EXPECT_FALSE(s.GetLegacyNickName(u"USB\\VID_9", &name));
  // An empty name removes the first matching entry.
  EXPECT_TRUE(s.MigrateLegacyNickName(u"USB\\VID_1&PID_2\\A", u""));
  HKEY k = OpenKey(u"NickNames\\Name0");
  EXPECT_EQ(k, nullptr);
  if (k) RegCloseKey(k);
  // Unknown device with a name: a new entry, counted.
  EXPECT_TRUE(s.MigrateLegacyNickName(u"USB\\VID_7", u"new"));
  RawValue count;
  ASSERT_TRUE(GetRaw(u"", u"NumOfNickNames", &count));
  // The count went from 3 to 4, so removing Name0 did not lower it. It bounds the numbers in use
  // and is not the number of entries left.
  EXPECT_EQ(count.data, Dword(4));
  EXPECT_TRUE(s.GetLegacyNickName(u"USB\\VID_7", &name));
  EXPECT_EQ(name, u"new");
}

// ---- identifications and rules ---------------------------------------------------------------

TEST(ServiceSettingsRules, DeviceInfoGoldenBytes) {
  DeviceInfo d = MakeInfo(0x1234, 0xABCD, "SN-1", 0x0000000000030201ull);
  d.bcdDevice = 0x0210;
  // 0xFFFF needs both bytes of a field, which shows that class, subclass and protocol are stored
  // as 16-bit numbers.
  d.devclass = {{3, 1, 2}, {0xFFFF, 0, 0xFFFF}};
  d.devinterface = {0, 2};
  std::vector<BYTE> b = CServiceSettings::WriteDeviceInfo(d);
  // Two counts take 8 bytes, the fixed fields 273, and one zero byte ends the value, which makes
  // 282. Two triples of 6 bytes add 12 and two interface numbers of 4 bytes add 8.
  ASSERT_EQ(b.size(), 282u + 12 + 8);
  std::vector<BYTE> want(b.size(), 0);
  auto put = [&](size_t off, std::vector<BYTE> bytes) { std::copy(bytes.begin(), bytes.end(), want.begin() + off); };
  // The counts come first, triples before interfaces. The serial then fills 255 bytes from offset
  // 14, so the port path starts at 269, unaligned, and the interface count at 277.
  put(0, Dword(2));
  put(4, Dword(2));
  put(8, {0x34, 0x12, 0xCD, 0xAB, 0x10, 0x02});
  put(14, {'S', 'N', '-', '1'});
  // The port path is a 64-bit number with its low byte first, so 0x030201 is stored as 01 02 03
  // followed by five zeros.
  put(269, {0x01, 0x02, 0x03, 0, 0, 0, 0, 0});
  put(277, Dword(0xFFFFFFFF));
  put(281, {3, 0, 1, 0, 2, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF});
  put(293, Dword(0));
  put(297, Dword(2));
  EXPECT_EQ(b, want);

  DeviceInfo back;
  ASSERT_TRUE(CServiceSettings::ReadDeviceInfo(b.data(), DWORD(b.size()), &back, 3));
  EXPECT_EQ(back.Vid, 0x1234);
  EXPECT_EQ(back.Pid, 0xABCD);
  EXPECT_EQ(back.bcdDevice, 0x0210);
  EXPECT_STREQ(back.Serial, "SN-1");
  EXPECT_EQ(back.PortPath(), 0x030201ull);
  EXPECT_EQ(back.devclass, d.devclass);
  EXPECT_EQ(back.devinterface, d.devinterface);
}

TEST(ServiceSettingsRules, DeviceInfoOlderFormsAndDamagedValues) {
  // Version 1: no counts; whole triples, then a remainder of at least 4 bytes is one number.
  std::vector<BYTE> v1(273 + 6 + 6 + 5, 0);
  v1[0] = 0x11;
  v1[2] = 0x22;
  v1[273] = 8;   // class 8
  v1[279] = 9;   // class 9
  v1[285] = 4;   // interface 4
  DeviceInfo d;
  ASSERT_TRUE(CServiceSettings::ReadDeviceInfo(v1.data(), DWORD(v1.size()), &d, 1));
  EXPECT_EQ(d.Vid, 0x11);
  EXPECT_EQ(d.Pid, 0x22);
  ASSERT_EQ(d.devclass.size(), 2u);
  EXPECT_EQ(d.devclass[1].Class, 9);
  ASSERT_EQ(d.devinterface.size(), 1u);
  EXPECT_EQ(d.devinterface[0], 4u);
  // Too short; a counted value must also hold its counts before the fixed fields (281 bytes),
  // and is never read past its end.
  for (DWORD size : {279u, 280u}) {
    std::vector<BYTE> shortValue(size, 0);
    EXPECT_FALSE(CServiceSettings::ReadDeviceInfo(shortValue.data(), size, &d, 3)) << size;
  }
  std::vector<BYTE> v1Fixed(280, 0);
  // The same 280 bytes that fail as version 3 pass as version 1, which has no counts and therefore
  // needs 8 bytes fewer. The caller must pass the version stored beside the value.
  EXPECT_TRUE(CServiceSettings::ReadDeviceInfo(v1Fixed.data(), DWORD(v1Fixed.size()), &d, 1));
  // Counts that promise more than the value holds: only whole elements are read.
  DeviceInfo src = MakeInfo(1, 2, "", kNoPortPath);
  src.devclass = {{1, 1, 1}};
  std::vector<BYTE> b = CServiceSettings::WriteDeviceInfo(src);
  // The value is 288 bytes long, so 7 bytes follow the fixed fields at 281. They hold one whole
  // triple and a single spare byte, too little for an interface number. The false counts must not
  // lead to a read beyond that or to a huge allocation.
  b[0] = 0xFF;
  b[1] = 0xFF;
  b[2] = 0xFF;
  b[3] = 0xFF;  // n = 4G
  b[4] = 0xFF;  // m = 255
  ASSERT_TRUE(CServiceSettings::ReadDeviceInfo(b.data(), DWORD(b.size()), &d, 3));
  EXPECT_EQ(d.devclass.size(), 1u);
  EXPECT_TRUE(d.devinterface.empty());
}

TEST(ServiceSettingsRules, SaveAndLoadRoundTripWithTagsAndLifetimes) {
  ServiceKeyRoot root;
  CServiceSettings s;
  CDevTagStorage tags;
  std::vector<UsbDevRule> list;
  list.push_back(MakeRule(0x1111, "A", u"first"));
  // This rule sits in the middle so that leaving it out tests the numbering: the third rule has to
  // move up to Rule1.
  list.push_back(MakeRule(0x2222, "B", u"until restart", 2));
  list.push_back(MakeRule(0x3333, "C", u"until unplug", 1));
  list[0].RuleId = 10;
  list[2].RuleId = 12;
  list[2].Info.devclass = {{8, 6, 0x50}};
  list[2].Info.devinterface = {1};
  // These non-default values must survive the memcmp after loading. 4 is not one of the caching
  // levels that loading replaces with 10.
  list[2].Rule.CachingLevel = 4;
  list[2].Rule.PostponeShare = 1;
  ASSERT_TRUE(tags.SetTagsFromText(kTagOwnerRule, 10, u"Lab, printers", &list[0].Tags));
  ASSERT_TRUE(s.SaveRules(list, &tags));

  RawValue v;
  ASSERT_TRUE(GetRaw(u"", u"NumOfRules", &v));
  // The rule count is a 4-byte REG_BINARY and not a REG_DWORD, so code that filters on the type
  // has to expect that. Two of the three rules were stored.
  EXPECT_EQ(v, (RawValue{REG_BINARY, Dword(2)}));
  ASSERT_TRUE(GetRaw(u"Rules\\Rule0", u"Version", &v));
  EXPECT_EQ(v, (RawValue{REG_DWORD, Dword(3)}));
  ASSERT_TRUE(GetRaw(u"Rules\\Rule0", u"DeviceRule", &v));
  EXPECT_EQ(v.type, REG_BINARY);
  EXPECT_EQ(v.data.size(), 2068u);
  ASSERT_TRUE(GetRaw(u"Rules\\Rule0", u"Tags", &v));
  // The tag text is rebuilt from the parsed tags, so the blank after the comma is gone.
  EXPECT_EQ(v, (RawValue{REG_SZ, Sz(u"Lab,printers")}));
  EXPECT_FALSE(GetRaw(u"Rules\\Rule1", u"Tags", &v));  // no tags: no value
  ASSERT_TRUE(GetRaw(u"Rules", u"DisableShareAll", &v));
  EXPECT_EQ(v, (RawValue{REG_DWORD, Dword(0)}));
  EXPECT_FALSE(GetRaw(u"Rules\\Rule2", u"Version", &v));

  // A second, empty tag storage proves that the tags came from the store and not from memory
  // shared with the save.
  CDevTagStorage tags2;
  std::vector<UsbDevRule> loaded;
  DWORD next = 99;
  BOOL disable = TRUE;
  ASSERT_TRUE(s.LoadRules(&loaded, &next, &disable, &tags2));
  EXPECT_FALSE(disable);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(next, 2u);
  // Ids are given anew from the position in the store, so the old ids 10 and 12 are lost and tags
  // must be attached to the new ones. The next free id is 2.
  EXPECT_EQ(loaded[0].RuleId, 0u);
  EXPECT_EQ(loaded[1].RuleId, 1u);
  EXPECT_EQ(tags2.TagsToText(kTagOwnerRule, loaded[0].Tags), u"Lab,printers");
  EXPECT_EQ(std::memcmp(&loaded[0].Rule, &list[0].Rule, sizeof(DeviceRule)), 0);
  EXPECT_EQ(std::memcmp(&loaded[1].Rule, &list[2].Rule, sizeof(DeviceRule)), 0);
  EXPECT_EQ(loaded[1].Info.devclass, list[2].Info.devclass);
  EXPECT_EQ(loaded[1].Info.devinterface, list[2].Info.devinterface);
  EXPECT_EQ(PalRegOpenKeyCount(), 0u);
}

// A stored rule whose identification is cut short cannot be read: the load names its key and
// goes on with the others, and no save writes over it or numbers another rule into its place,
// an import's save included.
TEST(ServiceSettingsRules, UnreadableRuleKeepsItsKeyAndValuesThroughSaves) {
  ServiceKeyRoot root;
  CServiceSettings s;
  ASSERT_TRUE(s.SaveRules({MakeRule(0x1111, "A", u"first"), MakeRule(0x2222, "B", u"cut"),
                           MakeRule(0x3333, "C", u"third")},
                          nullptr));
  RawValue info;
  ASSERT_TRUE(GetRaw(u"Rules\\Rule1", u"DeviceInfo", &info));
  // 100 bytes are fewer than the 281 that a version 3 identification needs, so it cannot be
  // parsed.
  info.data.resize(100);
  ASSERT_TRUE(SetRaw(u"Rules\\Rule1", u"DeviceInfo", REG_BINARY, info.data));
  ASSERT_TRUE(SetRaw(u"Rules\\Rule1", u"Extra", REG_SZ, Sz(u"kept too")));
  // Picks one key's entries out of a snapshot. The "|" after the key keeps a name such as "rule10"
  // from matching "rule1". Snapshot names are in lower case.
  auto ruleKey = [](const Snapshot& all, const std::string& key) {
    Snapshot part;
    for (const auto& [name, value] : all)
      if (name.rfind(key + "|", 0) == 0) part[name] = value;
    return part;
  };
  const Snapshot cut = ruleKey(TakeSnapshot(), "\\rules\\rule1");
  ASSERT_EQ(cut.size(), 5u);  // Version, DeviceInfo, DeviceRule, Extra and the key itself

  std::vector<UsbDevRule> loaded;
  std::vector<std::u16string> unreadable;
  DWORD next = 0;
  BOOL disable = FALSE;
  ASSERT_TRUE(s.LoadRules(&loaded, &next, &disable, nullptr, &unreadable));
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(unreadable, std::vector<std::u16string>{u"Rules\\Rule1"});

  // A rule added (the list as the engine then saves it) and the same through an import.
  loaded.push_back(MakeRule(0x4444, "D", u"added"));
  ASSERT_TRUE(s.SaveRules(loaded, nullptr));
  EXPECT_EQ(ruleKey(TakeSnapshot(), "\\rules\\rule1"), cut);
  RawValue v;
  ASSERT_TRUE(GetRaw(u"", u"NumOfRules", &v));
  // Three rules were saved around the kept key, into Rule0, Rule2 and Rule3. The count covers the
  // highest number in use, so it is 4 even though only three rules can be read.
  EXPECT_EQ(v, (RawValue{REG_BINARY, Dword(4)}));
  ImportedSettings in;
  in.Rules = {MakeRule(0x5555, "E", u"imported")};
  ASSERT_TRUE(s.ApplyImport(in, &next, nullptr));
  EXPECT_EQ(ruleKey(TakeSnapshot(), "\\rules\\rule1"), cut);

  std::vector<UsbDevRule> again;
  // The list of unreadable keys still holds its entry from the first load. Exactly one is expected
  // again, so each load replaces the list and does not add to it.
  ASSERT_TRUE(s.LoadRules(&again, &next, &disable, nullptr, &unreadable));
  // An import with rules replaces the readable ones: the three saved before are gone and the
  // imported one is left.
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Info.Vid, 0x5555);
  EXPECT_EQ(unreadable, std::vector<std::u16string>{u"Rules\\Rule1"});
  ASSERT_TRUE(s.SaveRules({}, nullptr));
  ASSERT_TRUE(GetRaw(u"", u"NumOfRules", &v));
  // No readable rule is left, but the count must still reach past Rule1. With 0 stored, later
  // loads would not look at that key at all.
  EXPECT_EQ(v, (RawValue{REG_BINARY, Dword(2)}));
  EXPECT_EQ(ruleKey(TakeSnapshot(), "\\rules\\rule1"), cut);
}

// Whatever keeps the load from reading a stored rule, the save agrees and keeps its key as it
// is: a rule the save took for readable would be dropped from the store.
TEST(ServiceSettingsRules, SavesKeepEveryKindOfUnreadableRule) {
  // Returns the damage as a closure, to be run once the rules are in the store. It captures the
  // name pointer by value, which is sound because string literals live as long as the program.
  auto deleteValue = [](const char16_t* name) {
    return [name] {
      yorbkit::hkey_holder key(OpenKey(u"Rules\\Rule1"));
      ASSERT_EQ(RegDeleteValueW(key.Get(), name), ERROR_SUCCESS);
    };
  };
  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"DeviceInfo missing", deleteValue(u"DeviceInfo")},
      {"DeviceInfo cut short",
       [] { ASSERT_TRUE(SetRaw(u"Rules\\Rule1", u"DeviceInfo", REG_BINARY, std::vector<BYTE>(100, 1))); }},
      {"DeviceRule missing", deleteValue(u"DeviceRule")},
      {"DeviceRule above 1 MiB",
       [] { ASSERT_TRUE(SetRaw(u"Rules\\Rule1", u"DeviceRule", REG_BINARY, std::vector<BYTE>((1 << 20) + 1, 7))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceKeyRoot root;
    CServiceSettings s;
    ASSERT_TRUE(s.SaveRules({MakeRule(0x1111, "A", u"first"), MakeRule(0x2222, "B", u"damaged"),
                             MakeRule(0x3333, "C", u"third")},
                            nullptr));
    c.damage();
    // Taken after the damage, so the comparison covers the damaged key as well as its neighbours.
    Snapshot before = TakeSnapshot();
    std::vector<UsbDevRule> loaded;
    std::vector<std::u16string> unreadable;
    DWORD next = 0;
    BOOL disable = FALSE;
    ASSERT_TRUE(s.LoadRules(&loaded, &next, &disable, nullptr, &unreadable));
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(unreadable, std::vector<std::u16string>{u"Rules\\Rule1"});
    ASSERT_TRUE(s.SaveRules(loaded, nullptr));
    // The same store again: Rule1 as it was, the others rewritten from what was loaded.
    EXPECT_EQ(TakeSnapshot(), before);
  }
}

// A stored rule's values load whatever their size up to the load's bound (1 MiB): the bytes
// past what the load uses are left alone, and none of them is cut short.
TEST(ServiceSettingsRules, RuleValuesLoadWhateverTheirSizeWithinTheBound) {
  // The sizes lie just below, at and just above 4096, then well beyond it, and finally at the
  // accepted bound itself. One byte more than the last makes the rule unreadable, as the test
  // before shows.
  for (size_t size : {size_t(4095), size_t(4096), size_t(4097), size_t(70000), size_t(1) << 20}) {
    SCOPED_TRACE(size);
    ServiceKeyRoot root;
    CServiceSettings s;
    ASSERT_TRUE(s.SaveRules({MakeRule(0x1111, "A", u"first")}, nullptr));
    for (const char16_t* name : {u"DeviceInfo", u"DeviceRule"}) {
      RawValue v;
      ASSERT_TRUE(GetRaw(u"Rules\\Rule0", name, &v));
      // Guards the resize below, which would otherwise cut the value short where it is meant to
      // pad it.
      ASSERT_LE(v.data.size(), size);
      // Zero padding adds no classes or interfaces, because their counts at the start of the
      // identification stay 0.
      v.data.resize(size, 0);
      ASSERT_TRUE(SetRaw(u"Rules\\Rule0", name, REG_BINARY, v.data));
    }
    std::vector<UsbDevRule> loaded;
    std::vector<std::u16string> unreadable;
    DWORD next = 0;
    BOOL disable = FALSE;
    ASSERT_TRUE(s.LoadRules(&loaded, &next, &disable, nullptr, &unreadable));
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_TRUE(unreadable.empty());
    EXPECT_EQ(loaded[0].Info.Vid, 0x1111);
    EXPECT_EQ(std::u16string(loaded[0].Rule.RuleName), u"first");
  }
}

TEST(ServiceSettingsRules, DisableShareAllSurvivesSavesAndReadsAsZeroWhenMissing) {
  ServiceKeyRoot root;
  CServiceSettings s;
  std::vector<UsbDevRule> list{MakeRule(1, "x", u"r")};
  ASSERT_TRUE(s.SaveRules(list, nullptr));
  ASSERT_TRUE(s.SetDisableShareAll(FALSE));  // stored as 1
  // The first save had to create the flag as 0. This one finds a stored 1 and must leave it alone.
  ASSERT_TRUE(s.SaveRules(list, nullptr));
  std::vector<UsbDevRule> loaded;
  DWORD next;
  BOOL disable = FALSE;
  ASSERT_TRUE(s.LoadRules(&loaded, &next, &disable, nullptr));
  EXPECT_TRUE(disable);
  EXPECT_EQ(loaded.size(), 1u);
  // Without the value the rules still load (the value reads as 0), so that a later save
  // cannot write an empty list over them.
  yorbkit::hkey_holder rules(OpenKey(u"Rules"));
  RegDeleteValueW(rules.Get(), u"DisableShareAll");
  // The handle is released before the load opens the same key for itself.
  rules.Close();
  ASSERT_TRUE(s.LoadRules(&loaded, &next, &disable, nullptr));
  EXPECT_FALSE(disable);
  EXPECT_EQ(loaded.size(), 1u);
}

TEST(ServiceSettingsRules, OlderVersionsAndCachingLevelsAreNormalised) {
  ServiceKeyRoot root;
  CServiceSettings s;
  SetDword(u"Rules", u"DisableShareAll", 0);
  SetRaw(u"", u"NumOfRules", REG_BINARY, Dword(4));
  DeviceInfo d = MakeInfo(5, 6, "v", kNoPortPath);
  std::vector<BYTE> info3 = CServiceSettings::WriteDeviceInfo(d);
  // Version 1: no counts; one triple and one interface number after the fixed fields.
  std::vector<BYTE> info1(info3.begin() + 8, info3.begin() + 281);
  info1.insert(info1.end(), {3, 0, 0, 0, 0, 0, 1, 0, 0, 0});
  DeviceRule full;
  full.RuleTTL = 0;
  std::memset(full.Reserved, 0, 3);
  PalStrCopyW(full.NewName, 256, u"named");
  full.PostponeShare = 1;
  std::vector<BYTE> block(sizeof(DeviceRule));
  std::memcpy(block.data(), &full, block.size());
  // Rule0: version 1 with a 1032-byte block.
  SetRaw(u"Rules\\Rule0", u"DeviceInfo", REG_BINARY, info1);
  // 1032 bytes end right before the new serial, so this block has no new name, caching level or
  // postpone flag. The loader has to supply those: level 10, the others empty or 0.
  SetRaw(u"Rules\\Rule0", u"DeviceRule", REG_BINARY, std::vector<BYTE>(block.begin(), block.begin() + 1032));
  // Rule1: version 2 keeps no PostponeShare.
  SetDword(u"Rules\\Rule1", u"Version", 2);
  SetRaw(u"Rules\\Rule1", u"DeviceInfo", REG_BINARY, info3);
  SetRaw(u"Rules\\Rule1", u"DeviceRule", REG_BINARY, block);
  // Rule2: caching level 0 -> 10; Rule3: 11 -> 10; a key without DeviceRule is skipped.
  for (int k : {2, 3}) {
    DeviceRule r = full;
    r.CachingLevel = k == 2 ? 0 : 11;
    std::vector<BYTE> b(sizeof(r));
    std::memcpy(b.data(), &r, b.size());
    std::u16string key = k == 2 ? u"Rules\\Rule2" : u"Rules\\Rule3";
    SetDword(key, u"Version", 3);
    SetRaw(key, u"DeviceInfo", REG_BINARY, info3);
    SetRaw(key, u"DeviceRule", REG_BINARY, b);
  }
  SetDword(u"Rules\\Rule3", u"Version", 3);
  std::vector<UsbDevRule> loaded;
  DWORD next;
  BOOL disable;
  ASSERT_TRUE(s.LoadRules(&loaded, &next, &disable, nullptr));
  ASSERT_EQ(loaded.size(), 4u);
  EXPECT_EQ(loaded[0].Rule.CachingLevel, 10u);
  EXPECT_EQ(loaded[0].Rule.PostponeShare, 0);
  EXPECT_EQ(loaded[0].Rule.NewName[0], 0);
  EXPECT_EQ(loaded[0].Info.Vid, 5);
  EXPECT_EQ(loaded[1].Rule.PostponeShare, 0);
  // A version 2 block is full length, so its new name "named" is kept while its postpone flag is
  // dropped.
  EXPECT_EQ(FieldLen(loaded[1].Rule.NewName), 5u);
  EXPECT_EQ(loaded[2].Rule.CachingLevel, 10u);
  EXPECT_EQ(loaded[3].Rule.CachingLevel, 10u);
}

TEST(ServiceSettingsRules, DevicePassIsProtectedAtRestAndOlderFormsAreUpgraded) {
  ServiceKeyRoot root;
  CServiceSettings s;
  UsbDevRule r = MakeRule(1, "p", u"protected");
  // In memory the password is base64 text, not clear text. The checks below therefore look for
  // both forms in the stored block.
  const std::u16string memory = MemoryPass("s3cret-device");
  PalStrCopyW(r.Rule.DevicePass, 256, memory);
  ASSERT_TRUE(s.SaveRules({r}, nullptr));
  RawValue v;
  ASSERT_TRUE(GetRaw(u"Rules\\Rule0", u"DeviceRule", &v));
  EXPECT_FALSE(Contains(v.data, Utf16Bytes(memory)));
  EXPECT_FALSE(Contains(v.data, Bytes("s3cret-device")));
  // The password field starts at byte 512, after the 256-unit rule name. The two marker bytes form
  // the UTF-16 unit 0xFDD0, a Unicode noncharacter that base64 text cannot contain, so the two
  // stored forms cannot be confused.
  EXPECT_EQ(v.data[512], 0xD0);  // protected-form marker
  EXPECT_EQ(v.data[513], 0xFD);
  std::vector<UsbDevRule> loaded;
  DWORD next;
  BOOL disable;
  ASSERT_TRUE(s.LoadRules(&loaded, &next, &disable, nullptr));
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(std::u16string(loaded[0].Rule.DevicePass), memory);

  // An older installation's base64 form is read and replaced at once.
  std::vector<BYTE> old = v.data;
  // The whole 512-byte field is cleared first, otherwise sealed bytes would remain behind the
  // shorter base64 text.
  std::fill(old.begin() + 512, old.begin() + 1024, 0);
  std::vector<BYTE> text = Utf16Bytes(memory);
  std::copy(text.begin(), text.end(), old.begin() + 512);
  SetRaw(u"Rules\\Rule0", u"DeviceRule", REG_BINARY, old);
  // Loading writes to the store here: it reads the older form and saves the sealed one in its
  // place, which the raw read below confirms.
  ASSERT_TRUE(s.LoadRules(&loaded, &next, &disable, nullptr));
  EXPECT_EQ(std::u16string(loaded[0].Rule.DevicePass), memory);
  ASSERT_TRUE(GetRaw(u"Rules\\Rule0", u"DeviceRule", &v));
  EXPECT_FALSE(Contains(v.data, Utf16Bytes(memory)));

  // A block that cannot be opened (another computer's key) never becomes "no password": the
  // rule is loaded disabled.
  v.data[520] ^= 0x55;
  SetRaw(u"Rules\\Rule0", u"DeviceRule", REG_BINARY, v.data);
  ASSERT_TRUE(s.LoadRules(&loaded, &next, &disable, nullptr));
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].Rule.Enable, 0);
}

// ---- callbacks --------------------------------------------------------------------------------

TEST(ServiceSettingsCallbacks, StoredFormRoundTripAndProtectedPasswords) {
  ServiceKeyRoot root;
  CServiceSettings s;
  std::vector<CallbackInfo> list(3);
  PalStrCopyW(list[0].szHost, 256, u"client.example");
  list[0].wPort = 33001;
  list[0].nCallbackId = 17;
  PalStrCopyW(list[0].szCallbackMessage, 256, u"hello");
  list[0].dwPasswordSet = 1;
  PalStrCopyW(list[0].szPassword, 256, u"cb-secret");
  // Placed in the middle so that skipping it shows up in the numbering: the third entry must be
  // stored and loaded as number 1.
  list[1].nState = eCallbackRemoved;  // not stored
  PalStrCopyW(list[2].szHost, 256, u"10.0.0.2");
  list[2].dwPasswordSet = 1;
  // A long non-ASCII password does not fit the record's field sealed: it is kept beside it.
  std::u16string longPass(255, u'\u20AC');
  PalStrCopyW(list[2].szPassword, 256, longPass);
  ASSERT_TRUE(s.SaveCallbacks(list));

  RawValue v;
  ASSERT_TRUE(GetRaw(u"", u"NumOfCallbacks", &v));
  EXPECT_EQ(v, (RawValue{REG_BINARY, Dword(2)}));
  // The subkey is spelled "Clallback", and that spelling is part of the stored form. Changing it
  // would leave existing callbacks unfound.
  ASSERT_TRUE(GetRaw(u"Callback\\Clallback0", u"CallbackInfo", &v));
  // The record is id (4 bytes), host (512), port (2), message (512), 2 bytes of padding, the
  // password flag at 1032 and the password field from 1036 to the end.
  ASSERT_EQ(v.data.size(), 1548u);
  EXPECT_EQ(std::vector<BYTE>(v.data.begin(), v.data.begin() + 4), Dword(17));
  EXPECT_EQ(std::vector<BYTE>(v.data.begin() + 4, v.data.begin() + 8), (std::vector<BYTE>{'c', 0, 'l', 0}));
  // 33001 is 0x80E9, stored low byte first as E9 80.
  EXPECT_EQ(v.data[516], 0xE9);  // 33001
  EXPECT_EQ(v.data[517], 0x80);
  EXPECT_EQ(v.data[518], 'h');
  EXPECT_EQ(std::vector<BYTE>(v.data.begin() + 1032, v.data.begin() + 1036), Dword(1));
  EXPECT_FALSE(Contains(v.data, Utf16Bytes(u"cb-secret")));
  EXPECT_FALSE(Contains(v.data, Bytes("cb-secret")));

  std::vector<CallbackInfo> loaded;
  ASSERT_TRUE(s.LoadCallbacks(&loaded));
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].nId, 0);
  // The state is not carried over from the saved list: a loaded callback starts as new. Its nId is
  // its position in the store, while nCallbackId keeps the stored 17.
  EXPECT_EQ(loaded[0].nState, eCallbackNew);
  EXPECT_EQ(loaded[0].nCallbackId, 17);
  EXPECT_EQ(std::u16string(loaded[0].szHost), u"client.example");
  EXPECT_EQ(loaded[0].wPort, 33001);
  EXPECT_EQ(std::u16string(loaded[0].szCallbackMessage), u"hello");
  EXPECT_EQ(std::u16string(loaded[0].szPassword), u"cb-secret");
  EXPECT_EQ(loaded[1].nId, 1);
  EXPECT_EQ(std::u16string(loaded[1].szPassword), longPass);
}

TEST(ServiceSettingsCallbacks, OlderClearPasswordIsReadAndReplaced) {
  ServiceKeyRoot root;
  CServiceSettings s;
  // A hand-made record of the older form, with an empty message and a host of one letter. Its
  // password flag is left at 0, and the password must be read and replaced all the same.
  std::vector<BYTE> rec(1548, 0);
  rec[4] = 'h';
  std::vector<BYTE> pw = Utf16Bytes(u"clearpw");
  std::copy(pw.begin(), pw.end(), rec.begin() + 1036);
  SetRaw(u"Callback\\Clallback0", u"CallbackInfo", REG_BINARY, rec);
  SetRaw(u"", u"NumOfCallbacks", REG_BINARY, Dword(1));
  std::vector<CallbackInfo> loaded;
  ASSERT_TRUE(s.LoadCallbacks(&loaded));
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(std::u16string(loaded[0].szPassword), u"clearpw");
  RawValue v;
  ASSERT_TRUE(GetRaw(u"Callback\\Clallback0", u"CallbackInfo", &v));
  EXPECT_FALSE(Contains(v.data, pw));
}

// ---- password and certificates ---------------------------------------------------------------

TEST(ServiceSettingsPassword, ProtectedStoredFormRoundTripAndOlderClearForm) {
  ServiceKeyRoot root;
  CServiceSettings s;
  PasswordSettings p = {};
  p.UsePassword = 1;
  PalStrCopyW(p.Password, 256, u"server-pass");
  ASSERT_TRUE(s.SetPassword(p));
  RawValue v;
  ASSERT_TRUE(GetRaw(u"", u"Password", &v));
  EXPECT_EQ(v.type, REG_BINARY);
  EXPECT_FALSE(Contains(v.data, Utf16Bytes(u"server-pass")));
  ASSERT_TRUE(GetRaw(u"", u"UsePassword", &v));
  EXPECT_EQ(v, (RawValue{REG_DWORD, Dword(1)}));
  PasswordSettings back = {};
  ASSERT_TRUE(s.GetPassword(&back));
  EXPECT_EQ(back.UsePassword, 1u);
  EXPECT_EQ(std::u16string(back.Password), u"server-pass");

  // Flag 0 and an empty password: the flag is stored, the password stays.
  PasswordSettings off = {};
  ASSERT_TRUE(s.SetPassword(off));
  ASSERT_TRUE(s.GetPassword(&back));
  EXPECT_EQ(back.UsePassword, 0u);
  EXPECT_EQ(std::u16string(back.Password), u"server-pass");

  // An older installation's clear REG_SZ: read, then replaced by the protected form.
  SetRaw(u"", u"Password", REG_SZ, Sz(u"legacy"));
  ASSERT_TRUE(s.GetPassword(&back));
  EXPECT_EQ(std::u16string(back.Password), u"legacy");
  ASSERT_TRUE(GetRaw(u"", u"Password", &v));
  EXPECT_EQ(v.type, REG_BINARY);
  // Read a second time because the first read came from the clear text. This one proves that the
  // sealed replacement can be opened again.
  ASSERT_TRUE(s.GetPassword(&back));
  EXPECT_EQ(std::u16string(back.Password), u"legacy");

  // A damaged protected value is a failure, not an empty password.
  v.data.back() ^= 1;
  SetRaw(u"", u"Password", REG_BINARY, v.data);
  EXPECT_FALSE(s.GetPassword(&back));
}

TEST(ServiceSettingsCertificates, RoundTripAndEmptyPathsNotWritten) {
  ServiceKeyRoot root;
  CServiceSettings s;
  CertificateSettings c;
  // The whole struct is compared with memcmp later, so unused path tails and any padding must be
  // zero here, and the getter has to return them as zero too.
  std::memset(&c, 0, sizeof(c));
  c.UseSrvCertificates = 1;
  c.UseMask = eCertVerifyPeer | eCertCheckCommonName;
  PalStrCopyW(c.PathToSrvCert, 260, u"/etc/kelvard/server.pem");
  PalStrCopyW(c.PathToSrvPrivateKey, 260, u"/etc/kelvard/server.key");
  // 259 characters and the terminator fill the 260-unit field exactly, which tests the longest
  // path that fits.
  PalStrCopyW(c.PathToTrustedAuthorityCert, 260, std::u16string(259, u'a'));
  ASSERT_TRUE(s.SetCertificates(c));
  RawValue v;
  EXPECT_FALSE(GetRaw(u"Certificates", u"PathToSrvCertAuthChain", &v));
  ASSERT_TRUE(GetRaw(u"Certificates", u"PathToSrvCert", &v));
  EXPECT_EQ(v, (RawValue{REG_SZ, Sz(u"/etc/kelvard/server.pem")}));
  CertificateSettings back;
  ASSERT_TRUE(s.GetCertificates(&back));
  EXPECT_EQ(std::memcmp(&back, &c, sizeof(c)), 0);
  // Replacing drops paths that are now empty.
  c.PathToSrvPrivateKey[0] = 0;
  // A save replaces the stored set as a whole. Without that, the old key path would stay and be
  // loaded together with the new certificate.
  ASSERT_TRUE(s.SetCertificates(c));
  EXPECT_FALSE(GetRaw(u"Certificates", u"PathToSrvPrivateKey", &v));
}

// ---- adapters -----------------------------------------------------------------------------------

TEST(ServiceSettingsAdapters, NetworkAndPlugViewsReadTheServiceKey) {
  ServiceKeyRoot root;
  CServiceSettings s;
  // The adapters hold a pointer to the settings and not a copy, so the settings object is declared
  // first and destroyed after them.
  CNetSettingsAdapter net(&s);
  CPlugSettingsAdapter plug(&s);
  // Written after the adapters were made: they must read the store at each call and not when they
  // are constructed.
  SetDword(u"", u"PortNumber", 40000);
  SetDword(u"", u"ObtainAddress", 0);
  SetDword(u"", u"WaitActionTimeout", 300);
  WORD port = 0;
  EXPECT_TRUE(net.GetPortNumber(&port));
  EXPECT_EQ(port, 40000);
  EXPECT_EQ(plug.GetObtainAddress(), 0u);
  DWORD ms = 0;
  EXPECT_TRUE(plug.GetWaitActionTimeout(&ms));
  EXPECT_EQ(ms, 300u);
  PasswordSettings p = {};
  p.UsePassword = 1;
  PalStrCopyW(p.Password, 256, u"pw");
  EXPECT_TRUE(net.SetPassword(p));
  PasswordSettings back = {};
  EXPECT_TRUE(net.GetPassword(&back));
  EXPECT_EQ(std::u16string(back.Password), u"pw");
  // Owner marks through the settings.
  EXPECT_TRUE(s.SetDeviceOwner(u"USB\\VID_1&PID_2\\X", kZqDeviceOwner));
  EXPECT_FALSE(s.IsDeviceOwnedByOther(u"USB\\VID_1&PID_2\\X", u"SomeoneElse"));
  EXPECT_TRUE(s.IsDeviceOwnedByOther(u"USB\\VID_1&PID_2\\X", kZqDeviceOwner));
  EXPECT_TRUE(s.ClearDeviceOwner(u"USB\\VID_1&PID_2\\X", kZqDeviceOwner));
  EXPECT_TRUE(s.IsDeviceOwnedByOther(u"USB\\VID_1&PID_2\\X", u"SomeoneElse"));
}

// Pins the 2068-byte rule block. The name is at 0, the password at 512, the mask at 1024, four
// single-byte fields from 1028, the new serial at 1032, the new name at 1544 and the caching
// fields from 2056. Moving or resizing a member of DeviceRule would change what existing
// installations read.
TEST(ServiceSettingsRules, DeviceRuleGoldenBytes) {
  ServiceKeyRoot root;
  CServiceSettings s;
  UsbDevRule r = MakeRule(1, "g", u"AB");
  // Four different bytes make the byte order visible: the low byte 4 is expected first.
  r.Rule.TSmask = 0x01020304;
  r.Rule.Share = 2;
  r.Rule.Enable = 1;
  r.Rule.ForceDisconnect = 1;
  r.Rule.RuleTTL = 1;
  PalStrCopyW(r.Rule.NewSerial, 256, u"S");
  PalStrCopyW(r.Rule.NewName, 256, u"N");
  r.Rule.CachingLevel = 9;
  r.Rule.PostponeShare = 1;
  r.Rule.IsochCachingTime = 0x96;
  ASSERT_TRUE(s.SaveRules({r}, nullptr));
  RawValue v;
  ASSERT_TRUE(GetRaw(u"Rules\\Rule0", u"DeviceRule", &v));
  // Bytes that are not set below must be zero. That includes the password field at 512, so a rule
  // without a password carries no protected-form marker.
  std::vector<BYTE> want(2068, 0);
  auto put = [&](size_t off, std::vector<BYTE> bytes) { std::copy(bytes.begin(), bytes.end(), want.begin() + off); };
  put(0, {'A', 0, 'B', 0});
  put(1024, {4, 3, 2, 1});
  put(1028, {2, 1, 1, 1});
  put(1032, {'S', 0});
  put(1544, {'N', 0});
  put(2056, Dword(9));
  // The flag takes a single byte, and the three reserved bytes after it bring the next number to
  // offset 2064.
  put(2060, {1, 0, 0, 0});
  put(2064, Dword(0x96));
  EXPECT_EQ(v.data, want);
}
