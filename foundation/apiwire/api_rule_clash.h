// Which rule of a fetched rule list made the service refuse a new rule as already existing
// (result 7): the control programs name it beside the refusal. The service refuses a rule whose
// identification equals one it holds (DeviceInfoEquals of service/usb_engine.h): VID, PID,
// revision, port location and serial all equal, and then either every one of VID, PID and
// revision given, or the held rule without class triples, or one of its triples equal to the
// new one's. A record shows only a rule's first triple (all 0xFFFF for none), so a held rule
// whose other fields are equal but whose shown triple differs is named only when it is the
// one such rule.
#pragma once

#include <cstring>

#include "foundation/apiwire/api_wire.h"

// The first record of [first, last) that the service would have matched, or null.
template <class It, class Get>
const ApiRuleRecord* ApiFindClashingRule(It first, It last, Get get, const ApiRuleRecord& wanted) {
  const ApiRuleRecord* only = nullptr;
  int candidates = 0;
  for (It it = first; it != last; ++it) {
    const ApiRuleRecord& held = get(*it);
    if (held.dwDeviceType == kApiDeviceTypeUnreadableRule) continue;
    if (held.wVid != wanted.wVid || held.wPid != wanted.wPid ||
        held.wRevision != wanted.wRevision || held.u64PortLocation != wanted.u64PortLocation ||
        strncmp(held.szSerial, wanted.szSerial, sizeof held.szSerial) != 0)
      continue;
    const bool allGiven = held.wVid != 0xFFFF && held.wPid != 0xFFFF && held.wRevision != 0xFFFF;
    const bool noTriple =
        held.wClass == 0xFFFF && held.wSubClass == 0xFFFF && held.wProtocol == 0xFFFF;
    const bool sameTriple = held.wClass == wanted.wClass && held.wSubClass == wanted.wSubClass &&
                            held.wProtocol == wanted.wProtocol;
    if (allGiven || noTriple || sameTriple) return &held;
    if (++candidates == 1) only = &held;
  }
  return candidates == 1 ? only : nullptr;
}
