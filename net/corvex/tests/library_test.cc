// The library-wide behaviour of the exported functions: before initialisation, start and
// clean-up, address resolution, the retired functions and the session functions without a
// session proxy.
#include <cstring>
#include <functional>

#include "net/corvex/tests/test_support.h"
#include "pal/errors.h"
#include "pal/text.h"

namespace corvex_test {
namespace {

// Calls the exported functions in three states and checks what each answers and leaves as last
// error. UninitialisedTest supplies only a scoped root, so its tests run before any start or call
// QvInit and QvCleanUp themselves, whereas LibraryFunctionsTest builds on the shared LibraryTest
// fixture. The last error is read straight after the call it belongs to, because a later call may
// overwrite it. The GUID test at the end calls the text helpers directly and uses no fixture.
class UninitialisedTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so each gets its own root. It is destroyed
  // after the body, so a test that starts the library has to clean up before it returns.
  kvtest::ScopedRoot m_root;
};

TEST_F(UninitialisedTest, ExportsFailWithDllInitFailedButRetiredOnesAnswer) {
  BYTE buf[8];
  DWORD n = 4;
  ProtocolParameter p = TcpParam("127.0.0.1", 1);
  // Starts non-null so that the QvResolveAddressW entry can tell a stored null from an untouched
  // pointer.
  ProtocolParameter* out = reinterpret_cast<ProtocolParameter*>(1);
  // Each lambda returns true if the export reported success. The two void exports return false
  // themselves, so for them only the last error is a real check.
  const std::pair<const char*, std::function<bool()>> calls[] = {
      {"QvConnectTo", [&] { return QvConnectTo(&p, 0, 1) != 0; }},
      {"ConnectTo", [&] { return ConnectTo(&p, 0, 1) != 0; }},
      {"QvListenFromW", [&] { return QvListenFromW(&p) != 0; }},
      {"QvGetConnectionHandle", [&] { return QvGetConnectionHandle(QV_HANDLE_TCP | 1) != 0; }},
      {"QvReadData", [&] { return QvReadData(QV_HANDLE_TCP | 1, buf, &n, 1) != 0; }},
      {"ReadData", [&] { return ReadData(QV_HANDLE_TCP | 1, buf, &n, 1) != 0; }},
      {"QvWriteData", [&] { return QvWriteData(QV_HANDLE_TCP | 1, buf, &n, 0) != 0; }},
      {"QvFlushData", [&] { return QvFlushData(0) != 0; }},
      {"QvGetConnectionState", [&] { DWORD s; return QvGetConnectionState(1, &s) != 0; }},
      {"QvResolveAddressW", [&] { return QvResolveAddressW(1, u"x", 1, &out) != 0 || out != nullptr; }},
      {"QvSslCheckCertificate", [&] { return QvSslCheckCertificate(u"/x") != 0; }},
      {"QvForwardPortUPnP", [&] { return QvForwardPortUPnP(1, u"x") != 0; }},
      {"QvStartNotification", [&] { return QvStartNotification() != 0; }},
      {"QvCloseConnection", [&] { QvCloseConnection(QV_HANDLE_TCP | 1); return false; }},
      {"QvRegisterEventNotification", [&] { QvRegisterEventNotification(1, nullptr, nullptr); return false; }},
  };
  for (const auto& [name, call] : calls) {
    // Without this reset, the error left by the previous entry would satisfy the check for this
    // one.
    SetLastError(0);
    EXPECT_FALSE(call()) << name;
    EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED) << name;
  }
  // The retired calls answer the same way without a start: these two return 1, and the enumeration
  // calls below set ERROR_NOT_SUPPORTED instead of the initialisation error.
  EXPECT_EQ(QvListenForTransitConnection(), 1);
  EXPECT_EQ(QvListenForTransitConnectionEx(), 1);
  SetLastError(0);
  EXPECT_EQ(QvStartSessionEnum(), 0);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  SetLastError(0);
  EXPECT_EQ(GetNextSession(), 0);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  SetLastError(0);
  CloseSessionEnum();
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  // Clean-up without a start has nothing to do.
  QvCleanUp();
  // Null is accepted before any start; the check is simply that the call returns.
  QvFreeProtocolParameter(nullptr);
}

TEST_F(UninitialisedTest, InitTwiceThenCleanUpTwice) {
  EXPECT_EQ(QvInit(), 0);
  EXPECT_EQ(InitThreads(), 0);
  EXPECT_TRUE(QvFlushData(0));
  // Starts are not counted: one clean-up undoes both QvInit and InitThreads, as the failing flush
  // below shows.
  QvCleanUp();
  SetLastError(0);
  EXPECT_FALSE(QvFlushData(0));
  EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
  CleanUp();
  // And the library starts again afterwards.
  EXPECT_EQ(QvInit(), 0);
  EXPECT_TRUE(QvFlushData(0));
  QvCleanUp();
}

using LibraryFunctionsTest = LibraryTest;

