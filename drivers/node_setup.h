// The read side of the device setup backend (pal/setupapi.h), the same for every world: the
// node table (nodes by DEVINST, their order, instance ids) and the notification list, with the
// queries answered from them under the world's lock. A world derives from it, fills the table
// in its scans and adds what is its own (enumeration, enable and disable, registry values).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pal/annotated_mutex.h"
#include "pal/setupapi.h"
#include "pal/setupapi_node_table.h"

namespace drivers {

enum class UsbNodeKind { kRoot, kHcd, kRootHub, kHub, kDevice, kInterface };

// What every world keeps of one node of its tree; a world's node adds where the node lies in
// that world (a model, a syspath).
struct UsbNodeRecord {
  pal::DEVINST devInst = 0;
  UsbNodeKind kind = UsbNodeKind::kRoot;
  std::u16string instanceId;
  bool present = false;
  pal::DeviceNodeProperties props;
  std::vector<std::pair<GUID, std::u16string>> interfaces;
  int iface = -1;     // an interface node's interface number
  bool seen = false;  // visited by the current scan
};

template <class Node>
class NodeTableSetup : public pal::IDeviceSetup {
 public:
  DWORD GetNodeProperties(pal::DEVINST node, pal::DeviceNodeProperties* properties) override {
    pal::RecursiveMutexLock lock(&mu_);
    return pal::node_table::GetProperties(nodes_, node, properties);
  }
  DWORD GetParent(pal::DEVINST node, pal::DEVINST* parent) override {
    pal::RecursiveMutexLock lock(&mu_);
    return pal::node_table::GetParent(nodes_, node, parent);
  }
  DWORD GetInstanceId(pal::DEVINST node, std::u16string* instanceId) override {
    pal::RecursiveMutexLock lock(&mu_);
    return pal::node_table::GetInstanceId(nodes_, node, instanceId);
  }
  DWORD LocateNode(const std::u16string& instanceId, pal::DEVINST* node) override {
    pal::RecursiveMutexLock lock(&mu_);
    return pal::node_table::LocateNode(byId_, instanceId, node);
  }
  DWORD GetInterfaces(const GUID& cls, const std::u16string& instanceId, bool presentOnly,
                      std::vector<std::u16string>* paths) override {
    pal::RecursiveMutexLock lock(&mu_);
    return pal::node_table::GetInterfaces(nodes_, order_, byId_, cls, instanceId, presentOnly,
                                          paths);
  }
  // The notification list has a lock of its own, held while a callback runs and never
  // together with mu_.
  DWORD RegisterNotification(const GUID& cls, pal::DeviceNotifyCallback callback,
                             DWORD* cookie) override {
    return callbacks_.Register(cls, std::move(callback), cookie);
  }
  void UnregisterNotification(DWORD cookie) override { callbacks_.Unregister(cookie); }

  // A scan's bookkeeping (mu_ held): what each node showed before it, so that what came can be
  // announced after it.
  struct ScanStart {
    std::map<pal::DEVINST, bool> present;
    std::map<pal::DEVINST, std::vector<std::pair<GUID, std::u16string>>> interfaces;
  };
  // Marks every node unseen (the scan marks what it finds) and keeps their state.
  ScanStart BeginScan() REQUIRES(mu_) {
    ScanStart start;
    for (auto& [d, n] : nodes_) {
      n.seen = false;
      start.present[d] = n.present;
      start.interfaces[d] = n.interfaces;
    }
    return start;
  }
  // Calls note(event, cls, path) in table order for each interface of a present node that it
  // did not show before the scan (DBT_DEVICEARRIVAL); with `interfacesLeave`, also for each
  // one a node that stayed no longer shows (DBT_DEVICEREMOVECOMPLETE). Nodes that went away
  // announce their own removal when they depart.
  template <class Note>
  void AnnounceScan(const ScanStart& start, bool interfacesLeave, Note note) REQUIRES(mu_) {
    static const std::vector<std::pair<GUID, std::u16string>> kNone;
    for (pal::DEVINST d : order_) {
      const Node& n = nodes_[d];
      if (!n.present) continue;
      auto was = start.present.find(d);
      const bool wasPresent = was != start.present.end() && was->second;
      auto old = start.interfaces.find(d);
      const auto& before = wasPresent && old != start.interfaces.end() ? old->second : kNone;
      for (const auto& [cls, path] : n.interfaces) {
        bool had = false;
        for (const auto& o : before) had = had || o.second == path;
        if (!had) note(pal::DBT_DEVICEARRIVAL, cls, path);
      }
      if (!interfacesLeave) continue;
      for (const auto& o : before) {
        bool has = false;
        for (const auto& now : n.interfaces) has = has || now.second == o.second;
        if (!has) note(pal::DBT_DEVICEREMOVECOMPLETE, o.first, o.second);
      }
    }
  }

  // The world's lock: it guards the table and whatever else the world keeps with it.
  pal::RecursiveMutex mu_;
  std::map<pal::DEVINST, Node> nodes_ GUARDED_BY(mu_);
  std::vector<pal::DEVINST> order_ GUARDED_BY(mu_);  // in the order the scans found them
  std::map<std::u16string, pal::DEVINST> byId_ GUARDED_BY(mu_);  // case-folded instance id
  pal::node_table::NotifyList callbacks_;
};

}  // namespace drivers
