// What every command shares: owning handles, opening a file and walking a path in it, and
// the one-line failure message.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "compound-file/storage.h"
#include "names.h"
#include "quoting.h"
#include "stop.h"

namespace stgtool {

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Owns one reference to a handle and releases it when it goes.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Reset(); }

  void Reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out parameters: releases what it held and hands out the slot.
  T** Out() {
    Reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

// A STATSTG whose name is freed with it.
struct Stat : STATSTG {
  Stat() = default;
  Stat(const Stat&) = delete;
  Stat& operator=(const Stat&) = delete;
  Stat(Stat&& o) noexcept : STATSTG(o) { o.pwcsName = nullptr; }
  Stat& operator=(Stat&& o) noexcept;
  ~Stat();
  std::u16string Name() const { return pwcsName ? std::u16string(pwcsName) : std::u16string(); }
};

// Messages quote names and paths exactly as the user gave them (or, for elements the tool
// found itself, in the escaped form of paths), and show FILE as given, both through
// quoting.h.
//
// Prints "stgtool: FILE: status text" to stderr, the text about `element` (a path in the
// file, quoted) when given, else about the file; returns kExitFailure. kStopped (stop.h)
// says which signal stopped the command and that nothing was changed.
int Fail(const std::string& file, HRESULT hr, const std::string& element = "");
// Prints "stgtool: FILE: WHAT" to stderr and returns kExitFailure.
int FailWith(const std::string& file, const std::string& what);
// Prints "stgtool: cannot write standard output: REASON" (errno `error`), returns kExitFailure.
int FailWriteOutput(int error);
// Prints "stgtool: MESSAGE" and a pointer to --help, and returns kExitUsage.
int UsageError(const std::string& command, const std::string& message);

// Mode words used throughout. Reading opens deny writers but share with other readers.
inline constexpr std::uint32_t kReadRoot = STGM_READ | STGM_SHARE_DENY_WRITE;
inline constexpr std::uint32_t kReadChild = STGM_READ | STGM_SHARE_EXCLUSIVE;
inline constexpr std::uint32_t kWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

// The file name as the service takes it. Fails (false) when `file` is not UTF-8.
bool FileName16(const std::string& file, std::u16string* out);

// Opens the root storage of `file`, read-only or for writing.
HRESULT OpenRoot(const std::string& file, bool write, Ref<IStorage>* out);

// Reads the --wait SECONDS of `command` (0 without it) into *seconds; a value that is no
// number of seconds is a usage error: reported, false with *status set.
bool ParseWait(const std::string& command, const Args& args, double* seconds, int* status);

// Opens the root of `file` for one change, all or nothing: in a transaction (nothing
// reaches the file before CommitChange; returning without it drops everything, and what was
// written past the file's end goes with it). Another program writing the file makes it wait
// up to `wait` seconds, then fail. Reports a failure and returns its exit status; kExitOk
// when *out is open.
int OpenForChange(const std::string& file, double wait, Ref<IStorage>* out);
// Opens `file` with `mode` (a writer's), trying again while another writer holds it, for up
// to `wait` seconds; kStopped when a stop signal comes meanwhile.
HRESULT OpenWaiting(const std::string& file, std::uint32_t mode, double wait, Ref<IStorage>* out);
// Reports a failure of OpenWaiting; returns kExitFailure.
int FailOpen(const std::string& file, HRESULT hr, double wait);

// Makes the change made through `root` (opened by OpenForChange) the file's state, unless a
// stop signal came first. Reports a failure; returns the exit status.
int CommitChange(const std::string& file, IStorage* root);

// The longest name a path may give: an installer package's decoded name is up to twice as
// long as the stored name it stands for.
inline constexpr std::size_t kMaxShownNameLength = 2 * STG_MAX_NAME_LENGTH;

// Parses the path argument `text` of `command` into *out. A name with a bad escape, or one
// no element can have (longer than kMaxShownNameLength; ResolvePath, in name_view.h, holds
// the names it leaves to the stored names' limit), is a usage error: reported, and false
// with *status set to the exit status.
bool ParsePathArgument(const std::string& command, const std::string& text, PathArg* out,
                       int* status);

// The usage error of `command` for the first name of `path` longer than `max_length`:
// reported, and false with *status set. True when there is none.
bool CheckPathNames(const std::string& command, const PathArg& path, std::size_t max_length,
                    int* status);

// Opens the storage at `names` below `root` (the root itself for no names). For writing,
// `create_missing` creates the storages on the way that do not exist yet (STG_E_INVALIDNAME
// for a name a new element may not have). On failure *failed (when given) is the index of
// the name that could not be opened; a stream in the way gives STG_E_INVALIDFUNCTION.
HRESULT OpenStoragePath(IStorage* root, const std::vector<std::u16string>& names, bool write,
                        Ref<IStorage>* out, bool create_missing = false,
                        std::size_t* failed = nullptr);

// Reports a failure of OpenStoragePath on the storages of `path` in `file` for `command`:
// the names up to the one that failed, as given. A stream on the way says so; a storage
// that -p would make under a name a new element may not have is a usage error (the exit
// status returned).
int FailPath(const std::string& command, const std::string& file, HRESULT hr, const PathArg& path,
             std::size_t failed);

// "'PATH' is a storage, not a stream" and kExitFailure.
int FailNotStream(const std::string& file, const std::string& path);

// Parses the path argument `path_text` of `command` and opens that stream of `file` for
// reading: *root holds the file open, *stream is the stream, *path the parsed argument.
// Returns kExitOk, or reports the failure as FailPath and FailNotStream do and returns the
// exit status.
int OpenStreamArg(const std::string& command, const std::string& file, const std::string& path_text,
                  Ref<IStorage>* root, Ref<IStream>* stream, PathArg* path);

// Finds the element `name` in `parent`: sets *type to STGTY_STORAGE or STGTY_STREAM, or gives
// STG_E_FILENOTFOUND.
HRESULT ElementType(IStorage* parent, const std::u16string& name, std::uint32_t* type);

// Lists the elements of `storage` in its order.
HRESULT ListElements(IStorage* storage, std::vector<Stat>* out);
// Gives the stream `name` of `parent`, just made, the class, state bits and times of
// `facts` where they are set (streams rarely carry them, but some writers set them).
HRESULT SetStreamFacts(IStorage* parent, const char16_t* name, const STATSTG& facts);
// The facts of element `name` of `storage` (the name as stored included), from a listing:
// also for a stream that does not open. STG_E_FILENOTFOUND when there is none.
HRESULT FindElement(IStorage* storage, const std::u16string& name, Stat* out);

// The bytes of every stream below `storage`, at any depth.
HRESULT StreamBytes(IStorage* storage, std::uint64_t* total);

// Reads a whole stream into `sink(data, size)` in large pieces; kStopped (stop.h) when a
// stop signal comes meanwhile.
template <typename Sink>
HRESULT CopyStreamOut(IStream* stream, Sink&& sink);

// A size as ls -h gives it: bytes below 1024, else at most 4 digits and a unit (powers of
// 1024: 1.5K, 12M), one decimal below 10, always rounded up.
std::string HumanSize(std::uint64_t size);
// A FILETIME as one 64-bit integer.
inline std::uint64_t Ticks(const FILETIME& t) {
  return (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}
// "00020906-0000-0000-C000-000000000046", also for the all-zero CLSID.
std::string GuidText(const CLSID& c);
// As GuidText, but "" for the all-zero CLSID.
std::string ClsidText(const CLSID& c);
// Reads GuidText's form, with or without braces, in either case; false when `text` is not
// one.
bool ParseClsid(const std::string& text, CLSID* out);
// "2024-05-01 12:00:00" (UTC), or "-" for zero.
std::string TimeText(const FILETIME& t);

inline constexpr std::uint32_t kCopyBuffer = 1 << 20;

template <typename Sink>
HRESULT CopyStreamOut(IStream* stream, Sink&& sink) {
  // Sized to the stream and not zeroed: a zeroed 1 MiB buffer cost copying out a small
  // stream some 250 page faults, more than all the rest of the copy.
  STATSTG stat{};
  HRESULT hr = stream->Stat(&stat, STATFLAG_NONAME);
  if (FAILED(hr)) return hr;
  const std::uint32_t size =
      static_cast<std::uint32_t>(std::clamp<std::uint64_t>(stat.cbSize + 1, 4096, kCopyBuffer));
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
  for (;;) {
    if (StopSignal() != 0) return kStopped;
    std::uint32_t got = 0;
    hr = stream->Read(buffer.get(), size, &got);
    if (FAILED(hr)) return hr;
    if (got == 0) return S_OK;
    if (!sink(buffer.get(), got)) return STG_E_WRITEFAULT;
  }
}

}  // namespace stgtool
