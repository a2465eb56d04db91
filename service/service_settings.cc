// CServiceSettings: the object and the values the service reads and writes by name (simple
// values, port names, nicknames, owner marks). The rules are in service_settings_rules.cc, the
// callbacks, passwords and certificates in service_settings_network.cc.
#include "service/service_settings.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "foundation/logger/logger.h"
#include "foundation/yorbkit/holders.h"
#include "pal/format.h"
#include "pal/text.h"
#include "service/api_records.h"
#include "service/settings_fields.h"
#include "service/settings_registry.h"
#include "usb/plug_events.h"
#include "usb/zq_usb_api.h"

using yorbkit::hkey_holder;
using namespace settingsreg;

// ---- object ---------------------------------------------------------------------------------

CServiceSettings::CServiceSettings(LPCWSTR serviceName) : CYorbServiceRegistry(serviceName) {}
CServiceSettings::~CServiceSettings() = default;

// The object is built on the first call, and C++ guarantees that concurrent first calls construct
// it once. All callers share it.
CServiceSettings& GetServiceSettings() {
  static CServiceSettings settings(u"kelvard");
  return settings;
}

// ---- simple values ----------------------------------------------------------------------------

BOOL CServiceSettings::GetPreventSleep(DWORD* mode) {
  *mode = 2;
  // The default is already in *mode, so the failure return below leaves the caller with 2. v has
  // no initial value and is used only after ReadDword has filled it.
  hkey_holder key(OpenServiceKey());
  DWORD v;
  if (key.IsInvalid() || !ReadDword(key.Get(), u"PreventSleep", &v)) return 0;
  *mode = v;
  return 1;
}

BOOL CServiceSettings::SetPreventSleep(DWORD mode) {
  hkey_holder key(OpenServiceKey());
  return key.IsValid() && WriteDword(key.Get(), u"PreventSleep", mode);
}

BOOL CServiceSettings::GetAliasSettings(std::u16string* text, DWORD* showOthers) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  hkey_holder alias;
  if (RegOpenKeyExW(key.Get(), u"AliasSettings", 0, KEY_READ, alias.Address()) != ERROR_SUCCESS)
    return 0;
  // Both values are read into locals first. If the second one is missing, the caller's text and
  // flag stay as they were instead of being half updated.
  std::u16string t;
  DWORD show;
  if (!ReadSz(alias.Get(), u"AliasOfThisComputer", kAnySize, &t) ||
      !ReadDword(alias.Get(), u"ShowOtherAliases", &show))
    return 0;
  *text = std::move(t);
  *showOthers = show;
  return 1;
}

BOOL CServiceSettings::SetAliasSettings(const std::u16string& text, DWORD showOthers) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  hkey_holder alias;
  // Opens the subkey when it exists and creates it otherwise, so the first write needs no earlier
  // setup. GetAliasSettings only opens it and reports 0 until then.
  if (RegCreateKeyExW(key.Get(), u"AliasSettings", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      alias.Address(), nullptr) != ERROR_SUCCESS)
    return 0;
  // Both writes run before the results are combined, so a failure of the first does not keep the
  // second from being tried.
  bool a = WriteSz(alias.Get(), u"AliasOfThisComputer", text);
  bool b = WriteDword(alias.Get(), u"ShowOtherAliases", showOthers);
  return a && b;
}

BOOL CServiceSettings::GetPortNumber(WORD* port) {
  hkey_holder key(OpenServiceKey());
  std::vector<BYTE> data;
  // No type is asked for, so the type plays no part in the decision here. A value that exists but
  // holds no bytes counts as absent.
  if (key.IsInvalid() || !ReadValue(key.Get(), u"PortNumber", nullptr, 4, &data) || data.empty())
    return 0;
  // Up to 4 bytes; the low 16 bits are the port.
  DWORD v = 0;
  // Puts the bytes together lowest first: E8 80 gives 0x80E8, which is port 33000. The 4-byte
  // limit of the read keeps the shift at 24 or less, within the width of a DWORD.
  for (size_t i = 0; i < data.size(); ++i) v |= DWORD(data[i]) << (8 * i);
  *port = WORD(v);
  return 1;
}

