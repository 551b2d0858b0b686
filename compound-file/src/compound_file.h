// The document: one open compound file. Owns the File, the header, the FAT, the mini FAT,
// the directory, the run indexes of open streams and the table of open elements.
//
// INTERNAL ENTRY POINTS. CompoundFile::Open and CompoundFile::Create work over any File
// (a POSIX file, an in-memory file, a fault-injecting wrapper); the engine's own tests,
// fuzz targets and crash drivers use them directly, and service/ wraps a document in the
// public IStorage/IStream handles. Nothing outside the engine includes this header.
//
// Copy-on-write with one switch. The committed state is what the header on disk reaches.
// Changes are grouped into units: every call in direct mode (the default), everything up
// to Commit in transacted mode or while building in one go. A unit never overwrites a
// sector the committed state reaches: what it changes (stream data, mini-stream sectors,
// FAT, DIFAT, mini FAT and directory sectors) goes to sectors free in the committed state
// or past its end, and the unit ends with one write of the header, the only write in
// place, which raises the header's transaction signature (the commit counter). Sectors a
// unit frees are reused only by later units. So a process killed at any instant leaves the
// committed state before the unit or the one after it, with nothing orphaned: what the
// unit wrote before the switch lies in free sectors or past the committed end (the next
// durable point that follows a change cuts it off).
//
// Durability. A durable commit (Commit in transacted mode or while building, the direct
// mode's Commit and last release, every call with SetDurableCalls) syncs the unit's
// sectors, writes the header and syncs again, so a power cut leaves the old or the new
// state. Direct-mode calls between durable points write their header without syncing: a
// power cut may then lose them, and since the device may keep later writes and drop
// earlier ones, it may leave the header pointing at sectors that never reached the disk.
//
// Failures. A call that fails before its switch is undone in memory (the structures save
// what they had before their first change, see undo.h); the file holds the committed state
// and the document stays usable, in transacted mode with the earlier calls of the unit.
// A failure at the switch itself (the header write, or the sync after it) leaves the file
// holding the old or the new state and the document broken: every later call returns that
// failure. Building in one go keeps no undo: a failure breaks the document.
//
// Damaged files. A writer never hands out a sector or mini sector that a chain of the
// committed state reaches, whatever the table says of it (a chain end marked free, a
// table's sector that a damaged stream runs into and that the table has left), and
// never lets a reference past the end of the file come to life as the file grows under it:
// at open such references end their chains (in memory; the next change writes them so), and
// a small stream's chain that reaches past the end of the mini stream stops every write
// into the mini stream (reading goes on) until that stream is gone. A file whose tables
// share a sector is read, never changed (kCorrupt).
//
// Readers. A read-only document takes its state at open (reading the header twice until
// two reads agree, then what the open reads, then checking the commit counter again) and
// answers from that one state for its whole life: after every call that read from the file
// it checks the counter; when a writer has committed since, the bytes may belong to a later
// state, so it returns kInUse (and so does every later call that needs the file).
//
// Opening by path. A read-only document costs the path it walks, not the file: open reads
// the header, the DIFAT, the FAT sectors that place the directory's chain and the root's
// entry. A lookup then decodes the directory sectors of the entries its search visits, a
// listing those of the storage's tree, and opening a stream the FAT and mini FAT sectors its
// chain (and, the first time, the mini FAT's and the mini stream's chains) reach. What it
// keeps of the checks a whole load makes:
//   - the header and the DIFAT: all of them, at open (FAT sectors outside the file or listed
//     twice, DIFAT loops), and the directory's chain as a whole (its length bounds ids);
//   - every entry a walk reaches: its id within the directory, used, not the root, reached
//     once per walk and from one storage only, the walk no longer than the directory; a
//     found name with a twin beside it; every listing in the format's order (a name not
//     found, or found in another case than asked, lists the storage to prove that);
//   - every chain a stream opens: the same walk as a whole load (past the end, short, loops),
//     and its sectors checked against every sector known to belong to something: the FAT
//     and DIFAT sectors, the directory's, mini FAT's and mini stream's chains, and every
//     stream opened so far.
// The first doubt (any of these failing) loads everything as a writable document does and
// runs every check of a whole load; the call, and every later one, is then answered exactly
// as after a whole open, including its kCorrupt and the check recorded. So is a call that
// would decode more than a 32nd of the directory sector by sector, or open a 33rd
// stream (a whole load then costs less: listing a storage that holds most of the file, a
// walk reading every stream), and LoadWhole. What a path-only open cannot see is damage off
// its path: a crossing with a stream not yet opened (the second of the two to open doubts,
// and from then on both are refused, as a whole load refuses both; the first was read
// before), an entry shared with a storage never walked, a second element of exactly the
// asked name kept out of order in a storage never listed. A writable document always loads
// everything at open, so what it sees and refuses is unchanged.
//
// One thread at a time. Handles share the document through shared_ptr; the last one to go
// destroys it (see ~CompoundFile for what that writes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "allocation_table.h"
#include "buffer.h"
#include "chain.h"
#include "claim_bitmap.h"
#include "directory.h"
#include "file.h"
#include "header.h"
#include "lazy_directory.h"
#include "lazy_table.h"
#include "ledger.h"
#include "read_window.h"
#include "status.h"
#include "undo.h"

