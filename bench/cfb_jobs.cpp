// The benchmark jobs over the engine's public interface, with the same output as the peer
// readers (bench/peers/tally.h), so that results are compared as text as well as timed:
//
//   cfb_jobs list FILE           one line per element below the root:
//                                "D<TAB>0<TAB>path" or "S<TAB>size<TAB>path"
//   cfb_jobs catall FILE         reads every stream in full; "streams=N bytes=B sumcrc=S"
//   cfb_jobs append FILE PATH    appends one byte to the stream at PATH, in place
//   cfb_jobs rename FILE PATH NEWNAME, cfb_jobs destroy FILE PATH: the same changes as
//                                `stgtool mv` and `stgtool rm`; these three print "call_seconds=T",
//                                the time of the changing call alone
//
// Paths are '/'-separated, in UTF-8. Exit status 0 on success, 1 on a failure (a message
// on stderr naming the call and its status), 2 on a usage error.
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "compound-file/storage.h"
#include "platform/com.h"
#include "platform/heap_pages.h"
#include "platform/utf8.h"

namespace {

constexpr std::uint32_t kReadOnly = STGM_READ | STGM_SHARE_DENY_WRITE;
constexpr std::uint32_t kChildReadOnly = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr std::uint32_t kReadWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr std::size_t kChunk = 1 << 20;  // the peers read in pieces of this size too
constexpr std::uint32_t kBatch = 64;     // elements asked of an enumerator at once

// Holds one reference to a handle and gives it back.
template <typename T>
class Ref {
 public:
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p_ != nullptr) p_->Release();
  }
  T** out() { return &p_; }
  void Reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

struct Failure {
  std::string what;
  HRESULT status;
};

// The message names the call and, when given, the path it was about. It is built only on
// failure: the deep file's paths run to 2,000 characters, and building one for every call
// made the walk quadratic.
void Check(HRESULT status, const char* call, const std::string* path = nullptr) {
  if (status == S_OK) return;
  throw Failure{path == nullptr ? std::string(call) : std::string(call) + " '" + *path + "'",
                status};
}

struct Totals {
  unsigned long long streams = 0, bytes = 0, sumcrc = 0;
};

class Walker {
 public:
  Walker(bool catall, std::FILE* out)
      : catall_(catall), out_(out), batch_(std::make_unique<STATSTG[]>(kBatch)) {
    if (catall_) buffer_.reset(new unsigned char[kChunk]);
    lines_.reserve(2 * kLinesOut);
  }

  // Visits everything below `storage`, whose path is in path_.
  void Walk(IStorage* storage) {
    Ref<IEnumSTATSTG> elements;
    Check(storage->EnumElements(0, nullptr, 0, elements.out()), "EnumElements at", &path_);
    for (;;) {
      std::uint32_t fetched = 0;
      HRESULT status = elements->Next(kBatch, batch_.get(), &fetched);
      if (status != S_OK && status != S_FALSE) Check(status, "Next at", &path_);
      // Copied out of the one batch before visiting, since a child storage's walk fills it
      // again: a batch on every level's stack frame cost the 1,000 levels of the deep file
      // 5 MB of fresh stack, a page fault every 4 KiB.
      std::vector<Child> children;
      children.reserve(fetched);
      for (std::uint32_t i = 0; i < fetched; ++i) {
        children.push_back(
            Child{Name(batch_[i].pwcsName, CoTaskMemFree), batch_[i].type, batch_[i].cbSize});
      }
      for (const Child& child : children) Visit(storage, child);
      if (status == S_FALSE) return;
    }
  }

  const Totals& totals() const { return totals_; }

  // Writes out the lines held back so far.
  void Flush() {
    if (!lines_.empty()) std::fwrite(lines_.data(), 1, lines_.size(), out_);
    lines_.clear();
  }

 private:
  using Name = std::unique_ptr<char16_t, void (*)(void*)>;
  struct Child {
    Name name;
    std::uint32_t type;
    std::uint64_t size;
  };

