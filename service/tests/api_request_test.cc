// The API packet reader without pipes: which packets are refused and how, what each reply
// looks like, and what reaches the command handler.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/logger/logger.h"
#include "pal/byte_order.h"
#include "service/api_request.h"
#include "service/tests/api_fake_handler.h"

namespace {

DWORD U32(const std::vector<BYTE>& m, size_t off) { return pal::GetLe32(m.data() + off); }
void Put32(std::vector<BYTE>& m, size_t off, DWORD v) { pal::PutLe32(m.data() + off, v); }

struct Sink : IApiReplySink {
  std::vector<std::vector<BYTE>> sent;
  std::vector<std::string> order;  // "reply", "options <bits>"
  bool Reply(const BYTE* message, DWORD length) override {
    sent.emplace_back(message, message + length);
    order.push_back("reply");
    return true;
  }
  void OptionsChanged(DWORD bits) override { order.push_back("options " + std::to_string(bits)); }
};

// A request packet of `length` bytes (3406 unless given) with a recognisable header.
std::vector<BYTE> Request(BYTE command, size_t length = kApiPacketSize, DWORD sizeWord = 0) {
  std::vector<BYTE> m(length, 0);
  if (length >= 12) {
    Put32(m, 0, DWORD(length));
    Put32(m, 4, 0x11223344);
    Put32(m, 8, 0x55667788);
  }
  if (length > 12) m[12] = command;
  if (length >= 17) Put32(m, 13, sizeWord);
  return m;
}

class ApiRequestTest : public ::testing::Test {
 protected:
  ApiVerdict Run(const std::vector<BYTE>& m, bool admin = false, DWORD options = 0) {
    sink.sent.clear();
    ctx = ApiRequestContext();
    ctx.bAdmin = admin;
    ctx.dwOptions = options;
    ctx.pHandler = &handler;
    ctx.pSink = &sink;
    return ProcessApiRequest(m.data(), DWORD(m.size()), &ctx);
  }
  const std::vector<BYTE>& Only() {
    EXPECT_EQ(sink.sent.size(), 1u);
    static const std::vector<BYTE> none(kApiPacketSize, 0xEE);
    return sink.sent.empty() ? none : sink.sent[0];
  }

  FakeApiHandler handler;
  Sink sink;
  ApiRequestContext ctx;
};

TEST_F(ApiRequestTest, MalformedPacketsAreRefusedAloneWithoutReply) {
  struct Case {
    const char* name;
    std::vector<BYTE> message;
    DWORD options;
    bool admin = false;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, 0});
  cases.push_back({"shorter than 17 bytes", Request(eApiShareDevice, 16), 0});
  cases.push_back({"id beyond the end", Request(eApiShareDevice, 24), 0});
  cases.push_back({"port location beyond the end", Request(eApiGetPortName, 28), 0});
  cases.push_back({"rule record cut short", Request(eApiAddRule, 21 + 3379), 0});
  cases.push_back({"alias record cut short", Request(eApiSetAliasSettings, 21 + 523), 0});
  cases.push_back({"options record cut short", Request(eApiGetAdditionalOptions, 21 + 19), 0});
  {
    // The nickname runs to the message's end without its terminator.
    std::vector<BYTE> m = Request(eApiEditNickName, 21 + 808 + 100);
    std::memset(m.data() + 21 + 808, 'a', 100);
    cases.push_back({"nickname without terminator", m, 0});
  }
  {
    std::vector<BYTE> m = Request(eApiSslEnable, 21 + 2607);
    cases.push_back({"certificate cut short", m, 0, true});
  }
  {
    std::vector<BYTE> m = Request(eApiExportSettings, 21 + 6);
    std::memset(m.data() + 21, 'a', 6);
    cases.push_back({"path without terminator", m, 0, true});
  }
  {
    std::vector<BYTE> m = Request(eApiConnectToClient, 21 + 1500);
    std::memset(m.data() + 21 + 1034, 'b', 466);  // message text reaches the end
    cases.push_back({"callback message without terminator", m, 0, true});
  }
  {
    std::vector<BYTE> m = Request(eApiAddRule, kApiPacketSize, 3385 + 100);
    Put32(m, 21 + 3380, 100);  // a tail of 100 bytes in a message with 1 byte after T
    cases.push_back({"tag tail beyond the message", m, kApiOptionExtendedRecords});
  }
  {
    std::vector<BYTE> m = Request(eApiEditRule, kApiPacketSize, 3385 + 100);
    Put32(m, 21 + 3380, 100);
    cases.push_back({"edit tag tail beyond the message", m, 0});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.message, c.admin, c.options), ApiVerdict::kMalformed) << c.name;
    EXPECT_TRUE(sink.sent.empty()) << c.name;
    EXPECT_TRUE(handler.Calls().empty()) << c.name;
  }
  // And the next well-formed request is served as usual.
  std::vector<BYTE> ok = Request(eApiShareDevice);
  Put32(ok, 21, 7);
  EXPECT_EQ(Run(ok), ApiVerdict::kDone);
  EXPECT_TRUE(handler.Called("Share 7"));
}

