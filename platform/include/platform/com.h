// The COM run time as far as the storage library needs it: start and stop per thread, and
// the task allocator with which the compound-file service hands out element names.
#pragma once

#include <cstddef>

#include "platform/status.h"

// Starts the run time on the calling thread. S_OK the first time on a thread, S_FALSE when
// it was already started there; every successful call must be matched by CoUninitialize.
// `reserved` must be null.
HRESULT CoInitialize(void* reserved);
// Undoes one successful CoInitialize on the calling thread.
void CoUninitialize();

// Memory that crosses the service boundary (STATSTG names). CoTaskMemFree(nullptr) does nothing.
void* CoTaskMemAlloc(std::size_t size);
void CoTaskMemFree(void* p);
