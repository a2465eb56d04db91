// Feeds arbitrary bytes, as the session proxy would send them, to the library's readers of
// its messages. The first byte picks the reader: 0 an event-pipe message (parsed, then handled
// by a session manager), 1 a session-pipe message (parsed, then handled by a per-session
// manager), 2 an enumeration reply, 3 a token reply. Nothing may be read out of bounds, and
// every field the parsers hand out must lie within the message.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/corvex/proxy_wire.h"
#include "net/corvex/session_manager.h"
#include "net/corvex/ts_connection.h"
#include "pal/testing/testing.h"

using namespace corvex;
using namespace corvex::proxywire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kvtest::ScopedRoot root;  // removed at exit
  // Made once and kept: their pipe clients never find a proxy, so nothing is sent anywhere.
  static CProxySessionManager* sessions = new CProxySessionManager(u"fuzz-events");
  static CTSConnMgr* connections = new CTSConnMgr(u"00000000-0000-0000-0000-000000000000");
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t selector = data[0] & 3;
  // A private copy of exactly the message, so reads past its end are caught.
  const DWORD n = static_cast<DWORD>(size - 1);
  BYTE* m = static_cast<BYTE*>(malloc(n ? n : 1));
  if (!m) return 0;
  if (n) memcpy(m, data + 1, n);
  switch (selector) {
    case 0: {
      EventMessage em;
      ParseEventMessage(m, n, &em);
      sessions->OnNotification(m, n, true);
      break;
    }
    case 1: {
      SessionMessage sm;
      if (ParseSessionMessage(m, n, &sm) == Parse::kOk && sm.data) {
        if (sm.data < m || sm.data + sm.dataLength > m + n) abort();
      }
      connections->OnNotification(m, n, true);
      break;
    }
    case 2: {
      DWORD count = 0;
      const BYTE* records = nullptr;
      if (ParseEnumerateReply(m, n, &count, &records) == Parse::kOk) {
        volatile BYTE sum = 0;
        const BYTE* end = records + static_cast<size_t>(count) * sizeof(QvSessionInfo);
        for (const BYTE* p = records; p < end; ++p) sum = sum + *p;
      }
      break;
    }
    default: {
      ULONGLONG token = 0;
      DWORD status = 0;
      ParseTokenReply(m, n, &token, &status);
      break;
    }
  }
  free(m);
  return 0;
}