TEST_F(ApiRequestTest, UnknownCommandsAndNopGetNoReply) {
  for (BYTE command : {0, 11, 12, 32, 33, 43, 47, 48, 255}) {
    EXPECT_EQ(Run(Request(command)), ApiVerdict::kUnknown) << int(command);
    EXPECT_TRUE(sink.sent.empty()) << int(command);
  }
  EXPECT_EQ(Run(Request(eApiNop)), ApiVerdict::kDone);
  EXPECT_TRUE(sink.sent.empty());
  // A short packet is read as far as it goes: the header and a command without payload.
  EXPECT_EQ(Run(Request(eApiGetUPnPState, 17)), ApiVerdict::kDone);
  EXPECT_EQ(Only().size(), kApiPacketSize);
}

TEST_F(ApiRequestTest, UserPipeRefusesAdministratorCommands) {
  // The listen port (10), the callback list (21, 22) and UPnP forwarding (35, 36) set who
  // can reach the service, as TLS and the password do.
  for (BYTE command : {10, 13, 14, 16, 17, 18, 19, 21, 22, 31, 35, 36}) {
    std::vector<BYTE> m = Request(command);
    Put32(m, 21, 1);  // also a valid value for 10 and 31, a path "\x01" for 18/19
    EXPECT_EQ(Run(m, false), ApiVerdict::kRefused) << int(command);
    const std::vector<BYTE>& r = Only();
    EXPECT_EQ(U32(r, 17), eApiResultAuthError) << int(command);
    EXPECT_EQ(U32(r, 13), 0u);
    for (size_t i = 21; i < r.size(); ++i) ASSERT_EQ(r[i], 0) << int(command) << " " << i;
  }
  EXPECT_TRUE(handler.Calls().empty());
  EXPECT_EQ(handler.disableShareAll.load(), 0xFFFFFFFFu);
  // Even a short packet gets the refusal, and rights come from the pipe, not the packet.
  EXPECT_EQ(Run(Request(eApiGetPassword, 17)), ApiVerdict::kRefused);
  EXPECT_EQ(U32(Only(), 17), eApiResultAuthError);

  std::vector<BYTE> m = Request(eApiSetDisableShareAll);
  Put32(m, 21, 1);
  EXPECT_EQ(Run(m, true), ApiVerdict::kDone);
  EXPECT_EQ(U32(Only(), 17), 0u);
  EXPECT_EQ(handler.disableShareAll.load(), 1u);
}

