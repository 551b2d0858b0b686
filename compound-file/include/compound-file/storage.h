// The compound-file service: COM-style access to compound files (the format of legacy
// .doc, .xls, .ppt, .msi and .msg files). This header is the engine's whole public surface
// for the storage library and for tools; nothing else of the engine is visible outside it.
//
// Handles are reference counted. Every function that hands out a handle through an out
// pointer gives the caller one reference, which the caller gives back with Release(); the
// last Release frees the handle. Names are UTF-16 (char16_t), zero-terminated.
// Every call returns a status (platform/status.h); 0 (S_OK) is success. On failure an out
// pointer is set to null.
//
// Changes, units and commits
// - Direct mode (the default): every call that changes the file and returns S_OK is a
//   committed change of its own; the file holds it, whole, when the call returns.
// - Transacted mode (STGM_TRANSACTED on StgOpenStorage or StgCreateDocfile; a child asking
//   for it gets STG_E_INVALIDFLAG): changes at any depth (create, open, destroy, rename,
//   write, resize) stay out of the file until the root's Commit; the root's Revert drops
//   them, and so does releasing the root without Commit (the file goes back to its committed
//   size too). Readers of the file see none of them before the Commit and all of them after
//   it.
// - A call that fails changes nothing: the file and, in a transaction, the transaction are
//   as they were before it (a failure at the very switch to a new state, the header write
//   or the sync after it, leaves the file in the old or the new state and every later call
//   of the handles failing the same way).
//
// What a crash can leave
// - A killed process (or a crashed program): at any instant, the file holds exactly the
//   state before the change in flight or the state after it (in a transaction: before or
//   after the Commit in flight), whole and sound: no partial stream, no torn tree, no
//   orphaned sector. What the change had written already lies in sectors the file marks
//   free or past its end; the next durable point after a change cuts that off. Free
//   sectors keep what a dropped change (killed, failed or reverted) wrote there until they
//   are reused; what a committed change frees is cleared.
// - A power cut (or an operating-system crash) in transacted mode: a Commit syncs what the
//   transaction wrote, writes the header and syncs again, so the file holds the state
//   before the Commit in flight or after it, and after a returned Commit that state.
// - A power cut in direct mode: the root's Commit and its last Release are durable points
//   (everything before them is on the device when they return). Between durable points a
//   power cut may lose the calls since the last one; and since the device may keep some of
//   the writes since the last sync and drop others, in any order, it may also leave the
//   header naming sectors whose new bytes never arrived, or sectors a later call had
//   already reused: then the file can be damaged. Opening or creating with STGM_DURABLE
//   makes every call a durable point (a sync before and after its header write), and a
//   power cut then leaves the state before or after the call in flight.
// - Replacing a file with StgCreateDocfile and STGM_CREATE cuts it to nothing first: a
//   crash then can leave an empty or unfinished file. Build a new file under another name
//   (STGM_SIMPLE) and rename it over the old one for a replacement that is all or nothing.
// - Opening for writing and releasing without a change writes nothing (the file's bytes
//   and time stay). Free space at the end of the file is cut only at a durable point after
//   a change.
//
// Several openers of one file
// - Writers exclude each other: a second open for writing gets STG_E_SHAREVIOLATION at once,
//   from this process or another, as long as the first has a handle.
// - A read-only open (STGM_READ) takes no lock: it never keeps a writer out, and a writer
//   never keeps it out. It reads one committed state: the one at its open, which it checks
//   was not replaced while it was being read (if a writer keeps committing, the open tries a
//   few times, then gives STG_E_INUSE). Listings, Stat and lookups then answer from that
//   state for the handles' whole life; every read from the file is checked against the
//   file's commit counter, and once a writer has committed since the open, such a read (and
//   every later one) gives STG_E_INUSE rather than bytes of another state. (A small read
//   may be answered from bytes a reader read earlier in one piece with others, and checked
//   then: they are its state's.) Open again to see the new state. A reader never returns
//   names or bytes of two states mixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/com.h"
#include "platform/status.h"
#include "platform/types.h"

// Element names: 1 to 31 UTF-16 code units (any but U+0000). Names are looked up ignoring
// case: two names are the same element name when StgCompareElementNames gives 0, so two
// elements of one storage never differ only in case. The rule is the format's, the same in
// every locale: simple uppercasing of each UTF-16 code unit by the Unicode Character
// Database (surrogate halves unchanged), then a shorter name before a longer one and equal
// lengths code unit by code unit. EnumElements lists a storage in this order (in files whose
// writers kept it; lookups still find every element of those that did not). Returns <0, 0
// or >0.
inline constexpr std::size_t STG_MAX_NAME_LENGTH = 31;
int StgCompareElementNames(std::u16string_view a, std::u16string_view b);

