// The lookups every device setup backend answers from its node table (pal/setupapi.h): a map
// from DEVINST to a node with `props`, `instanceId`, `present` and `interfaces` (class GUID,
// interface path), the enumeration order, and an index by case-folded instance id. Both
// backends keep that table in the same shape; the caller holds its own lock around each call.
#pragma once

#include <map>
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

}  // namespace pal::node_table