BOOL CServiceSettings::SetPortNumber(WORD port) {
  hkey_holder key(OpenServiceKey());
  return key.IsValid() && WriteDword(key.Get(), u"PortNumber", port);
}

DWORD CServiceSettings::GetResetTimeout() {
  hkey_holder key(OpenServiceKey());
  DWORD v;
  if (key.IsValid() && ReadDwordTyped(key.Get(), u"ResetTimeout", &v)) {
    // Reading has a side effect: the stored pause is handed to the USB layer each time. A caller
    // that only wants to look at the value changes that configuration too.
    CZqUsbLoadApi::SetResetTimeout(v);
    return v;
  }
  // The default is only returned. It is not passed to CZqUsbLoadApi, which keeps whatever pause it
  // had.
  return 4000;
}

BOOL CServiceSettings::GetResetTimeout(DWORD* ms) {
  hkey_holder key(OpenServiceKey());
  DWORD v;
  if (key.IsInvalid() || !ReadDwordTyped(key.Get(), u"ResetTimeout", &v)) return 0;
  CZqUsbLoadApi::SetResetTimeout(v);
  *ms = v;
  return 1;
}

DWORD CServiceSettings::GetSharingAttempts() {
  hkey_holder key(OpenServiceKey());
  DWORD v;
  // A stored 0 is treated like a missing value, so callers get 3 and not a count that would allow
  // no attempt.
  if (key.IsValid() && ReadDwordTyped(key.Get(), u"SharingAttempts", &v) && v != 0) return v;
  return 3;
}

DWORD CServiceSettings::GetInterruptCfg() {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  DWORD v;
  return ReadDword(key.Get(), u"InterruptCfg", &v) ? v : 1;
}

BOOL CServiceSettings::GetWaitActionTimeout(DWORD* ms) {
  hkey_holder key(OpenServiceKey());
  DWORD v;
  if (key.IsInvalid() || !ReadDword(key.Get(), u"WaitActionTimeout", &v)) return 0;
  *ms = v;
  return 1;
}

BOOL CServiceSettings::GetRemoveSerial(std::vector<BYTE>* data) {
  hkey_holder key(OpenServiceKey());
  return key.IsValid() && ReadValue(key.Get(), u"RemoveSerial", nullptr, kAnySize, data);
}

BOOL CServiceSettings::GetDoNotObtainDeviceName() {
  hkey_holder key(OpenServiceKey());
  DWORD v;
  if (key.IsValid() && ReadDword(key.Get(), u"DoNotObtainDeviceName", &v) && v != 0) return 0;
  return 1;
}

BOOL CServiceSettings::GetDeviceBackend(std::u16string* name) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  DWORD type = 0;
  std::vector<BYTE> data;
  // The type is known only after the read, so it is checked last. Data of another type is refused
  // before it is decoded as text.
  if (!ReadValue(key.Get(), u"DeviceBackend", &type, 256, &data) || type != REG_SZ) return 0;
  *name = FieldTextLe(data.data(), data.size());
  return 1;
}

DWORD CServiceSettings::GetObtainAddress() {
  hkey_holder key(OpenServiceKey());
  DWORD v;
  if (key.IsValid() && ReadDword(key.Get(), u"ObtainAddress", &v)) return v;
  return 1;
}

