// The full consistency check of a compound file, from its raw bytes.
//
// Independent of the engine's in-memory structures on purpose: it shares only the format's
// constants, the byte-order helpers, the header decoder and the name order, so a fault in
// the engine's tables cannot hide the same fault in the file. It opens the file read-only
// without a lock (it can look at a file that a writer holds open), reads it with its own
// bounded reads and never changes it. What it reports is one committed state: the header's
// commit counter must be the same after the check as before, or the check runs again. Memory: a few
// bytes per sector of the file as it really is (one owner word per sector and per mini sector, the
// FAT, the directory), whatever sizes the header or the entries claim.
#pragma once

#include <string>

#include "compound-file/inspect.h"
#include "status.h"

namespace cf {

// Checks the file at `path` (a path on disk) and fills *info with its layout and *report
// with every fault and warning found; either may be null. Gives kNotFound, kPathNotFound,
// kAccessDenied or kReadFault when the file cannot be read, kInvalidHeader when it is not a
// compound file (also listed in the report), kInUse when a writer kept committing while it
// read (the report is then empty); kOk otherwise, whatever the report holds.
Status CheckFile(const std::string& path, StgFileInfo* info, StgCheckReport* report);

}  // namespace cf
