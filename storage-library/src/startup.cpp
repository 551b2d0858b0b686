// Start and stop of the COM run time for the program's main thread.
#include "platform/com.h"
#include "storage-library/errors.h"

namespace {
bool com_initialized = false;
}  // namespace

void StgLibraryStartup() {
  // S_FALSE means the run time was already running here; it still wants its CoUninitialize.
  if (static_cast<std::uint32_t>(CoInitialize(nullptr)) < 2) com_initialized = true;
}

void StgLibraryShutdown() {
  if (!com_initialized) return;
  CoUninitialize();
  // A second shut-down must not undo a start that is not ours.
  com_initialized = false;
}

bool ComInitialized() {
  return com_initialized;
}
