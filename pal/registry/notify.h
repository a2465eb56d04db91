// Change notification for registry keys: one watcher thread per process compares the change
// counters of every watched key with the values they had when the watch was armed. It wakes
// at once for changes made in this process and polls for changes of other processes.
#pragma once

#include <memory>

#include "pal/registry/hive.h"

namespace pal::reg {

// Arms a one-shot watch; owner is the key handle it was armed through. The event handle is
// duplicated, so the caller may close its own.
LSTATUS AddWatch(const std::shared_ptr<Hive>& hive, KeyId key, uintptr_t owner, bool subtree,
                 DWORD filter, HANDLE event);
// The handle owner is being closed: its pending watches fire and are dropped.
void CloseWatches(uintptr_t owner);
// A hive committed a change through this process's connection.
void WakeWatcher();

}  // namespace pal::reg