namespace cf {

class CompoundFile {
 public:
  // Opens the compound file in `file`. Writable: reads the header, DIFAT, FAT and directory
  // (no stream data; the mini FAT when first needed). Read-only: opens by path (see above).
  // kInvalidHeader when it is not a compound file, kCorrupt when what it read is damaged,
  // kInUse (read-only) when a writer kept committing while it read. A writable document
  // changes the file; opening and closing it without a change writes nothing.
  static Status Open(std::unique_ptr<File> file, bool writable, std::shared_ptr<CompoundFile>* out);
  // Makes a new, empty compound file of `version` in `file` (whatever it held is cut) and
  // opens it for writing. The empty file is committed durably before this returns, unless
  // `in_one_go`: then the document builds the file as with DeferMetadata, and the file
  // holds no compound file until the first Commit. A file replaced this way gets a commit
  // counter past the one it had, so that readers of the old file notice.
  static Status Create(std::unique_ptr<File> file, std::shared_ptr<CompoundFile>* out,
                       std::uint16_t version = kVersion3, bool in_one_go = false);

  ~CompoundFile();
  CompoundFile(const CompoundFile&) = delete;
  CompoundFile& operator=(const CompoundFile&) = delete;

  // Transacted mode: nothing reaches the committed state until Commit; Revert (and the end
  // of the document without Commit) drops everything since. Set before the first change.
  void SetTransacted(bool on);
  bool transacted() const { return transacted_; }
  // Direct mode only: every call is a durable commit (sync, header, sync).
  void SetDurableCalls(bool on) { durable_calls_ = on; }

  bool writable() const { return writable_; }
  std::string path() const { return file_->Path(); }
  const Header& header() const { return header_; }
  // Read-only documents: everything a path-only open left unread is loaded and checked as a
  // writable document's open does, and the document answers from that from now on. Its
  // failure (kCorrupt, kInUse, an I/O error) is the one a whole open gives, and every later
  // call returns it. Nothing for a writable document, or when already done.
  Status LoadWhole();
  // The whole directory: a writable document's, or a read-only one's after LoadWhole.
  const Directory& directory() const { return dir_; }
  // An entry that a lookup or listing gave, or the root.
  const DirEntry& entry(std::uint32_t id) const {
    return path_ != nullptr ? path_->dir.entry(id) : dir_.entry(id);
  }
  // Entries in the directory (used or not).
  std::uint32_t entry_count() const { return path_ != nullptr ? path_->dir.count() : dir_.count(); }
  // Whether `id`, which a listing of `storage` gave, still is an element of it.
  bool InStorage(std::uint32_t id, std::uint32_t storage) const;
  // Raised by Revert and Abandon: handles opened before it no longer stand for anything.
  std::uint32_t epoch() const { return epoch_; }

