// The document: one open compound file. Owns the File, the header, the FAT, the mini FAT,
// the directory, the run indexes of open streams and the table of open elements.
//
// INTERNAL ENTRY POINTS. CompoundFile::Open and CompoundFile::Create work over any File
// (a POSIX file, an in-memory file, a fault-injecting wrapper); the engine's own tests,
// fuzz targets and crash drivers use them directly, and service/ wraps a document in the
// public IStorage/IStream handles. Nothing outside the engine includes this header.
//
// Every changing call is write-through: when it returns kOk the file on disk is a valid
// compound file holding the change (no metadata is kept dirty across calls). Writes are
// ordered so that a failure or a crash in the middle leaves the earlier content readable:
//   1. new data into sectors nothing references yet (and zeros into gaps);
//   2. FAT and mini FAT entries that link them (and new table sectors);
//   3. the header when the layout changed (a moved directory, new FAT sectors);
//   4. directory sectors: changes that leave the trees alone first, then the tree change,
//      in one write while the directory is one run on disk (it is moved whole when it
//      grows, to keep it so);
//   5. only then the old sectors are zeroed and marked free.
// A stream of up to kCopyLimit bytes whose chain must change is copied into a new chain,
// so step 4 switches it whole. Not atomic, and so what a crash can still leave behind:
// bytes overwritten inside a stream's existing sectors (mixed old and new bytes); a larger
// stream's chain that grew or shrank before its size was recorded (a chain longer than the
// size needs: every byte reads, a checker complains); a torn directory write (the process
// killed in the middle of a multi-page write, or the rare tree change whose sectors are not
// in one run). Unreferenced sectors left by a crash are orphans until compacted.
// If any step before 5 fails, the directory sectors already written get their old bytes
// back and the document reloads its tables from the file, so memory matches disk and the
// document stays usable; the call returns the failure. A failure in step 5 only leaks
// sectors (they stay allocated, unreferenced) and is not reported.
//
// One thread at a time. Handles share the document through shared_ptr; the last one to go
// destroys it, which (for a writable document) cuts free sectors off the end of the file and
// syncs it.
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
#include "directory.h"
#include "file.h"
#include "header.h"
#include "status.h"

namespace cf {

class CompoundFile {
 public:
  // Opens the compound file in `file`. Reads the header, DIFAT, FAT and directory (no
  // stream data; the mini FAT when first needed). kInvalidHeader when it is not a compound file,
  // kCorrupt when those structures are damaged. A writable document changes the file in place.
  static Status Open(std::unique_ptr<File> file, bool writable, std::shared_ptr<CompoundFile>* out);
  // Writes a new, empty compound file into `file` (which should be empty) and opens it for
  // writing. The service makes version 3; tests also make version 4.
  static Status Create(std::unique_ptr<File> file, std::shared_ptr<CompoundFile>* out,
                       std::uint16_t version = kVersion3);

  ~CompoundFile();
  CompoundFile(const CompoundFile&) = delete;
  CompoundFile& operator=(const CompoundFile&) = delete;

  bool writable() const { return writable_; }
  std::string path() const { return file_->Path(); }
  const Header& header() const { return header_; }
  const Directory& directory() const { return dir_; }
  const DirEntry& entry(std::uint32_t id) const { return dir_.entry(id); }

  // The element `name` of `storage`, or kNotFound. kCorrupt when two elements of a damaged
  // storage answer to the name: neither can be told from the other by it, so neither is
  // handed out (the listing still shows both).
  Status Lookup(std::uint32_t storage, const std::u16string& name, std::uint32_t* id) const;
  void Children(std::uint32_t storage, std::vector<std::uint32_t>* ids) const {
    dir_.Children(storage, ids);
  }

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
  // Writes n bytes at pos, growing the stream (the gap reads as zeros).
  Status WriteStream(std::uint32_t id, std::uint64_t pos, const void* buf, std::uint32_t n);
  Status ResizeStream(std::uint32_t id, std::uint64_t size);
  std::uint64_t StreamSize(std::uint32_t id) const { return dir_.entry(id).size; }

  // Makes the file durable (fsync). A document building a new file (DeferMetadata) first
  // writes its metadata and from then on writes every change through like any other.
  Status Sync();

  // For building a new file that nobody reads before it is complete: from now until the next
  // Sync (or the last release), the FAT, mini FAT, directory and header stay in memory and
  // stream bytes are gathered into large writes; only Sync writes the metadata. Until then
  // the file on disk is not a compound file. A failed change then leaves the document
  // broken (every later call returns the failure): there is no earlier state on disk to go
  // back to, so the file is to be discarded. Call it on a document just made by Create.
  void DeferMetadata();
  bool deferred() const { return deferred_; }

  // The status every call returns after a failed reload left memory unusable.
  Status broken() const { return broken_; }

 private:
  struct StreamState {
    bool valid = false;  // false: rebuild the run index before use
    bool mini = false;
    ChainIndex chain;
  };

  CompoundFile(std::unique_ptr<File> file, bool writable);

  Status Load();
  // Loads the mini FAT (its failure goes to minifat_status_: mini streams then fail, the
  // rest works) and runs FindCrossedChains, once per Load. Opening a file reads neither;
  // everything that opens a stream, frees a chain or allocates mini sectors calls this
  // first, so a listing never touches the mini FAT.
  void EnsureMiniFat();
  Status LoadMiniFat();
  // Finds streams whose chains run into sectors that an earlier structure or stream (in
  // directory order) already owns: crossed or merged chains. Such streams do not open, and
  // destroying one leaves its sectors alone. Uses only the tables in memory.
  void FindCrossedChains();
  Status EnsureMiniChain();
  Status EnsureStream(std::uint32_t id, StreamState** out);
  Status BuildStreamChain(const DirEntry& e, bool* mini, ChainIndex* chain);
  static bool IsMini(std::uint64_t size) { return size < kMiniStreamCutoff; }