BOOL CServiceSettings::GetPingOptions(DWORD* tickMs, DWORD* timeoutMs) {
  constexpr DWORD kTick = 15, kTimeout = 45;
  *tickMs = kTick * 1000;
  *timeoutMs = kTimeout * 1000;
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  // The locals start from the defaults, so a single stored value is paired with the default of the
  // other. With only PingTick 20 stored, the pair checked below is 20 and 45 seconds.
  DWORD tick = kTick, timeout = kTimeout, v;
  if (ReadDword(key.Get(), u"PingTick", &v)) tick = v;
  if (ReadDword(key.Get(), u"PingTimeout", &v)) timeout = v;
  // A pair command 44 refuses (stored before it checked, or by hand) would ping without pause
  // or close every session at once: the defaults hold instead, said once per stored pair, as
  // every session start reads the values.
  if (!ApiPingValuesValid(tick, timeout)) {
    // Static, so the memory of the last warning is shared by all instances and threads of the
    // process. Sessions may start on several threads, hence the lock.
    static std::mutex warnedLock;
    static std::optional<std::pair<DWORD, DWORD>> warned;
    bool warn;
    {
      std::lock_guard<std::mutex> g(warnedLock);
      // An empty optional differs from every pair, so the first bad pair is logged. Only the
      // latest pair is remembered: a change to another bad pair, and a later change back, are each
      // logged again.
      warn = warned != std::make_pair(tick, timeout);
      warned = std::make_pair(tick, timeout);
    }
    // The decision was taken under the lock, but the logging happens after it is released, so
    // other session starts do not wait for the log.
    if (warn)
      CZqLogger::Log(
          kLogWarning,
          u"Settings: the stored ping interval %u s and time-out %u s are out of range "
          u"(interval %u to %u s, time-out longer than the interval, up to %u s); %u and "
          u"%u s are used",
          tick, timeout, kApiMinPingSeconds, kApiMaxPingSeconds, kApiMaxPingSeconds, kTick,
          kTimeout);
    // Still 1, because the key opened. The outputs hold the default milliseconds set at the top.
    return 1;
  }
  *tickMs = tick * 1000;
  *timeoutMs = timeout * 1000;
  return 1;
}

// Takes seconds, while GetPingOptions hands out milliseconds. The range is not checked here; a
// pair out of range is stored, and the reader then uses the defaults in its place.
BOOL CServiceSettings::SetPingOptions(DWORD tickSeconds, DWORD timeoutSeconds) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  // The reader judges the two values as a pair, so they are written in one group, and Commit is
  // reached only when both writes succeeded.
  RegGroup group(key.Get());
  if (!group.ok()) return 0;
  if (!WriteDword(key.Get(), u"PingTick", tickSeconds) ||
      !WriteDword(key.Get(), u"PingTimeout", timeoutSeconds))
    return 0;
  return group.Commit();
}

BOOL CServiceSettings::GetNetLimits(NetLimits* limits) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  // Each row points straight at a field of the caller's struct, so the loop below fills *limits
  // without a branch per value. A new limit needs just one more row.
  struct Limit {
    LPCWSTR name;
    DWORD* value;
    DWORD min, max;
  };
  // Ranges a sane service can run with: a cap of 0 would refuse everything, and counts beyond
  // these would not fit the descriptors of any unit.
  const Limit table[] = {
      {u"MaxSetupsPerAddress", &limits->dwMaxSetupsPerAddress, 1, 64},
      {u"MaxSessions", &limits->dwMaxSessions, 1, 65536},
      {u"MaxSessionsPerAddress", &limits->dwMaxSessionsPerAddress, 1, 65536},
      {u"MaxCallbacks", &limits->dwMaxCallbacks, 1, 4096},
      {u"SessionInfoInterval", &limits->dwSessionInfoIntervalMs, 0, 3600000},
  };
  for (const Limit& l : table) {
    DWORD v;
    // A value out of range is ignored, not moved to the nearest bound: MaxSetupsPerAddress 65
    // leaves the caller's number in place and does not become 64. The caller must therefore fill
    // *limits before the call.
    if (ReadDwordTyped(key.Get(), l.name, &v) && v >= l.min && v <= l.max) *l.value = v;
  }
  return 1;
}

DWORD CServiceSettings::GetUPnPEnabled() {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 1;
  DWORD v;
  if (ReadDword(key.Get(), u"UPnPFunctionsEnabled", &v)) return v;
  // The result is not checked, since the answer is 0 either way. If the write fails, the value is
  // still absent and the next call tries again.
  WriteDword(key.Get(), u"UPnPFunctionsEnabled", 0);
  return 0;
}

BOOL CServiceSettings::SetUPnPEnabled(BOOL on) {
  hkey_holder key(OpenServiceKey());
  return key.IsValid() && WriteDword(key.Get(), u"UPnPFunctionsEnabled", on ? 1 : 0);
}