TEST_F(ApiRequestTest, ReplyForms) {
  // New reply: the request's header (its length replaced by the reply's), command 0.
  std::vector<BYTE> m = Request(eApiGetServerTCP, 3500);
  ASSERT_EQ(Run(m), ApiVerdict::kDone);
  std::vector<BYTE> r = Only();
  ASSERT_EQ(r.size(), kApiPacketSize);
  EXPECT_EQ(U32(r, 0), kApiPacketSize);
  EXPECT_EQ(U32(r, 4), 0x11223344u);
  EXPECT_EQ(U32(r, 8), 0x55667788u);
  EXPECT_EQ(r[12], 0);
  EXPECT_EQ(U32(r, 13), 5u);
  EXPECT_EQ(U32(r, 21), 33000u);
  EXPECT_EQ(r[25], 0);  // the service listens on it

  // Echo reply: the request itself with the result; a short request is padded to a packet.
  m = Request(eApiRemoveClient, 25);
  Put32(m, 21, 0xFFFFFFFF);
  ASSERT_EQ(Run(m, true), ApiVerdict::kDone);
  r = Only();
  ASSERT_EQ(r.size(), kApiPacketSize);
  EXPECT_EQ(U32(r, 0), kApiPacketSize);
  EXPECT_EQ(r[12], eApiRemoveClient);
  EXPECT_EQ(U32(r, 17), eApiResultInvalidParameter);
  EXPECT_EQ(U32(r, 21), 0xFFFFFFFFu);
}

// Answers that say why: a refused TLS record carries its reason after the result, and the
// interfaces of a device between drivers are answered as switching, not as an empty list.
TEST_F(ApiRequestTest, RefusalsCarryTheirCause) {
  auto text = [](const std::vector<BYTE>& r) {
    std::u16string t;
    for (size_t i = 21; i + 1 < r.size() && pal::GetLe16(r.data() + i); i += 2)
      t.push_back(pal::GetLe16(r.data() + i));
    return t;
  };
  std::vector<BYTE> m = Request(eApiSslEnable);
  Put32(m, 21 + offsetof(CertificateSettings, UseSrvCertificates), 1);
  m[21 + offsetof(CertificateSettings, PathToSrvCert)] = 'x';
  ASSERT_EQ(Run(m, true), ApiVerdict::kDone);
  std::vector<BYTE> r = Only();
  EXPECT_EQ(U32(r, 17), eApiResultFail);
  EXPECT_EQ(U32(r, 13), 2 * (text(r).size() + 1));
  EXPECT_EQ(text(r), u"The certificate file x cannot be read.");
  m[21 + offsetof(CertificateSettings, PathToSrvCert)] = 'y';
  ASSERT_EQ(Run(m, true), ApiVerdict::kDone);
  r = Only();
  EXPECT_EQ(U32(r, 17), 0u);
  EXPECT_EQ(U32(r, 13), 0u);

  handler.switching.insert(7);
  m = Request(eApiGetInterfacesList);
  Put32(m, 21, 7);
  ASSERT_EQ(Run(m), ApiVerdict::kDone);
  EXPECT_EQ(U32(Only(), 17), eApiResultSwitching);
  Put32(m, 21, 8);
  ASSERT_EQ(Run(m), ApiVerdict::kDone);
  EXPECT_EQ(U32(sink.sent.at(0), 17), 0u);
}

// The port query says whether the service listens there: a program that connects after the
// port-in-use notification went out learns it from the reply (byte 4, as for UPnP's state).
TEST_F(ApiRequestTest, PortQuerySaysWhetherTheServiceListens) {
  for (DWORD state : {0u, 1u, 0u}) {
    SCOPED_TRACE(state);
    sink.sent.clear();
    handler.tcpPortState = state;
    ASSERT_EQ(Run(Request(eApiGetServerTCP)), ApiVerdict::kDone);
    const std::vector<BYTE> r = Only();
    EXPECT_EQ(U32(r, 13), 5u);
    EXPECT_EQ(U32(r, 17), 0u);
    EXPECT_EQ(U32(r, 21), 33000u);
    EXPECT_EQ(r[25], state == 0 ? 0 : kApiTcpPortInUse);
  }
}

