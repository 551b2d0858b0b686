// Storage objects of the Structured Storage Library: object-style access to the storages of
// a compound file.
//
// Model. Every open storage of a file is represented once, by a reference-counted registry
// node inside the library. A TVNStgStorage is a light object over one node, and it owns a
// storage object for its containing storage, which owns one for its own parent, and so on up
// to the root: the object's chain. Whoever holds a storage object therefore holds the whole
// ancestry open, and may free the object at any time without regard to any other object.
// Two chains never share an object; they share nodes. A node lives while any object over
// it or over one of its descendants lives; when it goes, it closes its storage, always a
// child's before its parent's. The file stays open until the last storage object and the
// last stream (TVNStgStream) of any of its storages is freed; freeing the root object alone
// does not close it while other chains live.
//
// Ownership. Every operation that returns an object returns a new one, owned by the caller,
// with its own chain; the object the call is made on is never consumed. The only exception
// is Info(), whose object stays with the storage object.
//
// Opening a child storage that is already open under the same parent reuses the open node
// instead of asking the service again. This is what lets any number of objects share a
// child storage, which the service opens exclusively. Names are compared as the service
// compares them (StgCompareElementNames in compound-file/storage.h: ignoring case by the
// format's own rule, the same in every locale), so the node reused is always the element
// the service would have opened.
//
// Failures. Every failure is an EVNStgException (storage-library/errors.h) whose message
// begins "STG: " and whose ErrorCode is the service's status; where an element or a file is
// involved, its name is quoted in the message. A failed operation leaves nothing open and
// frees nothing that the caller owns.
//
// Text is byte strings in the locale's encoding (the C locale counts as UTF-8). Element
// names have at most 31 UTF-16 code units, whatever their length in bytes; a longer one
// raises before the service is asked. Names are converted exactly or not at all: a text
// that is no exact name in the locale's encoding (an invalid byte) is refused
// (STG_E_INVALIDNAME), never read as another name. A name the encoding cannot spell whole
// (a lone surrogate; a Vietnamese name under GBK) and a name holding a backslash are
// listed with escapes, a zero byte and four hexadecimal digits for each such code unit
// (platform/text.h, WideToNarrowName); the listed text, given back to any operation here,
// reaches that very element and no other.
//
// New names (CreateStorage, CreateStream, the new name of RenameElement) may not hold
// \ / : or !, which the format keeps out of new names. Files by other writers hold such
// names; they are listed, opened, read, destroyed and renamed away like any other. Control
// characters (0x01 to 0x1F) are allowed, as in the names of property-set streams.
//
// One thread: every call comes from the thread that started the library (StgLibrary).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "compound-file/storage.h"
#include "storage-library/enumeration.h"
#include "storage-library/errors.h"
#include "storage-library/modes.h"

class TInternalStorage;  // the registry node; internal to the library
class TVNStgStream;
class TVNStgPropertySet;

// The kind of an element. 0 is never produced.
enum TVNStgElementKind { ekStorage = 1, ekStream = 2, ekOther = 3 };

// What the service tells about one element (a storage or a stream). Made all zero: no name,
// and Kind() gives ekOther. Owns the name in mStatStg.pwcsName.
class TVNStgInfo {
 public:
  TVNStgInfo() = default;
  virtual ~TVNStgInfo();
  TVNStgInfo(const TVNStgInfo&) = delete;
  TVNStgInfo& operator=(const TVNStgInfo&) = delete;

  // The element's name in the locale's encoding, with escapes where the encoding cannot
  // spell it and for a backslash (see the top of this header): a text that names this very
  // element again. Empty when there is none.
  std::string Name() const;
  // ekStorage for type 1, ekStream for type 2, ekOther for anything else.
  TVNStgElementKind Kind() const;
  // Frees the name, if any, and clears it.
  void FreeName();

  // The record as the service filled it; pwcsName belongs to this object.
  STATSTG mStatStg{};
};

class TVNStgStorage {
 public:
  // An object without a node; make it a root with CreateFile/OpenFile (or use CreateRoot
  // and OpenRoot below).
  TVNStgStorage();
  // An object over `node` (which gains one count, when given) whose containing storage is
  // `parent` (none for a root). The new object owns `parent`.
  TVNStgStorage(std::unique_ptr<TVNStgStorage> parent, TInternalStorage* node);
  // Frees the cached information, gives up its node's count and then frees its parent
  // object: counts drop leaf first, and a storage nobody holds any more closes.
  virtual ~TVNStgStorage();
  TVNStgStorage(const TVNStgStorage&) = delete;
  TVNStgStorage& operator=(const TVNStgStorage&) = delete;

  // --- Root storages. Call one of these once, on an object made by the default
  // constructor (on an object that has a node they raise std::logic_error). On failure (the
  // path is quoted in the message) the object stays without a node.

