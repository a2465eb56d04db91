// Feeds arbitrary bytes to the settings file reader. Whatever it accepts must be within the
// limits the import relies on: counts capped, texts terminated inside their fields, values in
// their ranges.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "service/settings_xml.h"

namespace {

// Protected values are opened with a key below KELVARD_ROOT: keep it in a folder of our own.
struct PrivateRoot {
  PrivateRoot() {
    if (getenv("KELVARD_ROOT")) return;
    char templ[] = "/tmp/kvfuzz.XXXXXX";
    if (mkdtemp(templ)) {
      path = templ;
      setenv("KELVARD_ROOT", templ, 1);
    }
  }
  ~PrivateRoot() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string path;
};
PrivateRoot g_root;

void Check(bool condition) {
  if (!condition) abort();
}

bool Terminated(const WCHAR* field, size_t chars) {
  for (size_t i = 0; i < chars; ++i)
    if (field[i] == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ImportedSettings out;
  std::u16string error;
  const bool ok = ParseSettingsXml(reinterpret_cast<const char*>(data), size, &out, &error);
  if (!ok) {
    Check(!error.empty());
    Check(out.Rules.empty() && out.NickNames.empty() && out.PortNames.empty());
    return 0;
  }
  Check(out.Rules.size() <= kSettingsXmlMaxRules);
  Check(out.NickNames.size() <= kSettingsXmlMaxNickNames);
  Check(out.PortNames.size() <= kSettingsXmlMaxPortNames);
  for (const UsbDevRule& r : out.Rules) {
    Check(Terminated(r.Rule.RuleName, 256) && Terminated(r.Rule.DevicePass, 256) &&
          Terminated(r.Rule.NewSerial, 256) && Terminated(r.Rule.NewName, 256));
    Check(memchr(r.Info.Serial, 0, sizeof(r.Info.Serial)) != nullptr);
    Check(r.Rule.Share <= 2 && r.Rule.RuleTTL <= 2 && r.Rule.CachingLevel >= 1 && r.Rule.CachingLevel <= 10);
    Check(r.Info.devclass.size() <= 256 && r.Info.devinterface.size() <= 256);
  }
  for (const NickNameEntry& n : out.NickNames) Check(!n.sKey.empty() && n.sKey.size() <= 256 && n.sNickName.size() <= 255);
  for (const PortNameEntry& p : out.PortNames) Check(p.sName.size() <= 254);
  if (out.bHasPassword) Check(Terminated(out.Password.Password, 256));
  return 0;
}