  // The element `name` of `storage`, or kNotFound. kCorrupt when two elements of a damaged
  // storage answer to the name: neither can be told from the other by it, so neither is
  // handed out (the listing still shows both).
  // A read-only document reads what the lookup or listing reaches (see above), hence the
  // I/O errors, kInUse and the whole-open failures these can return too.
  Status Lookup(std::uint32_t storage, const std::u16string& name, std::uint32_t* id);
  // The elements of `storage` in the format's order.
  Status Children(std::uint32_t storage, std::vector<std::uint32_t>* ids);

  // The table of open elements. An element is open through at most one handle: Acquire
  // gives kAccessDenied when it already is. Acquiring a stream builds its run index, which
  // checks its chain against its size (kCorrupt for a damaged stream).
  Status Acquire(std::uint32_t id);
  void Unacquire(std::uint32_t id);
  bool IsOpen(std::uint32_t id) const { return open_.count(id) != 0; }
  // True when `storage` or anything inside it is open.
  bool InUse(std::uint32_t id) const;

  // Changes. All need a writable document (kAccessDenied otherwise). Names of new elements
  // must pass IsValidNewName (kInvalidName). An existing element of that name gives kExists
  // unless `replace`, which replaces it (of either kind) unless it is in use (kAccessDenied).
  // A name two elements of a damaged storage hold gives kCorrupt, as Lookup does.
  Status CreateElement(std::uint32_t storage, const std::u16string& name, std::uint8_t type,
                       bool replace, std::uint32_t* id);
  // Removes the element and, for a storage, everything in it; their sectors become free.
  Status DestroyElement(std::uint32_t storage, const std::u16string& name);
  Status RenameElement(std::uint32_t storage, const std::u16string& old_name,
                       const std::u16string& new_name);
  Status SetClass(std::uint32_t id, const std::uint8_t clsid[16]);
  Status SetStateBits(std::uint32_t id, std::uint32_t bits, std::uint32_t mask);
  // Null pointers leave a time as it is. The access time is not stored by the format.
  Status SetTimes(std::uint32_t id, const std::uint64_t* ctime, const std::uint64_t* mtime);

  // Stream data; `id` must be an acquired stream. Reads past the end give fewer bytes.
  Status ReadStream(std::uint32_t id, std::uint64_t pos, void* buf, std::uint32_t n,
                    std::uint32_t* got);
  // Writes n bytes at pos, growing the stream (the gap reads as zeros). A write the file
  // cannot hold (a version-3 file past 2 GiB) is refused before anything is written.
  Status WriteStream(std::uint32_t id, std::uint64_t pos, const void* buf, std::uint32_t n);
  Status ResizeStream(std::uint32_t id, std::uint64_t size);
  std::uint64_t StreamSize(std::uint32_t id) const { return entry(id).size; }

  // A durable point. Transacted, or building in one go: commits the unit (sync, header,
  // sync) and, for building, returns to direct mode. Direct: makes every returned call
  // durable. After a change, also tidies the mini stream's free end and cuts free sectors
  // off the end of the file. Nothing changed: nothing is written.
  Status Commit();
  // Transacted mode: drops every change since the last commit. Handles opened since (and
  // every child handle) stand for nothing any more (see epoch). No reads; the only write
  // cuts what the dropped changes wrote past the committed end, so the file is no larger
  // than before them. Direct mode: nothing.
  Status Revert();
  // The end of the transacted root handle: reverts, and every later call gives kReverted.
  void Abandon();

  // For building a new file that nobody reads before it is complete: from now until the next
  // Commit (or the last release) the changes form one unit, the FAT, mini FAT, directory
  // and header stay in memory and stream bytes are gathered into large writes. A failed
  // change then leaves the document broken (every later call returns the failure): there
  // is no undo, and the file is to be discarded.
  void DeferMetadata();
  bool deferred() const { return deferred_; }
  // While deferred: the commit counter the next Commit writes. kInvalidFunction otherwise
  // (a counter going back would let readers of the file take a new state for theirs).
  Status SetNextCommitCounter(std::uint32_t counter);

  // The status every call returns after a failure left memory unusable.
  Status broken() const { return broken_; }

