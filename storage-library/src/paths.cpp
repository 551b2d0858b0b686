// Paths, child storages and streams.
#include "paths.h"

#include <algorithm>

#include "internal_storage.h"
#include "platform/text.h"

namespace {

constexpr char kSeparator = '\\';

// A name for the service, in a buffer of the format's size: CheckElementName gave it and
// kept it to 31 code units.
struct WideName {
  explicit WideName(const std::u16string& name) {
    name.copy(text, kElementNameBufferSize - 1);
    text[std::min(name.size(), kElementNameBufferSize - 1)] = u'\0';
  }
  char16_t text[kElementNameBufferSize];
};

// Registers a new node over `handle` under `parent_node` and returns an object over it that
// owns `chain`. On failure the handle is released and `chain` is freed.
std::unique_ptr<TVNStgStorage> AdoptChild(std::unique_ptr<TVNStgStorage> chain,
                                          TInternalStorage* parent_node, IStorage* handle) {
  TInternalStorage* node = nullptr;
  try {
    node = new TInternalStorage(parent_node, handle);
  } catch (...) {
    handle->Release();
    throw;
  }
  std::unique_ptr<TVNStgStorage> result;
  try {
    result = std::make_unique<TVNStgStorage>(std::move(chain), node);  // count 2
  } catch (...) {
    delete node;  // leaves the parent's list and releases the handle
    throw;
  }
  node->Release();  // count 1: the result's
  return result;
}

// The same mode without write access: what a storage under a read-only root is opened with.
std::uint32_t ReadMode(std::uint32_t mode) {
  return mode & ~(STGM_WRITE | STGM_READWRITE);
}

}  // namespace

TResolvedPath ResolvePath(const TVNStgStorage& from, const std::string& path) {
  std::unique_ptr<TVNStgStorage> current = from.Clone();
  int start = 1;
  int p = ScanForChar(path, start, kSeparator);
  while (p != 0) {
    const std::string name = path.substr(start - 1, p - start);
    current = OpenChildStorage(current, name, stgModeOpen);
    start = p + 1;
    p = ScanForChar(path, start, kSeparator);
  }
  std::string leaf =
      static_cast<std::size_t>(start) <= path.size() ? path.substr(start - 1) : std::string();
  std::u16string wide_leaf = CheckElementName(leaf);
  return TResolvedPath{std::move(current), std::move(leaf), std::move(wide_leaf)};
}

std::unique_ptr<TVNStgStorage> OpenChildStorage(std::unique_ptr<TVNStgStorage>& parent,
                                                const std::string& name, std::uint32_t mode) {
  const std::u16string wide_name = CheckElementName(name);
  IStorage* parent_handle = parent->StorageIntf();  // raises for an object without a node
  TInternalStorage* parent_node = parent->Internal();
  if (TInternalStorage* open = parent_node->FindOpenChildStorage(wide_name))
    return open->CreateNewProxy(std::move(parent));
  if (parent_node->mReadOnly) mode = ReadMode(mode);
  WideName wide(wide_name);
  IStorage* handle = nullptr;
  const HRESULT hr = parent_handle->OpenStorage(wide.text, nullptr, mode, nullptr, 0, &handle);
  StgCheck(hr, name);
  return AdoptChild(std::move(parent), parent_node, handle);
}

std::unique_ptr<TVNStgStorage> TVNStgStorage::CreateStorage(const std::string& name,
                                                            bool overwrite) const {
  return CreateStorageEx(name, overwrite ? stgModeCreate : stgModeOpen);
}

std::unique_ptr<TVNStgStorage> TVNStgStorage::CreateStorageEx(const std::string& name,
                                                              std::uint32_t mode) const {
  WideName wide(CheckNewElementName(name));
  IStorage* handle = nullptr;
  const HRESULT hr =
      StorageIntf()->CreateStorage(wide.text, mode & ~stgLibraryFlagsMask, 0, 0, &handle);
  StgCheck(hr, name);
  // Not looked up in the registry first: the new storage gets a node of its own.
  std::unique_ptr<TVNStgStorage> chain;
  try {
    chain = Clone();
  } catch (...) {
    handle->Release();
    throw;
  }
  return AdoptChild(std::move(chain), mInternal, handle);
}

std::unique_ptr<TVNStgStorage> TVNStgStorage::OpenStorage(const std::string& path) const {
  return OpenStorageEx(path, stgModeOpen);
}

std::unique_ptr<TVNStgStorage> TVNStgStorage::OpenStorageEx(const std::string& path,
                                                            std::uint32_t mode) const {
  TResolvedPath resolved = ResolvePath(*this, path);
  try {
    return OpenChildStorage(resolved.parent, resolved.leaf, mode & ~stgLibraryFlagsMask);
  } catch (const EVNStgException&) {
    if ((mode & stgOpenOrCreate) == 0) throw;
  }
  // Made where the walk led, under the last name: for a single name that is this storage,
  // and for a longer path the storage that holds the last element (not an element named
  // after the whole path, backslashes included, which no reader could address).
  return resolved.parent->CreateStorageEx(resolved.leaf, mode & ~stgLibraryFlagsMask);
}

std::unique_ptr<TVNStgStream> TVNStgStorage::CreateStream(const std::string& name,
                                                          bool overwrite) const {
  WideName wide(CheckNewElementName(name));
  IStream* handle = nullptr;
  const HRESULT hr = StorageIntf()->CreateStream(wide.text, overwrite ? stgModeCreate : stgModeOpen,
                                                 0, 0, &handle);
  StgCheck(hr, name);
  try {
    return std::make_unique<TVNStgStream>(Clone(), handle);
  } catch (...) {
    handle->Release();
    throw;
  }
}

std::unique_ptr<TVNStgStream> TVNStgStorage::OpenStream(const std::string& path) const {
  TResolvedPath resolved = ResolvePath(*this, path);
  WideName wide(resolved.wide_leaf);
  IStream* handle = nullptr;
  const std::uint32_t mode = resolved.parent->ReadOnly() ? stgModeOpenRead : stgModeOpen;
  const HRESULT hr =
      resolved.parent->StorageIntf()->OpenStream(wide.text, nullptr, mode, 0, &handle);
  StgCheck(hr, resolved.leaf);
  try {
    return std::make_unique<TVNStgStream>(std::move(resolved.parent), handle);
  } catch (...) {
    handle->Release();
    throw;
  }
}

void TVNStgStorage::DestroyElement(const std::string& name) const {
  WideName wide(CheckElementName(name));
  StgCheck(StorageIntf()->DestroyElement(wide.text), name);
}

void TVNStgStorage::RenameElement(const std::string& old_name, const std::string& new_name) const {
  WideName wide_old(CheckElementName(old_name));
  WideName wide_new(CheckNewElementName(new_name));
  // The message of a failure names the new name, whichever of the two the service minded.
  StgCheck(StorageIntf()->RenameElement(wide_old.text, wide_new.text), new_name);
}
