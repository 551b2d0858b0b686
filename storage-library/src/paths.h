// The path walk and the opening of one child storage through the registry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "storage-library/storage.h"

struct TResolvedPath {
  std::unique_ptr<TVNStgStorage> parent;  // the storage holding the last element; owned
  std::string leaf;                       // the last element's name (may be empty)
  std::u16string wide_leaf;               // the same as the service takes it
};

// Walks `path` from `from`: a clone of `from`'s chain, extended by one object for each name
// before the last, each opened with stgModeOpen through the registry. Each name is checked
// (CheckElementName) as the walk reaches it. On failure, everything the walk opened is freed.
TResolvedPath ResolvePath(const TVNStgStorage& from, const std::string& path);

// A new object over the child storage `name` of `parent`'s storage: the open node when the
// child is registered already (no service call, `mode` unused), otherwise one the service
// opens with `mode`. `name` is checked first (CheckElementName). On success the new object
// owns `parent` (which is left null); when the service refuses, `parent` stays with the
// caller (running out of memory frees it).
std::unique_ptr<TVNStgStorage> OpenChildStorage(std::unique_ptr<TVNStgStorage>& parent,
                                                const std::string& name, std::uint32_t mode);
