// Helpers shared by the fuzz targets (and by their replay runner, which compiles the same
// sources with g++): an in-memory file that the checker can open by path, a walk over a
// whole open document, and a failure macro that aborts with a message so the fuzzer and
// the replay runner both report the input.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "checker.h"
#include "compound_file.h"
#include "format.h"
#include "memory_file.h"
#include "names.h"
#include "service/objects.h"

namespace fuzz {

// An invariant the code under test promised and broke: a finding, as good as a crash.
#define FUZZ_CHECK(cond, ...)                                                       \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "fuzz: %s:%d: broken: %s: ", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                            \
      std::fprintf(stderr, "\n");                                                   \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// Bytes in an anonymous memory file, reachable by a path under /proc/self/fd, so that the
// checker (which opens by path) looks at exactly the bytes the engine saw.
class MemFd {
 public:
  MemFd() : fd_(::memfd_create("fuzz-image", MFD_CLOEXEC)) {}
  ~MemFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  MemFd(const MemFd&) = delete;
  MemFd& operator=(const MemFd&) = delete;

  bool Fill(const std::uint8_t* data, std::size_t size) {
    if (fd_ < 0 || ::ftruncate(fd_, 0) != 0) return false;
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

// The checker's verdict on an image: whether it ran, and whether it found a fault.
struct Verdict {
  cf::Status status = cf::Status::kOk;
  bool fault = true;
  std::string first_fault;
};

inline Verdict CheckImage(const std::uint8_t* data, std::size_t size) {
  Verdict v;
  MemFd mem;
  if (!mem.Fill(data, size)) {
    v.status = cf::Status::kReadFault;
    return v;
  }
  StgCheckReport report;
  StgFileInfo info;
  v.status = cf::CheckFile(mem.Path(), &info, &report);
  v.fault = v.status != cf::Status::kOk || report.HasFault();
  for (const StgCheckFinding& f : report.findings) {
    if (f.severity == StgCheckSeverity::kFault) {
      v.first_fault = f.message;
      break;
    }
  }
  return v;
}

// An element's names from the root. Names from a damaged file can be empty or hold '/', so
// a path is kept as its names: joined into one string, two elements could share it.
using Path = std::vector<std::u16string>;

inline Path Child(Path path, const std::u16string& name) {
  path.push_back(name);
  return path;
}

// The names joined with '/', for a file whose names are all sound (non-empty, no '/').
inline std::u16string Joined(const Path& path) {
  std::u16string out;
  for (std::size_t i = 0; i < path.size(); ++i) out += (i == 0 ? u"" : u"/") + path[i];
  return out;
}

// Names compared as the format compares them; a damaged storage may hold two that are equal.
struct NameLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const {
    return cf::CompareNames(a, b) < 0;
  }
};
using NameCount = std::map<std::u16string, int, NameLess>;

// What one element holds, as the walk saw it.
struct Element {
  Path path;
  std::uint8_t type = 0;
  std::uint64_t size = 0;
  cf::Status read = cf::Status::kOk;  // status of opening and reading it (streams)
  std::vector<std::uint8_t> data;     // streams read in full
};

// Reads stream `id` (already acquired) in chunks of `chunk` bytes.
inline cf::Status ReadAll(cf::CompoundFile* doc, std::uint32_t id, std::uint32_t chunk,
                          std::vector<std::uint8_t>* out) {
  out->clear();
  std::vector<std::uint8_t> buf(chunk);
  std::uint64_t pos = 0;
  for (;;) {
    std::uint32_t got = 0;
    cf::Status s = doc->ReadStream(id, pos, buf.data(), chunk, &got);
    if (s != cf::Status::kOk) return s;
    if (got == 0) break;
    FUZZ_CHECK(got <= chunk, "read returned %u of %u", got, chunk);
    out->insert(out->end(), buf.begin(), buf.begin() + got);
    pos += got;
  }
  return cf::Status::kOk;
}

// Walks every storage (without recursion: a file may nest very deeply), looks every
// element up by its own name, opens and reads every stream (twice, with different chunk
// sizes, which must agree) and records what it saw: each storage's elements in tree order,
// storages visited depth first.
inline void Walk(cf::CompoundFile* doc, std::vector<Element>* out) {
  out->clear();
  struct Todo {
    std::uint32_t id;
    Path path;
  };
  std::vector<Todo> todo{{cf::kRootId, {}}};
  std::vector<std::uint32_t> kids;
  while (!todo.empty()) {
    Todo t = std::move(todo.back());
    todo.pop_back();
    if (cf::Status listed = doc->Children(t.id, &kids); listed != cf::Status::kOk) {
      // A storage that does not list counts as an element that does not read.
      Element el;
      el.path = t.path;
      el.type = cf::kTypeStorage;
      el.read = listed;
      out->push_back(std::move(el));
      continue;
    }
    NameCount count;
    std::map<std::u16string, int> exact;
    for (std::uint32_t id : kids) {
      ++count[doc->entry(id).name];
      ++exact[doc->entry(id).name];
    }
    // Reverse, so the stack gives tree order.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      const cf::DirEntry& e = doc->entry(*it);
      std::uint32_t found = cf::kNoStream;
      cf::Status s = doc->Lookup(t.id, e.name, &found);
      // A name two elements answer to reaches neither: either could be the one meant. But
      // one element holding exactly the name asked is the one meant ("s1" beside "S1").
      if (count[e.name] > 1 && exact[e.name] > 1) {
        FUZZ_CHECK(s == cf::Status::kCorrupt, "lookup of a name held twice gave %d", int(s));
      } else {
        FUZZ_CHECK(s == cf::Status::kOk, "lookup of a listed name failed (%d)", int(s));
        FUZZ_CHECK(found == *it, "lookup found another element");
      }
      if (e.is_storage()) todo.push_back({*it, Child(t.path, e.name)});
    }
    for (std::uint32_t id : kids) {
      const cf::DirEntry& e = doc->entry(id);
      Element el;
      el.path = Child(t.path, e.name);
      el.type = e.type;
      el.size = e.size;
      if (e.type == cf::kTypeStream) {
        el.read = doc->Acquire(id);
        if (el.read == cf::Status::kOk) {
          FUZZ_CHECK(doc->Acquire(id) == cf::Status::kAccessDenied, "second open allowed");
          el.read = ReadAll(doc, id, 4096, &el.data);
          if (el.read == cf::Status::kOk) {
            FUZZ_CHECK(el.data.size() == e.size, "stream read %zu of %llu bytes", el.data.size(),
                       static_cast<unsigned long long>(e.size));
            std::vector<std::uint8_t> again;
            cf::Status s2 = ReadAll(doc, id, 777, &again);
            FUZZ_CHECK(s2 == cf::Status::kOk && again == el.data,
                       "a second read in other chunks differs");
          }
          doc->Unacquire(id);
        }
      }
      out->push_back(std::move(el));
    }
  }
}

// Walks the same document through the service's handles, as a program would: enumerate
// each storage (Stat of every element), open every storage and stream, Stat each handle,
// seek around and read every stream. Returns what each stream read, by path; a stream that
// does not open or read is left out. Checks that the service's facts agree with the entry,
// and that a name two elements of a storage hold opens neither.
inline std::map<Path, std::vector<std::uint8_t>> PublicWalk(std::shared_ptr<cf::CompoundFile> doc) {
  std::map<Path, std::vector<std::uint8_t>> out;
  struct Todo {
    IStorage* storage;
    Path path;
  };
  std::vector<Todo> todo{{new cf::StorageObject(doc, cf::kRootId, STGM_READ), {}}};
  while (!todo.empty()) {
    Todo t = todo.back();
    todo.pop_back();
    STATSTG self;
    if (t.storage->Stat(&self, STATFLAG_DEFAULT) != S_OK) {
      // Only a document that a doubt on the path loaded whole, and found damaged, fails
      // every call from then on; it says so.
      FUZZ_CHECK(doc->broken() != cf::Status::kOk, "Stat of an open storage failed");
      t.storage->Release();
      continue;
    }
    FUZZ_CHECK(self.type == STGTY_STORAGE, "a storage states type %u", self.type);
    CoTaskMemFree(self.pwcsName);
    IEnumSTATSTG* en = nullptr;
    if (t.storage->EnumElements(0, nullptr, 0, &en) == S_OK) {
      std::vector<STATSTG> listed;
      STATSTG one;
      std::uint32_t got = 0;
      while (en->Next(1, &one, &got) == S_OK && got == 1) listed.push_back(one);
      en->Release();
      NameCount count;
      std::map<std::u16string, int> exact;
      for (const STATSTG& st : listed) {
        ++count[st.pwcsName != nullptr ? st.pwcsName : u""];
        ++exact[st.pwcsName != nullptr ? st.pwcsName : u""];
      }
      for (STATSTG& st : listed) {
        std::u16string name = st.pwcsName != nullptr ? st.pwcsName : u"";
        CoTaskMemFree(st.pwcsName);
        if (count[name] > 1 && exact[name] > 1) {
          // A damaged tree holds two names that compare equal, neither alone in holding
          // exactly this one: either element could be the one meant, so the name opens
          // neither, whatever kind each is.
          IStorage* sub = nullptr;
          IStream* s = nullptr;
          FUZZ_CHECK(
              t.storage->OpenStorage(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE,
                                     nullptr, 0, &sub) == STG_E_DOCFILECORRUPT &&
                  t.storage->OpenStream(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0,
                                        &s) == STG_E_DOCFILECORRUPT,
              "a name two elements hold opens one of them");
          continue;
        }
        Path path = Child(t.path, name);
        if (st.type == STGTY_STORAGE) {
          IStorage* sub = nullptr;
          if (t.storage->OpenStorage(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE,
                                     nullptr, 0, &sub) == S_OK)
            todo.push_back({sub, path});
        } else if (st.type == STGTY_STREAM) {
          IStream* s = nullptr;
          if (t.storage->OpenStream(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0,
                                    &s) != S_OK)
            continue;
          STATSTG ss;
          FUZZ_CHECK(s->Stat(&ss, STATFLAG_NONAME) == S_OK && ss.pwcsName == nullptr &&
                         ss.cbSize == st.cbSize,
                     "a stream's Stat disagrees with its listing");
          std::uint64_t end = 0;
          FUZZ_CHECK(s->Seek(0, STREAM_SEEK_END, &end) == S_OK && end == st.cbSize,
                     "seeking to the end does not give the size");
          FUZZ_CHECK(s->Seek(-1, STREAM_SEEK_SET, &end) != S_OK, "a seek before the start passed");
          FUZZ_CHECK(s->Seek(0, STREAM_SEEK_SET, &end) == S_OK && end == 0, "seek to 0 failed");
          std::vector<std::uint8_t> data;
          std::uint8_t buf[1500];
          std::uint32_t n = 0;
          HRESULT hr;
          while ((hr = s->Read(buf, sizeof buf, &n)) == S_OK && n > 0)
            data.insert(data.end(), buf, buf + n);
          if (hr == S_OK) out[path] = std::move(data);
          s->Release();
        }
      }
    }
    t.storage->Release();
  }
  return out;
}

// Opens `bytes` read-only through the in-memory file.
inline cf::Status OpenImage(std::shared_ptr<cf::Bytes> bytes, bool writable,
                            std::shared_ptr<cf::CompoundFile>* doc) {
  return cf::CompoundFile::Open(std::make_unique<cf::MemoryFile>(std::move(bytes)), writable, doc);
}

}  // namespace fuzz