TEST_F(LibraryFunctionsTest, ResolveAddress) {
  m_resolver.Add("gateway.test", "127.0.0.7");
  struct Case {
    DWORD type;
    const char16_t* text;
    bool ok;
    DWORD error;
    const char* address;
  };
  // Type 1 hands its text through unchanged, even when it is no GUID. Types 2 and 3 end in an IPv4
  // address, and type 5 is refused before the text matters.
  const Case cases[] = {
      {1, u"not a guid at all", true, 0, "not a guid at all"},
      {1, u"01234567-89ab-cdef-0123-456789abcdef", true, 0, "01234567-89ab-cdef-0123-456789abcdef"},
      {2, u"gateway.test", true, 0, "127.0.0.7"},
      {3, u"127.0.0.1", true, 0, "127.0.0.1"},
      {2, u"unknown.test", false, static_cast<DWORD>(WSAHOST_NOT_FOUND), nullptr},
      {5, u"127.0.0.1", false, ERROR_INVALID_PARAMETER, nullptr},
  };
  for (const Case& c : cases) {
    ProtocolParameter* p = reinterpret_cast<ProtocolParameter*>(1);
    // A success must set the last error to 0, not merely leave it alone; the odd starting value
    // exposes a call that forgets.
    SetLastError(0xDEAD);
    BOOL ok = QvResolveAddressW(c.type, c.text, 4242, &p);
    EXPECT_EQ(ok != 0, c.ok) << PalUtf16ToUtf8(c.text);
    EXPECT_EQ(GetLastError(), c.error) << PalUtf16ToUtf8(c.text);
    // On failure the output pointer is nulled, so there is nothing to free and the null address in
    // the table is never read.
    if (!c.ok) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->dwType, c.type);
    EXPECT_EQ(p->dwPort, 4242u);
    EXPECT_EQ(PalUtf16ToUtf8(p->szAddress), c.address);
    QvFreeProtocolParameter(p);
  }
  ProtocolParameter* p = nullptr;
  // Type 1 text that is a GUID is also parsed into guidSession: 01234567 becomes Data1, 89ab
  // becomes Data2 and the final ef lands in Data4[7].
  ASSERT_TRUE(QvResolveAddressW(1, u"01234567-89ab-cdef-0123-456789abcdef", 1, &p));
  EXPECT_EQ(p->guidSession.Data1, 0x01234567u);
  EXPECT_EQ(p->guidSession.Data2, 0x89abu);
  EXPECT_EQ(p->guidSession.Data4[7], 0xefu);
  FreeProtocolParameter(p);
}

// Each function has its own way of failing here, so callers can tell a missing session
// (ERROR_NOT_FOUND) from an unreachable proxy (ERROR_NOT_CONNECTED or ERROR_NOT_READY).
TEST_F(LibraryFunctionsTest, SessionFunctionsWithoutSessionProxy) {
  // A proxied connect names a session that has no per-session manager.
  ProtocolParameter p = TcpParam("01234567-89ab-cdef-0123-456789abcdef", 1, QV_ADDRESS_SESSION);
  EXPECT_EQ(QvConnectTo(&p, 1, 1), 0u);
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  EXPECT_EQ(QvListenFromW(&p), 0u);
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  // The event pipe is not served: requests give up after their retries, look-ups find no
  // session.
  DWORD count = 4;
  QvSessionInfo infos[4];
  EXPECT_FALSE(QvEnumerateSessions(infos, &count));
  EXPECT_EQ(GetLastError(), ERROR_NOT_CONNECTED);
  GUID g{};
  EXPECT_FALSE(QvGetSessionInfoW(&g, infos));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(QvGetSessionToken(1), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  // No connect returned this handle, so the limit finds no connection to apply to.
  EXPECT_FALSE(QvSetBandwidthLimitPerSession(QV_HANDLE_TCP | 1, 10));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Parsing accepts braces and upper case, while formatting gives lower case without braces, so the
// round trip normalises the text.
TEST(CorvexGuid, TextRoundTripAndRefusals) {
  GUID g{};
  ASSERT_TRUE(corvex::GuidFromString(u"{AF9E7E58-BD29-42A0-A6CB-C5875CBE14F8}", &g));
  EXPECT_EQ(corvex::GuidToString(g), u"af9e7e58-bd29-42a0-a6cb-c5875cbe14f8");
  // In order: empty, one digit short, a letter in place of the first hyphen, and a digit that is
  // not hexadecimal.
  for (const char16_t* bad : {u"", u"af9e7e58-bd29-42a0-a6cb-c5875cbe14f", u"af9e7e58xbd29-42a0-a6cb-c5875cbe14f8",
                              u"zf9e7e58-bd29-42a0-a6cb-c5875cbe14f8"}) {
    // A refused text must leave the caller's GUID as it was, so the output starts with
    // recognisable values.
    GUID before{1, 2, 3, {4}};
    GUID out = before;
    EXPECT_FALSE(corvex::GuidFromString(bad, &out));
    EXPECT_TRUE(out == before);
  }
  GUID a{}, b{};
  ASSERT_TRUE(corvex::NewGuid(&a));
  ASSERT_TRUE(corvex::NewGuid(&b));
  EXPECT_FALSE(a == b);
  // Eight digits, a hyphen, four digits and a hyphen fill indexes 0 to 13, so index 14 is the
  // first digit of the third group.
  EXPECT_EQ(corvex::GuidToString(a)[14], u'4');  // version 4
}

}  // namespace
}  // namespace corvex_test