BOOL CServiceSettings::TakeFirstStart() {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  BYTE data[4];
  DWORD size = sizeof(data);
  // Only the presence of the value matters, not its type or content. Data longer than the 4-byte
  // buffer gives ERROR_MORE_DATA, which also proves that the value exists.
  LSTATUS r = RegQueryValueExW(key.Get(), u"firstStart", nullptr, nullptr, data, &size);
  if (r != ERROR_SUCCESS && r != ERROR_MORE_DATA) return 0;
  // Removing the value is what makes this a one-time answer: once it is gone, the next call finds
  // nothing and returns 0.
  RegDeleteValueW(key.Get(), u"firstStart");
  return 1;
}

BOOL CServiceSettings::GetLocalLimits(LocalLimitSettings* limits) {
  *limits = LocalLimitSettings();
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  // The largest API message must fit an empty receive queue.
  constexpr DWORD kMinReceiveKB = (kApiMaxMessageSize + 1023) / 1024;
  // The rows point into *limits, which already holds the defaults. The lower bound of the receive
  // queue is the message size rounded up to whole KB, so a size of 1025 bytes would give 2.
  struct Value {
    const char16_t* name;
    DWORD* field;
    DWORD low, high;
  } values[] = {
      {u"ApiMaxReceiveQueueKB", &limits->nApiMaxReceiveQueueKB, kMinReceiveKB, 1u << 20},
      {u"ApiMaxSendQueuesMB", &limits->nApiMaxSendQueuesMB, 1, 4096},
      {u"ApiInstancesPerUser", &limits->nApiInstancesPerUser, 0, 0xFFFFFFFFu},
      {u"ApiInstancesForAdministrators", &limits->nApiInstancesForAdministrators, 0, 0xFFFFFFFFu},
      {u"LogRepeatedLines", &limits->nLogRepeatedLines, 0, 0xFFFFFFFFu},
      {u"LogRepeatedLinesTotal", &limits->nLogRepeatedLinesTotal, 0, 0xFFFFFFFFu},
  };
  for (const Value& v : values) {
    DWORD d;
    // Unlike GetNetLimits, a value out of range is moved to the nearest bound: ApiMaxSendQueuesMB
    // 0 becomes 1 and 5000 becomes 4096. Rows that span the full DWORD range take any number as
    // stored. An unreadable value keeps its default.
    if (ReadDwordTyped(key.Get(), v.name, &d)) *v.field = std::clamp(d, v.low, v.high);
  }
  return 1;
}

BOOL CServiceSettings::GetHandshakeText(std::string* text) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  DWORD type = 0;
  std::vector<BYTE> data;
  if (!ReadValue(key.Get(), u"HandshakeText", &type, 1024, &data)) return 0;
  std::string t;
  if (type == REG_SZ) {
    std::u16string w = FieldTextLe(data.data(), data.size());
    for (char16_t c : w) {
      // Each character becomes one byte, so one above 0x7F is refused rather than cut to its low 8
      // bits. A single such character rejects the whole text.
      if (c == 0 || c > 0x7F) return 0;
      t.push_back(char(c));
    }
  } else if (type == REG_BINARY) {
    // Binary data is taken byte for byte, so this form can carry values that the text form
    // refuses, such as 0 or bytes above 0x7F.
    t.assign(reinterpret_cast<const char*>(data.data()), data.size());
  } else {
    return 0;
  }
  // Applies to both forms. A longer text is refused, not shortened, and *text is untouched on
  // every failure.
  if (t.size() != 20) return 0;
  *text = std::move(t);
  return 1;
}

// ---- port names -----------------------------------------------------------------------------

