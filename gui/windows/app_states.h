// The application's states: at most one current value per kind (the API library, the
// service, the product's functionality, the workstation module) and the table that says what
// the user is told when a value becomes current. Values of different kinds never compare
// equal, even with the same number.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace ZqStdAppStates {
enum class Kind : int { eZqAppState_Api, eZqAppState_Svc, eZqAppState_Functionality, eZqAppState_Rdp };
}  // namespace ZqStdAppStates

struct AppStateValue {
  ZqStdAppStates::Kind kind;
  int32_t value;
  bool operator==(const AppStateValue& o) const { return kind == o.kind && value == o.value; }
};

struct StateEntry {
  AppStateValue state;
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
  using ShowFn = std::function<void(const AppStateValue&, const StateEntry&)>;
  explicit CAppStates(ShowFn show) : m_show(std::move(show)) {}

  void ClearStates();
  bool RegisterStateEntry(const StateEntry& entry);
  bool RemoveStateEntry(const AppStateValue& state);
  std::optional<StateEntry> FindStateEntry(const AppStateValue& state) const;
  bool CheckStateTable() const;
  // The seven entries of this product, in order.
  void BuildStateTable();
  // Makes the value current (replacing its kind's value) and shows its message; nothing
  // when it is current already.
  void SetState(const AppStateValue& state);
  void SetApiState(int32_t number) { SetState({ZqStdAppStates::Kind::eZqAppState_Api, number}); }
  std::optional<AppStateValue> Current(ZqStdAppStates::Kind kind) const;
  size_t EntryCount() const;

 private:
  bool CheckLocked() const;
  ShowFn m_show;
  mutable std::recursive_mutex m_lock;  // AppLock: the current states and the table
  std::vector<AppStateValue> m_current;
  std::vector<StateEntry> m_table;
};