TEST_F(ApiRequestTest, CallbackEchoNeverCarriesThePasswordBack) {
  std::vector<BYTE> m = Request(eApiConnectToClient);
  const char16_t host[] = u"127.0.0.1";
  const char16_t pass[] = u"hunter2";
  std::memcpy(m.data() + 21 + 4, host, sizeof(host));
  m[21 + 516] = 0x29;
  m[21 + 517] = 0x81;
  Put32(m, 21 + 518, 1);
  std::memcpy(m.data() + 21 + 522, pass, sizeof(pass));
  ASSERT_EQ(Run(m, true), ApiVerdict::kDone);
  EXPECT_TRUE(handler.Called("ConnectToClient 33065 1"));
  EXPECT_EQ(handler.lastText, u"127.0.0.1");
  const std::vector<BYTE>& r = Only();
  EXPECT_EQ(r[12], eApiConnectToClient);
  for (size_t i = 0; i < 512; ++i) ASSERT_EQ(r[21 + 522 + i], 0) << i;
  EXPECT_EQ(ApiReadWide(r.data() + 21 + 4, 256), u"127.0.0.1");
}

std::vector<BYTE> AddRuleWithTail(const std::vector<DWORD>& tailWords, const std::u16string& text) {
  std::vector<BYTE> tail;
  for (DWORD w : tailWords)
    for (int i = 0; i < 4; ++i) tail.push_back(BYTE(w >> (8 * i)));
  for (char16_t c : text) {
    tail.push_back(BYTE(c));
    tail.push_back(BYTE(c >> 8));
  }
  const DWORD t = DWORD(tail.size());
  std::vector<BYTE> m = Request(eApiAddRule, kApiPacketSize + 4 + t, kApiPayloadSize + t);
  Put32(m, 21 + 3380, t);
  std::memcpy(m.data() + 21 + 3384, tail.data(), tail.size());
  Put32(m, 21 + 2352, 0xFFFFFFFF);
  return m;
}

TEST_F(ApiRequestTest, AddRuleTagTailDependsOnTheClientsOptions) {
  // A good tail from an extended client gives the rule its tags.
  ASSERT_EQ(Run(AddRuleWithTail({1, 10}, u"ab,cd"), false, kApiOptionExtendedRecords), ApiVerdict::kDone);
  EXPECT_EQ(U32(Only(), 17), 0u);
  EXPECT_TRUE(handler.lastTagsPresent);
  EXPECT_EQ(handler.lastTags, u"ab,cd");

  // A malformed one refuses the rule with 4.
  handler.calls.clear();
  ASSERT_EQ(Run(AddRuleWithTail({2, 2}, u"x"), false, kApiOptionExtendedRecords), ApiVerdict::kDone);
  EXPECT_EQ(U32(Only(), 17), eApiResultInvalidParameter);
  EXPECT_FALSE(handler.Called("AddRule"));

  // Without bit 0 the tail is not read at all.
  ASSERT_EQ(Run(AddRuleWithTail({2, 2}, u"x"), false, 0), ApiVerdict::kDone);
  EXPECT_EQ(U32(Only(), 17), 0u);
  EXPECT_TRUE(handler.Called("AddRule"));
  EXPECT_FALSE(handler.lastTagsPresent);
}

TEST_F(ApiRequestTest, EditRuleReportsAnUnknownRule) {
  std::vector<BYTE> m = Request(eApiEditRule, kApiPacketSize, 3380);
  Put32(m, 21, 99);
  ASSERT_EQ(Run(m), ApiVerdict::kDone);
  EXPECT_EQ(U32(Only(), 17), eApiResultNotFound);
  Put32(m, 21, 4);
  ASSERT_EQ(Run(m), ApiVerdict::kDone);
  EXPECT_EQ(U32(Only(), 17), 0u);
  EXPECT_TRUE(handler.Called("EditRule 4"));
  EXPECT_FALSE(handler.lastTagsPresent);
}

TEST_F(ApiRequestTest, RuleListEndFollowsTheRecordsInTheClientsForm) {
  for (DWORD options : {0u, kApiOptionExtendedRecords}) {
    ASSERT_EQ(Run(Request(eApiGetRulesList), false, options), ApiVerdict::kDone);
    ASSERT_EQ(sink.sent.size(), 2u);
    EXPECT_EQ(U32(sink.sent[0], 17), 0u);  // the reply first
    const std::vector<BYTE>& end = sink.sent[1];
    EXPECT_EQ(end.size(), kApiPacketSize);
    EXPECT_EQ(U32(end, 4), 0u);  // unsolicited
    EXPECT_EQ(end[12], eApiNotifyRule);
    EXPECT_EQ(U32(end, 13), options ? 3385u : 3380u);
    EXPECT_EQ(U32(end, 21), 0xFFFFFFFFu);
  }
}

