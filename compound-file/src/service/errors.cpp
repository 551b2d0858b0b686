/*
 * Translates the engine's Status values one to one into the HRESULT codes that callers of the
 * storage interfaces see.
 */
#include "service/errors.h"

namespace cf {

HRESULT ToHresult(Status s) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // Status added without a code here.
  switch (s) {
    case Status::kOk:
      return S_OK;
    case Status::kInvalidHeader:
      return STG_E_INVALIDHEADER;
    case Status::kCorrupt:
      return STG_E_DOCFILECORRUPT;
    // Lookups of elements inside a document end here too, so a missing stream is reported with the
    // same code as a missing file.
    case Status::kNotFound:
      return STG_E_FILENOTFOUND;
    case Status::kPathNotFound:
      return STG_E_PATHNOTFOUND;
    case Status::kExists:
      return STG_E_FILEALREADYEXISTS;
    case Status::kAccessDenied:
      return STG_E_ACCESSDENIED;
    case Status::kShareViolation:
      return STG_E_SHAREVIOLATION;
    case Status::kInvalidName:
      return STG_E_INVALIDNAME;
    case Status::kInvalidFlag:
      return STG_E_INVALIDFLAG;
    case Status::kInvalidArgument:
      return STG_E_INVALIDPARAMETER;
    case Status::kInvalidFunction:
      return STG_E_INVALIDFUNCTION;
    case Status::kReadFault:
      return STG_E_READFAULT;
    case Status::kWriteFault:
      return STG_E_WRITEFAULT;
    case Status::kMediumFull:
      return STG_E_MEDIUMFULL;
    case Status::kTooLarge:
      return STG_E_DOCFILETOOLARGE;
    case Status::kNoMemory:
      return STG_E_INSUFFICIENTMEMORY;
    case Status::kReverted:
      return STG_E_REVERTED;
    case Status::kInUse:
      return STG_E_INUSE;
  }
  // Reached only by a value that matches none of the cases.
  return STG_E_INVALIDFUNCTION;
}

}  // namespace cf
