// Listing a storage's elements.
#include "storage-library/enumeration.h"

#include "storage-library/storage.h"

bool TVNStgStorage::FindFirst(TVNStgFindFilter filter, TVNStgSearchRec& rec) const {
  rec = TVNStgSearchRec{};
  StgCheckCode(StorageIntf()->EnumElements(0, nullptr, 0, &rec.Enumerator));
  rec.Filter = filter;
  rec.Info = new TVNStgInfo();
  return FindNext(rec);
}

bool TVNStgStorage::FindNext(TVNStgSearchRec& rec) {
  // A record whose FindFirst raised, or that is closed, has nothing more to give.
  if (rec.Info == nullptr || rec.Enumerator == nullptr) return false;
  for (;;) {
    rec.Info->FreeName();  // the previous element's name goes here
    // Any status but S_OK ends the listing: S_FALSE at the end, and failures alike.
    if (rec.Enumerator->Next(1, &rec.Info->mStatStg, nullptr) != S_OK) return false;
    const std::uint32_t type = rec.Info->mStatStg.type;
    if (type == STGTY_STORAGE && (rec.Filter & ffStorages) != 0) return true;
    if (type == STGTY_STREAM && (rec.Filter & ffStreams) != 0) return true;
  }
}

void TVNStgStorage::FindClose(TVNStgSearchRec& rec) {
  delete rec.Info;
  rec.Info = nullptr;
  if (rec.Enumerator != nullptr) {
    rec.Enumerator->Release();
    rec.Enumerator = nullptr;
  }
  rec.Filter = ffNone;
}
