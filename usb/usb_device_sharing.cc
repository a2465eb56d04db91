// CUsbDevice: sharing state, rules, names.
#include "usb/usb_device.h"

#include <cstring>

#include "usb/usb_device_internal.h"
#include "usb/usb_support.h"

using usbsupport::Log;
using usbdevice_internal::CsLock;
using usbdevice_internal::FromWide;
using usbdevice_internal::ToNarrow;

namespace {

constexpr const char16_t* kOwnerMark = u"ZqBrolvane";

}  // namespace

// =============================================================================================
// Sharing
// =============================================================================================

BOOL CUsbDevice::OnShared(const std::u16string& symlink, HANDLE hevComplete, CZqUsbApi* api) {
  // On TRUE the device has taken over api and hevComplete; on FALSE neither was stored and both
  // still belong to the caller.
  Log(kLogDebug, u"CUsbDevice::OnShared: nUniqId=%i, Symlink =\"%s\"", GetUniqId(), symlink.c_str());
  if (!m_pHost->IsDeviceOwnedByOther(m_pInstance->szInstanceId, kOwnerMark)) {
    Log(kLogDebug, u"CUsbDevice::OnShared: Device used by another program, Exit, OK nUniqId = %i",
        GetUniqId());
    SetState(kUsbStateBusy);
    return FALSE;
  }
  // Set before the rule is examined because Unshare sends its request only from the shared state.
  SetState(kUsbStateShared);
  const bool wantsShare = m_Rule.RuleId != kNoRuleId && m_Rule.Rule.Share == 1;
  const bool postpone = m_Rule.RuleId != kNoRuleId && m_Rule.Rule.PostponeShare;
  if (!wantsShare || (postpone && !m_pHost->GetConnectedDeviceRecord(GetUniqId()))) {
    Log(kLogInfo, u"CUsbDevice::OnShared:  Device shared, but is not correct state, unshare procedure "
           u"called nUniqId=%i",
        GetUniqId());
    Unshare(m_Rule.Rule.TSmask & 1, TRUE);
    // A postponed rule goes on after the unshare request, so the new interface and event are still
    // stored and the device owns them.
    if (!postpone) return FALSE;
  }
  BOOL result = TRUE;
  bool stopFirst = false;
  {
    CsLock lock(&m_csDevice);
    // Only the test is made under the lock. A stop cancels pending transfers under the driver-call
    // gate, which is taken before m_csDevice elsewhere, so StopUrbProcessing must not be called
    // with m_csDevice held.
    stopFirst = m_hevComplete != nullptr;
  }
  if (stopFirst) StopUrbProcessing();
  {
    CsLock lock(&m_csDevice);
    // The old event is closed only after processing has stopped, so that nothing is left waiting
    // on a closed handle.
    if (m_hevComplete) CloseHandle(m_hevComplete);
    m_hevComplete = nullptr;
    // Dropped even if the new link is then refused. A driver call under way keeps the old object
    // alive through its own shared_ptr.
    m_pZqUsbApi.reset();
    m_sSharedSymlink = symlink;
    if (m_sSharedSymlink.empty()) {
      // Refused: the caller keeps the new interface and event and frees them.
      Log(kLogError, u"CUsbDevice::OnShared(): m_sSharedSymlink is empty.");
      result = FALSE;
    } else {
      m_pZqUsbApi.reset(api);
      m_hevComplete = hevComplete;
    }
  }
  m_bShare = 1;
  return result;
}

void CUsbDevice::OnUnshared() {
  Log(kLogDebug, u"CUsbDevice::OnUnshared(): DeviceId: %d", GetUniqId());
  // Comes before the Share calls below: Share accepts the not-shared state but does nothing in the
  // shared one.
  SetState(kUsbStateNotShared);
  StopUrbProcessing();
  {
    CsLock lock(&m_csDevice);
    ForgetSharedDriverLocked();
  }
  // A device whose rule wants sharing is shared again at once; with PostponeShare that waits until
  // it is in the connected list, and m_bShare keeps its value meanwhile.
  const bool share = m_Rule.RuleId != kNoRuleId && m_Rule.Rule.Share == 1;
  if (!share) {
    m_bShare = 0;
  } else if (m_Rule.Rule.PostponeShare) {
    if (m_pHost->GetConnectedDeviceRecord(GetUniqId())) {
      Log(kLogDebug, u"CUsbDevice::OnUnshared(): nUniqId = %i, Device unshared, pospone shared enable, "
             u"and device in connect list, share procedure called",
          GetUniqId());
      Share(m_Rule.Rule.TSmask & 1);
    }
  } else {
    m_bShare = 0;
    Log(kLogDebug, u"CUsbDevice::OnUnshared(): nUniqId = %i, Device unshared, but is not correct state, "
           u"share procedure called",
        GetUniqId());
    Share(m_Rule.Rule.TSmask & 1);
  }
}

