// Stopping a command that writes, at a point where it can stop cleanly. SIGINT, SIGTERM and
// SIGHUP are held back while it runs; it looks for them where it waits (for input, for a
// lock) and between the pieces of its work, and then gives its change up: the file keeps
// its committed state, and a half-built file or folder goes. Only then does the process
// end by the signal, as it would have at once (so a shell sees an interrupted command).
//
// A process killed outright (SIGKILL) cannot be held: the engine's copy-on-write keeps the
// file's committed state then, and the next change cuts what the killed one wrote past it.
#pragma once

#include "platform/status.h"

namespace stgtool {

// The status a piece of work returns when a stop signal came; Fail reports it.
inline constexpr HRESULT kStopped = static_cast<HRESULT>(0x80004004u);  // E_ABORT

// Holds the stop signals back for the rest of the process, and ignores SIGXFSZ (a file-size
// limit then fails the write with EFBIG, reported as a full disk, instead of killing the
// process half-way).
void HoldStopSignals();

// The stop signal that came (0: none, or the signals are not held). Cheap; call it often:
// it looks for a new one at most once a millisecond.
int StopSignal();

enum class Wake { kReady, kStopped, kTimeout };
// Waits until `fd` (-1: none) can be read without blocking (data, its end or an error), a
// stop signal comes, or `timeout_ms` milliseconds pass (-1: no limit).
Wake WaitFor(int fd, int timeout_ms);

// Ends the process by the stop signal that came, as if it had not been held. Returns only
// when none came.
void EndByStopSignal();

// "SIGINT" for 2, and so on.
const char* SignalName(int signal);

}  // namespace stgtool
