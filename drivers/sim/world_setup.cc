// The simulated world as the device setup backend (pal/setupapi.h).
#include <algorithm>

#include "pal/setupapi_node_table.h"
#include "pal/devio.h"
#include "pal/registry.h"
#include "pal/sync.h"
#include "pal/text.h"
#include "pal/thread.h"
#include "pal/time.h"
#include "drivers/urb.h"
#include "drivers/usbioctl.h"
#include "drivers/sim/urb_exec.h"
#include "drivers/sim/world_impl.h"

namespace usbsim {

// Device setup backend.

DWORD World::Impl::EnumerateNodes(const std::u16string& enumerator, std::vector<DEVINST>* out) {
  out->clear();
  {
    pal::RecursiveMutexLock lock(&mu_);
    bool usbScan = PalEqualNoCase(enumerator, u"USB");
    // A positive count fails that many USB scans and then stops, a negative one fails every USB
    // scan. The early return comes before Refresh, so a failed scan neither rebuilds the nodes nor
    // counts toward anyone's awayScans.
    if (usbScan && enumFailures_ != 0) {
      if (enumFailures_ > 0) --enumFailures_;
      return ERROR_GEN_FAILURE;
    }
    Refresh();
    pal::node_table::ListNodes(nodes_, order_, enumerator, out);
    if (usbScan) {
      ++scans_;
      // Whatever is away counts this scan; it shows up again at the next one when due.
      for (auto& d : devs_) {
        // Counting down after the list is built keeps a device away for the full number: with
        // awayScans 2, this scan leaves 1, the next leaves 0, and only the third can list it. With
        // noReturn set, reaching 0 marks it lost.
        if (d->awayScans > 0 && --d->awayScans == 0 && d->noReturn) d->lost = true;
      }
      for (auto& h : hubs_) {
        if (h->awayScans > 0) --h->awayScans;
      }
    }
  }
  // Runs only after the block above has released mu_, since the deferred work belongs outside the
  // world's lock.
  RunDeferred();
  return ERROR_SUCCESS;
}

DWORD World::Impl::GetDeviceRegistryDword(const std::u16string& instanceId,
                                          const std::u16string& valueName, DWORD* value) {
  pal::RecursiveMutexLock lock(&mu_);
  if (!PalEqualNoCase(valueName, u"ZqSubst")) return ERROR_FILE_NOT_FOUND;
  if (!Bound(instanceId)) return ERROR_FILE_NOT_FOUND;
  *value = 1;
  return ERROR_SUCCESS;
}

DWORD World::Impl::DisableNode(DEVINST node, DWORD) {
  {
    pal::RecursiveMutexLock lock(&mu_);
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return ERROR_NOT_FOUND;
    // Only host controller nodes can be disabled or enabled; for other kinds the hcd pointer is
    // not to be relied on.
    if (it->second.kind != Kind::kHcd || !it->second.hcd) return ERROR_NOT_SUPPORTED;
    it->second.hcd->enabled = false;
    Refresh();
  }
  RunDeferred();
  return ERROR_SUCCESS;
}

DWORD World::Impl::EnableNode(DEVINST node, DWORD) {
  {
    pal::RecursiveMutexLock lock(&mu_);
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return ERROR_NOT_FOUND;
    if (it->second.kind != Kind::kHcd || !it->second.hcd) return ERROR_NOT_SUPPORTED;
    Hcd* hcd = it->second.hcd;
    hcd->enabled = true;
    // A restarted controller enumerates its whole tree afresh.
    hcd->root->vanished = false;
    // External hubs name their controller by index and live in hubs_, apart from the root hub, so
    // both places have to be cleared before Refresh walks the tree.
    for (auto& h : hubs_) {
      if (h->hcd == hcd->index) h->vanished = false;
    }
    Refresh();
  }
  RunDeferred();
  return ERROR_SUCCESS;
}

}  // namespace usbsim
