#include "gui/windows/app_states.h"

using ZqStdAppStates::Kind;

void CAppStates::ClearStates() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_current.clear();
}

bool CAppStates::RegisterStateEntry(const StateEntry& entry) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  bool replaced = false;
  for (StateEntry& e : m_table) {
    if (e.state == entry.state) {
      e = entry;
      replaced = true;
      break;
    }
  }
  if (!replaced) m_table.push_back(entry);
  return CheckLocked();
}

bool CAppStates::RemoveStateEntry(const AppStateValue& state) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  for (auto it = m_table.begin(); it != m_table.end(); ++it) {
    if (it->state == state) {
      m_table.erase(it);
      break;
    }
  }
  return CheckLocked();
}

std::optional<StateEntry> CAppStates::FindStateEntry(const AppStateValue& state) const {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  for (const StateEntry& e : m_table)
    if (e.state == state) return e;
  return std::nullopt;
}

bool CAppStates::CheckStateTable() const {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return CheckLocked();
}

bool CAppStates::CheckLocked() const {
  for (const StateEntry& a : m_table) {
    int n = 0;
    for (const StateEntry& b : m_table) n += a.state == b.state ? 1 : 0;
    if (n > 1) return false;
  }
  return true;
}

void CAppStates::BuildStateTable() {
  auto entry = [](Kind k, int32_t v, uint32_t message, uint32_t s0, uint32_t s1, uint32_t s2,
                  uint32_t s3, uint64_t flags) {
    StateEntry e;
    e.state = {k, v};
    e.nMessage = message;
    e.nStatus[0] = s0;
    e.nStatus[1] = s1;
    e.nStatus[2] = s2;
    e.nStatus[3] = s3;
    e.flags = flags;
    return e;
  };
  RegisterStateEntry(entry(Kind::eZqAppState_Api, 1, 62397, 0, 62397, 62397, 62398, 0x9031));
  RegisterStateEntry(entry(Kind::eZqAppState_Svc, 1, 0, 0, 62399, 62399, 62399, 0x31));
  RegisterStateEntry(entry(Kind::eZqAppState_Functionality, 1, 0, 0, 0, 62400, 62400, 0x12));
  RegisterStateEntry(entry(Kind::eZqAppState_Rdp, 1, 0, 0, 0, 62401, 62401, 0x12));
  RegisterStateEntry(entry(Kind::eZqAppState_Rdp, 2, 0, 0, 62401, 62401, 62401, 0x32));
  RegisterStateEntry(entry(Kind::eZqAppState_Rdp, 3, 0, 0, 62402, 62402, 62403, 0x32));
  RegisterStateEntry(entry(Kind::eZqAppState_Rdp, 4, 0, 0, 62404, 62404, 62405, 0x32));
}

void CAppStates::SetState(const AppStateValue& state) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  bool replaced = false;
  for (AppStateValue& v : m_current) {
    if (v.kind != state.kind) continue;
    if (v == state) return;
    v = state;
    replaced = true;
    break;
  }
  if (!replaced) m_current.push_back(state);
  StateEntry entry;
  entry.state = state;
  if (auto found = FindStateEntry(state)) entry = *found;
  if (m_show) m_show(state, entry);
}

std::optional<AppStateValue> CAppStates::Current(Kind kind) const {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  for (const AppStateValue& v : m_current)
    if (v.kind == kind) return v;
  return std::nullopt;
}

size_t CAppStates::EntryCount() const {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_table.size();
}