TEST_F(ApiRequestTest, ClientOptionsAndAdditionalOptions) {
  std::vector<BYTE> m = Request(eApiSetClientOptions);
  Put32(m, 21, 3);
  sink.order.clear();
  ASSERT_EQ(Run(m), ApiVerdict::kDone);
  EXPECT_TRUE(ctx.bOptionsChanged);
  EXPECT_EQ(ctx.dwOptions, 3u);
  // The options take effect before the reply that confirms them goes out.
  EXPECT_EQ(sink.order, (std::vector<std::string>{"options 3", "reply"}));
  EXPECT_EQ(U32(Only(), 13), 4u);
  EXPECT_EQ(U32(Only(), 21), 1u);

  m = Request(eApiGetAdditionalOptions);
  Put32(m, 21, 1);
  Put32(m, 21 + 12, 0);
  ASSERT_EQ(Run(m), ApiVerdict::kDone);
  const std::vector<BYTE>& r = Only();
  EXPECT_EQ(U32(r, 13), 20u);
  EXPECT_EQ(U32(r, 21), 1u);  // the valid words stay as asked
  EXPECT_EQ(U32(r, 25), 15u);
  EXPECT_EQ(U32(r, 29), 45u);
  EXPECT_EQ(U32(r, 33), 0u);
  EXPECT_EQ(U32(r, 37), 2u);

  m = Request(eApiSetAdditionalOptions);
  Put32(m, 21, 1);
  Put32(m, 25, 20);
  Put32(m, 29, 60);
  Put32(m, 33, 0);
  ASSERT_EQ(Run(m), ApiVerdict::kDone);
  EXPECT_TRUE(handler.Called("SetPing 20 60"));
  for (auto& c : handler.Calls()) EXPECT_EQ(c.rfind("SetAdditionalOptions", 0), std::string::npos);
}

TEST_F(ApiRequestTest, PortListIsCutToWhatThePacketHolds) {
  for (ULONGLONG i = 0; i < 500; ++i) handler.ports.push_back(0x0100 + i);
  ASSERT_EQ(Run(Request(eApiGetPortList)), ApiVerdict::kDone);
  const std::vector<BYTE>& r = Only();
  ASSERT_EQ(r.size(), kApiPacketSize);
  EXPECT_EQ(U32(r, 21), 422u);
  EXPECT_EQ(U32(r, 21 + 4 + 8 * 421), 0x0100u + 421);
}

TEST_F(ApiRequestTest, WithoutHandlerCommandsAnswerNotReady) {
  ctx = ApiRequestContext();
  ctx.pSink = &sink;
  std::vector<BYTE> m = Request(eApiShareDevice);
  ASSERT_EQ(ProcessApiRequest(m.data(), DWORD(m.size()), &ctx), ApiVerdict::kDone);
  EXPECT_EQ(U32(Only(), 17), eApiResultNotReady);
}

TEST_F(ApiRequestTest, PasswordCommandsNeverSendThePasswordBack) {
  std::vector<BYTE> m = Request(eApiSetPassword);
  Put32(m, 21, 1);
  const char16_t pass[] = u"s3cret";
  std::memcpy(m.data() + 25, pass, sizeof(pass));
  ASSERT_EQ(Run(m, true), ApiVerdict::kDone);
  EXPECT_EQ(U32(Only(), 17), 0u);
  EXPECT_EQ(std::u16string(handler.password.Password), u"s3cret");
  for (size_t i = 21; i < Only().size(); ++i) ASSERT_EQ(Only()[i], 0) << i;

  // Command 17 tells only whether a password is used.
  ASSERT_EQ(Run(Request(eApiGetPassword), true), ApiVerdict::kDone);
  EXPECT_EQ(U32(Only(), 13), 516u);
  EXPECT_EQ(U32(Only(), 21), 1u);
  for (size_t i = 25; i < Only().size(); ++i) ASSERT_EQ(Only()[i], 0) << i;
}

