// The records a session sends, built as pure functions of their inputs (no session, no
// connection): the device record, the short "no longer available" record, the port record,
// the connect answer with the sections the client's hello selected, and the small messages
// that carry a device id or a text. The session and the network engine's senders to all
// sessions send what these return; tests check them byte for byte.
#pragma once

#include <string>
#include <vector>

#include "net/net_records.h"
#include "net/protocol.h"
#include "net/service_core.h"
#include "pal/types.h"

// flags: the session's hello answer (m_dwFlags). classes: CUsbEngine::CollectDeviceClasses
// (at most 255 are written). The challenge field holds the record's own challenge; a session
// stamps its own over it.
std::vector<BYTE> BuildDeviceInfoRecord(const NetDeviceRecord& device, DWORD flags,
                                        const std::vector<DeviceClassTriple>& classes);
// The 67-byte record of a device no longer available.
std::vector<BYTE> BuildDeviceUnavailableRecord(DWORD nUniqId);
// portName: the name kept in the settings (at most 255 characters are written).
std::vector<BYTE> BuildPortInfoRecord(const NetPortRecord& port, DWORD flags,
                                      const std::u16string& portName);
// A message of the given kind that carries only a device uniqId (length 12).
std::vector<BYTE> BuildDeviceIdMessage(DWORD dwKind, DWORD nUniqId);
// The device options message: the uniqId, then the block as the device layer gave it.
std::vector<BYTE> BuildDeviceOptionsMessage(DWORD nUniqId, const BYTE* pBlock, DWORD dwSize);
// The identify text with its NUL (cut to what a control message may hold).
std::vector<BYTE> BuildIdentifyStringMessage(const std::u16string& text);

enum class RecordBuild { kOk, kTooLarge, kNoMemory };
// The connect answer with status 0 and the sections flags selects. pDeviceDescriptor: 18
// bytes (zeros when null); each configuration: the whole configuration descriptor; each
// string entry: the 3-byte head kept by the device layer, then the string descriptor.
// kTooLarge when a count or size does not fit its field or a string entry is malformed.
RecordBuild BuildConnectAnswerMessage(DWORD nUniqId, DWORD flags, const BYTE* pDeviceDescriptor,
                                      const std::vector<std::vector<BYTE>>& configurations,
                                      const std::vector<std::vector<BYTE>>& stringEntries,
                                      DWORD dwSpeed, std::vector<BYTE>* pOut);