 private:
  struct StreamState {
    bool valid = false;  // false: rebuild the run index before use
    bool mini = false;
    ChainIndex chain;
  };

  CompoundFile(std::unique_ptr<File> file, bool writable);

  // ---- opening (compound_file.cpp) ----
  Status Load();
  Status LoadOnce();
  // Reads the FAT and the directory whole and checks them (the header is read).
  Status LoadTables();
  // Forgets what was derived from the tables (mini FAT, chains, crossed streams).
  void ResetDerived();
  // Whether two of the tables (FAT, DIFAT, directory, mini FAT, mini stream) share a sector.
  bool TablesShareSectors() const;
  // Reads the header until two reads agree (a reader can meet a writer's header write).
  Status ReadHeader(std::uint8_t out[kHeaderSize]);
  // Read-only documents: kInUse (from now on) when the commit counter moved since Load.
  Status Verify();
  void CloseWritable();
  std::uint64_t Now() const;
  void Touch(std::uint32_t storage);

  // ---- the path-only open of read-only documents (path_open.cpp) ----
  // What a path-only document has read, and which sectors it knows to belong to something.
  // Gone (null) once the document loaded everything.
  struct PathState {
    LazyTable fat;
    LazyTable minifat;
    LazyDirectory dir;
    std::uint32_t chain_limit = 0;              // as Fat::chain_limit
    std::uint32_t mini_limit = 0;               // mini sectors a mini stream's chain may use
    std::uint32_t last_dir_sector = kNoStream;  // the directory sector read last (see LoadPath)
    // Set up by the first stream opened: the FAT, DIFAT, directory and mini FAT sectors
    // marked, the mini stream's sectors claimed, then every opened stream's.
    bool claimed = false;
    ClaimBitmap owned{0};
    ClaimBitmap mini_owned{0};
    std::unordered_set<std::uint32_t> opened;  // streams whose sectors are claimed
  };
  // Opens by path (the header is read); a doubt at open loads everything instead.
  Status LoadPath();
  // Runs `op` on the path-only state. Its kCorrupt is a doubt: everything is loaded and
  // *done is false, for the caller to answer from the whole tables; otherwise *done is true
  // and the result is op's (or kInUse when a writer committed while it read).
  Status OnPath(const std::function<Status()>& op, bool* done);
  // The first stream opened by path: reads the mini FAT's and the mini stream's chains and
  // claims the structures' sectors.
  Status ClaimStructures();
  Status AcquireOnPath(std::uint32_t id);
  // Marks the FAT, DIFAT, directory and mini FAT sectors below `limit` as owned.
  void MarkStructures(std::uint32_t limit, ClaimBitmap* owned) const;
  std::unique_ptr<PathState> path_;
  std::unique_ptr<PathState> retired_path_;  // see LoadWhole