  // Creates a compound file at `path`, replacing one that exists (mode stgModeCreate). An
  // empty path makes a temporary file, deleted when the file closes.
  void CreateFile(const std::string& path);
  // As CreateFile with the service mode `mode`, passed to the service unchanged.
  void CreateFileEx(const std::string& path, std::uint32_t mode);
  // Opens the existing compound file at `path` (mode stgModeOpen).
  void OpenFile(const std::string& path);
  // As OpenFile; the library's flag bits of `mode` are cleared first.
  void OpenFileEx(const std::string& path, std::uint32_t mode);

  // --- This storage.

  // This storage's information, read on the first call and cached for the object's life
  // (never refreshed; a clone starts without it). The object keeps ownership. If reading
  // raises, nothing is cached and the next call asks again.
  const TVNStgInfo& Info();
  // A fresh copy of this storage's information, owned by the caller.
  std::unique_ptr<TVNStgInfo> ReadInfo() const;
  // The service's handle of this storage, lent: valid while this object lives; no reference
  // is taken. Raises std::logic_error on an object without a node, and so does every
  // operation below that needs the handle.
  IStorage* StorageIntf() const;
  // A new chain over the same storages (same nodes, same order), owned by the caller; it
  // shares no object with this one.
  std::unique_ptr<TVNStgStorage> Clone() const;
  // The object for the containing storage; null for a root. Owned by this object.
  const TVNStgStorage* ParentStorage() const { return mParentStorage.get(); }
  // The registry node this object stands for; null before CreateFile/OpenFile.
  TInternalStorage* Internal() const { return mInternal; }
  // True when the file was opened for reading only (OpenFileEx with a mode without write
  // access, such as stgModeOpenRead): every storage and stream below it is then opened for
  // reading, whatever mode is asked for, and every change is refused by the service.
  bool ReadOnly() const;

  // --- Child storages and streams. `path` is a path (storage-library/modes.h), `name` a
  // single element name directly inside this storage. Storages on the way of a path are
  // opened with stgModeOpen; they stay open exactly as long as some object whose chain
  // passes through them lives.

  // Creates a child storage; `overwrite` replaces an element of the same name, otherwise
  // an existing name fails.
  std::unique_ptr<TVNStgStorage> CreateStorage(const std::string& name, bool overwrite) const;
  // As CreateStorage with a mode word (the library's flags are cleared first).
  std::unique_ptr<TVNStgStorage> CreateStorageEx(const std::string& name, std::uint32_t mode) const;
  // Opens the storage at `path`, sharing it if it is open already.
  std::unique_ptr<TVNStgStorage> OpenStorage(const std::string& path) const;
  // As OpenStorage; `mode` governs the last element only and has no effect when that one is
  // open already. With stgOpenOrCreate, a last element that cannot be opened is created
  // instead, in the storage that holds it ("A\\B" makes B in A); the storages on the way
  // must exist.
  std::unique_ptr<TVNStgStorage> OpenStorageEx(const std::string& path, std::uint32_t mode) const;
  // Creates a stream in this storage; `overwrite` as for CreateStorage.
  std::unique_ptr<TVNStgStream> CreateStream(const std::string& name, bool overwrite) const;
  // Opens the stream at `path`. Streams are never shared: every call opens it anew.
  std::unique_ptr<TVNStgStream> OpenStream(const std::string& path) const;
  // Reads the property-set stream at `path` ("\x05SummaryInformation") and decodes it
  // (storage-library/property_set.h). Raises when the stream cannot be opened or read; a
  // stream that holds no property set, or a damaged one, gives an object whose statuses
  // say so. The stream is closed again before the call returns.
  std::unique_ptr<TVNStgPropertySet> OpenPropertySet(const std::string& path) const;
  // Destroys the element (and everything inside it) in this storage.
  void DestroyElement(const std::string& name) const;
  // Renames an element of this storage. A failure's message quotes the new name.
  void RenameElement(const std::string& old_name, const std::string& new_name) const;

  // --- Listing (storage-library/enumeration.h). FindFirst starts a listing of this
  // storage's elements of the kinds in `filter` and returns whether it found one; it raises
  // when the service cannot start the listing. FindNext returns whether it found a further
  // one; it never raises. FindNext and FindClose work from the record alone; keep this
  // object alive until FindClose.
  bool FindFirst(TVNStgFindFilter filter, TVNStgSearchRec& rec) const;
  static bool FindNext(TVNStgSearchRec& rec);
  static void FindClose(TVNStgSearchRec& rec);

 private:
  TInternalStorage* mInternal = nullptr;          // one count held
  std::unique_ptr<TVNStgStorage> mParentStorage;  // the containing storage's object; owned
  std::unique_ptr<TVNStgInfo> mInfo;              // cache of Info(); owned
};

// A new compound file at `path` (empty: a temporary file), as a root storage object owned by
// the caller. On failure nothing stays open.
std::unique_ptr<TVNStgStorage> CreateRoot(const std::string& path);
// The existing compound file at `path`, as a root storage object owned by the caller. On
// failure (the message quotes the path) nothing stays open.
std::unique_ptr<TVNStgStorage> OpenRoot(const std::string& path);

#include "storage-library/property_set.h"  // IWYU pragma: export
#include "storage-library/stream.h"        // IWYU pragma: export
