// Errors and start-up of the Structured Storage Library. Every failure of the library is an
// EVNStgException whose message begins "STG: " and whose ErrorCode is the status that
// caused it (0 for a name that is too long).
#pragma once

#include <string>
#include <vector>

#include "platform/exception.h"
#include "platform/status.h"

class EVNStgException : public Exception {
 public:
  EVNStgException(std::string message, HRESULT code)
      : Exception(std::move(message)), ErrorCode(code) {}
  HRESULT ErrorCode = 0;
};

// Raises EVNStgException with the message and code; never returns.
[[noreturn]] void RaiseStgError(const std::string& message, HRESULT code);
// Returns when code is 0; otherwise raises "STG: " + the system text with the name, in
// double quotes, in place of its insert %1.
void StgCheck(HRESULT code, const std::string& name);
// Returns when code is 0; otherwise raises "STG: " + the system text, not formatted.
void StgCheckCode(HRESULT code);
// The element name `name` stands for (platform/text.h: the locale's text, with escapes for
// what it cannot spell), as the service takes it. Raises when the text is no exact name
// (STG_E_INVALIDNAME, "STG: "..." is not a valid name") and when the name has more than 31
// UTF-16 code units, whatever their count in bytes ("STG: Name greater than 31 characters -
// "..."", ErrorCode 0).
std::u16string CheckElementName(const std::string& name);
// As CheckElementName, for the name of an element about to be made or renamed: also raises
// (STG_E_INVALIDNAME) when it holds one of \ / : ! ("STG: Character ':' not allowed in a new
// name - "..."). Files by other writers hold such names; they can be opened, read and
// destroyed, and renamed to a name without them.
std::u16string CheckNewElementName(const std::string& name);
// Fills %1..%n of the format from the strings (at most 50; more raise Exception).
// An empty format gives "Exception".
std::string FormatStrPos(const std::string& format, const std::vector<std::string>& strings);
// The system's text for a status, with trailing characters 0-32 and full stops removed;
// empty when there is none.
std::string SystemMessage(HRESULT code);
// 1-based position of the first byte equal to `byte` at or after `start`, skipping both
// bytes of every double-byte character; 0 when there is none.
int ScanForChar(const std::string& text, int start, char byte);

// Starts the COM run time for the calling thread; run once at program start, after the
// user-interface objects exist and before any window. Failure is silent.
void StgLibraryStartup();
// Stops the COM run time if the start-up started it; run once after every window, storage
// and stream is gone.
void StgLibraryShutdown();
// True once the start-up has started (or found started) the run time.
bool ComInitialized();

// Keeps the start-up/shut-down order right in a program entry: construct it after the
// application object, destroy it after the windows.
class StgLibrary {
 public:
  StgLibrary() { StgLibraryStartup(); }
  ~StgLibrary() { StgLibraryShutdown(); }
  StgLibrary(const StgLibrary&) = delete;
  StgLibrary& operator=(const StgLibrary&) = delete;
};
