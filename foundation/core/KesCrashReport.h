// Crash reports: debug::monitorUnhandledExceptionCreateDump installs handlers for SIGSEGV,
// SIGBUS, SIGILL, SIGFPE and SIGABRT that run on an alternate signal stack (so a stack
// overflow, on a thread or a task's fiber, is reported too), write a plain-text report and
// then re-raise the signal with its default action, so that the system writes its core dump
// (the "minidump" of this platform) and the process dies of the signal.
//
// The report is "<folder>/<prefix>-YYYYMMDD-hhmmss.txt" (local time of the crash), written
// with async-signal-safe calls only, followed by a NUL byte. Lines, separated by "\r\n":
//   Linux:  <kernel release>
//   Process:  <executable path>
//   Module:  <path of the module holding the faulting instruction>
//   Date Modified:  MM/DD/YYYY                (the module file's modification date)
//     or, outside every module:  Exception Addr:  <16 hex digits>
//   Exception Code:  <signal number, 8 hex digits> (<signal name>, code <si_code>)
//   Write Address:  / Read Address:  <accessed address>     (SIGSEGV and SIGBUS only)
//   Instruction:  <16 bytes at the instruction pointer, " %02X" each, "??" if unreadable>
//   Registers:RAX: ...  RBX: ...  RCX: ...  RDX: ...
//   RSI: ...  RDI: ...  RSP: ...  RBP: ...
//   R8: ...  R9: ...  R10: ...  R11: ...
//   R12: ...  R13: ...  R14: ...  R15: ...
//   RIP: ...  EFlags: ...
//   Call Stack:
// then up to 20 frames, following the frame-pointer chain from the crashing context: for a
// frame inside a module, "<module base>  <module path>" when the module differs from the
// previous frame's, then "  +<offset>" with "  Exception Offset" for the first frame or, when
// readable, "  (a, b, c, d, e)" with the five stack words after the return address; a frame
// outside every module is "<address>". The walk stops at an unreadable frame pointer or a
// return address outside executable code. Modules come from dl_iterate_phdr.
//
// After the report the callback, if any, is called with the report's base path (without
// ".txt"). The handler runs once; a second crashing thread waits for the first to end the
// process. The local time uses the time-zone offset known when the monitor was installed.
//
// Thread: install from the main thread at start-up. Alternate stacks are per thread: managed
// threads and the log writer install theirs; other long-lived threads should call
// installAlternateSignalStack() at their start.

#pragma once

#include "KesExport.h"

namespace kes::debug {

KES_EXPORT void monitorUnhandledExceptionCreateDump(const char16_t* folder,
                                                    const char16_t* prefix,
                                                    void (*callback)(const char16_t* basePath));

// Gives the calling thread an alternate signal stack (64 KiB) unless it has one; it is
// released when the thread ends.
KES_EXPORT void installAlternateSignalStack();

}  // namespace kes::debug
