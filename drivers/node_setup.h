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

#include "pal/setupapi.h"
#include "pal/setupapi_node_table.h"

namespace drivers {

template <class Node>
class NodeTableSetup : public pal::IDeviceSetup {
 public:
  DWORD GetNodeProperties(pal::DEVINST node, pal::DeviceNodeProperties* properties) override {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return pal::node_table::GetProperties(nodes_, node, properties);
  }
  DWORD GetParent(pal::DEVINST node, pal::DEVINST* parent) override {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return pal::node_table::GetParent(nodes_, node, parent);
  }
  DWORD GetInstanceId(pal::DEVINST node, std::u16string* instanceId) override {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return pal::node_table::GetInstanceId(nodes_, node, instanceId);
  }
  DWORD LocateNode(const std::u16string& instanceId, pal::DEVINST* node) override {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return pal::node_table::LocateNode(byId_, instanceId, node);
  }
  DWORD GetInterfaces(const GUID& cls, const std::u16string& instanceId, bool presentOnly,
                      std::vector<std::u16string>* paths) override {
    std::lock_guard<std::recursive_mutex> lock(mu_);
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

  // The world's lock: it guards the table and whatever else the world keeps with it.
  std::recursive_mutex mu_;
  std::map<pal::DEVINST, Node> nodes_;
  std::vector<pal::DEVINST> order_;              // in the order the scans found them
  std::map<std::u16string, pal::DEVINST> byId_;  // case-folded instance id
  pal::node_table::NotifyList callbacks_;
};

}  // namespace drivers