BOOL CServiceSettings::EnumPortNames(std::vector<PortNameEntry>* list) {
  // Cleared before anything can fail, so a return of 0 leaves an empty list and no entries from an
  // earlier call.
  list->clear();
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  hkey_holder names;
  if (RegOpenKeyExW(key.Get(), u"PortNames", 0, KEY_READ, names.Address()) != ERROR_SUCCESS)
    return 0;
  // The bound is on the index, so skipped subkeys count towards it as well. It also ends the loop
  // if the enumeration keeps returning an error other than ERROR_NO_MORE_ITEMS.
  for (DWORD i = 0; i < kMaxListEntries; ++i) {
    WCHAR name[257];
    DWORD chars = 257;
    LSTATUS r = RegEnumKeyExW(names.Get(), i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) continue;  // a name longer than 256 characters
    std::u16string_view n(name, chars);
    ULONGLONG location;
    // The prefix matches in any letter case and the rest is the location in hex: "Port1a0" gives
    // 0x1a0. The length test has to come first, because substr(4) throws on a shorter name.
    // Foreign subkeys are skipped, not reported.
    if (n.size() < 4 || !PalEqualNoCase(n.substr(0, 4), u"Port") || !ParseHex64(n.substr(4), &location))
      continue;
    hkey_holder port;
    if (RegOpenKeyExW(names.Get(), name, 0, KEY_READ, port.Address()) != ERROR_SUCCESS) continue;
    std::u16string text;
    // 510 bytes hold 254 characters and the terminator, the same length that PortNameStorable
    // accepts. A key without a readable name is skipped.
    if (!ReadSz(port.Get(), u"PortName", 510, &text)) continue;
    list->push_back({location, TrimBlanks(std::move(text))});
  }
  return 1;
}

BOOL CServiceSettings::GetPortName(ULONGLONG location, std::u16string* name) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  hkey_holder port;
  // PortKeyName gives the path relative to the service key, so "PortNames" and the port's subkey
  // are opened in one step. StorePortName uses the same function, which keeps reader and writer on
  // the same key.
  if (RegOpenKeyExW(key.Get(), PortKeyName(location).c_str(), 0, KEY_READ, port.Address()) !=
      ERROR_SUCCESS)
    return 0;
  std::u16string text;
  if (!ReadSz(port.Get(), u"PortName", 510, &text)) return 0;
  *name = TrimBlanks(std::move(text));
  return 1;
}