  // ---- the mini FAT and the mini stream (mini_stream.cpp) ----
  // Loads the mini FAT (its failure goes to minifat_status_: mini streams then fail, the
  // rest works) and runs FindCrossedChains, once per Load. Opening a file reads neither;
  // everything that opens a stream, frees a chain or allocates mini sectors calls this
  // first, so a listing never touches the mini FAT.
  void EnsureMiniFat();
  Status LoadMiniFat();
  // Finds streams whose chains share a sector with a structure, the mini stream or another
  // stream (crossed or merged chains, loops): all of them, not only the one met second.
  // Such streams do not open, and destroying one leaves its sectors alone; a mini stream
  // that shares a sector with a stream is not written (mini_shared_). Uses only the tables
  // in memory.
  void FindCrossedChains();
  Status EnsureMiniChain();
  Status AllocateMini(std::uint32_t prefer, std::uint32_t* out);
  Status ExtendMini(ChainIndex* chain, std::uint32_t count);
  void FreeMini(const ChainIndex& chain, std::uint32_t from);
  Status ReadMini(const ChainIndex& chain, std::uint64_t pos, std::uint8_t* buf, std::size_t n);
  // Reads bytes [at, at + n) of the mini stream, through the mini window.
  Status ReadMiniStream(std::uint64_t at, std::uint8_t* buf, std::size_t n);
  void DropMiniWindow() { mini_window_.Drop(); }
  Status WriteMini(const ChainIndex& chain, std::uint64_t pos, const std::uint8_t* buf,
                   std::size_t n);
  // Writes bytes of the mini stream itself (moving its sectors as WriteChain does).
  Status WriteMiniStream(std::uint64_t at, const std::uint8_t* buf, std::size_t n);
  // Building in one go: gives the first `bytes` (whole sectors) of mini_tail_ regular
  // sectors and writes them there.
  Status FlushMiniTail(std::size_t bytes);
  // The part [at, at + n) of the mini stream that lies in mini_tail_ (null when none); *n is
  // cut to the part before it.
  std::uint8_t* InMiniTail(std::uint64_t at, std::size_t* n);
  // Zeros the mini sectors this unit freed that are still free (they may hold data of
  // destroyed streams), and gives the regular sectors behind free mini sectors at the end
  // of the mini stream back to the FAT when `tidy`.
  Status ScrubMini(bool tidy);
  // Whether the mini stream ends in free mini sectors (or the mini FAT in free sectors).
  bool MiniTailFree();
  // Whether the mini FAT in memory is what the file's is, for a unit to move and write. One
  // that failed to load (its chain broken or crossing) holds no entries, and the part of its
  // chain read before the fault may run through sectors the FAT calls free, which a unit
  // may take for other data: its sectors and the header's record of them stay as they are.
  bool MiniFatOurs() const { return minifat_loaded_ && minifat_status_ == Status::kOk; }

  // ---- stream data (stream_data.cpp) ----
  Status EnsureStream(std::uint32_t id, StreamState** out);
  Status BuildStreamChain(const DirEntry& e, bool* mini, ChainIndex* chain);
  static bool IsMini(std::uint64_t size) { return size < kMiniStreamCutoff; }
  std::uint64_t SectorOffset(std::uint32_t s) const {
    return (static_cast<std::uint64_t>(s) + 1) << header_.sector_shift;
  }
  Status ReadRegular(const ChainIndex& chain, std::uint64_t pos, std::uint8_t* buf, std::size_t n);
  // Reads n bytes of the file at `at` (bytes past its end read as zeros); a read-only
  // document serves small reads through the file window.
  Status ReadFile(std::uint64_t at, std::uint8_t* buf, std::size_t n);
  // The same through window `w`, for reads shorter than `direct` bytes (a window from the
  // sector of such a read, or ending at the sector of its last byte, must hold it).
  Status ReadVia(ReadWindow* w, std::size_t direct, std::uint64_t at, std::uint8_t* buf,
                 std::size_t n);
  // One sector of the FAT, mini FAT or directory, for a path-only document.
  Status ReadPathSector(std::uint32_t s, std::uint8_t* out) {
    return ReadVia(&path_window_, path_window_.size() / 2, SectorOffset(s), out,
                   header_.sector_size());
  }
  // Writes bytes [pos, pos + n) of a regular chain (buf null: zeros). Sectors this call may
  // not overwrite (see Ledger::InPlace) move first to new sectors, their other bytes copied
  // along; the chain and the FAT follow. The caller records a new first sector.
  Status WriteChain(ChainIndex* chain, std::uint64_t pos, const std::uint8_t* buf, std::size_t n);
  // Moves positions k .. k + count - 1 of the chain to sectors this call takes, relinking
  // the FAT and freeing the old ones (their content is not copied).
  Status MoveRun(ChainIndex* chain, std::uint32_t k, std::uint32_t count);
  Status ExtendRegular(ChainIndex* chain, std::uint32_t count);
  // Frees the chain's sectors from position `from` on.
  void FreeRegular(const ChainIndex& chain, std::uint32_t from);
  // kTooLarge when a stream cannot reach pos + n bytes in this file.
  Status CheckStreamEnd(std::uint64_t pos, std::uint64_t n) const;
  // kTooLarge when growing a regular stream from `old_size` to `new_size` bytes would take
  // the file past the format's limit.
  Status CheckRoom(std::uint64_t old_size, std::uint64_t new_size) const;
  // Zeros from `end` (the stream's new end, when it equals `size`) to the end of its sector,
  // while building in one go.
  Status PadToSector(ChainIndex* chain, bool mini, std::uint64_t end, std::uint64_t size);
  Status WriteBody(std::uint32_t id, std::uint64_t pos, const std::uint8_t* buf, std::uint64_t n);
  Status ShrinkBody(std::uint32_t id, std::uint64_t size);
  Status DestroyBody(std::uint32_t storage, std::uint32_t id);
  Status GrowDirectory();
  // How many bytes of stream data a document building in one go gathers into one write.
  static constexpr std::size_t kGatherBytes = 1 << 20;

