// Calls of the API library from the user-interface thread: each runs on the API worker
// (gui/app/api_worker.h) while this thread keeps painting the window and delivering the
// service's events. Until the call returns, user input to the console is dropped (so no
// second command starts on a half-finished first); after a short delay the window shows that
// it waits: a busy cursor, and the owner window's buttons and menu bar disabled.
//
// The call is waited for, never abandoned, so it may use the caller's locals; a stopped
// service ends it with the library's own reply time-out and error, which the caller reports.
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>

// Runs call as described above and gives its result. On any thread but the user-interface
// thread, or while the worker itself calls, the call runs in place.
uint32_t RunApiCallFor(QWidget* owner, const std::function<uint32_t()>& call);

// The delay before the waiting shows (milliseconds); tests shorten it.
void SetApiWaitIndicationDelay(int ms);
// Whether a call is being waited for now.
bool IsApiCallPending();