namespace {

// "MaxPortNames", the nearest bound when out of range.
DWORD MaxPortNames(HKEY serviceKey) {
  DWORD v;
  if (!ReadDwordTyped(serviceKey, u"MaxPortNames", &v)) return kDefaultMaxPortNames;
  return std::clamp<DWORD>(v, 1, kMaxPortNamesLimit);
}

// The keys under "PortNames" (0 without it); false when they cannot be counted.
bool CountPortNameKeys(HKEY serviceKey, DWORD* count) {
  *count = 0;
  hkey_holder names;
  if (RegOpenKeyExW(serviceKey, u"PortNames", 0, KEY_READ, names.Address()) != ERROR_SUCCESS)
    return true;
  return RegQueryInfoKeyW(names.Get(), nullptr, nullptr, nullptr, count, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// Whether the name may be stored at all: a longer one could not be read back.
bool PortNameStorable(const std::u16string& name) {
  return name.size() <= 254 && name.find(u'\0') == std::u16string::npos;
}

// kOverCap is kept apart from kFailed because the callers treat it differently: SetPortName logs
// the refusal, while an import counts it and goes on.
enum class PortNameStored { kDone, kOverCap, kFailed };

// Stores one port name under the open service key (the caller holds a group). A name that
// reads as empty deletes the port's key, so that its slot is free again; a port without a
// name gets one only while fewer than *cap ports have one (*count keeps the running number).
PortNameStored StorePortName(HKEY serviceKey, ULONGLONG location, const std::u16string& name,
                             DWORD cap, DWORD* count) {
  const std::u16string portKey = PortKeyName(location);
  // Trimming only decides whether the name counts as empty. The text itself is stored with its
  // blanks, and the readers trim it.
  if (TrimBlanks(name).empty()) {
    hkey_holder port;
    if (RegOpenKeyExW(serviceKey, portKey.c_str(), 0, KEY_READ, port.Address()) != ERROR_SUCCESS)
      return PortNameStored::kDone;
    // The key was opened only to see whether it exists. It is closed before the delete, so that
    // this function holds no handle on the key it removes.
    port.Close();
    const LSTATUS r = RegDeleteTreeW(serviceKey, portKey.c_str());
    if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) return PortNameStored::kFailed;
    // Only a delete that really removed the key frees a slot; a key that was already gone does
    // not. The test for 0 keeps the unsigned count from wrapping around.
    if (r == ERROR_SUCCESS && *count > 0) --*count;
    return PortNameStored::kDone;
  }
  hkey_holder port;
  // A port that already has a key skips the cap test, so it can be renamed even when the cap has
  // since been lowered below the number of stored names.
  if (RegOpenKeyExW(serviceKey, portKey.c_str(), 0, KEY_ALL_ACCESS, port.Address()) !=
      ERROR_SUCCESS) {
    // With a cap of 1024, a count of 1023 still allows a new key and brings the count to 1024; the
    // next new port is refused.
    if (*count >= cap) return PortNameStored::kOverCap;
    if (RegCreateKeyExW(serviceKey, portKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        port.Address(), nullptr) != ERROR_SUCCESS)
      return PortNameStored::kFailed;
    // Counted as soon as the key exists, because CountPortNameKeys counts keys, not names that can
    // be read.
    ++*count;
  }
  return WriteSz(port.Get(), u"PortName", name) ? PortNameStored::kDone : PortNameStored::kFailed;
}

}  // namespace

BOOL CServiceSettings::SetPortName(ULONGLONG location, const std::u16string& name) {
  // Refused before the registry is touched. A name with an embedded zero would end there when read
  // back as a string.
  if (!PortNameStorable(name)) return 0;
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  // Every local user may name ports: a port without a name gets one only below the cap, so
  // names for made-up locations cannot grow the store without end. Counting and creating are
  // one registry group, which also keeps other threads of the process out of the hive
  // meanwhile (a lock of our own here would be taken in the opposite order by an import, whose
  // group is open when it names its ports).
  DWORD refusedAt = 0;
  {
    RegGroup group(key.Get());
    if (!group.ok()) return 0;
    const DWORD cap = MaxPortNames(key.Get());
    DWORD count = 0;
    if (!CountPortNameKeys(key.Get(), &count)) return 0;
    // Only kDone reaches Commit. The other outcomes leave the block with the group uncommitted,
    // and kOverCap goes on to the log message below.
    switch (StorePortName(key.Get(), location, name, cap, &count)) {
      case PortNameStored::kDone:
        return group.Commit();
      case PortNameStored::kFailed:
        return 0;
      case PortNameStored::kOverCap:
        // Saved because count ends with this block, while the message is written after it.
        refusedAt = count;
        break;
    }
  }
  // Logged after the group, so the log's own work never waits inside it.
  CZqLogger::LogLimited(u"port names", kLogWarning,
                        u"Settings: %u port names are stored (MaxPortNames); no name for port "
                        u"%I64x is stored",
                        refusedAt, location);
  return 0;
}

BOOL CServiceSettings::StoreImportedPortNames(HKEY serviceKey,
                                              const std::vector<PortNameEntry>& names,
                                              DWORD* leftOut) {
  *leftOut = 0;
  // Opens no group of its own, so the caller must hold one around the whole call. Cap and count
  // are read once, and the count then runs through both passes.
  const DWORD cap = MaxPortNames(serviceKey);
  DWORD count = 0;
  if (!CountPortNameKeys(serviceKey, &count)) return 0;
  // A port the file names twice takes its last name. The names the file clears free their
  // slots first; then the file's names in its order until the cap is reached (a port that has
  // a name keeps getting the file's).
  std::map<ULONGLONG, size_t> last;
  // Later entries overwrite earlier ones, so the map ends up with the index of each port's last
  // entry. The loops below skip every entry whose index differs from it.
  for (size_t i = 0; i < names.size(); ++i) last[names[i].u64Location] = i;
  // Example with a cap of 2 and ports A and B stored: the file names C, then clears A. The first
  // pass deletes A and the count drops to 1; the second creates C and brings it back to 2. In
  // plain file order C would have been refused.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < names.size(); ++i) {
      const PortNameEntry& p = names[i];
      // Pass 0 takes only names that trim to nothing, pass 1 only the others, so each port is
      // handled exactly once.
      if (last[p.u64Location] != i || (pass == 0) != TrimBlanks(p.sName).empty()) continue;
      // A name that cannot be stored fails the whole call, unlike one over the cap, which is only
      // counted.
      if (!PortNameStorable(p.sName)) return 0;
      switch (StorePortName(serviceKey, p.u64Location, p.sName, cap, &count)) {
        case PortNameStored::kDone:
          break;
        case PortNameStored::kFailed:
          return 0;
        case PortNameStored::kOverCap:
          // The loop goes on after a refusal, because later entries may belong to ports that
          // already have a key and need no slot.
          ++*leftOut;
          break;
      }
    }
  }
  return 1;
}