  // ---- the unit protocol (unit.cpp) ----
  // Runs one change: `body` edits memory and writes data; in direct mode the unit then
  // commits. A failure is undone (see the header comment).
  Status Change(const std::function<Status()>& body);
  // Sector allocation for the unit: takes a sector free in the committed state.
  Status AllocateSector(std::uint32_t prefer, std::uint32_t* out);
  // Frees a sector: at once when this call took it, else pinned until the unit commits.
  void FreeSector(std::uint32_t s);
  void EnableUndo();
  // Forgets (keeps) or takes back the changes saved at one undo level.
  void KeepLevel(int level);
  void UndoLevel(int level);
  void KeepCall();
  void UndoCall();
  void UndoUnit();
  // Ends the unit: moves every changed table and directory sector off the committed
  // state, writes them, then the header (with syncs around it when `durable`).
  Status CommitUnit(bool durable);
  Status MoveMetadata();
  Status WriteMetadata();
  // After the switch: frees the pinned sectors, zeros the sectors the unit freed, forgets
  // the unit's marks.
  void FinishUnit();
  // Cuts free sectors off the end of the file (durable points after a change).
  void CutTail();
  // A durable point in direct mode.
  Status DurablePoint();
  // Ends building in one go: commits and drops the write gatherer.
  Status EndDeferral();
  // Building in one go, at the commit: gives sectors to what waited for them (the end of
  // the mini stream, new mini FAT and directory sectors, then the FAT and DIFAT sectors,
  // which must cover all of these), each in one run after everything written before.
  Status PlaceDeferred();
  // Writes the sectors of `chain` whose locations this unit took; fill(k, out) gives the
  // sector_size bytes of position k.
  Status WriteFreshSectors(const ChainIndex& chain,
                           const std::function<void(std::uint32_t, std::uint8_t*)>& fill);
  // Writes the given (sector, table index) pairs, sorted by sector, in runs of adjacent
  // sectors; fill(index, out) gives the sector_size bytes for an index.
  Status WriteSectorRuns(std::vector<std::pair<std::uint32_t, std::uint32_t>>* sectors,
                         const std::function<void(std::uint32_t, std::uint8_t*)>& fill);
  // Moves the chain's positions whose sectors the committed state reaches, when `dirty`
  // says they change, to sectors of this unit.
  Status MoveChainSectors(ChainIndex* chain, const std::vector<std::uint32_t>& dirty);