// Commands as (input, result, stored state).
TEST_F(ApiRequestTest, CommandsCheckTheirInputAndReportWhatHappened) {
  struct Case {
    const char* name;
    BYTE command;
    std::vector<std::pair<size_t, DWORD>> words;  // payload offset, value
    const char16_t* password;                     // command 16's text (null: none)
    DWORD engineResult;                           // what the fake engine's rule calls return
    DWORD result;                                 // the reply's result
    const char* call;                             // a handler call that must (not) be there
    bool called;
  };
  const Case cases[] = {
      // 16: use = 1 with an empty password keeps the stored one; without a stored one it is 4.
      {"password on, none stored", eApiSetPassword, {{0, 1}}, u"", 0, 4, nullptr, false},
      {"password set", eApiSetPassword, {{0, 1}}, u"pw1", 0, 0, nullptr, false},
      {"password on, stored kept", eApiSetPassword, {{0, 1}}, u"", 0, 0, nullptr, false},
      {"password off", eApiSetPassword, {{0, 0}}, u"", 0, 0, nullptr, false},
      // 25: only the known levels.
      {"log level 3", eApiLogSetLevel, {{0, 3}}, nullptr, 0, 0, nullptr, false},
      {"log level 4", eApiLogSetLevel, {{0, 4}}, nullptr, 0, 4, nullptr, false},
      {"log level huge", eApiLogSetLevel, {{0, 0xFFFFFFFFu}}, nullptr, 0, 4, nullptr, false},
      // 44: PreventSleep 0..2, applied before the reply.
      {"sleep 2", eApiSetAdditionalOptions, {{12, 1}, {16, 2}}, nullptr, 0, 0, "SetAdditionalOptions 2", true},
      {"sleep 3", eApiSetAdditionalOptions, {{12, 1}, {16, 3}}, nullptr, 0, 4, "SetAdditionalOptions 3", false},
      {"sleep 3 not valid", eApiSetAdditionalOptions, {{12, 0}, {16, 3}}, nullptr, 0, 0, "SetAdditionalOptions", false},
      // 44: ping values that can work only (interval 1..9999 s, a time-out longer than the
      // interval up to 9999 s); a refused pair applies nothing of the request. A time-out equal
      // to the interval would close every pinged session in the pass that pings it.
      {"ping 15/45", eApiSetAdditionalOptions, {{0, 1}, {4, 15}, {8, 45}}, nullptr, 0, 0, "SetPing 15 45", true},
      {"ping 1/2", eApiSetAdditionalOptions, {{0, 1}, {4, 1}, {8, 2}}, nullptr, 0, 0, "SetPing 1 2", true},
      {"ping 9998/9999", eApiSetAdditionalOptions, {{0, 1}, {4, 9998}, {8, 9999}}, nullptr, 0, 0, "SetPing 9998 9999", true},
      {"ping 1/1", eApiSetAdditionalOptions, {{0, 1}, {4, 1}, {8, 1}}, nullptr, 0, 4, "SetPing", false},
      {"ping 5/5", eApiSetAdditionalOptions, {{0, 1}, {4, 5}, {8, 5}}, nullptr, 0, 4, "SetPing", false},
      {"ping 9999/9999", eApiSetAdditionalOptions, {{0, 1}, {4, 9999}, {8, 9999}}, nullptr, 0, 4, "SetPing", false},
      {"ping interval 0", eApiSetAdditionalOptions, {{0, 1}, {4, 0}, {8, 45}}, nullptr, 0, 4, "SetPing", false},
      {"ping 0/0", eApiSetAdditionalOptions, {{0, 1}, {4, 0}, {8, 0}}, nullptr, 0, 4, "SetPing", false},
      {"ping time-out 0", eApiSetAdditionalOptions, {{0, 1}, {4, 45}, {8, 0}}, nullptr, 0, 4, "SetPing", false},
      {"ping time-out below interval", eApiSetAdditionalOptions, {{0, 1}, {4, 30}, {8, 29}}, nullptr, 0, 4, "SetPing", false},
      {"ping interval too long", eApiSetAdditionalOptions, {{0, 1}, {4, 10000}, {8, 10000}}, nullptr, 0, 4, "SetPing", false},
      {"ping time-out too long", eApiSetAdditionalOptions, {{0, 1}, {4, 15}, {8, 5000000}}, nullptr, 0, 4, "SetPing", false},
      {"ping bad with sleep", eApiSetAdditionalOptions, {{0, 1}, {4, 0}, {8, 0}, {12, 1}, {16, 1}}, nullptr, 0, 4, "SetAdditionalOptions", false},
      {"ping bad, not valid", eApiSetAdditionalOptions, {{0, 0}, {4, 0}, {8, 0}, {12, 1}, {16, 1}}, nullptr, 0, 0, "SetPing", false},
      // 3 and 4: the engine's result, not 0.
      {"add rule, save failed", eApiAddRule, {}, nullptr, 1, 1, "AddRule", true},
      {"add rule", eApiAddRule, {}, nullptr, 0, 0, "AddRule", true},
      {"remove rule, save failed", eApiRemoveRule, {{0, 3}}, nullptr, 1, 1, "RemoveRule 3", true},
      {"remove unknown rule", eApiRemoveRule, {{0, 99}}, nullptr, 0, 5, "RemoveRule 99", true},
      // 10: ports 1..65535 only.
      {"tcp port 0", eApiSetServerTCP, {{0, 0}}, nullptr, 0, 4, "SetTCPPort", false},
      {"tcp port 65536", eApiSetServerTCP, {{0, 65536}}, nullptr, 0, 4, "SetTCPPort", false},
      {"tcp port 1", eApiSetServerTCP, {{0, 1}}, nullptr, 0, 0, "SetTCPPort 1", true},
  };
  CZqLogger* logger = CZqLogger::GetProcessLogger();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler.ruleResult = c.engineResult;
    std::vector<BYTE> m = Request(c.command);
    for (auto [off, v] : c.words) Put32(m, 21 + off, v);
    if (c.command == eApiAddRule) {
      Put32(m, 21 + offsetof(ApiRuleRecord, dwCachingLevel), 10);
      std::memset(m.data() + 21 + offsetof(ApiRuleRecord, Interfaces), 0xFF, 4);
    }
    if (c.password) {
      std::u16string text(c.password);
      std::memcpy(m.data() + 25, text.c_str(), (text.size() + 1) * 2);
    }
    const bool isLog = c.command == eApiLogSetLevel;
    if (isLog && !logger) continue;  // no process logger in this test program
    ASSERT_EQ(Run(m, true), ApiVerdict::kDone);
    ASSERT_EQ(sink.sent.size(), 1u);
    EXPECT_EQ(U32(sink.sent[0], 17), c.result);
    if (c.call) {
      bool seen = false;
      for (auto& call : handler.Calls()) seen = seen || call.rfind(c.call, 0) == 0;
      EXPECT_EQ(seen, c.called) << c.call;
    }
    if (c.command == eApiSetPassword) {
      PasswordSettings stored{};
      handler.GetPasswordSettings(&stored);
      if (std::string(c.name) == "password on, stored kept") {
        EXPECT_EQ(std::u16string(stored.Password), u"pw1");
        EXPECT_EQ(stored.UsePassword, 1u);
      }
    }
    handler.ClearCalls();
  }
}

