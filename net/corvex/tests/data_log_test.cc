// The traffic dump: its names and lines, and end to end through a connection with
// "DumpNetworkData" switched on and off.
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "net/corvex/data_log.h"
#include "net/corvex/tests/test_support.h"
#include "pal/registry.h"
#include "pal/text.h"

namespace corvex_test {
namespace {

using corvex::CDataLog;

TEST(CorvexDumpFormat, NamesAndHexLines) {
  // 10.0.0.5:33000 -> 10.0.0.9:50000, as the socket layer reports them (network order).
  DWORD la = 0x0500000A, ra = 0x0900000A;
  // Puts the ports into network order by swapping their bytes: 33000 is 0x80E8 and becomes 0xE880.
  // The expected name has them back in host order, with each address octet padded to three digits.
  WORD lp = static_cast<WORD>((33000 >> 8) | ((33000 & 0xFF) << 8));
  WORD rp = static_cast<WORD>((50000 >> 8) | ((50000 & 0xFF) << 8));
  EXPECT_EQ(CDataLog::TcpDumpName(la, lp, ra, rp), u"tcp_010000000005_33000_010000000009_50000");

  BYTE data[20];
  for (int i = 0; i < 20; ++i) data[i] = static_cast<BYTE>(0x41 + i);
  // The three odd bytes test the text column: a space is shown as itself, while 0x00 and 0xFF come
  // out as dots.
  data[3] = ' ';
  data[5] = 0x00;
  data[6] = 0xFF;
  std::u16string first = CDataLog::HexLine(data, 16);
  EXPECT_EQ(first,
            u"41 42 43 20 45 00 FF 48 49 4A 4B 4C 4D 4E 4F 50    ABC E..HIJKLMNOP");
  std::u16string second = CDataLog::HexLine(data + 16, 4);
  // Each of the 12 missing bytes leaves three blanks, 36 in all, so the text column starts where
  // it does on a full line.
  EXPECT_EQ(second, u"51 52 53 54 " + std::u16string(36, u' ') + u"   QRST");

  // The count is split at 10^9, and the remainder keeps its leading zeros: 5 becomes 000000005.
  EXPECT_EQ(CDataLog::ElapsedText(1000000005ull), u"1.000000005");
  EXPECT_EQ(CDataLog::ElapsedText(0), u"0.000000000");
}

class DumpTest : public LibraryTest {
 protected:
  // The tests call this before they connect. A failing ASSERT here leaves only this helper, not
  // the calling test.
  void SetDump(DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Verdanto\\Corvex 3", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    ASSERT_EQ(RegSetValueExW(key, u"DumpNetworkData", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&value), sizeof(value)),
              0);
    RegCloseKey(key);
  }

  // Dump files under the root, with their text (UTF-16 or UTF-8 as the logger writes it).
  std::map<std::string, std::string> DumpFiles() {
    std::map<std::string, std::string> files;
    Walk(m_root->path(), &files);
    return files;
  }

  // Recurses through real directories only, since lstat does not follow links. A directory that
  // cannot be opened adds nothing, so it looks the same as one without dumps.
  void Walk(const std::string& dir, std::map<std::string, std::string>* files) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = dir + "/" + name;
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        Walk(path, files);
      } else if (name.rfind("tcp_", 0) == 0) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string raw = ss.str();
        std::string text;
        // ASCII text in little-endian UTF-16 has a zero second byte; otherwise the mark FF FE
        // identifies it. Anything else is taken as UTF-8.
        bool utf16 = raw.size() >= 2 && (raw[1] == '\0' || (BYTE(raw[0]) == 0xFF && BYTE(raw[1]) == 0xFE));
        if (utf16) {
          std::u16string w;
          // The BYTE casts keep values from 0x80 up from being sign-extended. An odd last byte is
          // dropped, and a leading FF FE pair stays in the text as U+FEFF.
          for (size_t i = 0; i + 1 < raw.size(); i += 2) w += char16_t(BYTE(raw[i]) | BYTE(raw[i + 1]) << 8);
          text = PalUtf16ToUtf8(w);
        } else {
          text = raw;
        }
        (*files)[path] = text;
        // Filled as a side effect of DumpFiles, so that has to run before a test looks up a mode.
        m_modes[path] = st.st_mode & 0777;
      }
    }
    closedir(d);
  }

  std::map<std::string, unsigned> m_modes;
};

TEST_F(DumpTest, ConnectionsGetDumpsListenersDoNot) {
  SetDump(1);
  ULONGLONG client = 0, server = 0, listener = 0;
  ConnectPair(&client, &server, &listener);
  BYTE data[20];
  for (int i = 0; i < 20; ++i) data[i] = static_cast<BYTE>(0x41 + i);
  DWORD n = 20;
  ASSERT_TRUE(QvWriteData(client, data, &n, 0));
  BYTE in[20];
  n = 20;
  ASSERT_TRUE(QvReadData(server, in, &n, 5000));
  QvCloseConnection(client);
  QvCloseConnection(server);
  QvCloseConnection(listener);
  CZqLogger* dump = corvex::g_pDataLog->DumpLoggerForTesting();
  ASSERT_NE(dump, nullptr);
  // The files are read from disk next, so lines the logger still holds must be written out first.
  dump->Flush();

  auto files = DumpFiles();
  // One dump each for the outgoing and the accepted connection; none for the listener.
  ASSERT_EQ(files.size(), 2u);
  int writes = 0, reads = 0;
  for (const auto& [path, text] : files) {
    SCOPED_TRACE(path);
    EXPECT_NE(path.find("tcp_127000000001_"), std::string::npos);
    EXPECT_EQ(m_modes[path], 0600u);
    EXPECT_NE(text.find("START TIME: "), std::string::npos);
    EXPECT_NE(text.find("LOCAL POINT: 127001:"), std::string::npos);
    EXPECT_NE(text.find("CONNECTION CLOSED"), std::string::npos);
    if (text.find("WRITE\t20 bytes") != std::string::npos) ++writes;
    if (text.find("READ\t20 bytes") != std::string::npos) {
      ++reads;
      EXPECT_NE(text.find("41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50    ABCDEFGHIJKLMNOP"),
                std::string::npos);
      EXPECT_NE(text.find("51 52 53 54 " + std::string(36, ' ') + "   QRST"), std::string::npos);
    }
  }
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(reads, 1);
}

TEST_F(DumpTest, NothingWhenSwitchedOff) {
  // The order matters: the first pass needs the value absent, and SetDump(0) leaves it in the
  // registry for the second.
  for (bool present : {false, true}) {
    if (present) SetDump(0);
    ULONGLONG client = 0, server = 0;
    ConnectPair(&client, &server);
    DWORD n = 4;
    ASSERT_TRUE(QvWriteData(client, "abcd", &n, 0));
    QvCloseConnection(client);
    QvCloseConnection(server);
    EXPECT_EQ(corvex::g_pDataLog->DumpLoggerForTesting(), nullptr);
    EXPECT_TRUE(DumpFiles().empty());
  }
}

}  // namespace
}  // namespace corvex_test
