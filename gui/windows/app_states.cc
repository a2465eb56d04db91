/*
 * Keeps a table that maps state values to message entries, together with the value now current for
 * each enumeration. BuildStateTable fills the table through RegisterStateEntry; SetState then
 * makes a value current, looks up its entry and hands both to the show callback. The table and the
 * current values share one recursive lock, so a method that holds it can call another that takes
 * it again, and the callback can query states on the same thread.
 */
#include "gui/windows/app_states.h"

using yorbkit::multitype;
using namespace ZqStdAppStates;

void CAppStates::ClearStates() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_current.clear();
}

bool CAppStates::RegisterStateEntry(const StateEntry& entry) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  bool replaced = false;
  for (StateEntry& e : m_table) {
    if (e.state.equal(entry.state)) {
      e = entry;
      replaced = true;
      break;
    }
  }
  if (!replaced) m_table.push_back(entry);
  return CheckLocked();
}

bool CAppStates::RemoveStateEntry(const multitype& state) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  for (auto it = m_table.begin(); it != m_table.end(); ++it) {
    if (it->state.equal(state)) {
      m_table.erase(it);
      break;
    }
  }
  return CheckLocked();
}

std::optional<StateEntry> CAppStates::FindStateEntry(const multitype& state) const {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  for (const StateEntry& e : m_table)
    if (e.state.equal(state)) return e;
  return std::nullopt;
}

bool CAppStates::CheckStateTable() const {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return CheckLocked();
}

// Counts, for each entry, the entries with an equal state, itself included, so a table without
// duplicates gives 1 throughout and an empty table passes. The caller must hold the lock.
bool CAppStates::CheckLocked() const {
  for (const StateEntry& a : m_table) {
    int n = 0;
    for (const StateEntry& b : m_table) n += a.state.equal(b.state) ? 1 : 0;
    if (n > 1) return false;
  }
  return true;
}

void CAppStates::BuildStateTable() {
  auto entry = [](multitype state, uint32_t message, uint32_t s0, uint32_t s1, uint32_t s2,
                  uint32_t s3, uint64_t flags) {
    StateEntry e;
    e.state = state;
    e.nMessage = message;
    e.nStatus[0] = s0;
    e.nStatus[1] = s1;
    e.nStatus[2] = s2;
    e.nStatus[3] = s3;
    e.flags = flags;
    return e;
  };
  // The flags combine the bits named in the header: 0x9031 holds 0x8000 (show always) and 0x1000
  // (error icon), while 0x31, 0x12 and 0x32 hold none of the four.
  RegisterStateEntry(entry(eZqAppState_Api::NotInitialized, 62397, 0, 62397, 62397, 62398, 0x9031));
  RegisterStateEntry(entry(eZqAppState_Svc::NotRunning, 0, 0, 62399, 62399, 62399, 0x31));
  RegisterStateEntry(entry(eZqAppState_Functionality::Disabled, 0, 0, 0, 62400, 62400, 0x12));
  RegisterStateEntry(entry(eZqAppState_Rdp::NoConnection, 0, 0, 0, 62401, 62401, 0x12));
  RegisterStateEntry(entry(eZqAppState_Rdp::NoConnection2, 0, 0, 62401, 62401, 62401, 0x32));
  RegisterStateEntry(entry(eZqAppState_Rdp::Version3, 0, 0, 62402, 62402, 62403, 0x32));
  RegisterStateEntry(entry(eZqAppState_Rdp::Version4, 0, 0, 62404, 62404, 62405, 0x32));
}

void CAppStates::SetState(const multitype& state) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (m_current.contains(state)) return;
  m_current.set(state);  // replaces the value of its enumeration
  // A value without a table entry is still shown, with an entry that carries just the state and
  // zero numbers and flags.
  StateEntry entry;
  entry.state = state;
  if (auto found = FindStateEntry(state)) entry = *found;
  if (m_show) m_show(state, entry);
}

std::optional<multitype> CAppStates::Current(const yorbkit::multitype_type& kind) const {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_current.has(kind)) return std::nullopt;
  return m_current.get(kind);
}

size_t CAppStates::EntryCount() const {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_table.size();
}
