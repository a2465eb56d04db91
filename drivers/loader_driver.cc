/*
 * Checks loader requests and hands them to the backend's operations, whose error codes go back
 * unchanged. LoaderDeviceControl copies what it needs out of the raw input first: an instance id
 * through ReadLoaderInstanceId, or a power record. The device list alone is passed on as raw
 * bytes.
 */
#include "drivers/loader_driver.h"

#include <cstring>

#include "pal/devio.h"
#include "pal/errors.h"

namespace drivers {

bool ReadLoaderInstanceId(const void* in, DWORD inLength, std::u16string* id) {
  if (!in || inLength < 2 || inLength % 2 != 0 || inLength > kLoaderMaxIdBytes) return false;
  id->resize(inLength / 2);
  std::memcpy(id->data(), in, inLength);
  // The id ends at the first NUL and whatever follows is dropped. Six bytes holding "AB" and a NUL
  // give "AB"; the same two letters without a NUL are refused, as is a lone NUL.
  const size_t nul = id->find(u'\0');
  if (nul == std::u16string::npos) return false;
  id->resize(nul);
  return !id->empty();
}

DWORD LoaderDeviceControl(const UsbLoaderOperations& loader, DWORD code, const void* in,
                          DWORD inLength) {
  std::u16string id;
  switch (code) {
    case IOCTL_ZQLOAD_SUBST_DRIVER:
    case IOCTL_ZQLOAD_RESTORE_DRIVER:
      if (!ReadLoaderInstanceId(in, inLength, &id)) return ERROR_INVALID_PARAMETER;
      return loader.switchDriver(id, code == IOCTL_ZQLOAD_SUBST_DRIVER);
    case IOCTL_ZQLOAD_CYCLE_PORT:
      if (!ReadLoaderInstanceId(in, inLength, &id)) return ERROR_INVALID_PARAMETER;
      return loader.cyclePort(id);
    case IOCTL_ZQLOAD_SET_NON_UNIQ:
      if (!loader.setNonUniqueDevices) return ERROR_SUCCESS;
      // A null input becomes an empty list, whatever length came with it.
      return loader.setNonUniqueDevices(static_cast<const uint8_t*>(in), in ? inLength : 0);
    case IOCTL_ZQLOAD_RESET_POWER: {
      if (!in || inLength != sizeof(ZQ_POWER_RECORD)) return ERROR_INVALID_PARAMETER;
      ZQ_POWER_RECORD r;
      std::memcpy(&r, in, sizeof r);
      // The hub is named by the low 32 bits of the caller's handle, as every handle here is.
      if (r.hubHandle > 0xFFFFFFFFull) return ERROR_INVALID_HANDLE;
      if (r.port == 0 || r.powerOn > 1) return ERROR_INVALID_PARAMETER;
      return loader.resetPower(pal::HandleFromLow32(static_cast<DWORD>(r.hubHandle)), r.port,
                               r.powerOn == 1);
    }
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace drivers