  // Runs one change: `body` edits memory and writes new data; then the ordered flush; on
  // failure the rollback. Returns the first failure.
  Status Change(const std::function<Status()>& body);
  Status Flush();
  // Sync's first step for a document that deferred its metadata: write it all and return
  // to writing every change through.
  Status EndDeferral();
  Status FlushMiniFat(std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>>* undo);
  void ApplyPending();
  void Rollback();
  void Touch(std::uint32_t storage);
  std::uint64_t Now() const;

  // Sector I/O through run indexes.
  std::uint64_t SectorOffset(std::uint32_t s) const {
    return (static_cast<std::uint64_t>(s) + 1) << header_.sector_shift;
  }
  Status ReadRegular(const ChainIndex& chain, std::uint64_t pos, std::uint8_t* buf, std::size_t n);
  // buf null writes zeros.
  Status WriteRegular(const ChainIndex& chain, std::uint64_t pos, const std::uint8_t* buf,
                      std::size_t n);
  Status ReadMini(const ChainIndex& chain, std::uint64_t pos, std::uint8_t* buf, std::size_t n);
  // Reads bytes [at, at + n) of the mini stream, through the mini window.
  Status ReadMiniStream(std::uint64_t at, std::uint8_t* buf, std::size_t n);
  void DropMiniWindow() { mini_window_len_ = 0; }
  Status WriteMini(const ChainIndex& chain, std::uint64_t pos, const std::uint8_t* buf,
                   std::size_t n);

  // Allocation.
  Status ExtendRegular(ChainIndex* chain, std::uint32_t count);
  Status ExtendMini(ChainIndex* chain, std::uint32_t count);
  Status AllocateMini(std::uint32_t prefer, std::uint32_t* out);
  Status GrowMiniFat();
  Status GrowDirectory();
  void FreeRegularLater(const ChainIndex& chain, std::uint32_t from);
  void FreeMiniLater(const ChainIndex& chain, std::uint32_t from);

  // kTooLarge when a stream cannot reach pos + n bytes in this file.
  Status CheckStreamEnd(std::uint64_t pos, std::uint64_t n) const;
  // Zeros from `end` (the stream's new end, when it equals `size`) to the end of its sector,
  // for a deferring document.
  Status PadToSector(const ChainIndex& chain, std::uint64_t end, std::uint64_t size,
                     std::uint32_t unit);
  Status WriteBody(std::uint32_t id, std::uint64_t pos, const std::uint8_t* buf, std::uint64_t n);
  // Streams up to this size are copied into a new chain when their chain must change.
  static constexpr std::uint64_t kCopyLimit = 64 * 1024;
  // How many bytes of stream data a deferring document gathers into one write.
  static constexpr std::size_t kGatherBytes = 1 << 20;
  // Writes `content` as the stream's whole data into a new chain and frees the old one later.
  Status Rewrite(std::uint32_t id, const std::vector<std::uint8_t>& content);
  Status ShrinkBody(std::uint32_t id, std::uint64_t size);
  void DestroyBody(std::uint32_t storage, std::uint32_t id);
  void CloseWritable();
  // Gives the regular sectors behind free mini sectors at the end of the mini stream (and
  // free mini FAT sectors at the end of its chain) back to the FAT.
  Status ShrinkMiniStream();

  std::unique_ptr<File> file_;
  bool writable_;
  bool deferred_ = false;  // see DeferMetadata
  Status broken_ = Status::kOk;
  Header header_;
  std::uint8_t header_bytes_[kHeaderSize] = {};  // as last read or written
  std::uint64_t file_size_ = 0;                  // physical size, as far as we know
  Fat fat_;
  // While !minifat_loaded_ the mini FAT, its chain and crossed_ are empty and not yet valid;
  // the header's mini FAT fields keep their on-disk values.
  bool minifat_loaded_ = false;
  SectorTable minifat_;
  ChainIndex minifat_chain_;
  Status minifat_status_ = Status::kOk;
  ChainIndex dir_chain_;
  Directory dir_;
  ChainIndex mini_chain_;  // the root's chain: where the mini stream lives
  // The mini window: a piece of the mini stream read in one go, so that reading many small
  // streams costs a system call per window rather than one each. It must never outlive a
  // write: it is dropped when a change starts and ends, by every write through a chain
  // (WriteRegular) and by Load.
  static constexpr std::size_t kMiniWindow = 128 * 1024;
  RawBytes mini_window_;               // kMiniWindow bytes once first used
  std::uint64_t mini_window_pos_ = 0;  // mini stream offset of mini_window_[0]
  std::size_t mini_window_len_ = 0;    // bytes held; 0: none
  bool mini_chain_valid_ = false;
  Status mini_chain_status_ = Status::kOk;
  std::unordered_map<std::uint32_t, int> open_;
  std::unordered_set<std::uint32_t> crossed_;  // streams found by FindCrossedChains
  std::unordered_map<std::uint32_t, StreamState> streams_;

  // Step 5 of a change, applied after the directory is written.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pending_fat_;        // sector -> value
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pending_minifat_;    // mini sector -> value
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pending_zero_;       // file range
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pending_mini_zero_;  // mini stream range
  bool touched_ = false;  // the change updates the root's modified time
};

}  // namespace cf
