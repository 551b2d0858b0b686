// The COM-style handles over a document: IStorage, IStream and IEnumSTATSTG, reference
// counted (the last Release deletes the object). Each handle shares the document, so child
// handles stay usable after their parent's handle is gone; the document closes when the
// last handle of any kind goes. A storage or stream handle holds its element open in the
// document's table (exclusive sharing) until it is released.
//
// In transacted mode the root handle owns the transaction: Revert (and releasing the root
// without Commit, which reverts) leaves every other handle standing for nothing, and its
// calls give STG_E_REVERTED; each handle remembers the document's epoch for that.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "compound-file/storage.h"
#include "compound_file.h"

namespace cf {

// Fills *out for element `id`; the name (allocated with CoTaskMemAlloc) unless
// STATFLAG_NONAME. `name_override` replaces the entry's name when not null (the root's
// path).
HRESULT FillStat(const CompoundFile& doc, std::uint32_t id, std::uint32_t mode, std::uint32_t flags,
                 const std::u16string* name_override, STATSTG* out);

// Checks mode bits for opening (`create` false) or creating an element or file; sets
// *write when the mode asks for write access. STG_E_INVALIDFLAG for bits we do not support
// (STGM_TRANSACTED and STGM_DURABLE are for the root, `file`, only).
HRESULT CheckMode(std::uint32_t mode, bool create, bool file, bool* write);

std::u16string ToU16(const char16_t* s);
std::string ToUtf8(const std::u16string& s);
std::u16string FromUtf8(const std::string& s);

class StorageObject final : public IStorage {
 public:
  // Takes over the element `id` acquired in the document (the root is never acquired).
  StorageObject(std::shared_ptr<CompoundFile> doc, std::uint32_t id, std::uint32_t mode);

  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  HRESULT CreateStream(const char16_t* name, std::uint32_t mode, std::uint32_t r1, std::uint32_t r2,
                       IStream** out) override;
  HRESULT OpenStream(const char16_t* name, void* r1, std::uint32_t mode, std::uint32_t r2,
                     IStream** out) override;
  HRESULT CreateStorage(const char16_t* name, std::uint32_t mode, std::uint32_t r1,
                        std::uint32_t r2, IStorage** out) override;
  HRESULT OpenStorage(const char16_t* name, IStorage* priority, std::uint32_t mode,
                      char16_t** exclude, std::uint32_t reserved, IStorage** out) override;
  HRESULT EnumElements(std::uint32_t r1, void* r2, std::uint32_t r3, IEnumSTATSTG** out) override;
  HRESULT DestroyElement(const char16_t* name) override;
  HRESULT RenameElement(const char16_t* old_name, const char16_t* new_name) override;
  HRESULT Commit(std::uint32_t flags) override;
  HRESULT Revert() override;
  HRESULT Stat(STATSTG* out, std::uint32_t flags) override;
  HRESULT SetClass(const CLSID& clsid) override;
  HRESULT SetStateBits(std::uint32_t bits, std::uint32_t mask) override;
  HRESULT SetElementTimes(const char16_t* name, const FILETIME* ctime, const FILETIME* atime,
                          const FILETIME* mtime) override;
  HRESULT SetElementClass(const char16_t* name, const CLSID& clsid) override;
  HRESULT SetElementStateBits(const char16_t* name, std::uint32_t bits,
                              std::uint32_t mask) override;
  // StgSetCommitCounter.
  HRESULT SetCommitCounter(std::uint32_t counter);

 private:
  ~StorageObject() override;
  // The element `name` of this storage (this storage itself for null), for a change.
  HRESULT ElementToChange(const char16_t* name, std::uint32_t* id) const;
  bool can_write() const { return (mode_ & 3) != 0; }
  bool reverted() const { return doc_->epoch() != epoch_; }

  std::shared_ptr<CompoundFile> doc_;
  std::uint32_t id_;
  std::uint32_t mode_;
  std::uint32_t epoch_;
  std::atomic<std::uint32_t> refs_{1};
};

class StreamObject final : public IStream {
 public:
  StreamObject(std::shared_ptr<CompoundFile> doc, std::uint32_t id, std::uint32_t mode);

  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  HRESULT Read(void* pv, std::uint32_t cb, std::uint32_t* read) override;
  HRESULT Write(const void* pv, std::uint32_t cb, std::uint32_t* written) override;
  HRESULT Seek(std::int64_t move, std::uint32_t origin, std::uint64_t* position) override;
  HRESULT SetSize(std::uint64_t size) override;
  HRESULT Commit(std::uint32_t flags) override;
  HRESULT Stat(STATSTG* out, std::uint32_t flags) override;

 private:
  ~StreamObject() override;
  bool reverted() const { return doc_->epoch() != epoch_; }

  std::shared_ptr<CompoundFile> doc_;
  std::uint32_t id_;
  std::uint32_t mode_;
  std::uint32_t epoch_;
  std::uint64_t pos_ = 0;
  std::atomic<std::uint32_t> refs_{1};
};

class EnumObject final : public IEnumSTATSTG {
 public:
  EnumObject(std::shared_ptr<CompoundFile> doc, std::uint32_t storage);

  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  HRESULT Next(std::uint32_t celt, STATSTG* out, std::uint32_t* fetched) override;
  HRESULT Skip(std::uint32_t celt) override;
  HRESULT Reset() override;

 private:
  ~EnumObject() override = default;
  // Whether the snapshot's element at `i` is still in the storage.
  bool Present(std::size_t i) const;

  std::shared_ptr<CompoundFile> doc_;
  std::uint32_t storage_;
  std::uint32_t epoch_;
  std::vector<std::uint32_t> ids_;  // the storage's elements in order, taken at Reset
  std::size_t next_ = 0;
  std::atomic<std::uint32_t> refs_{1};
};

}  // namespace cf
