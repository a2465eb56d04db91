// The process's device setup backend and the empty tree used when none is installed.
#include "pal/setupapi.h"

#include <cstdio>
#include <mutex>

namespace pal {
namespace {

// Holds the process's one device setup backend and supplies an empty tree when none is installed.
// The slot is guarded by a mutex and filled on the first Get, so callers receive a usable object;
// they share ownership, which keeps a replaced backend alive until its last user lets go. The GUID
// formatters stand apart and share one helper that differs only in the format string.
class EmptyDeviceSetup : public IDeviceSetup {
 public:
  DWORD EnumerateNodes(const std::u16string&, std::vector<DEVINST>* nodes) override {
    nodes->clear();
    return ERROR_SUCCESS;
  }
  DWORD GetNodeProperties(DEVINST, DeviceNodeProperties*) override { return ERROR_NOT_FOUND; }
  DWORD GetParent(DEVINST, DEVINST*) override { return ERROR_NOT_FOUND; }
  DWORD GetInstanceId(DEVINST, std::u16string*) override { return ERROR_NOT_FOUND; }
  DWORD LocateNode(const std::u16string&, DEVINST*) override { return ERROR_NOT_FOUND; }
  DWORD GetInterfaces(const GUID&, const std::u16string& instanceId, bool,
                      std::vector<std::u16string>* paths) override {
    paths->clear();
    // Asking for every node finds nothing and succeeds, while a named node cannot exist here and
    // is an error.
    return instanceId.empty() ? ERROR_SUCCESS : ERROR_NOT_FOUND;
  }
  DWORD GetDeviceRegistryDword(const std::u16string&, const std::u16string&, DWORD*) override {
    return ERROR_FILE_NOT_FOUND;
  }
  DWORD DisableNode(DEVINST, DWORD) override { return ERROR_NOT_FOUND; }
  DWORD EnableNode(DEVINST, DWORD) override { return ERROR_NOT_FOUND; }
  // Succeeds but drops the callback, since an empty tree has no arrivals or removals to report.
  DWORD RegisterNotification(const GUID&, DeviceNotifyCallback, DWORD* cookie) override {
    *cookie = 0;
    return ERROR_SUCCESS;
  }
  void UnregisterNotification(DWORD) override {}
};

std::mutex& BackendMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

std::shared_ptr<IDeviceSetup>& Backend() {
  static auto* backend = new std::shared_ptr<IDeviceSetup>();
  return *backend;
}

std::u16string FormatGuid(const GUID& g, const char* format) {
  // Both formats give 38 characters (32 digits, 4 hyphens, 2 braces), so 40 leaves room for the
  // terminator.
  char text[40];
  std::snprintf(text, sizeof text, format, g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  std::u16string out;
  // Widening char by char is enough because the text is plain ASCII.
  for (const char* p = text; *p; ++p) out.push_back(static_cast<char16_t>(*p));
  return out;
}

}  // namespace

std::u16string GuidToString(const GUID& guid) {
  return FormatGuid(guid, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}");
}

std::u16string GuidToLowerString(const GUID& guid) {
  return FormatGuid(guid, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}");
}

std::shared_ptr<IDeviceSetup> MakeEmptyDeviceSetup() {
  return std::make_shared<EmptyDeviceSetup>();
}

std::shared_ptr<IDeviceSetup> GetDeviceSetup() {
  std::lock_guard<std::mutex> lock(BackendMutex());
  if (!Backend()) Backend() = MakeEmptyDeviceSetup();
  return Backend();
}

std::shared_ptr<IDeviceSetup> SetDeviceSetup(std::shared_ptr<IDeviceSetup> backend) {
  std::lock_guard<std::mutex> lock(BackendMutex());
  // Null if the slot was never filled; handing that null back later installs an empty tree again.
  std::shared_ptr<IDeviceSetup> previous = std::move(Backend());
  Backend() = backend ? std::move(backend) : MakeEmptyDeviceSetup();
  return previous;
}

}  // namespace pal
