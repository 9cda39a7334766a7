// Link and address changes from the kernel's rtnetlink, so the IP stack follows its interface
// without reading it on a period. One thread waits, with no time-out, on a NETLINK_ROUTE socket
// subscribed to link, IPv4 address and IPv4 route changes; each batch of messages marks a change
// and ends the main loop's yield. The main loop takes the mark and reads the interface again.
// Where the socket cannot be had (no netlink in a container, a seccomp filter), Open fails
// and the IP stack keeps its once-a-second poll.
#pragma once

#include "FwkDefs.h"

// Starts the watch; true when it runs (already, or now). Main thread.
bool_t PfiNetlink_Open();
// Stops the thread and closes the socket. Main thread.
void PfiNetlink_Close();
// True while the watch runs and has not failed: changes are then reported, so no poll is needed.
bool_t PfiNetlink_IsWatching();
// True once for every change (or batch of changes) since the last call; also true once when
// the watch failed, so the caller looks at the interface and falls back to polling.
bool_t PfiNetlink_TakeChange();
// Whether a change waits to be taken (the main loop's work test).
bool_t PfiNetlink_HasChange();

// Test seams: Open fails as where netlink is unavailable; the next change is reported as if
// the kernel had sent one; the socket's file descriptor (-1 when closed).
void PfiNetlink_SetUnavailableForTest(bool_t bUnavailable);
void PfiNetlink_InjectChangeForTest();
int PfiNetlink_GetSocketForTest();
// In a child forked from a process whose watch runs: forgets the parent's watch (its thread
// does not exist here) without touching it, so Open starts afresh.
void PfiNetlink_ForgetAfterForkForTest();
