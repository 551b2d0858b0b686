/*
 * Implements the storage, stream and enumerator handles as thin reference-counted objects over one
 * shared CompoundFile. A call first checks its arguments and whether the handle has outlived a
 * revert, then passes an entry id to the document and turns the resulting Status into an HRESULT.
 * Handles remember the document's epoch from their creation; once a revert changes it, their ids
 * can no longer be relied on and calls answer STG_E_REVERTED. Child storages and streams acquire
 * their entry when opened and give it back in their destructor. The helpers at the top convert
 * strings, times, class ids and modes between the two sides.
 */
#include "service/objects.h"

#include <cstdint>
#include <cstring>

#include "byte_order.h"
#include "service/errors.h"

namespace cf {

// ---- helpers ----------------------------------------------------------------------------

std::u16string ToU16(const char16_t* s) {
  std::u16string out;
  if (s == nullptr) return out;
  // Copies at most 4097 units, which bounds the loop on a string without a terminator; anything
  // beyond that is cut off.
  for (; *s != 0 && out.size() <= 4096; ++s) out.push_back(*s);
  return out;
}

std::string ToUtf8(const std::u16string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::uint32_t c = s[i];
    // Joins a surrogate pair into one code point: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. A surrogate without its partner stays as it is and takes the three-byte
    // form below, which FromUtf8 turns back into the same unit.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u16string FromUtf8(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::uint32_t c = b;
    std::size_t len = 1;
    if (b >= 0xF0 && i + 3 < s.size() + 0) {
      // Masking with an unsigned constant keeps just the six payload bits, even where char is
      // signed and the byte is sign-extended first.
      c = ((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
          (s[i + 3] & 0x3Fu);
      len = 4;
    } else if (b >= 0xE0 && i + 2 < s.size()) {
      c = ((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      len = 3;
    } else if (b >= 0xC0 && i + 1 < s.size()) {
      c = ((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      len = 2;
    }
    i += len;
    // Code points beyond 16 bits become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose
    // upper bits give 0xD83D and whose lower ten give 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

namespace {

FILETIME ToFiletime(std::uint64_t t) {
  FILETIME f;
  f.dwLowDateTime = static_cast<std::uint32_t>(t);
  f.dwHighDateTime = static_cast<std::uint32_t>(t >> 32);
  return f;
}

std::uint64_t FromFiletime(const FILETIME& f) {
  return (static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}

// The first three fields are numbers and go through Load32 and Load16; the last eight bytes have
// no byte order and are copied as they stand. FromClsid must mirror these offsets.
CLSID ToClsid(const std::uint8_t* b) {
  CLSID c;
  c.Data1 = Load32(b);
  c.Data2 = Load16(b + 4);
  c.Data3 = Load16(b + 6);
  std::memcpy(c.Data4, b + 8, 8);
  return c;
}

void FromClsid(const CLSID& c, std::uint8_t* b) {
  Store32(b, c.Data1);
  Store16(b + 4, c.Data2);
  Store16(b + 6, c.Data3);
  std::memcpy(b + 8, c.Data4, 8);
}

}  // namespace

// Fills a local STATSTG and copies it to *out at the very end, so a failed allocation leaves *out
// untouched. The name is allocated with CoTaskMemAlloc and belongs to the caller, who frees it
// with CoTaskMemFree. With STATFLAG_NONAME nothing is allocated.
HRESULT FillStat(const CompoundFile& doc, std::uint32_t id, std::uint32_t mode, std::uint32_t flags,
                 const std::u16string* name_override, STATSTG* out) {
  const DirEntry& e = doc.entry(id);
  STATSTG st;
  if ((flags & STATFLAG_NONAME) == 0) {
    // The root passes the file's path as the override; other elements show the name in their
    // directory entry.
    const std::u16string& name = name_override != nullptr ? *name_override : e.name;
    auto* p = static_cast<char16_t*>(CoTaskMemAlloc((name.size() + 1) * sizeof(char16_t)));
    if (p == nullptr) return STG_E_INSUFFICIENTMEMORY;
    std::memcpy(p, name.data(), name.size() * sizeof(char16_t));
    p[name.size()] = 0;
    st.pwcsName = p;
  }
  // The root has a type of its own in the directory but is a storage to callers. Other types pass
  // through unchanged, so their values must equal the STGTY ones.
  st.type = e.type == kTypeRoot ? STGTY_STORAGE : e.type;
  // The size field of the root entry describes the mini stream in this format, so a size is
  // reported for streams alone.
  st.cbSize = e.type == kTypeStream ? e.size : 0;
  st.mtime = ToFiletime(e.mtime);
  st.ctime = ToFiletime(e.ctime);
  st.atime = FILETIME();
  st.grfMode = mode;
  st.clsid = ToClsid(e.clsid);
  st.grfStateBits = e.state_bits;
  *out = st;
  return S_OK;
}

// Accepts a mode only if all its bits are known for this kind of call: create admits STGM_CREATE,
// file admits STGM_TRANSACTED and STGM_DURABLE. *write is set on success only. For example, 0x12
// (read and write, share exclusive) passes and sets it to true.
HRESULT CheckMode(std::uint32_t mode, bool create, bool file, bool* write) {
  std::uint32_t allowed =
      0x3 | 0x70 | (create ? STGM_CREATE : 0) | (file ? STGM_TRANSACTED | STGM_DURABLE : 0);
  if ((mode & ~allowed) != 0) return STG_E_INVALIDFLAG;
  // The low two bits are one number, not two flags: 0 reads, 1 writes, 2 does both, and 3 has no
  // meaning.
  if ((mode & 3) == 3) return STG_E_INVALIDFLAG;
  // The sharing bits are one number as well, with STGM_SHARE_DENY_NONE (0x40) as the largest valid
  // value.
  if ((mode & 0x70) > STGM_SHARE_DENY_NONE) return STG_E_INVALIDFLAG;
  *write = (mode & 3) != 0;
  return S_OK;
}

// ---- storage ----------------------------------------------------------------------------

StorageObject::StorageObject(std::shared_ptr<CompoundFile> doc, std::uint32_t id,
                             std::uint32_t mode)
    : doc_(std::move(doc)), id_(id), mode_(mode), epoch_(doc_->epoch()) {}

// A child gives its entry back unless a revert came in between: its id then belongs to an earlier
// state, and releasing it could hit a different entry.
StorageObject::~StorageObject() {
  if (id_ == kRootId) {
    // The transaction ends with its root: what was not committed is dropped.
    if (doc_->transacted()) doc_->Abandon();
  } else if (!reverted()) {
    doc_->Unacquire(id_);
  }
}

std::uint32_t StorageObject::AddRef() {
  return ++refs_;
}

std::uint32_t StorageObject::Release() {
  // The count is copied first, because refs_ is gone once the object has deleted itself.
  std::uint32_t n = --refs_;
  if (n == 0) delete this;
  return n;
}

// *out is cleared before the other checks, so a caller sees null after a failure. The new object
// is returned without AddRef: the caller owns its first reference and must release it.
HRESULT StorageObject::CreateStream(const char16_t* name, std::uint32_t mode, std::uint32_t,
                                    std::uint32_t, IStream** out) {
  if (out == nullptr) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  if (reverted()) return STG_E_REVERTED;
  if (name == nullptr) return STG_E_INVALIDPOINTER;
  bool write = false;
  HRESULT hr = CheckMode(mode, true, false, &write);
  if (FAILED(hr)) return hr;
  // Creating needs write access twice: this handle must have been opened for writing, and so must
  // the document.
  if (!can_write() || !doc_->writable()) return STG_E_ACCESSDENIED;
  std::uint32_t id = 0;
  Status s = doc_->CreateElement(id_, ToU16(name), kTypeStream, (mode & STGM_CREATE) != 0, &id);
  // The entry is acquired before the handle exists, since the handle's destructor will give it
  // back.
  if (s == Status::kOk) s = doc_->Acquire(id);
  if (s != Status::kOk) return ToHresult(s);
  *out = new StreamObject(doc_, id, mode & ~STGM_CREATE);
  return S_OK;
}

HRESULT StorageObject::OpenStream(const char16_t* name, void*, std::uint32_t mode, std::uint32_t,
                                  IStream** out) {
  if (out == nullptr) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  if (reverted()) return STG_E_REVERTED;
  if (name == nullptr) return STG_E_INVALIDPOINTER;
  bool write = false;
  HRESULT hr = CheckMode(mode, false, false, &write);
  if (FAILED(hr)) return hr;
  if (write && !doc_->writable()) return STG_E_ACCESSDENIED;
  std::uint32_t id = 0;
  Status s = doc_->Lookup(id_, ToU16(name), &id);
  if (s != Status::kOk) return ToHresult(s);
  // Storages and streams share one set of names, so a storage found under this name counts as not
  // found. OpenStorage does the same for a stream.
  if (doc_->entry(id).type != kTypeStream) return STG_E_FILENOTFOUND;
  s = doc_->Acquire(id);
  if (s != Status::kOk) return ToHresult(s);
  *out = new StreamObject(doc_, id, mode);
  return S_OK;
}

// Works like CreateStream, with a storage entry and a storage handle instead.
HRESULT StorageObject::CreateStorage(const char16_t* name, std::uint32_t mode, std::uint32_t,
                                     std::uint32_t, IStorage** out) {
  if (out == nullptr) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  if (reverted()) return STG_E_REVERTED;
  if (name == nullptr) return STG_E_INVALIDPOINTER;
  bool write = false;
  HRESULT hr = CheckMode(mode, true, false, &write);
  if (FAILED(hr)) return hr;
  if (!can_write() || !doc_->writable()) return STG_E_ACCESSDENIED;
  std::uint32_t id = 0;
  Status s = doc_->CreateElement(id_, ToU16(name), kTypeStorage, (mode & STGM_CREATE) != 0, &id);
  if (s == Status::kOk) s = doc_->Acquire(id);
  if (s != Status::kOk) return ToHresult(s);
  *out = new StorageObject(doc_, id, mode & ~STGM_CREATE);
  return S_OK;
}

HRESULT StorageObject::OpenStorage(const char16_t* name, IStorage*, std::uint32_t mode,
                                   char16_t** exclude, std::uint32_t, IStorage** out) {
  if (out == nullptr) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  if (reverted()) return STG_E_REVERTED;
  if (name == nullptr) return STG_E_INVALIDPOINTER;
  // Leaving out elements on opening is not supported, so a list is refused rather than ignored.
  if (exclude != nullptr) return STG_E_INVALIDFUNCTION;
  bool write = false;
  HRESULT hr = CheckMode(mode, false, false, &write);
  if (FAILED(hr)) return hr;
  if (write && !doc_->writable()) return STG_E_ACCESSDENIED;
  std::uint32_t id = 0;
  Status s = doc_->Lookup(id_, ToU16(name), &id);
  if (s != Status::kOk) return ToHresult(s);
  if (doc_->entry(id).type != kTypeStorage) return STG_E_FILENOTFOUND;
  s = doc_->Acquire(id);
  if (s != Status::kOk) return ToHresult(s);
  *out = new StorageObject(doc_, id, mode);
  return S_OK;
}

HRESULT StorageObject::EnumElements(std::uint32_t, void*, std::uint32_t, IEnumSTATSTG** out) {
  if (out == nullptr) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  if (reverted()) return STG_E_REVERTED;
  // Once the document is in a failed state, its entries are not consulted and the original error
  // is reported.
  if (doc_->broken() != Status::kOk) return ToHresult(doc_->broken());
  auto* walk = new EnumObject(doc_, id_);
  // A read-only document reads the storage's tree now: that may fail.
  if (HRESULT hr = walk->Reset(); FAILED(hr)) {
    // Nobody else holds the enumerator yet, so this release drops its first reference and deletes
    // it.
    walk->Release();
    return hr;
  }
  *out = walk;
  return S_OK;
}

HRESULT StorageObject::DestroyElement(const char16_t* name) {
  if (reverted()) return STG_E_REVERTED;
  if (name == nullptr) return STG_E_INVALIDPOINTER;
  if (!can_write()) return STG_E_ACCESSDENIED;
  return ToHresult(doc_->DestroyElement(id_, ToU16(name)));
}

HRESULT StorageObject::RenameElement(const char16_t* old_name, const char16_t* new_name) {
  if (reverted()) return STG_E_REVERTED;
  if (old_name == nullptr || new_name == nullptr) return STG_E_INVALIDPOINTER;
  if (!can_write()) return STG_E_ACCESSDENIED;
  return ToHresult(doc_->RenameElement(id_, ToU16(old_name), ToU16(new_name)));
}

HRESULT StorageObject::Commit(std::uint32_t) {
  if (reverted()) return STG_E_REVERTED;
  // Inside a transaction a child's changes are the root's to commit.
  if (id_ != kRootId && doc_->transacted()) return S_OK;
  // Outside a transaction a commit from any storage handle applies to the whole document, not just
  // to this subtree.
  return ToHresult(doc_->Commit());
}

// Reverting through the root changes the document's epoch. Child handles keep the old one and
// answer STG_E_REVERTED from then on, while the root takes over the new one and stays usable.
HRESULT StorageObject::Revert() {
  if (reverted()) return STG_E_REVERTED;
  if (id_ != kRootId) return S_OK;  // only the root is transacted
  HRESULT hr = ToHresult(doc_->Revert());
  epoch_ = doc_->epoch();  // the root stands for the same file as before
  return hr;
}

HRESULT StorageObject::Stat(STATSTG* out, std::uint32_t flags) {
  if (reverted()) return STG_E_REVERTED;
  if (out == nullptr) return STG_E_INVALIDPOINTER;
  if (doc_->broken() != Status::kOk) return ToHresult(doc_->broken());
  if (id_ == kRootId) {
    // The root is shown under its file's path. The local string may go out of scope afterwards
    // because FillStat copies it.
    std::u16string path = FromUtf8(doc_->path());
    return FillStat(*doc_, id_, mode_, flags, &path, out);
  }
  return FillStat(*doc_, id_, mode_, flags, nullptr, out);
}

HRESULT StorageObject::SetClass(const CLSID& clsid) {
  if (reverted()) return STG_E_REVERTED;
  if (!can_write()) return STG_E_ACCESSDENIED;
  std::uint8_t bytes[16];
  FromClsid(clsid, bytes);
  return ToHresult(doc_->SetClass(id_, bytes));
}

HRESULT StorageObject::SetStateBits(std::uint32_t bits, std::uint32_t mask) {
  if (reverted()) return STG_E_REVERTED;
  if (!can_write()) return STG_E_ACCESSDENIED;
  return ToHresult(doc_->SetStateBits(id_, bits, mask));
}

// Only a writable root handle may set the counter, as it belongs to the document and not to a
// storage.
HRESULT StorageObject::SetCommitCounter(std::uint32_t counter) {
  if (reverted()) return STG_E_REVERTED;
  if (id_ != kRootId || !can_write()) return STG_E_INVALIDFUNCTION;
  return ToHresult(doc_->SetNextCommitCounter(counter));
}

// Finds the entry that the SetElement methods act on: a null name means this storage itself, any
// other name one of its direct children. The checks for a revert and for write access sit here, so
// those methods need none of their own.
HRESULT StorageObject::ElementToChange(const char16_t* name, std::uint32_t* id) const {
  if (reverted()) return STG_E_REVERTED;
  if (!can_write()) return STG_E_ACCESSDENIED;
  *id = id_;
  if (name == nullptr) return S_OK;
  return ToHresult(doc_->Lookup(id_, ToU16(name), id));
}

HRESULT StorageObject::SetElementClass(const char16_t* name, const CLSID& clsid) {
  std::uint32_t id = kNoStream;
  if (HRESULT hr = ElementToChange(name, &id); FAILED(hr)) return hr;
  std::uint8_t bytes[16];
  FromClsid(clsid, bytes);
  return ToHresult(doc_->SetClass(id, bytes));
}

HRESULT StorageObject::SetElementStateBits(const char16_t* name, std::uint32_t bits,
                                           std::uint32_t mask) {
  std::uint32_t id = kNoStream;
  if (HRESULT hr = ElementToChange(name, &id); FAILED(hr)) return hr;
  return ToHresult(doc_->SetStateBits(id, bits, mask));
}

HRESULT StorageObject::SetElementTimes(const char16_t* name, const FILETIME* ctime, const FILETIME*,
                                       const FILETIME* mtime) {
  std::uint32_t id = kNoStream;
  if (HRESULT hr = ElementToChange(name, &id); FAILED(hr)) return hr;
  // The zeros are mere placeholders: for a time that is not given, SetTimes receives a null
  // pointer, which keeps "not given" apart from a real time of zero. The access time parameter is
  // ignored.
  std::uint64_t c = ctime != nullptr ? FromFiletime(*ctime) : 0;
  std::uint64_t m = mtime != nullptr ? FromFiletime(*mtime) : 0;
  return ToHresult(
      doc_->SetTimes(id, ctime != nullptr ? &c : nullptr, mtime != nullptr ? &m : nullptr));
}

// ---- stream -----------------------------------------------------------------------------

StreamObject::StreamObject(std::shared_ptr<CompoundFile> doc, std::uint32_t id, std::uint32_t mode)
    : doc_(std::move(doc)), id_(id), mode_(mode), epoch_(doc_->epoch()) {}

StreamObject::~StreamObject() {
  // As with a storage, an id from before a revert must not be given back.
  if (!reverted()) doc_->Unacquire(id_);
}

std::uint32_t StreamObject::AddRef() {
  return ++refs_;
}

std::uint32_t StreamObject::Release() {
  std::uint32_t n = --refs_;
  if (n == 0) delete this;
  return n;
}

// Reads at this handle's own position, which moves by the bytes actually delivered and stays put
// on failure. A short read still returns S_OK, so the caller has to look at the count.
HRESULT StreamObject::Read(void* pv, std::uint32_t cb, std::uint32_t* read) {
  if (read != nullptr) *read = 0;
  if (reverted()) return STG_E_REVERTED;
  // A null buffer is fine as long as no bytes are asked for.
  if (pv == nullptr && cb > 0) return STG_E_INVALIDPOINTER;
  std::uint32_t got = 0;
  Status s = doc_->ReadStream(id_, pos_, pv, cb, &got);
  if (s != Status::kOk) return ToHresult(s);
  pos_ += got;
  if (read != nullptr) *read = got;
  return S_OK;
}

HRESULT StreamObject::Write(const void* pv, std::uint32_t cb, std::uint32_t* written) {
  if (written != nullptr) *written = 0;
  if (reverted()) return STG_E_REVERTED;
  if (pv == nullptr && cb > 0) return STG_E_INVALIDPOINTER;
  // The access bits of this handle decide; that the document is writable is not enough.
  if ((mode_ & 3) == 0) return STG_E_ACCESSDENIED;
  Status s = doc_->WriteStream(id_, pos_, pv, cb);
  if (s != Status::kOk) return ToHresult(s);
  // WriteStream reports no partial count, so success means all cb bytes and a failure leaves the
  // position alone.
  pos_ += cb;
  if (written != nullptr) *written = cb;
  return S_OK;
}

// Moves the position only after the target has been checked, so a refused move changes nothing. A
// target beyond the end of the stream is accepted, and the stream does not grow here.
HRESULT StreamObject::Seek(std::int64_t move, std::uint32_t origin, std::uint64_t* position) {
  if (reverted()) return STG_E_REVERTED;
  std::int64_t base;
  switch (origin) {
    case STREAM_SEEK_SET:
      base = 0;
      break;
    case STREAM_SEEK_CUR:
      base = static_cast<std::int64_t>(pos_);
      break;
    case STREAM_SEEK_END:
      base = static_cast<std::int64_t>(doc_->StreamSize(id_));
      break;
    default:
      return STG_E_INVALIDFUNCTION;
  }
  // Positions stay within 0..INT64_MAX; anything outside is refused, never wrapped.
  if (move < 0 ? base + move < 0 : base > INT64_MAX - move) return STG_E_INVALIDFUNCTION;
  // The check above picks its form by the sign of move, so it cannot overflow itself: with a base
  // of at least 0, adding a negative move stays in range, and INT64_MAX - move is computed only
  // for a move of 0 or more. From 10, a move of -11 gives -1 and is refused.
  pos_ = static_cast<std::uint64_t>(base + move);
  if (position != nullptr) *position = pos_;
  return S_OK;
}

// The position is not adjusted, so after shrinking it may lie beyond the new end.
HRESULT StreamObject::SetSize(std::uint64_t size) {
  if (reverted()) return STG_E_REVERTED;
  if ((mode_ & 3) == 0) return STG_E_ACCESSDENIED;
  return ToHresult(doc_->ResizeStream(id_, size));
}

HRESULT StreamObject::Commit(std::uint32_t) {
  if (reverted()) return STG_E_REVERTED;
  if (doc_->transacted()) return S_OK;  // the root commits the transaction
  return ToHresult(doc_->Commit());
}

HRESULT StreamObject::Stat(STATSTG* out, std::uint32_t flags) {
  if (reverted()) return STG_E_REVERTED;
  if (out == nullptr) return STG_E_INVALIDPOINTER;
  if (doc_->broken() != Status::kOk) return ToHresult(doc_->broken());
  return FillStat(*doc_, id_, mode_, flags, nullptr, out);
}

// ---- enumeration ------------------------------------------------------------------------

EnumObject::EnumObject(std::shared_ptr<CompoundFile> doc, std::uint32_t storage)
    : doc_(std::move(doc)), storage_(storage), epoch_(doc_->epoch()) {}

std::uint32_t EnumObject::AddRef() {
  return ++refs_;
}

std::uint32_t EnumObject::Release() {
  std::uint32_t n = --refs_;
  if (n == 0) delete this;
  return n;
}

// ids_ is a snapshot taken by Reset, so an element may have been destroyed since. Asking the
// document again keeps such entries out of the results.
bool EnumObject::Present(std::size_t i) const {
  return doc_->InStorage(ids_[i], storage_);
}

// Returns up to celt elements and S_FALSE when fewer were left: asking for 5 with 3 remaining
// gives 3 and S_FALSE. The names in out belong to the caller.
HRESULT EnumObject::Next(std::uint32_t celt, STATSTG* out, std::uint32_t* fetched) {
  if (fetched != nullptr) *fetched = 0;
  if (out == nullptr) return STG_E_INVALIDPOINTER;
  // Without a count the caller could not tell how many of several slots were filled; for a single
  // one the return code says enough.
  if (celt > 1 && fetched == nullptr) return STG_E_INVALIDPARAMETER;
  if (doc_->broken() != Status::kOk) return ToHresult(doc_->broken());
  if (doc_->epoch() != epoch_) return STG_E_REVERTED;
  std::uint32_t n = 0;
  while (n < celt && next_ < ids_.size()) {
    // next_ moves on even when the element turns out to be gone, so the loop cannot get stuck on
    // it.
    std::size_t i = next_++;
    if (!Present(i)) continue;
    HRESULT hr = FillStat(*doc_, ids_[i], 0, STATFLAG_DEFAULT, nullptr, &out[n]);
    if (FAILED(hr)) {
      // A failed call reports zero elements, so the caller would not free the names already handed
      // out; they are released here and their pointers cleared.
      for (std::uint32_t k = 0; k < n; ++k) {
        CoTaskMemFree(out[k].pwcsName);
        out[k].pwcsName = nullptr;
      }
      return hr;
    }
    ++n;
  }
  if (fetched != nullptr) *fetched = n;
  return n == celt ? S_OK : S_FALSE;
}

HRESULT EnumObject::Skip(std::uint32_t celt) {
  if (doc_->epoch() != epoch_) return STG_E_REVERTED;
  std::uint32_t n = 0;
  while (n < celt && next_ < ids_.size()) {
    // Vanished elements do not count, just as in Next, so skipping n and fetching n move the walk
    // equally far.
    if (Present(next_++)) ++n;
  }
  return n == celt ? S_OK : S_FALSE;
}

// Takes a new snapshot of the children and starts over, so elements created since the last one
// show up. It must have run once before Next or Skip can find anything, which EnumElements sees
// to.
HRESULT EnumObject::Reset() {
  if (doc_->epoch() != epoch_) return STG_E_REVERTED;
  next_ = 0;
  return ToHresult(doc_->Children(storage_, &ids_));
}

}  // namespace cf