DWORD CUsbDevice::Share(BOOL bResetPower) {
  // Only places a request; OnShared later completes it and sets m_bShare. From a state not listed
  // here, such as already shared, nothing happens and the result is 0.
  const DWORD state = GetState();
  DWORD result = 0;
  if (state == kUsbStateBusy || state == kUsbStateNotShared || state == kUsbStatePartlyShared ||
      state == kUsbStateUnshareRequested) {
    Log(kLogInfo, u"CUsbDevice::Share(): share: nUniqId = %i, szDevInstId = \"%s\"", GetUniqId(),
        m_pInstance->szInstanceId);
    // The whole device is being claimed, so the count kept by DevicePartShared starts again from
    // zero.
    m_nSharedInterfaces = 0;
    // The plug manager's refusal is the caller's answer, not a success.
    const DeviceStateMark mark =
        m_pHost->MarkDeviceToChangeState(GetUniqId(), DeviceStateAction::kShare, bResetPower, FALSE);
    result = static_cast<DWORD>(mark);
    if (mark == DeviceStateMark::kAccepted) SetState(kUsbStateShareRequested);
  } else if (state == kUsbStateUnshareFailed) {
    // A failed unshare left the device shared, so the state is just put back and no request is
    // made.
    SetState(kUsbStateShared);
  }
  return result;
}

DWORD CUsbDevice::Unshare(BOOL bResetPower, BOOL bAfterTimeout) {
  const DWORD state = GetState();
  DWORD result = 0;
  if (state == kUsbStateShared) {
    Log(kLogInfo, u"CUsbDevice::Unshare(): unshare: nUniqId = %i, szDevInstId = \"%s\", isTimeout = %d",
        GetUniqId(), m_pInstance->szInstanceId, bAfterTimeout);
    // The client is disconnected before the request is made, so it loses the device even if the
    // request is then refused.
    if (IsConnected()) DisconnectClient(TRUE);
    const DeviceStateMark mark = m_pHost->MarkDeviceToChangeState(
        GetUniqId(), DeviceStateAction::kUnshare, bResetPower, bAfterTimeout);
    result = static_cast<DWORD>(mark);
    // Any other answer leaves the state at shared, so a later Unshare can ask again.
    if (mark == DeviceStateMark::kAccepted)
      SetState(kUsbStateUnshareRequested);
    else if (mark == DeviceStateMark::kBusy)
      SetState(kUsbStateBusy);
    // Under a postponed rule m_bShare outlives the unshare, since the device is still on offer and
    // is shared once it gets into the connected list.
    if (!(m_Rule.RuleId != kNoRuleId && m_Rule.Rule.PostponeShare)) m_bShare = 0;
  } else if (state == kUsbStateShareFailed) {
    SetState(kUsbStateNotShared);
  }
  return result;
}

DWORD CUsbDevice::ApplyRule() {
  // Done before the rule test so that a device without a rule falls back to level 0 instead of
  // keeping the level of an earlier rule.
  SetCachingLevel(m_Rule.RuleId != kNoRuleId ? m_Rule.Rule.CachingLevel : 0);
  if (m_Rule.RuleId == kNoRuleId) return 5;
  Log(kLogInfo, u"CUsbDevice::ApplyRule: Rule %d applied for device %d", m_Rule.RuleId, GetUniqId());
  if (!m_bUserNickName) m_sNickName = FromWide(m_Rule.Rule.NewName, 256);
  const DeviceRule& r = m_Rule.Rule;
  if (r.Share == 1 && !r.PostponeShare) return Share(r.TSmask & 1);
  if (r.Share == 1) {
    // A postponed rule does not disturb a client that is already connected.
    if (IsConnected()) return 0;
    m_bShare = 1;
    if (m_pHost->GetConnectedDeviceRecord(GetUniqId())) {
      Log(kLogInfo, u"CUsbDevice::ApplyRule: device in connect list, sharing");
      return Share(r.TSmask & 1);
    }
  } else {
    m_bShare = 0;
  }
  // Reached when the rule forbids sharing, and also when it postpones sharing and the device is
  // not in the connected list; in the second case m_bShare stays 1, because Unshare spares it.
  return Unshare(r.TSmask & 1, FALSE);
}