  void Visit(IStorage* parent, const Child& child) {
    const char16_t* name = child.name.get();
    std::size_t at = path_.size();
    if (at != 0) path_ += '/';
    AppendName(name);
    if (child.type == STGTY_STORAGE) {
      if (!catall_) Line('D', 0);
      Ref<IStorage> storage;
      Check(parent->OpenStorage(name, nullptr, kChildReadOnly, nullptr, 0, storage.out()),
            "OpenStorage", &path_);
      Walk(storage.get());
    } else if (child.type == STGTY_STREAM) {
      if (catall_) {
        ReadAll(parent, name, child.size);
      } else {
        Line('S', child.size);
      }
    }
    path_.resize(at);
  }

  // Straight onto the path, without a string for each name; most names are ASCII, and
  // those are copied unit by unit.
  void AppendName(const char16_t* name) {
    for (const char16_t* c = name; *c != 0; ++c) {
      if (*c >= 0x80) {
        ForEachCodePoint(std::u16string_view(c),
                         [&](char32_t u, bool lone) { AppendUtf8(path_, lone ? U'\uFFFD' : u); });
        return;
      }
      path_ += static_cast<char>(*c);
    }
  }

  // "KIND<TAB>SIZE<TAB>PATH", built by hand into one large buffer that goes out in big
  // writes: printf's parsing of its format was a tenth of a listing's time, and a stdio
  // call per line still a twentieth.
  void Line(char kind, std::uint64_t size) {
    char head[32] = {kind, '\t'};
    char* end = std::to_chars(head + 2, head + sizeof head - 1, size).ptr;
    *end++ = '\t';
    lines_.append(head, end);
    lines_ += path_;
    lines_ += '\n';
    if (lines_.size() >= kLinesOut) Flush();
  }

  void ReadAll(IStorage* parent, const char16_t* name, std::uint64_t size) {
    Ref<IStream> stream;
    Check(parent->OpenStream(name, nullptr, kChildReadOnly, 0, stream.out()), "OpenStream", &path_);
    uLong crc = crc32(0L, Z_NULL, 0);
    std::uint64_t total = 0;
    // As the peers do: as many bytes as the stream's size says (a stream giving fewer is
    // caught below).
    while (total < size) {
      std::uint32_t got = 0;
      std::uint32_t want =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunk, size - total));
      Check(stream->Read(buffer_.get(), want, &got), "Read", &path_);
      if (got == 0) break;
      crc = crc32(crc, buffer_.get(), got);
      total += got;
    }
    if (total != size) {
      throw Failure{"Read '" + path_ + "' gave " + std::to_string(total) + " of " +
                        std::to_string(size) + " bytes",
                    S_OK};
    }
    totals_.streams += 1;
    totals_.bytes += total;
    totals_.sumcrc += crc;
  }

  bool catall_;
  std::FILE* out_;
  std::unique_ptr<STATSTG[]> batch_;
  std::unique_ptr<unsigned char[]> buffer_;
  static constexpr std::size_t kLinesOut = 1 << 16;
  std::string path_;
  std::string lines_;
  Totals totals_;
};

void OpenRoot(const char* file, std::uint32_t mode, Ref<IStorage>& root) {
  std::u16string name = Utf8ToUtf16(file);
  Check(StgOpenStorage(name.c_str(), nullptr, mode, nullptr, 0, root.out()), "StgOpenStorage");
}

void RunWalk(const char* file, bool catall) {
  static char out_buffer[1 << 16];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  Ref<IStorage> root;
  OpenRoot(file, kReadOnly, root);
  Walker walker(catall, stdout);
  try {
    walker.Walk(root.get());
  } catch (const Failure&) {
    walker.Flush();  // what was listed before the failure, as a reader writing as it goes
    throw;
  }
  walker.Flush();
  if (catall) {
    const Totals& t = walker.totals();
    std::printf("streams=%llu bytes=%llu sumcrc=%llu\n", t.streams, t.bytes, t.sumcrc);
  }
  std::fflush(stdout);
}

