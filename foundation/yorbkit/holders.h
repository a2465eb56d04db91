// Owners of one Win32 handle (handle_holder) and of one registry key (hkey_holder).
//
// A holder closes what it holds when it is reset to another value and when it is destroyed.
// A handle is valid when it is neither null nor INVALID_HANDLE_VALUE (the two "no handle"
// values of the Win32 API); a key is valid when it is not null. Invalid values are never
// closed. Close results are ignored: there is nothing a caller could do about them.
//
// A holder belongs to one thread at a time. It cannot be copied; it can be moved.
#pragma once

#include <utility>

#include "pal/handle.h"
#include "pal/registry.h"
#include "pal/types.h"

namespace yorbkit {

class handle_holder {
 public:
  handle_holder() = default;
  explicit handle_holder(HANDLE h) : m_h(h) {}
  ~handle_holder() { Close(); }
  handle_holder(const handle_holder&) = delete;
  handle_holder& operator=(const handle_holder&) = delete;
  handle_holder(handle_holder&& other) noexcept : m_h(std::exchange(other.m_h, nullptr)) {}
  handle_holder& operator=(handle_holder&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.m_h, nullptr));
    return *this;
  }

  static bool IsValidValue(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  bool IsValid() const { return IsValidValue(m_h); }
  bool IsInvalid() const { return !IsValid(); }
  HANDLE Get() const { return m_h; }
  operator HANDLE() const { return m_h; }

  // Holds h. The same value again changes nothing (it stays open); otherwise a valid old
  // handle is closed first.
  void Reset(HANDLE h = nullptr) {
    if (h == m_h) return;
    const HANDLE old = m_h;
    m_h = h;
    if (IsValidValue(old)) CloseHandle(old);
  }
  // Closes a valid handle; the holder is null afterwards.
  void Close() { Reset(nullptr); }

 private:
  HANDLE m_h = nullptr;
};

class hkey_holder {
 public:
  hkey_holder() = default;
  explicit hkey_holder(HKEY key) : m_hKey(key) {}
  ~hkey_holder() { Close(); }
  hkey_holder(const hkey_holder&) = delete;
  hkey_holder& operator=(const hkey_holder&) = delete;
  hkey_holder(hkey_holder&& other) noexcept : m_hKey(std::exchange(other.m_hKey, nullptr)) {}
  hkey_holder& operator=(hkey_holder&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.m_hKey, nullptr));
    return *this;
  }

  bool IsValid() const { return m_hKey != nullptr; }
  bool IsInvalid() const { return m_hKey == nullptr; }
  HKEY Get() const { return m_hKey; }

  // The address of the held key, for functions that return a key through an out-parameter
  // (RegOpenKeyExW(..., holder.Address())). A key already held is closed first, so the
  // function cannot overwrite, and leak, an open key.
  HKEY* Address() {
    Close();
    return &m_hKey;
  }

  void Reset(HKEY key = nullptr) {
    if (key == m_hKey) return;
    const HKEY old = m_hKey;
    m_hKey = key;
    if (old != nullptr) RegCloseKey(old);
  }
  void Close() { Reset(nullptr); }

 private:
  HKEY m_hKey = nullptr;
};

}  // namespace yorbkit
