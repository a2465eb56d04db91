// The world's setup interface (or any other) with chosen texts in place of the nodes' own:
// instance ids (consistently, so that a node can be looked up by the text it was given),
// hardware ids, compatible ids and location texts. Set picks the fields (bit 0 instance id,
// 1 hardware ids, 2 compatible ids, 3 location) and the texts; node n takes text n % count.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pal/setupapi.h"
#include "pal/text.h"

namespace kvfuzz {

class TextSetup : public pal::IDeviceSetup {
 public:
  explicit TextSetup(std::shared_ptr<pal::IDeviceSetup> inner) : inner_(std::move(inner)) {}

  void Set(uint8_t fields, std::vector<std::u16string> texts) {
    std::lock_guard<std::mutex> g(mu_);
    fields_ = texts.empty() ? 0 : fields;
    texts_ = std::move(texts);
    // Folded once here, not on every look-up of a node (texts may be long, scans look often).
    folded_.clear();
    for (const auto& t : texts_) folded_.push_back(PalCaseFold(t));
    given_.clear();
  }

  DWORD EnumerateNodes(const std::u16string& e, std::vector<pal::DEVINST>* nodes) override {
    return inner_->EnumerateNodes(e, nodes);
  }
  DWORD GetNodeProperties(pal::DEVINST node, pal::DeviceNodeProperties* p) override {
    DWORD r = inner_->GetNodeProperties(node, p);
    if (r != ERROR_SUCCESS) return r;
    std::lock_guard<std::mutex> g(mu_);
    if (fields_ & 1) p->instanceId = IdOfLocked(node, p->instanceId);
    if (fields_ & 2) p->hardwareIds = {Text(node), Text(node + 1)};
    if (fields_ & 4) p->compatibleIds = {Text(node + 2), Text(node + 3)};
    if (fields_ & 8) p->locationInfo = Text(node + 4);
    return r;
  }
  DWORD GetParent(pal::DEVINST node, pal::DEVINST* parent) override {
    return inner_->GetParent(node, parent);
  }
  DWORD GetInstanceId(pal::DEVINST node, std::u16string* id) override {
    DWORD r = inner_->GetInstanceId(node, id);
    if (r != ERROR_SUCCESS) return r;
    std::lock_guard<std::mutex> g(mu_);
    if (fields_ & 1) *id = IdOfLocked(node, *id);
    return r;
  }
  DWORD LocateNode(const std::u16string& id, pal::DEVINST* node) override {
    return inner_->LocateNode(InnerId(id), node);
  }
  DWORD GetInterfaces(const GUID& c, const std::u16string& id, bool presentOnly,
                      std::vector<std::u16string>* paths) override {
    return inner_->GetInterfaces(c, id.empty() ? id : InnerId(id), presentOnly, paths);
  }
  DWORD GetDeviceRegistryDword(const std::u16string& id, const std::u16string& name,
                               DWORD* value) override {
    return inner_->GetDeviceRegistryDword(InnerId(id), name, value);
  }
  DWORD DisableNode(pal::DEVINST node, DWORD flags) override { return inner_->DisableNode(node, flags); }
  DWORD EnableNode(pal::DEVINST node, DWORD flags) override { return inner_->EnableNode(node, flags); }
  DWORD RegisterNotification(const GUID& c, pal::DeviceNotifyCallback cb, DWORD* cookie) override {
    return inner_->RegisterNotification(c, std::move(cb), cookie);
  }
  void UnregisterNotification(DWORD cookie) override { inner_->UnregisterNotification(cookie); }

 private:
  const std::u16string& Text(size_t k) const { return texts_[k % texts_.size()]; }
  // The text that stands for a node's instance id; the first node to take a text keeps it.
  // Instance ids are alike without regard to case, so the texts are too.
  std::u16string IdOfLocked(pal::DEVINST node, const std::u16string& real) {
    const std::u16string& folded = folded_[node % folded_.size()];
    auto it = given_.find(folded);
    if (it == given_.end()) it = given_.emplace(folded, real).first;
    return it->second == real ? Text(node) : real;
  }
  std::u16string InnerId(const std::u16string& id) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = given_.find(PalCaseFold(id));
    return it == given_.end() ? id : it->second;
  }

  std::shared_ptr<pal::IDeviceSetup> inner_;
  std::mutex mu_;
  uint8_t fields_ = 0;
  std::vector<std::u16string> texts_;
  std::vector<std::u16string> folded_;              // texts_, case-folded
  std::map<std::u16string, std::u16string> given_;  // folded text -> the node's own id
};

}  // namespace kvfuzz
