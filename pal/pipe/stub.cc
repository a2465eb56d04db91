// Placeholder until the named-pipe namespace lands: no pipe exists.
#include "pal/file.h"

namespace pal {
HANDLE PipeCreateFile(const std::u16string&, DWORD, DWORD) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}
}  // namespace pal
