// Placeholder until the device namespace lands: no device exists.
#include "pal/file.h"

namespace pal {
HANDLE DeviceCreateFile(const std::u16string&, DWORD, DWORD) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}
}  // namespace pal