// ---- nicknames ------------------------------------------------------------------------------

std::u16string CServiceSettings::NickNameKey(WORD vid, WORD pid, WORD rev, ULONGLONG location,
                                             const char* serial) {
  std::u16string key;
  // With a serial number the key does not contain the port, so the nickname follows the device
  // from port to port. Without one the location takes its place, and the nickname belongs to that
  // device type on that port.
  if (serial && serial[0]) {
    // At most 256 characters of the serial are looked at, which bounds the read if no terminator
    // comes earlier. IDs 0x1234 and 0x1, revision 0x100 and serial "AB" give "1234_1_100_AB".
    key = pal::FormatString(u"%x_%x_%x_%S", unsigned(vid), unsigned(pid), unsigned(rev),
                            std::string(serial, strnlen(serial, 256)).c_str());
  } else {
    key = pal::FormatString(u"%x_%x_%x_%I64x", unsigned(vid), unsigned(pid), unsigned(rev), location);
  }
  // Reading and writing both build their value name here, so the cut applies to both alike.
  // Changing the format or the length would make nicknames already stored under the old names
  // unreachable.
  if (key.size() > 200) key.resize(200);
  return key;
}

BOOL CServiceSettings::GetNickName(WORD vid, WORD pid, WORD rev, ULONGLONG location,
                                   const char* serial, std::u16string* nick) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  hkey_holder names;
  if (RegOpenKeyExW(key.Get(), u"NickNames", 0, KEY_READ, names.Address()) != ERROR_SUCCESS)
    return 0;
  std::u16string text;
  if (!ReadSz(names.Get(), NickNameKey(vid, pid, rev, location, serial).c_str(), 512, &text))
    return 0;
  *nick = std::move(text);
  return 1;
}

BOOL CServiceSettings::SetNickName(WORD vid, WORD pid, WORD rev, ULONGLONG location,
                                   const char* serial, const std::u16string& nick) {
  return SetNickNameByKey(NickNameKey(vid, pid, rev, location, serial), nick);
}

BOOL CServiceSettings::GetNickName(const DeviceInfo& info, std::u16string* nick) {
  return GetNickName(info.Vid, info.Pid, info.bcdDevice, info.PortPath(), info.Serial, nick);
}

BOOL CServiceSettings::SetNickName(const DeviceInfo& info, const std::u16string& nick) {
  return SetNickName(info.Vid, info.Pid, info.bcdDevice, info.PortPath(), info.Serial, nick);
}

BOOL CServiceSettings::SetNickNameByKey(const std::u16string& name, const std::u16string& nick) {
  // The value must stay readable: 255 characters and the terminator in 512 bytes.
  if (name.empty() || name.size() > 256 || nick.size() > 255 ||
      name.find(u'\0') != std::u16string::npos || nick.find(u'\0') != std::u16string::npos)
    return 0;
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  hkey_holder names;
  // The key is created even when a nickname is only to be deleted. A service without any nicknames
  // then reports success for the delete, not a failure to open the key.
  if (RegCreateKeyExW(key.Get(), u"NickNames", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      names.Address(), nullptr) != ERROR_SUCCESS)
    return 0;
  if (nick.empty()) {
    // Deleting a nickname that was never stored counts as success, since the result is the same.
    LSTATUS r = RegDeleteValueW(names.Get(), name.c_str());
    return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND;
  }
  return WriteSz(names.Get(), name.c_str(), nick);
}

