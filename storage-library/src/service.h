// The two calls of the compound-file service that produce root handles. Every other handle
// the library holds comes from a handle these returned, so a test that replaces them (to
// wrap the handles, count calls and watch the order of releases) sees every service call
// the library makes. Production code never changes them.
#pragma once

#include <cstdint>

#include "compound-file/storage.h"

using StgCreateDocfileCall = HRESULT (*)(const char16_t* name, std::uint32_t mode,
                                         std::uint32_t reserved, IStorage** out);
using StgOpenStorageCall = HRESULT (*)(const char16_t* name, IStorage* priority, std::uint32_t mode,
                                       char16_t** exclude, std::uint32_t reserved, IStorage** out);

struct StgRootService {
  StgCreateDocfileCall CreateDocfile;
  StgOpenStorageCall OpenStorage;
};

// The calls in use; by default the engine's StgCreateDocfile and StgOpenStorage.
StgRootService& RootService();
