// The COM run time: a per-thread start count and the task allocator.
#include "platform/com.h"

#include <cstdlib>

#include "platform/com_testing.h"

namespace {
// How many successful CoInitialize calls on this thread are not yet undone.
thread_local int init_count = 0;
// A failure that tests make CoInitialize return; S_OK when none.
thread_local HRESULT forced_failure = S_OK;
}  // namespace

HRESULT CoInitialize(void* reserved) {
  if (reserved != nullptr) return E_INVALIDARG;
  if (forced_failure != S_OK) return forced_failure;
  ++init_count;
  return init_count == 1 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  // An unmatched call has nothing to undo.
  if (init_count > 0) --init_count;
}

void* CoTaskMemAlloc(std::size_t size) {
  // malloc(0) may give null, which callers read as out of memory.
  return std::malloc(size == 0 ? 1 : size);
}

void CoTaskMemFree(void* p) {
  std::free(p);
}

int CoInitializeCountForTesting() {
  return init_count;
}

void SetCoInitializeFailureForTesting(HRESULT failure) {
  forced_failure = failure;
}