// The command table against the command numbers of the wire: each command has exactly one
// row, asking for the rights the API library picks its pipe by and the fixed payload its
// record takes; a request one byte short of that payload is refused without a reply or a
// handler call, the user pipe gets 8 for an administrator command, and without an engine
// every command that needs one is answered 6.
TEST_F(ApiRequestTest, EveryCommandHasOneRowWithItsRightAndSize) {
  struct Expect {
    BYTE command;
    bool admin;
    DWORD payload;  // fixed payload bytes read before any text
    bool engine;
  };
  const Expect kExpect[] = {
      {eApiGetDeviceList, false, 0, true},
      {eApiGetRulesList, false, 0, true},
      {eApiAddRule, false, 3380, true},
      {eApiRemoveRule, false, 4, true},
      {eApiEditRule, false, 3380, true},
      {eApiEditNickName, false, 808, true},
      {eApiShareDevice, false, 4, true},
      {eApiUnshareDevice, false, 4, true},
      {eApiGetServerTCP, false, 0, true},
      // Where and to whom the service is exposed (the port, the hosts it dials, UPnP) is set
      // by administrators only; reading it is not.
      {eApiSetServerTCP, true, 4, true},
      {eApiSslEnable, true, 2608, true},
      {eApiSslDisable, true, 0, true},
      {eApiGetSslState, false, 0, true},
      {eApiSetPassword, true, 516, true},
      {eApiGetPassword, true, 0, true},
      {eApiExportSettings, true, 0, true},
      {eApiImportSettings, true, 0, true},
      {eApiGetInterfacesList, false, 4, true},
      {eApiConnectToClient, true, 1546, true},
      {eApiRemoveClient, true, 4, true},
      {eApiGetClientsList, false, 0, true},
      {eApiLogGetLevel, false, 0, false},
      // Emptying the log and turning it down are for administrators.
      {eApiLogSetLevel, true, 4, false},
      {eApiLogGetPath, false, 0, false},
      {eApiLogClear, true, 0, false},
      {eApiGetPortList, false, 0, true},
      {eApiSetPortName, false, 8, true},
      {eApiGetPortName, false, 8, true},
      {eApiSetDisableShareAll, true, 4, true},
      {eApiGetDeviceOnPort, false, 8, true},
      {eApiEnableUPnP, true, 0, true},
      {eApiDisableUPnP, true, 0, true},
      {eApiGetUPnPState, false, 0, true},
      {eApiNop, false, 0, false},
      {eApiConnectDeviceOnClient, false, 8, true},
      {eApiDisconnectDevice, false, 4, true},
      {eApiGetAliasSettings, false, 524, true},
      {eApiSetAliasSettings, false, 524, true},
      {eApiSetAdditionalOptions, false, 20, true},
      {eApiGetAdditionalOptions, false, 20, true},
      {eApiSetClientOptions, false, 4, false},
  };
  for (int number = 0; number <= 255; ++number) {
    size_t rows = 0;
    for (const ApiCommandRow& row : ApiCommandTable()) rows += row.command == number;
    bool known = false;
    for (const Expect& e : kExpect) known = known || e.command == number;
    EXPECT_EQ(rows, known ? 1u : 0u) << number;
    EXPECT_EQ(ApiFindCommand(BYTE(number)) != nullptr, known) << number;
  }
  for (const Expect& e : kExpect) {
    SCOPED_TRACE(int(e.command));
    const ApiCommandRow* row = ApiFindCommand(e.command);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->right == ApiRight::kAdministrator, e.admin);
    EXPECT_EQ(ApiCommandNeedsAdmin(e.command), e.admin);
    EXPECT_EQ(ApiRequestPayloadNeed(e.command), e.payload);
    EXPECT_EQ(row->bEngine, e.engine);

    if (e.payload != 0) {
      EXPECT_EQ(Run(Request(e.command, 21 + e.payload - 1), true), ApiVerdict::kMalformed);
      EXPECT_TRUE(sink.sent.empty());
      EXPECT_TRUE(handler.Calls().empty());
    }
    if (e.admin) {
      EXPECT_EQ(Run(Request(e.command), false), ApiVerdict::kRefused);
      EXPECT_EQ(U32(Only(), 17), eApiResultAuthError);
      EXPECT_TRUE(handler.Calls().empty());
    }
    if (e.engine) {
      sink.sent.clear();
      ctx = ApiRequestContext();
      ctx.bAdmin = true;
      ctx.pSink = &sink;
      std::vector<BYTE> m = Request(e.command);
      EXPECT_EQ(ProcessApiRequest(m.data(), DWORD(m.size()), &ctx), ApiVerdict::kDone);
      EXPECT_EQ(U32(Only(), 17), eApiResultNotReady);
    }
  }
}

}  // namespace
