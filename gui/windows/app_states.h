// The application's states: at most one current value per kind (the API library, the
// service, the product's functionality, the workstation module) and the table that says what
// the user is told when a value becomes current. Values of different kinds never compare
// equal, even with the same number: each kind is an enumeration type of its own, held in a
// yorbkit::multitype.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/yorbkit/multitype.h"

namespace ZqStdAppStates {
enum class eZqAppState_Api : int32_t { Started = 0, NotInitialized = 1 };
enum class eZqAppState_Svc : int32_t { NotRunning = 1 };
enum class eZqAppState_Functionality : int32_t { Disabled = 1 };
// The remote-desktop workstation module: no connection, then the version mismatches.
enum class eZqAppState_Rdp : int32_t { NoConnection = 1, NoConnection2 = 2, Version3 = 3, Version4 = 4 };
}  // namespace ZqStdAppStates

struct StateEntry {
  yorbkit::multitype state;
  uint32_t nCaption = 0;  // string-table numbers, 0 none
  uint32_t nMessage = 0;
  uint32_t nStatus[4] = {};
  uint64_t flags = 0;
  uint32_t nCommand = 0;
};

// Flag bits of an entry the message reads.
constexpr uint64_t kStateIconError = 0x1000;
constexpr uint64_t kStateIconWarning = 0x2000;
constexpr uint64_t kStateIconInformation = 0x4000;
constexpr uint64_t kStateShowAlways = 0x8000;

class CAppStates {
 public:
  // Shows a state's message (called under the state lock, on the caller's thread).
  using ShowFn = std::function<void(const yorbkit::multitype&, const StateEntry&)>;
  explicit CAppStates(ShowFn show) : m_show(std::move(show)) {}

  void ClearStates();
  bool RegisterStateEntry(const StateEntry& entry);
  bool RemoveStateEntry(const yorbkit::multitype& state);
  std::optional<StateEntry> FindStateEntry(const yorbkit::multitype& state) const;
  bool CheckStateTable() const;
  // The seven entries of this product, in order.
  void BuildStateTable();
  // Makes the value current (replacing its kind's value) and shows its message; nothing
  // when it is current already.
  void SetState(const yorbkit::multitype& state);
  void SetApiState(int32_t number) {
    SetState(static_cast<ZqStdAppStates::eZqAppState_Api>(number));
  }
  // The current value of that enumeration, if any.
  std::optional<yorbkit::multitype> Current(const yorbkit::multitype_type& kind) const;
  size_t EntryCount() const;

 private:
  bool CheckLocked() const;
  ShowFn m_show;
  mutable std::recursive_mutex m_lock;  // AppLock: the current states and the table
  yorbkit::multitype_list m_current;
  std::vector<StateEntry> m_table;
};
