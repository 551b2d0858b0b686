// TVNStgInfo: one element's information as the service gave it.
#include "platform/com.h"
#include "platform/text.h"
#include "storage-library/storage.h"

// Frees the element's name through COM's task allocator, and works out its text and kind from the
// raw record at each call, caching nothing.
TVNStgInfo::~TVNStgInfo() {
  FreeName();
}

void TVNStgInfo::FreeName() {
  if (mStatStg.pwcsName != nullptr) {
    CoTaskMemFree(mStatStg.pwcsName);
    // Nulling the pointer lets the destructor run this again after FindNext has freed the name,
    // without a double free.
    mStatStg.pwcsName = nullptr;
  }
}

std::string TVNStgInfo::Name() const {
  if (mStatStg.pwcsName == nullptr) return std::string();
  return WideToNarrowName(mStatStg.pwcsName);
}

TVNStgElementKind TVNStgInfo::Kind() const {
  switch (mStatStg.type) {
    case STGTY_STORAGE:
      return ekStorage;
    case STGTY_STREAM:
      return ekStream;
    default:
      return ekOther;
  }
}
