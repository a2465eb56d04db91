// Threads with Win32 semantics: waitable handles signalled at exit, exit codes, creation
// suspended. There is no TerminateThread: a thread that does not stop in time is logged by
// its owner and left running detached (every thread's wait has a stop event).
#pragma once

#include "pal/errors.h"
#include "pal/handle.h"
#include "pal/types.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID lpParameter);
constexpr DWORD CREATE_SUSPENDED = 0x4;
constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x10000;
constexpr DWORD STILL_ACTIVE = 259;

// A stack below 64 KiB is raised to 64 KiB; 0 takes the default.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId);
// Returns the previous suspend count, or (DWORD)-1 on failure.
DWORD ResumeThread(HANDLE hThread);
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
DWORD GetThreadId(HANDLE hThread);
// Ends the calling thread (which must have been made by CreateThread) with an exit code.
[[noreturn]] void ExitThread(DWORD dwExitCode);

DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
// Pseudo-handles, as on Windows: (HANDLE)-1 and (HANDLE)-2. CloseHandle on them does nothing.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();
// The handles the process holds open: here its open descriptors (every handle of the platform
// layer that reaches the kernel is one). Only the current process's pseudo-handle.
BOOL GetProcessHandleCount(HANDLE hProcess, PDWORD pdwHandleCount);
// The most descriptors the process may hold open (the soft RLIMIT_NOFILE; 0xFFFFFFFF when
// unlimited). There is no Win32 counterpart: Windows has no per-process handle limit a
// service must plan for.
DWORD PalGetDescriptorLimit();
// Raises that limit to at least dwWanted when the hard limit allows, else as far as it does;
// never lowers it. Returns the limit in force afterwards.
DWORD PalRaiseDescriptorLimit(DWORD dwWanted);

// 0 yields the rest of the time slice.
void Sleep(DWORD dwMilliseconds);
BOOL SwitchToThread();