// Mode bits (the low 28 bits of a mode word).
inline constexpr std::uint32_t STGM_READ = 0x00000000;
inline constexpr std::uint32_t STGM_WRITE = 0x00000001;
inline constexpr std::uint32_t STGM_READWRITE = 0x00000002;
inline constexpr std::uint32_t STGM_SHARE_EXCLUSIVE = 0x00000010;
inline constexpr std::uint32_t STGM_SHARE_DENY_WRITE = 0x00000020;
inline constexpr std::uint32_t STGM_SHARE_DENY_READ = 0x00000030;
inline constexpr std::uint32_t STGM_SHARE_DENY_NONE = 0x00000040;
inline constexpr std::uint32_t STGM_CREATE = 0x00001000;
inline constexpr std::uint32_t STGM_TRANSACTED = 0x00010000;
inline constexpr std::uint32_t STGM_DELETEONRELEASE = 0x04000000;
// For StgCreateDocfile only: building a new file in one go (see there).
inline constexpr std::uint32_t STGM_SIMPLE = 0x08000000;
// For the root (StgOpenStorage, StgCreateDocfile) in direct mode: every change is made
// durable before its call returns, so that a power cut can never damage the file (see the
// top of this header). It costs two syncs per change.
inline constexpr std::uint32_t STGM_DURABLE = 0x00800000;

// Element kinds in STATSTG::type.
inline constexpr std::uint32_t STGTY_STORAGE = 1;
inline constexpr std::uint32_t STGTY_STREAM = 2;
inline constexpr std::uint32_t STGTY_LOCKBYTES = 3;
inline constexpr std::uint32_t STGTY_PROPERTY = 4;

// Seek origins.
inline constexpr std::uint32_t STREAM_SEEK_SET = 0;
inline constexpr std::uint32_t STREAM_SEEK_CUR = 1;
inline constexpr std::uint32_t STREAM_SEEK_END = 2;

// Stat flags.
inline constexpr std::uint32_t STATFLAG_DEFAULT = 0;  // the name is wanted
inline constexpr std::uint32_t STATFLAG_NONAME = 1;   // pwcsName is left null

// Commit flags.
inline constexpr std::uint32_t STGC_DEFAULT = 0;

// What the service tells about one element. pwcsName, when set, was allocated with
// CoTaskMemAlloc and belongs to the caller, who frees it with CoTaskMemFree.
struct STATSTG {
  char16_t* pwcsName = nullptr;
  std::uint32_t type = 0;    // STGTY_*; the root reports STGTY_STORAGE
  std::uint64_t cbSize = 0;  // streams: their size in bytes; storages: 0
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  std::uint32_t grfMode = 0;  // the mode the element was opened with (Stat of a handle)
  std::uint32_t grfLocksSupported = 0;
  CLSID clsid;
  std::uint32_t grfStateBits = 0;
  std::uint32_t reserved = 0;
};