BOOL CServiceSettings::GetLegacyNickName(const std::u16string& deviceText, std::u16string* name) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  DWORD count;
  if (!ReadDword(key.Get(), u"NumOfNickNames", &count)) return 0;
  const std::u16string want = deviceText.substr(0, 400);
  BOOL found = 0;
  // The loop does not stop at a match, so with several entries for the same device text the one
  // with the highest number supplies the name. Numbers without a key are skipped.
  for (DWORD i = 0; i < count && i < kMaxListEntries; ++i) {
    hkey_holder entry;
    if (RegOpenKeyExW(key.Get(), pal::FormatString(u"NickNames\\Name%u", unsigned(i)).c_str(), 0,
                      KEY_READ, entry.Address()) != ERROR_SUCCESS)
      continue;
    std::u16string info, text;
    if (!ReadSz(entry.Get(), u"DeviceInfo", 400, &info) || info.substr(0, 400) != want) continue;
    if (!ReadSz(entry.Get(), u"Name", 512, &text)) continue;
    *name = text.substr(0, 255);
    found = 1;
  }
  return found;
}

BOOL CServiceSettings::MigrateLegacyNickName(const std::u16string& deviceText,
                                             const std::u16string& name) {
  hkey_holder key(OpenServiceKey());
  if (key.IsInvalid()) return 0;
  DWORD count = 0;
  // Without a readable count the search loop does not run, and a new entry starts at number 0.
  if (!ReadDword(key.Get(), u"NumOfNickNames", &count)) count = 0;
  const std::u16string want = deviceText.substr(0, 400);
  for (DWORD i = 0; i < count && i < kMaxListEntries; ++i) {
    const std::u16string entryName = pal::FormatString(u"NickNames\\Name%u", unsigned(i));
    hkey_holder entry;
    if (RegOpenKeyExW(key.Get(), entryName.c_str(), 0, KEY_ALL_ACCESS, entry.Address()) !=
        ERROR_SUCCESS)
      continue;
    std::u16string info;
    if (!ReadSz(entry.Get(), u"DeviceInfo", 400, &info) || info.substr(0, 400) != want) continue;
    // Rewriting the name of a matching entry leaves the count alone and needs no group, as it is a
    // single write.
    if (!name.empty()) return WriteSz(entry.Get(), u"Name", name.substr(0, 255));
    entry.Close();
    LSTATUS r = RegDeleteTreeW(key.Get(), entryName.c_str());
    // "NumOfNickNames" is not lowered, because entries with higher numbers would then fall outside
    // the loops. The gap is harmless to them, as they skip numbers that do not open.
    return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND;
  }
  // Nothing matched and an empty name asks for a delete, so there is nothing left to do.
  if (name.empty()) return 1;
  // The entry and the raised count belong together: without the new count, the loops above would
  // not reach the entry.
  RegGroup group(key.Get());
  if (!group.ok()) return 0;
  hkey_holder entry;
  // The count is also the next free number: with a count of 3 the entry becomes Name3 and the
  // count 4. RegCreateKeyExW creates "NickNames" on the way if it is missing.
  if (RegCreateKeyExW(key.Get(), pal::FormatString(u"NickNames\\Name%u", unsigned(count)).c_str(),
                      0, nullptr, 0, KEY_ALL_ACCESS, nullptr, entry.Address(),
                      nullptr) != ERROR_SUCCESS)
    return 0;
  if (!WriteSz(entry.Get(), u"DeviceInfo", want.substr(0, 199)) ||
      !WriteSz(entry.Get(), u"Name", name.substr(0, 255)) ||
      !WriteDword(key.Get(), u"NumOfNickNames", count + 1))
    return 0;
  return group.Commit();
}

// ---- owner marks ------------------------------------------------------------------------------

BOOL CServiceSettings::ClearDeviceOwner(const std::u16string& deviceKey, LPCWSTR marker) {
  // The three owner calls only forward to a CRegistryPlugSettings built for the one call with this
  // service's name, so no owner state is kept in this object.
  CRegistryPlugSettings marks(m_sServiceName.c_str());
  return marks.ClearDeviceOwner(deviceKey, marker);
}

BOOL CServiceSettings::IsDeviceOwnedByOther(const std::u16string& deviceKey, LPCWSTR marker) {
  CRegistryPlugSettings marks(m_sServiceName.c_str());
  return marks.IsDeviceOwnedByOther(deviceKey, marker);
}

BOOL CServiceSettings::SetDeviceOwner(const std::u16string& deviceKey, LPCWSTR marker) {
  CRegistryPlugSettings marks(m_sServiceName.c_str());
  return marks.SetDeviceOwner(deviceKey, marker);
}
