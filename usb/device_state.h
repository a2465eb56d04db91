// What a device or the engine asks the plug manager to do with a device, and its answer: the
// numbers the plug manager speaks, named once for the USB layer and the service.
#pragma once

#include "pal/errors.h"
#include "pal/types.h"

// What the plug manager is asked to do with a device (the numbers are the plug manager's).
enum class DeviceStateAction : DWORD { kShare = 1, kUnshare = 2 };

// The plug manager's answer to a share or unshare request: Win32 codes, 0 accepted, anything
// else a refusal (also codes not named here).
enum class DeviceStateMark : DWORD {
  kAccepted = 0,
  kNoPlugManager = ERROR_NOT_READY,
  kBadAction = ERROR_INVALID_PARAMETER,
  kBusy = ERROR_BUSY,                   // another owner holds the device
  kUnknownDevice = ERROR_NOT_FOUND,
  kOtherActionRuns = ERROR_INVALID_STATE,
};
