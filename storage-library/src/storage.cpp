// Storage objects: construction, destruction, roots, information and chain copies.
#include "storage-library/storage.h"

#include <stdexcept>

#include "internal_storage.h"
#include "platform/text.h"
#include "service.h"
#include "stack.h"

TVNStgStorage::TVNStgStorage() = default;

TVNStgStorage::TVNStgStorage(std::unique_ptr<TVNStgStorage> parent, TInternalStorage* node)
    : mInternal(node), mParentStorage(std::move(parent)) {
  if (mInternal != nullptr) mInternal->AddRef();
}

TVNStgStorage::~TVNStgStorage() {
  mInfo.reset();
  // The parent object keeps the parent node alive while this node, if it dies now, leaves
  // the parent's list and releases its handle; only then does the parent go.
  std::unique_ptr<TVNStgStorage> parent = std::move(mParentStorage);
  if (mInternal != nullptr) mInternal->Release();
  parent.reset();
}

namespace {

// Makes the root node over a handle the service has just returned; on failure the handle
// is released, so nothing stays open.
TInternalStorage* NewRootNode(IStorage* handle) {
  try {
    return new TInternalStorage(nullptr, handle);
  } catch (...) {
    handle->Release();
    throw;
  }
}

void RequireNoNode(const TInternalStorage* node) {
  if (node != nullptr)
    throw std::logic_error("TVNStgStorage: the object stands for an open storage already");
}

// Fills the service's path buffer. A path that is not exactly text of the locale's encoding
// is refused (STG_E_INVALIDNAME): read loosely it would name another file. One too long for
// the buffer is handed over as the empty name, which the service refuses.
void WidePath(const std::string& path, char16_t (&wide)[kPathBufferSize]) {
  if (!NarrowToWideExact(path)) StgCheck(STG_E_INVALIDNAME, path);
  NarrowToWide(path, wide);
}

}  // namespace

void TVNStgStorage::CreateFile(const std::string& path) {
  CreateFileEx(path, stgModeCreate);
}

void TVNStgStorage::CreateFileEx(const std::string& path, std::uint32_t mode) {
  RequireNoNode(mInternal);
  // An empty path asks for a temporary file (no name at all); a path too long for the
  // buffer is handed over as the empty name, which the service refuses.
  char16_t wide[kPathBufferSize] = {};
  if (!path.empty()) WidePath(path, wide);
  IStorage* handle = nullptr;
  const HRESULT hr = RootService().CreateDocfile(path.empty() ? nullptr : wide, mode, 0, &handle);
  StgCheck(hr, path);
  mInternal = NewRootNode(handle);
}

void TVNStgStorage::OpenFile(const std::string& path) {
  OpenFileEx(path, stgModeOpen);
}

void TVNStgStorage::OpenFileEx(const std::string& path, std::uint32_t mode) {
  RequireNoNode(mInternal);
  char16_t wide[kPathBufferSize] = {};
  if (!path.empty()) WidePath(path, wide);
  IStorage* handle = nullptr;
  const HRESULT hr = RootService().OpenStorage(path.empty() ? nullptr : wide, nullptr,
                                               mode & ~stgLibraryFlagsMask, nullptr, 0, &handle);
  StgCheck(hr, path);
  mInternal = NewRootNode(handle);
  mInternal->mReadOnly = (mode & (STGM_WRITE | STGM_READWRITE)) == 0;
}

const TVNStgInfo& TVNStgStorage::Info() {
  if (!mInfo) mInfo = ReadInfo();
  return *mInfo;
}

std::unique_ptr<TVNStgInfo> TVNStgStorage::ReadInfo() const {
  auto info = std::make_unique<TVNStgInfo>();
  const HRESULT hr = StorageIntf()->Stat(&info->mStatStg, STATFLAG_DEFAULT);
  if (hr != S_OK) {
    info.reset();
    StgCheckCode(hr);
  }
  return info;
}

IStorage* TVNStgStorage::StorageIntf() const {
  if (mInternal == nullptr)
    throw std::logic_error("TVNStgStorage: the object stands for no open storage");
  return mInternal->mIStorage;
}

bool TVNStgStorage::ReadOnly() const {
  return mInternal != nullptr && mInternal->mReadOnly;
}

std::unique_ptr<TVNStgStorage> TVNStgStorage::Clone() const {
  TStack stack;
  for (const TVNStgStorage* p = this; p != nullptr; p = p->mParentStorage.get()) stack.Push(p);
  // Rebuilt from the root down, so every new object can own the one made before it. If
  // making an object fails, `result` frees the partial chain on the way out.
  std::unique_ptr<TVNStgStorage> result;
  while (!stack.Empty()) {
    const TVNStgStorage* original = stack.Pop();
    result = std::make_unique<TVNStgStorage>(std::move(result), original->mInternal);
  }
  return result;
}

std::unique_ptr<TVNStgStorage> CreateRoot(const std::string& path) {
  auto root = std::make_unique<TVNStgStorage>();
  root->CreateFile(path);
  return root;
}

std::unique_ptr<TVNStgStorage> OpenRoot(const std::string& path) {
  auto root = std::make_unique<TVNStgStorage>();
  root->OpenFile(path);
  return root;
}
