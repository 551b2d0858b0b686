// StgCreateDocfile and StgOpenStorage: from a file name and a mode to a root storage handle.
#include <unistd.h>

#include "compound-file/storage.h"
#include "compound_file.h"
#include "file.h"
#include "service/errors.h"
#include "service/objects.h"
#include "service/root.h"

using cf::CompoundFile;
using cf::Status;
using cf::ToHresult;

HRESULT StgCreateDocfile(const char16_t* pwcsName, std::uint32_t grfMode, std::uint32_t,
                         IStorage** ppstgOpen) {
  return StgCreateDocfileEx(pwcsName, grfMode, 512, ppstgOpen);
}

// Checks the arguments before any file is touched, then opens the file, builds an empty document
// in it and wraps that in a root handle. The sector size decides the format version.
HRESULT StgCreateDocfileEx(const char16_t* pwcsName, std::uint32_t grfMode,
                           std::uint32_t ulSectorSize, IStorage** ppstgOpen) {
  if (ppstgOpen == nullptr) return STG_E_INVALIDPOINTER;
  *ppstgOpen = nullptr;
  if (ulSectorSize != 512 && ulSectorSize != 4096) return STG_E_INVALIDPARAMETER;
  const std::uint16_t version = ulSectorSize == 512 ? cf::kVersion3 : cf::kVersion4;
  bool write = false;
  // CheckMode refuses STGM_SIMPLE, so the flag is masked out here and handled separately,
  // including the ban on combining it with STGM_TRANSACTED.
  HRESULT hr = cf::CheckMode(grfMode & ~STGM_SIMPLE, true, true, &write);
  if (FAILED(hr)) return hr;
  if (!write) return STG_E_INVALIDFLAG;
  const bool transacted = (grfMode & STGM_TRANSACTED) != 0;
  if (transacted && (grfMode & STGM_SIMPLE) != 0) return STG_E_INVALIDFLAG;
  std::unique_ptr<cf::File> file;
  Status s;
  std::string path;
  bool created_new = false;
  if (pwcsName == nullptr) {
    s = cf::CreateTempPosixFile(&file);
  } else {
    path = cf::ToUtf8(cf::ToU16(pwcsName));
    if (path.empty()) return STG_E_INVALIDNAME;
    // Without STGM_CREATE the file must not exist yet.
    bool replace = (grfMode & STGM_CREATE) != 0;
    s = cf::OpenPosixFile(
        path, true, replace ? cf::CreateMode::kCreateOrOpen : cf::CreateMode::kCreateNew, &file);
    // Remembered so that a failed Create removes only a file this call made. With STGM_CREATE the
    // file may have been there before, so it stays.
    created_new = !replace;
  }
  if (s != Status::kOk) return ToHresult(s);
  std::shared_ptr<CompoundFile> doc;
  s = CompoundFile::Create(std::move(file), &doc, version, (grfMode & STGM_SIMPLE) != 0);
  if (s != Status::kOk) {
    if (created_new) ::unlink(path.c_str());
    return ToHresult(s);
  }
  if (transacted) doc->SetTransacted(true);
  doc->SetDurableCalls((grfMode & STGM_DURABLE) != 0);
  *ppstgOpen = new cf::StorageObject(std::move(doc), cf::kRootId, grfMode & ~STGM_CREATE);
  return S_OK;
}

// The cast gives null both for a null root and for an IStorage of another implementation, and both
// end in STG_E_INVALIDFUNCTION.
HRESULT StgSetCommitCounter(IStorage* root, std::uint32_t counter) {
  auto* storage = dynamic_cast<cf::StorageObject*>(root);
  return storage == nullptr ? STG_E_INVALIDFUNCTION : storage->SetCommitCounter(counter);
}

// The second and fifth parameters are ignored, and an exclusion list is refused. Unlike on
// creation, a null name is an error.
HRESULT StgOpenStorage(const char16_t* pwcsName, IStorage*, std::uint32_t grfMode,
                       char16_t** snbExclude, std::uint32_t, IStorage** ppstgOpen) {
  if (ppstgOpen == nullptr) return STG_E_INVALIDPOINTER;
  *ppstgOpen = nullptr;
  if (pwcsName == nullptr) return STG_E_INVALIDNAME;
  if (snbExclude != nullptr) return STG_E_INVALIDFUNCTION;
  bool write = false;
  // With create false, STGM_CREATE is refused as an invalid flag, and so is STGM_SIMPLE, which is
  // not masked out here.
  HRESULT hr = cf::CheckMode(grfMode, false, true, &write);
  if (FAILED(hr)) return hr;
  std::string path = cf::ToUtf8(cf::ToU16(pwcsName));
  if (path.empty()) return STG_E_FILENOTFOUND;
  std::unique_ptr<cf::File> file;
  Status s = cf::OpenPosixFile(path, write, cf::CreateMode::kOpenExisting, &file);
  if (s != Status::kOk) return ToHresult(s);
  std::shared_ptr<CompoundFile> doc;
  s = CompoundFile::Open(std::move(file), write, &doc);
  if (s != Status::kOk) return ToHresult(s);
  if ((grfMode & STGM_TRANSACTED) != 0) doc->SetTransacted(true);
  doc->SetDurableCalls((grfMode & STGM_DURABLE) != 0);
  *ppstgOpen = new cf::StorageObject(std::move(doc), cf::kRootId, grfMode);
  return S_OK;
}

// Wraps a document that is already open. The mode is taken as given, without CheckMode.
IStorage* cf::NewRootStorage(std::shared_ptr<CompoundFile> doc, std::uint32_t mode) {
  return new cf::StorageObject(std::move(doc), cf::kRootId, mode);
}
