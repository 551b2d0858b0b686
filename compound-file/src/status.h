// The engine's internal result codes. Every internal function that can fail returns one;
// the service turns them into the public status codes in one place (service/errors.cpp).
#pragma once

#include <cstdint>

namespace cf {

enum class [[nodiscard]] Status : std::uint8_t{
    kOk = 0,
    kInvalidHeader,    // not a compound file at all
    kCorrupt,          // a structure of the file is damaged (see LastCorruption)
    kNotFound,         // element or file does not exist
    kPathNotFound,     // the folder of a file path does not exist
    kExists,           // element or file exists and replacing was not asked for
    kAccessDenied,     // no permission, read-only, or element in use
    kShareViolation,   // the file is locked by another opener
    kInvalidName,      // element name breaks the naming rules
    kInvalidFlag,      // unsupported mode bits
    kInvalidArgument,  // other bad arguments
    kInvalidFunction,  // operation not allowed here (e.g. seeking before the start)
    kReadFault,        // I/O error while reading
    kWriteFault,       // I/O error while writing
    kMediumFull,       // no space left on the device
    kTooLarge,         // beyond the format's size limit
    kNoMemory,
    kReverted,  // the element behind a handle is gone (reverted, or its root released)
    kInUse,     // a writer keeps changing the file: no whole state could be read
};

inline bool Ok(Status s) {
  return s == Status::kOk;
}

// The rule a damaged file broke. Every kCorrupt the engine returns comes from Corrupt(),
// which records the check that fired, so that a damage test can tell which rule caught it.
enum class Check : std::uint8_t {
  kNone = 0,
  kNoFat,              // the header lists no FAT sector
  kFatSectorPastEnd,   // a FAT sector lies outside the file
  kFatSectorTwice,     // a FAT sector is listed twice
  kDifatPastEnd,       // a DIFAT sector lies outside the file
  kDifatLoop,          // the DIFAT chain comes back to a sector
  kChainPastEnd,       // a chain leaves the table or the file
  kChainShort,         // a chain ends (or breaks off) before its length
  kChainLoop,          // a chain longer than the table, or one that visits a sector twice
  kStreamPastEnd,      // a stream larger than the file could hold
  kDirectoryTooLarge,  // more directory entries than ids exist
  kRootNotRoot,        // entry 0 is not a root storage
  kEntryId,            // a tree link out of range
  kEntryTwice,         // an entry reached twice (a cycle, or an entry in two trees)
  kEntryUnused,        // a tree link to an unused entry or to the root
  kCrossedChain,       // a stream whose chain runs into sectors another owns
  kNameTwice,          // two elements of one storage answer to one name
  kReadPastChain,      // a read or write beyond the end of a chain
};

// Records `check` as the last corruption found by this thread and returns kCorrupt.
Status Corrupt(Check check);
// The check behind the last kCorrupt of this thread (kNone before any).
Check LastCorruption();

}  // namespace cf

#define CF_RETURN_IF_ERROR(expr)                            \
  do {                                                      \
    ::cf::Status cf_status_ = (expr);                       \
    if (cf_status_ != ::cf::Status::kOk) return cf_status_; \
  } while (0)