class IUnknown {
 public:
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

// An open stream. Its position is its own; the data lives in the file.
class IStream : public IUnknown {
 public:
  // Reads up to cb bytes at the position; *pcbRead (if given) receives the count. Reading at
  // or past the end gives S_OK and 0 bytes.
  virtual HRESULT Read(void* pv, std::uint32_t cb, std::uint32_t* pcbRead) = 0;
  // Writes cb bytes at the position, extending the stream when needed.
  virtual HRESULT Write(const void* pv, std::uint32_t cb, std::uint32_t* pcbWritten) = 0;
  // Moves the position; a position before the start gives STG_E_INVALIDFUNCTION.
  virtual HRESULT Seek(std::int64_t dlibMove, std::uint32_t dwOrigin,
                       std::uint64_t* plibNewPosition) = 0;
  // Grows the stream with zeros or truncates it.
  virtual HRESULT SetSize(std::uint64_t libNewSize) = 0;
  // Makes everything written so far durable (inside a transaction: nothing; the root
  // commits).
  virtual HRESULT Commit(std::uint32_t grfCommitFlags) = 0;
  virtual HRESULT Stat(STATSTG* pstatstg, std::uint32_t grfStatFlag) = 0;
};

// Walks the elements of one storage in the format's order. Next gives S_FALSE when it
// returned fewer elements than asked (0 at the end).
class IEnumSTATSTG : public IUnknown {
 public:
  virtual HRESULT Next(std::uint32_t celt, STATSTG* rgelt, std::uint32_t* pceltFetched) = 0;
  virtual HRESULT Skip(std::uint32_t celt) = 0;
  virtual HRESULT Reset() = 0;
};

// An open storage: a directory-like container of streams and storages.
class IStorage : public IUnknown {
 public:
  virtual HRESULT CreateStream(const char16_t* pwcsName, std::uint32_t grfMode,
                               std::uint32_t reserved1, std::uint32_t reserved2,
                               IStream** ppstm) = 0;
  virtual HRESULT OpenStream(const char16_t* pwcsName, void* reserved1, std::uint32_t grfMode,
                             std::uint32_t reserved2, IStream** ppstm) = 0;
  virtual HRESULT CreateStorage(const char16_t* pwcsName, std::uint32_t grfMode,
                                std::uint32_t reserved1, std::uint32_t reserved2,
                                IStorage** ppstg) = 0;
  virtual HRESULT OpenStorage(const char16_t* pwcsName, IStorage* pstgPriority,
                              std::uint32_t grfMode, char16_t** snbExclude, std::uint32_t reserved,
                              IStorage** ppstg) = 0;
  virtual HRESULT EnumElements(std::uint32_t reserved1, void* reserved2, std::uint32_t reserved3,
                               IEnumSTATSTG** ppenum) = 0;
  virtual HRESULT DestroyElement(const char16_t* pwcsName) = 0;
  virtual HRESULT RenameElement(const char16_t* pwcsOldName, const char16_t* pwcsNewName) = 0;
  // The root of a transacted file: makes everything since the last commit the file's
  // committed state, durably (see the top of this header). Anything else: makes every
  // returned change durable; inside a transaction a child's Commit does nothing (the root's
  // commits all).
  virtual HRESULT Commit(std::uint32_t grfCommitFlags) = 0;
  // The root of a transacted file: drops every change since the last commit (nothing is
  // read; what the changes wrote past the file's committed end is cut off, so the file is
  // no larger than before them). Releasing the root without Commit does the same. Every
  // other handle of the file (storages, streams, enumerators) then stands for nothing and
  // gives STG_E_REVERTED, except to Release. Anything else: S_OK, nothing to drop.
  virtual HRESULT Revert() = 0;
  virtual HRESULT Stat(STATSTG* pstatstg, std::uint32_t grfStatFlag) = 0;
  virtual HRESULT SetClass(const CLSID& clsid) = 0;
  virtual HRESULT SetStateBits(std::uint32_t grfStateBits, std::uint32_t grfMask) = 0;
  // Sets an element's times; a null pointer leaves that time as it is.
  virtual HRESULT SetElementTimes(const char16_t* pwcsName, const FILETIME* pctime,
                                  const FILETIME* patime, const FILETIME* pmtime) = 0;
  // Set the class and the state bits of the element `pwcsName` of this storage, a stream or
  // a storage (null: this storage itself). Streams have no handle call for them; tools that
  // copy a file (compact, import) need them to lose nothing.
  virtual HRESULT SetElementClass(const char16_t* pwcsName, const CLSID& clsid) = 0;
  virtual HRESULT SetElementStateBits(const char16_t* pwcsName, std::uint32_t grfStateBits,
                                      std::uint32_t grfMask) = 0;
};

// Creates a compound file (new files are version 3). pwcsName null makes a temporary file
// that is deleted when its last handle is released.
// With STGM_SIMPLE the file is built for speed: until the first Commit (or the last
// Release) the allocation tables, directory and header stay in memory and stream bytes are
// written in large pieces, so the file on disk is not a compound file before then; after
// that Commit every call is its own committed change as usual. A failed call before it
// leaves the file unusable (every later call fails the same way); remove it. Storages and
// streams of every kind may be made. Meant for writing a new file under a temporary name
// that takes its real name once committed.
HRESULT StgCreateDocfile(const char16_t* pwcsName, std::uint32_t grfMode, std::uint32_t reserved,
                         IStorage** ppstgOpen);

// StgCreateDocfile with the sector size chosen: 512 makes a version-3 file (as
// StgCreateDocfile does), 4096 a version-4 file; anything else gives STG_E_INVALIDPARAMETER.
// Version 4 lifts version 3's limits: a version-3 file ends at 2 GiB (a change that would
// take it further gives STG_E_DOCFILETOOLARGE before anything of it is written) and a
// stream at 4 GiB; in version 4 streams may be larger than 4 GiB.
HRESULT StgCreateDocfileEx(const char16_t* pwcsName, std::uint32_t grfMode,
                           std::uint32_t ulSectorSize, IStorage** ppstgOpen);

// For the root of a file made with STGM_SIMPLE, before its first Commit: that Commit gives
// the file the commit counter `counter` (instead of the next after the replaced file's). A
// copy that takes a file's place by a rename keeps the file's counter so, and copying the
// copy again gives the same bytes. STG_E_INVALIDFUNCTION for any other handle, or later.
HRESULT StgSetCommitCounter(IStorage* root, std::uint32_t counter);

// Opens an existing compound file as its root storage.
HRESULT StgOpenStorage(const char16_t* pwcsName, IStorage* pstgPriority, std::uint32_t grfMode,
                       char16_t** snbExclude, std::uint32_t reserved, IStorage** ppstgOpen);