// Opens the storage that holds the element at `path` (for writing) and gives the element's
// own name; `storages` keeps the handles on the way.
IStorage* OpenParent(IStorage* root, std::string_view path,
                     std::vector<std::unique_ptr<Ref<IStorage>>>* storages, std::u16string* leaf) {
  IStorage* at = root;
  for (std::size_t slash; (slash = path.find('/')) != std::string_view::npos;) {
    storages->push_back(std::make_unique<Ref<IStorage>>());
    std::string part(path.substr(0, slash));
    Check(at->OpenStorage(Utf8ToUtf16(part).c_str(), nullptr, kReadWrite, nullptr, 0,
                          storages->back()->out()),
          "OpenStorage", &part);
    at = storages->back()->get();
    path.remove_prefix(slash + 1);
  }
  *leaf = Utf8ToUtf16(std::string(path));
  return at;
}

// One change in place: append (one byte to the stream at PATH), rename (PATH to NEWNAME in
// its storage) or destroy (the element at PATH). Prints "call_seconds=T" on stdout: the time
// of the changing call alone, on the open file, which writes the change through to disk;
// and beside it "open_seconds=" (opening the file for writing, which is the same for any
// change) and "close_seconds=" (releasing every handle: the last one makes the change
// durable).
void ChangeInPlace(std::string_view job, const char* file, std::string_view path,
                   const char* new_name) {
  using Clock = std::chrono::steady_clock;
  Ref<IStorage> root;
  auto opening = Clock::now();
  OpenRoot(file, kReadWrite, root);
  std::chrono::duration<double> opened = Clock::now() - opening;
  std::vector<std::unique_ptr<Ref<IStorage>>> storages;
  std::u16string leaf;
  IStorage* parent = OpenParent(root.get(), path, &storages, &leaf);
  Ref<IStream> stream;
  if (job == "append") {
    Check(parent->OpenStream(leaf.c_str(), nullptr, kReadWrite, 0, stream.out()), "OpenStream");
    Check(stream->Seek(0, STREAM_SEEK_END, nullptr), "Seek");
  }
  const char byte = '+';
  std::uint32_t written = 0;
  std::u16string renamed = new_name != nullptr ? Utf8ToUtf16(new_name) : std::u16string();
  auto start = Clock::now();
  if (job == "append") {
    Check(stream->Write(&byte, 1, &written), "Write");
  } else if (job == "rename") {
    Check(parent->RenameElement(leaf.c_str(), renamed.c_str()), "RenameElement");
  } else {
    Check(parent->DestroyElement(leaf.c_str()), "DestroyElement");
  }
  std::chrono::duration<double> took = Clock::now() - start;
  if (job == "append" && written != 1) throw Failure{"Write wrote nothing", S_OK};
  auto closing = Clock::now();
  stream.Reset();
  while (!storages.empty()) storages.pop_back();
  root.Reset();
  std::chrono::duration<double> closed = Clock::now() - closing;
  std::printf("open_seconds=%.6f\ncall_seconds=%.6f\nclose_seconds=%.6f\n", opened.count(),
              took.count(), closed.count());
}

int Usage() {
  std::fputs(
      "usage: cfb_jobs list FILE | catall FILE | append FILE PATH | rename FILE PATH NEWNAME |"
      " destroy FILE PATH\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // One job, then exit, as stgtool: the tables of a large file are cheaper in huge pages.
  BackHeapWithHugePages(std::size_t{32} << 20);
  if (argc < 3) return Usage();
  std::string_view job = argv[1];
  bool walk = (job == "list" || job == "catall") && argc == 3;
  bool change =
      ((job == "append" || job == "destroy") && argc == 4) || (job == "rename" && argc == 5);
  if (!walk && !change) return Usage();
  CoInitialize(nullptr);
  int rc = 0;
  try {
    if (walk) {
      RunWalk(argv[2], job == "catall");
    } else {
      ChangeInPlace(job, argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    }
  } catch (const Failure& f) {
    std::fflush(stdout);
    std::fprintf(stderr, "cfb_jobs: %s: %s failed (status 0x%08X)\n", argv[2], f.what.c_str(),
                 static_cast<unsigned>(f.status));
    rc = 1;
  }
  CoUninitialize();
  return rc;
}