void CUsbDevice::SetRule(const UsbDevRule& rule) {
  // An instance that is a single interface ignores a rule that names no interface. The rule is
  // only stored here; ApplyRule puts it into effect.
  if (!m_pInstance->IsInterface() || !rule.Info.devinterface.empty()) m_Rule.Assign(rule);
}

void CUsbDevice::ClearRule() {
  // Only the id is reset and the old rule's fields stay in m_Rule, so test RuleId before using
  // them. Sharing state and caching level are not touched.
  m_Rule.RuleId = kNoRuleId;
  m_bShare = 0;
  if (!m_bUserNickName) m_sNickName.clear();
}

BOOL CUsbDevice::DevicePartShared() {
  Log(kLogDebug, u"CUsbDevice::DevicePartShared: shared interfaces before: %d", m_nSharedInterfaces);
  if (GetState() == kUsbStateShared) return FALSE;
  ++m_nSharedInterfaces;
  Log(kLogDebug, u"CUsbDevice::DevicePartShared: shared interfaces after: %d", m_nSharedInterfaces);
  // TRUE only for the first part. Sharing two interfaces returns TRUE then FALSE, and releasing
  // both returns FALSE then TRUE, so the caller sees just the changes of the device as a whole.
  if (m_nSharedInterfaces == 1) {
    m_bShare = 1;
    SetState(kUsbStatePartlyShared);
    return TRUE;
  }
  return FALSE;
}

BOOL CUsbDevice::DevicePartUnShared() {
  Log(kLogDebug, u"CUsbDevice::DevicePartUnShared: shared interfaces before: %d", m_nSharedInterfaces);
  // The zero test keeps the count from going below zero on an unmatched call.
  if (GetState() != kUsbStatePartlyShared || m_nSharedInterfaces == 0) return FALSE;
  --m_nSharedInterfaces;
  Log(kLogDebug, u"CUsbDevice::DevicePartUnShared: shared interfaces after: %d", m_nSharedInterfaces);
  if (m_nSharedInterfaces == 0) {
    m_bShare = 0;
    SetState(kUsbStateNotShared);
    return TRUE;
  }
  return FALSE;
}

void CUsbDevice::SetCachingLevel(DWORD level) {
  // Stored even without an optimizer, for CreateOptimizers to hand over later.
  m_dwCachingLevel = level;
  if (m_pHidOptimizer) m_pHidOptimizer->ChangeCachingLevel(level);
}

void CUsbDevice::SetNickName(const WCHAR* text) {
  // An empty text is passed to the host but null is not. Both then drop the user's name and fall
  // back to the rule's NewName, if it has one.
  if (text) m_pHost->SetNickName(m_Info, text);
  if (text && text[0]) {
    m_sNickName = text;
    m_bUserNickName = true;
    return;
  }
  m_bUserNickName = false;
  m_sNickName.clear();
  if (m_Rule.RuleId != kNoRuleId && m_Rule.Rule.NewName[0])
    m_sNickName = FromWide(m_Rule.Rule.NewName, 256);
}

std::string CUsbDevice::GetSerialText() const {
  // The rule's serial comes first, then szDescSerial, then szSerial. ToNarrow turns each non-ASCII
  // UTF-16 unit into '?', so different serials can end up as the same text.
  if (m_Rule.RuleId != kNoRuleId && m_Rule.Rule.NewSerial[0])
    return ToNarrow(FromWide(m_Rule.Rule.NewSerial, 256));
  const std::u16string desc = FromWide(m_pInstance->szDescSerial, 260);
  if (!desc.empty()) return ToNarrow(desc);
  return ToNarrow(FromWide(m_pInstance->szSerial, 260));
}

// The caller's buffer must have room for sizeof m_Challenge bytes; no length is passed.
void CUsbDevice::GetChallenge(BYTE* out) const { std::memcpy(out, m_Challenge, sizeof m_Challenge); }
