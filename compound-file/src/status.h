// The engine's internal result codes. Every internal function that can fail returns one;
// the service turns them into the public status codes in one place (service/errors.cpp).
#pragma once

#include <cstdint>

namespace cf {

enum class [[nodiscard]] Status : std::uint8_t{
    kOk = 0,
    kInvalidHeader,    // not a compound file at all
    kCorrupt,          // a structure of the file is damaged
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
    kReverted,  // the element behind a handle is gone
};

inline bool Ok(Status s) {
  return s == Status::kOk;
}

}  // namespace cf

#define CF_RETURN_IF_ERROR(expr)                            \
  do {                                                      \
    ::cf::Status cf_status_ = (expr);                       \
    if (cf_status_ != ::cf::Status::kOk) return cf_status_; \
  } while (0)
