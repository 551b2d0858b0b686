// The COM run time: a per-thread start count and the task allocator.
#include "platform/com.h"

#include <cstdlib>

namespace {
// How many successful CoInitialize calls on this thread are not yet undone.
thread_local int init_count = 0;
}  // namespace

HRESULT CoInitialize(void* reserved) {
  if (reserved != nullptr) return E_INVALIDARG;
  ++init_count;
  return init_count == 1 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  if (init_count > 0) --init_count;
}

void* CoTaskMemAlloc(std::size_t size) {
  // malloc(0) may return null; the allocator hands out a unique block even for 0 bytes.
  return std::malloc(size == 0 ? 1 : size);
}

void CoTaskMemFree(void* p) {
  std::free(p);
}