  std::unique_ptr<File> file_;
  bool writable_;
  bool transacted_ = false;
  bool durable_calls_ = false;
  bool deferred_ = false;  // see DeferMetadata
  bool closed_ = false;    // Abandon: every call gives kReverted
  Status broken_ = Status::kOk;
  Status stale_ = Status::kOk;  // read-only: kInUse once the counter moved
  std::uint32_t epoch_ = 0;
  Header header_;
  std::uint32_t committed_signature_ = 0;  // the commit counter of the state last loaded or made
  std::uint64_t file_size_ = 0;            // physical size, as far as we know
  std::uint64_t committed_size_ = 0;       // physical size when the last unit ended
  std::uint64_t file_reads_ = 0;           // reads through ReadRegular, for Verify
  Fat fat_;
  Ledger ledger_;
  // While !minifat_loaded_ the mini FAT, its chain and crossed_ are empty and not yet valid;
  // the header's mini FAT fields keep their on-disk values.
  bool minifat_loaded_ = false;
  SectorTable minifat_;
  Status minifat_status_ = Status::kOk;
  Directory dir_;
  // The chains of the directory, the mini FAT and the mini stream (the root's chain), saved
  // together for undo.
  struct Chains {
    ChainIndex dir;
    ChainIndex minifat;
    ChainIndex mini;
  };
  Chains chains_;
  void SaveChains() { saved_chains_.Before(chains_, undo_); }
  SavedValue<Chains> saved_chains_;
  SavedValue<Header> saved_header_;
  UndoMarks undo_;  // which undo levels are on (its marks are unused)
  // The mini window: a piece of the mini stream read in one go, so that reading many small
  // streams costs a system call per window rather than one each. It must never outlive a
  // write: it is dropped when a change starts and ends, by every write through a chain
  // (WriteChain) and by Load.
  ReadWindow mini_window_{128 * 1024};  // at mini stream offsets
  // The file window: small reads of a read-only document (the regular streams of a deep
  // tree, a directory or mini stream in scattered sectors) gathered into one read each,
  // and so one check of the commit counter. A writable document reads the file directly:
  // its own writes would make the window stale, and it checks no counter.
  ReadWindow file_window_{128 * 1024};
  // The path window: the FAT, mini FAT and directory sectors a path-only document reads.
  // Lookups reach them far apart, a few at a time, so a read of the file window's size
  // would mostly bring bytes nobody asks for.
  ReadWindow path_window_{16 * 1024};
  // Reads at least this long go straight to the caller's buffer.
  static constexpr std::size_t kDirectRead = 32 * 1024;
  bool mini_chain_valid_ = false;
  Status mini_chain_status_ = Status::kOk;
  // The mini stream shares a sector with a stream (FindCrossedChains): reading it goes on,
  // but nothing is written into it (a write moves the sector it lands in and frees it; the
  // call that would write fails, and is undone) and its free end is not cut, so the other
  // stream's sectors stay as they are.
  bool mini_shared_ = false;
  // A small stream's chain reaches past the end of the mini stream (a damaged file): as
  // the mini stream grew, the reference would come to life in what this document wrote
  // there. So nothing is written into the mini stream, as for mini_shared_; reading goes on.
  bool mini_dangling_ = false;
  // Two tables share a sector (TablesShareSectors, at a writable open): moving one would free
  // a sector the other still reads, so the document takes no change.
  bool tables_shared_ = false;
  std::unordered_map<std::uint32_t, int> open_;
  // Streams found by FindCrossedChains. An entry destroyed leaves it: a new element may
  // take the entry.
  std::unordered_set<std::uint32_t> crossed_;
  SavedValue<std::unordered_set<std::uint32_t>> saved_crossed_;
  // The sectors that crossed streams' chains reach (FindCrossedChains). One of them may
  // belong to a table as well; when that table moves away, the sector stays out of the
  // writer's hands (FreeSector), or the next stream written would take it and cross the
  // damaged one. Never shrinks until the next Load: at worst a sector stays unused.
  ClaimBitmap held_{0};
  std::unordered_map<std::uint32_t, StreamState> streams_;

  // The unit in progress.
  bool unit_changed_ = false;              // something to commit
  bool untidy_ = false;                    // committed since the last durable point (direct mode)
  bool touched_ = false;                   // the unit updates the root's modified time
  std::vector<std::uint32_t> freed_mini_;  // mini sectors freed by the unit (to zero)
  // While a unit commits: the committed bytes of the directory sectors it changes, by
  // position in the directory's chain (see Directory::EncodeSector).
  std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> dir_committed_;
  SavedValue<std::size_t> saved_freed_mini_;

  // Building in one go, what has no sectors yet (see PlaceDeferred): directory and mini FAT
  // sectors added to the chains' ends, and the end of the mini stream, past its chain
  // (the root's size covers both). Small streams thus go to the file in runs of
  // kGatherBytes rather than a sector at a time between the other streams' data, and the
  // tables in one run each, instead of sectors scattered among the data.
  std::uint32_t dir_unplaced_ = 0;
  std::uint32_t minifat_unplaced_ = 0;
  std::vector<std::uint8_t> mini_tail_;
};

}  // namespace cf
