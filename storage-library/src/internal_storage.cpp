#include "internal_storage.h"

#include <algorithm>
#include <cwctype>

#include "platform/com.h"
#include "platform/text.h"
#include "storage-library/storage.h"

TInternalStorage::TInternalStorage(TInternalStorage* parent, IStorage* storage)
    : mParent(parent),
      mIStorage(storage),
      mRefCount(1),
      mReadOnly(parent != nullptr && parent->mReadOnly) {
  if (mParent != nullptr) mParent->ChildAdded(this);
}

TInternalStorage::~TInternalStorage() {
  if (mParent != nullptr) mParent->ChildRemoved(this);
  if (mChildren) {
    // Each child's destructor takes it out of this list; walking from the end keeps the
    // indices of the others valid. Empty whenever the counts are right.
    for (std::size_t i = mChildren->size(); i > 0; --i) delete (*mChildren)[i - 1];
    mChildren.reset();
  }
  mIStorage->Release();
}

void TInternalStorage::ChildAdded(TInternalStorage* child) {
  if (!mChildren) mChildren = std::make_unique<std::vector<TInternalStorage*>>();
  mChildren->push_back(child);
}

void TInternalStorage::ChildRemoved(TInternalStorage* child) {
  if (!mChildren) return;
  auto it = std::find(mChildren->begin(), mChildren->end(), child);
  if (it != mChildren->end()) mChildren->erase(it);
}

void TInternalStorage::Release() {
  if (--mRefCount == 0) delete this;
}

std::unique_ptr<TVNStgStorage> TInternalStorage::CreateNewProxy(
    std::unique_ptr<TVNStgStorage> parent) {
  return std::make_unique<TVNStgStorage>(std::move(parent), this);
}

std::string TInternalStorage::GetName() const {
  STATSTG stat{};
  if (mIStorage->Stat(&stat, STATFLAG_DEFAULT) != S_OK) {
    CoTaskMemFree(stat.pwcsName);
    return std::string();
  }
  std::string name = WideToNarrow(stat.pwcsName);
  CoTaskMemFree(stat.pwcsName);
  return name;
}

TInternalStorage* TInternalStorage::FindOpenChildStorage(const std::string& name) const {
  if (!mChildren) return nullptr;
  const std::size_t count = mChildren->size();
  for (std::size_t i = 0; i < count; ++i) {
    TInternalStorage* child = (*mChildren)[i];
    if (SameNameIgnoringCase(child->GetName(), name)) return child;
  }
  return nullptr;
}

bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
  const std::u16string wa = NarrowToWide(a);
  const std::u16string wb = NarrowToWide(b);
  if (wa.size() != wb.size()) return false;
  for (std::size_t i = 0; i < wa.size(); ++i) {
    if (wa[i] == wb[i]) continue;
    // Surrogate halves have no case; everything else is one character.
    if (std::towupper(static_cast<std::wint_t>(wa[i])) !=
        std::towupper(static_cast<std::wint_t>(wb[i])))
      return false;
  }
  return true;
}
