// The lookups every device setup backend answers from its node table (pal/setupapi.h): a map
// from DEVINST to a node with `props`, `instanceId`, `present` and `interfaces` (class GUID,
// interface path), the enumeration order, and an index by case-folded instance id. Both
// backends keep that table in the same shape; the caller holds its own lock around each call.
// Beside it, the list of notification callbacks both backends keep (NotifyList).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pal/errors.h"
#include "pal/setupapi.h"
#include "pal/text.h"

namespace pal::node_table {

template <class NodeMap>
DWORD GetProperties(const NodeMap& nodes, DEVINST node, DeviceNodeProperties* properties) {
  auto it = nodes.find(node);
  if (it == nodes.end()) return ERROR_NOT_FOUND;
  *properties = it->second.props;
  return ERROR_SUCCESS;
}

template <class NodeMap>
DWORD GetParent(const NodeMap& nodes, DEVINST node, DEVINST* parent) {
  auto it = nodes.find(node);
  if (it == nodes.end() || it->second.props.parent == 0) return ERROR_NOT_FOUND;
  *parent = it->second.props.parent;
  return ERROR_SUCCESS;
}

template <class NodeMap>
DWORD GetInstanceId(const NodeMap& nodes, DEVINST node, std::u16string* instanceId) {
  auto it = nodes.find(node);
  if (it == nodes.end()) return ERROR_NOT_FOUND;
  *instanceId = it->second.instanceId;
  return ERROR_SUCCESS;
}

inline DWORD LocateNode(const std::map<std::u16string, DEVINST>& byId,
                        const std::u16string& instanceId, DEVINST* node) {
  auto it = byId.find(PalCaseFold(instanceId));
  if (it == byId.end()) return ERROR_NOT_FOUND;
  *node = it->second;
  return ERROR_SUCCESS;
}

// The nodes of an enumerator in enumeration order: those whose instance id begins with it and
// a backslash (any case), or every node for an empty one.
template <class NodeMap>
void ListNodes(const NodeMap& nodes, const std::vector<DEVINST>& order,
               const std::u16string& enumerator, std::vector<DEVINST>* out) {
  const std::u16string prefix = PalCaseFold(enumerator + u"\\");
  for (DEVINST d : order) {
    auto it = nodes.find(d);
    if (it == nodes.end()) continue;
    if (!enumerator.empty() && PalCaseFold(it->second.instanceId).compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    out->push_back(d);
  }
}

// The interface paths of the class: of the one node named, or of every node in order.
template <class NodeMap>
DWORD GetInterfaces(const NodeMap& nodes, const std::vector<DEVINST>& order,
                    const std::map<std::u16string, DEVINST>& byId, const GUID& cls,
                    const std::u16string& instanceId, bool presentOnly,
                    std::vector<std::u16string>* paths) {
  paths->clear();
  auto add = [&](DEVINST d) {
    auto it = nodes.find(d);
    if (it == nodes.end() || (presentOnly && !it->second.present)) return;
    for (const auto& [c, p] : it->second.interfaces) {
      if (c == cls) paths->push_back(p);
    }
  };
  if (!instanceId.empty()) {
    auto it = byId.find(PalCaseFold(instanceId));
    if (it == byId.end()) return ERROR_NOT_FOUND;
    add(it->second);
    return ERROR_SUCCESS;
  }
  for (DEVINST d : order) add(d);
  return ERROR_SUCCESS;
}

// The node of the instance id, added in enumeration order with the next DEVINST when the table
// has none yet; a phantom node keeps its DEVINST for good.
template <class NodeMap>
typename NodeMap::mapped_type& FindOrAdd(NodeMap* nodes, std::vector<DEVINST>* order,
                                         std::map<std::u16string, DEVINST>* byId,
                                         DEVINST* nextDevInst, const std::u16string& instanceId) {
  const std::u16string key = PalCaseFold(instanceId);
  auto it = byId->find(key);
  if (it != byId->end()) return (*nodes)[it->second];
  const DEVINST d = (*nextDevInst)++;
  byId->emplace(key, d);
  order->push_back(d);
  auto& n = (*nodes)[d];
  n.devInst = d;
  n.instanceId = instanceId;
  n.props.devInst = d;
  n.props.instanceId = instanceId;
  return n;
}

// The notification callbacks of a backend, by interface class. A note is delivered under the
// list's own recursive lock, so a callback may register or unregister (itself included), and
// Unregister returns only when no callback of that cookie runs and none will. Deliver is never
// called with the backend's tree lock held.
class NotifyList {
 public:
  DWORD Register(const GUID& cls, DeviceNotifyCallback callback, DWORD* cookie) {
    if (!callback) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(mu_);
    *cookie = next_++;
    callbacks_[*cookie] = {cls, std::move(callback)};
    return ERROR_SUCCESS;
  }
  void Unregister(DWORD cookie) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    callbacks_.erase(cookie);
  }
  void Deliver(DWORD event, const GUID& cls, const std::u16string& path) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    std::vector<DWORD> cookies;
    for (auto& [cookie, entry] : callbacks_) {
      if (entry.first == cls) cookies.push_back(cookie);
    }
    for (DWORD cookie : cookies) {
      auto it = callbacks_.find(cookie);  // a callback may have removed another
      if (it == callbacks_.end()) continue;
      DeviceNotifyCallback callback = it->second.second;
      callback(event, cls, path);
    }
  }

 private:
  std::recursive_mutex mu_;
  std::map<DWORD, std::pair<GUID, DeviceNotifyCallback>> callbacks_;
  DWORD next_ = 1;
};

}  // namespace pal::node_table
