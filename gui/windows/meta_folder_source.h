// The device metadata source of this platform: icon files in the program folder's
// "devicemetadata" folder (<root>/usr/lib/kelvard/devicemetadata). A file named
// "vvvv-pppp-rrrr.png" (vendor id, product id, revision: four hexadecimal digits each) stands
// for a device instance with the hardware id "USB\VID_vvvv&PID_pppp&REV_rrrr" that has a
// device metadata package whose icon is that file.
//
// Only what the folder's owner put there is read: the folder must be a real folder owned by
// root (or by the user running the console) and writable by nobody else; only regular files
// directly in it whose names fit the pattern count; a file is at most 1 MiB and decodes as a
// PNG of at most 1024 x 1024 pixels. The folder is read afresh for every lookup, so there are
// no change notifications.
#pragma once

#include <memory>
#include <string>

#include "gui/windows/meta_metadata_client.h"

// folder: empty for the program folder's "devicemetadata".
std::shared_ptr<IDeviceMetadataSource> MakeFolderMetadataSource(const std::string& folder = {});
