#include "internal_storage.h"

#include <algorithm>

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

std::u16string TInternalStorage::GetName() const {
  STATSTG stat{};
  const HRESULT hr = mIStorage->Stat(&stat, STATFLAG_DEFAULT);
  std::u16string name;
  if (hr == S_OK && stat.pwcsName != nullptr) name = stat.pwcsName;
  CoTaskMemFree(stat.pwcsName);
  return name;
}

namespace {

// The name of the element the service gives for `name` in `storage`: the one named
// exactly so, else the one whose name compares equal; empty when there is none, when
// several are and none is exact (the service refuses such a name), or when the listing
// fails.
std::u16string ElementMeant(IStorage* storage, const std::u16string& name) {
  IEnumSTATSTG* walk = nullptr;
  if (storage->EnumElements(0, nullptr, 0, &walk) != S_OK) return std::u16string();
  std::u16string exact, equal;
  int exacts = 0, equals = 0;
  STATSTG element{};
  while (walk->Next(1, &element, nullptr) == S_OK) {
    std::u16string found = element.pwcsName != nullptr ? element.pwcsName : u"";
    CoTaskMemFree(element.pwcsName);
    element.pwcsName = nullptr;
    if (StgCompareElementNames(found, name) != 0) continue;
    ++equals;
    if (found == name) {
      ++exacts;
      exact = found;
    }
    equal = std::move(found);
  }
  walk->Release();
  if (exacts == 1) return exact;
  return exacts == 0 && equals == 1 ? equal : std::u16string();
}

}  // namespace

TInternalStorage* TInternalStorage::FindOpenChildStorage(const std::u16string& name) const {
  if (!mChildren) return nullptr;
  const std::size_t count = mChildren->size();
  TInternalStorage* like = nullptr;  // the first whose name differs in case only
  std::vector<std::u16string> names;
  for (std::size_t i = 0; i < count; ++i) {
    TInternalStorage* child = (*mChildren)[i];
    names.push_back(child->GetName());
    if (names.back() == name) return child;
    if (like == nullptr && StgCompareElementNames(names.back(), name) == 0) like = child;
  }
  if (like == nullptr) return nullptr;
  const std::u16string meant = ElementMeant(mIStorage, name);
  for (std::size_t i = 0; i < count; ++i)
    if (!meant.empty() && names[i] == meant) return (*mChildren)[i];
  return nullptr;
}
