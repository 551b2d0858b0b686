// Filling a stream from a file or a pipe, inside a change (OpenForChange): what put and
// import share. The source is read to its end; a pipe that stalls is waited for with an
// eye on the stop signals, and the progress line counts what was read.
#pragma once

#include <cstdint>
#include <string>

#include "common.h"
#include "progress.h"

namespace stgtool {

// Makes the stream `name` of `parent` hold what `fd` gives, to its end. When it `exists`
// that stream is rewritten, so it keeps its entry: its name as stored, class, state bits and
// times. Else a new stream `name` is made. Inside a change the old content stays in the
// file until the commit. kStopped when a stop signal came; S_FALSE with *read_error (an
// errno) when reading the source failed; else the status of the service. `scanned_size`:
// `fd` was found to be a regular file of that size (import asked once, for all of them);
// opened without blocking, a source replaced meanwhile by a pipe is waited for all the same.
HRESULT FillStream(IStorage* parent, const std::u16string& name, bool exists, int fd,
                   Progress* progress, int* read_error,
                   const std::uint64_t* scanned_size = nullptr);

// A version-3 file ends here.
inline constexpr std::uint64_t kVersion3Limit = 0x80000000ull;

// Whether `bytes` more of regular stream data (streams of 4096 bytes or more) can go into
// `file`: STG_E_DOCFILETOOLARGE when they certainly cannot (a version-3 file ends at 2 GiB),
// so that a change can be refused before it writes anything. The engine refuses a write it
// cannot hold in any case; this only brings the refusal forward when the size is known.
HRESULT CheckRoomFor(const std::string& file, std::uint64_t bytes);

// "'PATH': a version-3 file cannot grow past 2 GiB ..." for a refused write; kExitFailure.
int FailTooLarge(const std::string& file, const std::string& path);

// The current time as a FILETIME.
FILETIME Now();

}  // namespace stgtool
