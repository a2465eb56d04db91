/*
 * Keeps the registered dialog factory in an atomic pointer; ownership stays outside it.
 */
#include "gui/windows/dialogs.h"

#include <atomic>

namespace {
std::atomic<IShellDialogs*> g_dialogs{nullptr};
}  // namespace

IShellDialogs* GetShellDialogs() { return g_dialogs.load(); }
void SetShellDialogs(IShellDialogs* dialogs) { g_dialogs.store(dialogs); }
