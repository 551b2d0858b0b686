// Listing the elements directly inside a storage (TVNStgStorage::FindFirst, FindNext,
// FindClose).
//
//   TVNStgSearchRec rec;
//   try {
//     for (bool found = storage.FindFirst(ffStorages | ffStreams, rec); found;
//          found = storage.FindNext(rec))
//       use(rec.Info->Name(), rec.Info->Kind());
//   } catch (...) { storage.FindClose(rec); throw; }
//   storage.FindClose(rec);
//
// Only storages and streams are ever listed; elements of other kinds are skipped, whatever
// the filter. The order is the service's. Several listings may be active at once, over the
// same or different storages.
#pragma once

#include <cstdint>

class TVNStgInfo;
class IEnumSTATSTG;

// Which kinds of element a listing returns: a set of bits in one byte.
enum TVNStgFindFilter : std::uint8_t {
  ffNone = 0,
  ffStorages = 1,  // elements that are storages
  ffStreams = 2,   // elements that are streams
};
constexpr TVNStgFindFilter operator|(TVNStgFindFilter a, TVNStgFindFilter b) {
  return static_cast<TVNStgFindFilter>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}

// The state of one listing, provided by the caller and filled by FindFirst.
//
// Ownership: after FindFirst returns (true or false) the record owns Info and one reference
// to Enumerator; exactly one FindClose must follow, also when FindFirst returned false or
// raised. FindClose frees both and clears the fields, so a second FindClose does nothing.
struct TVNStgSearchRec {
  // The current element. Valid, name included, until the next FindNext or FindClose: a
  // caller that needs the name later copies Info->Name() first.
  TVNStgInfo* Info = nullptr;
  TVNStgFindFilter Filter = ffNone;
  IEnumSTATSTG* Enumerator = nullptr;
};
