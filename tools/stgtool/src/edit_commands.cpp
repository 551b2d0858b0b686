// new, put, mkdir, rm and mv: changes to single elements, made in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "commands.h"
#include "common.h"
#include "name_view.h"
#include "names.h"

namespace stgtool {
namespace {

// Copies everything from `fd` to the end of `stream`. *read_error receives errno when the
// source failed (the status is then S_FALSE).
HRESULT CopyIn(int fd, IStream* stream, int* read_error) {
  std::vector<unsigned char> buffer(kCopyBuffer);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *read_error = errno;
      return S_FALSE;
    }
    if (n == 0) return S_OK;
    std::uint32_t written = 0;
    HRESULT hr = stream->Write(buffer.data(), static_cast<std::uint32_t>(n), &written);
    if (FAILED(hr)) return hr;
    if (written != static_cast<std::uint32_t>(n)) return STG_E_WRITEFAULT;
  }
}

std::u16string TemporaryName() {
  static std::mt19937 random(std::random_device{}());
  char text[32];
  std::snprintf(text, sizeof text, "stgtool put %08x", static_cast<unsigned>(random()));
  return *ToUtf16(text);
}

// Parses a path argument that names an element (not the root); reports a usage error and
// returns false (*status set) when it is bad.
bool ParseElementPath(const std::string& command, const std::string& text, PathArg* path,
                      int* status) {
  if (!ParsePathArgument(command, text, path, status)) return false;
  if (path->names.empty()) {
    *status = UsageError(command, "the path names the root");
    return false;
  }
  return true;
}

std::vector<std::u16string> ParentOf(const PathArg& path) {
  return std::vector<std::u16string>(path.names.begin(), path.names.end() - 1);
}

// Opens `file` for writing into *root and the storage that holds the last name of `path`
// into *parent, creating missing storages when `create_missing`; the names of `path` that
// were shown names become stored names (ResolvePath). Reports a failure and returns its exit
// status; kExitOk when both are open.
int OpenParent(const std::string& command, const std::string& file, PathArg* path_arg,
               bool create_missing, Ref<IStorage>* root, Ref<IStorage>* parent) {
  HRESULT hr = OpenRoot(file, true, root);
  if (FAILED(hr)) return Fail(file, hr);
  if (int s = kExitOk;
      !ResolvePath(command, root->get(), ChooseNameView(root->get()), path_arg, &s))
    return s;
  const PathArg& path = *path_arg;
  std::size_t failed = 0;
  hr = OpenStoragePath(root->get(), ParentOf(path), true, parent, false, &failed);
  if (hr == STG_E_FILENOTFOUND && create_missing) {
    // The storages to make and the element below them are all new names: every one is
    // checked before the first is made, so a refusal leaves the file as it was.
    for (std::size_t i = failed; i < path.names.size(); ++i) {
      const std::string problem = NewNameProblem(path.names[i]);
      if (!problem.empty()) return UsageError(command, Quoted(path.Prefix(i + 1)) + " " + problem);
    }
    hr = OpenStoragePath(root->get(), ParentOf(path), true, parent, true, &failed);
  }
  if (FAILED(hr)) return FailPath(command, file, hr, path, failed);
  return kExitOk;
}

// Commits the changes made in `file` through its root storage; the exit status.
int CommitRoot(const std::string& file, IStorage* root) {
  HRESULT hr = root->Commit(STGC_DEFAULT);
  if (FAILED(hr)) return Fail(file, hr);
  return kExitOk;
}

// The usage error for a new element `shown` whose name `name` has a problem, or kExitOk.
int CheckNewName(const std::string& command, const std::string& shown, const std::u16string& name) {
  const std::string problem = NewNameProblem(name);
  return problem.empty() ? kExitOk : UsageError(command, Quoted(shown) + " " + problem);
}

FILETIME Now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // FILETIME counts 100 ns from 1601; Unix time from 1970, 11644473600 seconds later.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(ts.tv_sec) + 11644473600u) * 10000000u +
                              static_cast<std::uint64_t>(ts.tv_nsec) / 100;
  FILETIME t;
  t.dwLowDateTime = static_cast<std::uint32_t>(ticks);
  t.dwHighDateTime = static_cast<std::uint32_t>(ticks >> 32);
  return t;
}

// Gives the stream `name` of `parent` the class, state bits and creation time of `old`, the
// stream it replaces; its modified time becomes now where the old one had one.
HRESULT KeepStreamFacts(IStorage* parent, const std::u16string& name, const STATSTG& old) {
  HRESULT hr = S_OK;
  if (!(old.clsid == CLSID{})) hr = parent->SetElementClass(name.c_str(), old.clsid);
  if (SUCCEEDED(hr) && old.grfStateBits != 0)
    hr = parent->SetElementStateBits(name.c_str(), old.grfStateBits, ~0u);
  if (SUCCEEDED(hr) && (Ticks(old.ctime) != 0 || Ticks(old.mtime) != 0)) {
    const FILETIME now = Now();
    hr = parent->SetElementTimes(name.c_str(), &old.ctime, nullptr,
                                 Ticks(old.mtime) != 0 ? &now : &old.mtime);
  }
  return hr;
}

}  // namespace

int RunNew(const Args& args) {
  const std::string& file = args.positional[0];
  std::u16string name;
  if (!FileName16(file, &name)) return Fail(file, STG_E_INVALIDNAME);
  std::uint32_t mode = kWrite | (args.Has("--force") ? STGM_CREATE : 0);
  Ref<IStorage> root;
  HRESULT hr = StgCreateDocfile(name.c_str(), mode, 0, root.Out());
  if (FAILED(hr)) return Fail(file, hr);
  return CommitRoot(file, root.get());
}

int RunPut(const Args& args) {
  const std::string& file = args.positional[0];
  PathArg path;
  int status = kExitOk;
  if (!ParseElementPath("put", args.positional[1], &path, &status)) return status;
  const std::u16string& leaf = path.names.back();

  // Open the source first: a missing source must not leave an empty stream behind.
  std::string source = args.positional.size() > 2 ? args.positional[2] : "-";
  int fd = STDIN_FILENO;
  if (source != "-") {
    fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FailWith(source, std::strerror(errno));
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd != STDIN_FILENO) ::close(fd);
    }
  } closer{fd};

  // The compound file as its own source would grow as fast as it is read, without end.
  struct stat source_stat {};
  struct stat file_stat {};
  if (::fstat(fd, &source_stat) == 0 && ::stat(file.c_str(), &file_stat) == 0 &&
      source_stat.st_dev == file_stat.st_dev && source_stat.st_ino == file_stat.st_ino)
    return FailWith(file, "the source is the compound file itself");

  Ref<IStorage> root;
  Ref<IStorage> parent;
  if (int s = OpenParent("put", file, &path, args.Has("-p"), &root, &parent); s != kExitOk)
    return s;

  std::uint32_t type = 0;
  HRESULT hr = ElementType(parent.get(), leaf, &type);
  bool exists = SUCCEEDED(hr);
  if (FAILED(hr) && hr != STG_E_FILENOTFOUND) return Fail(file, hr, path.text);
  if (exists && type != STGTY_STREAM) return FailNotStream(file, path.text);
  if (!exists) {
    if (int s = CheckNewName("put", path.text, leaf); s != kExitOk) return s;
  }
  Stat old;
  std::u16string name = leaf;  // a stream replaced keeps its name as it is, case and all
  if (exists) {
    Ref<IStream> current;
    hr = parent->OpenStream(leaf.c_str(), nullptr, kReadChild, 0, current.Out());
    if (SUCCEEDED(hr)) hr = current->Stat(&old, STATFLAG_DEFAULT);
    if (FAILED(hr)) return Fail(file, hr, path.text);
    name = old.Name();
  }

  // An existing stream keeps its content until the new one is complete: the data goes into
  // a new stream under a temporary name, which then takes the old one's place and facts.
  std::u16string target = leaf;
  Ref<IStream> stream;
  for (int attempt = 0;; ++attempt) {
    if (exists) target = TemporaryName();
    hr = parent->CreateStream(target.c_str(), kWrite, 0, 0, stream.Out());
    if (hr != STG_E_FILEALREADYEXISTS || !exists || attempt == 10) break;
  }
  if (FAILED(hr)) return Fail(file, hr, path.text);
  int read_error = 0;
  hr = CopyIn(fd, stream.get(), &read_error);
  stream.Reset();
  if (hr != S_OK) {
    parent->DestroyElement(target.c_str());
    if (read_error != 0) return FailWith(source, std::strerror(read_error));
    return Fail(file, hr, path.text);
  }
  if (exists) {
    hr = parent->DestroyElement(name.c_str());
    if (FAILED(hr)) {
      parent->DestroyElement(target.c_str());
      return Fail(file, hr, path.text);
    }
    hr = parent->RenameElement(target.c_str(), name.c_str());
    if (SUCCEEDED(hr)) hr = KeepStreamFacts(parent.get(), name, old);
    if (FAILED(hr)) return Fail(file, hr, path.text);
  }
  return CommitRoot(file, root.get());
}

int RunMkdir(const Args& args) {
  const std::string& file = args.positional[0];
  PathArg path;
  int status = kExitOk;
  if (!ParseElementPath("mkdir", args.positional[1], &path, &status)) return status;
  const std::u16string& leaf = path.names.back();
  bool parents = args.Has("-p");
  Ref<IStorage> root;
  Ref<IStorage> parent;
  if (int s = OpenParent("mkdir", file, &path, parents, &root, &parent); s != kExitOk) return s;
  std::uint32_t type = 0;
  HRESULT hr = ElementType(parent.get(), leaf, &type);
  if (SUCCEEDED(hr)) {
    if (parents && type == STGTY_STORAGE) return kExitOk;
    return Fail(file, STG_E_FILEALREADYEXISTS, path.text);
  }
  if (hr != STG_E_FILENOTFOUND) return Fail(file, hr, path.text);
  if (int s = CheckNewName("mkdir", path.text, leaf); s != kExitOk) return s;
  Ref<IStorage> created;
  hr = parent->CreateStorage(leaf.c_str(), kWrite, 0, 0, created.Out());
  if (FAILED(hr)) return Fail(file, hr, path.text);
  created.Reset();
  return CommitRoot(file, root.get());
}

int RunRm(const Args& args) {
  const std::string& file = args.positional[0];
  PathArg path;
  int status = kExitOk;
  if (!ParseElementPath("rm", args.positional[1], &path, &status)) return status;
  Ref<IStorage> root;
  Ref<IStorage> parent;
  if (int s = OpenParent("rm", file, &path, false, &root, &parent); s != kExitOk) return s;
  std::uint32_t type = 0;
  HRESULT hr = ElementType(parent.get(), path.names.back(), &type);
  if (FAILED(hr)) return Fail(file, hr, path.text);
  if (type == STGTY_STORAGE && !args.Has("-r"))
    return FailWith(file,
                    Quoted(path.text) + " is a storage (use -r to destroy it with its content)");
  hr = parent->DestroyElement(path.names.back().c_str());
  if (FAILED(hr)) return Fail(file, hr, path.text);
  return CommitRoot(file, root.get());
}

int RunMv(const Args& args) {
  const std::string& file = args.positional[0];
  PathArg path;
  int status = kExitOk;
  if (!ParseElementPath("mv", args.positional[1], &path, &status)) return status;
  const std::string& new_text = args.positional[2];
  auto new_name = ParseName(new_text);
  if (!new_name || new_text.find('/') != std::string::npos)
    return UsageError("mv", "NEWNAME must be one name, not a path: " + Quoted(new_text));
  Ref<IStorage> root;
  Ref<IStorage> parent;
  if (int s = OpenParent("mv", file, &path, false, &root, &parent); s != kExitOk) return s;
  // Renaming to the name it has, in another case, is no new name (the stored name: a decoded
  // installer name given as NEWNAME would be stored as it is, a new name).
  if (StgCompareElementNames(*new_name, path.names.back()) != 0) {
    if (int s = CheckNewName("mv", new_text, *new_name); s != kExitOk) return s;
  }
  HRESULT hr = parent->RenameElement(path.names.back().c_str(), new_name->c_str());
  if (hr == STG_E_FILEALREADYEXISTS) return Fail(file, hr, new_text);
  if (FAILED(hr)) return Fail(file, hr, path.text);
  return CommitRoot(file, root.get());
}

int RunClsid(const Args& args) {
  const std::string& file = args.positional[0];
  PathArg path;
  int status = kExitOk;
  if (!ParsePathArgument("clsid", args.positional[1], &path, &status)) return status;
  const bool set = args.positional.size() > 2;
  CLSID clsid;
  if (set && !ParseClsid(args.positional[2], &clsid))
    return UsageError("clsid", "not a CLSID: " + Quoted(args.positional[2]));
  Ref<IStorage> root;
  HRESULT hr = OpenRoot(file, set, &root);
  if (FAILED(hr)) return Fail(file, hr);
  if (!ResolvePath("clsid", root.get(), ChooseNameView(root.get()), &path, &status)) return status;
  Ref<IStorage> parent;
  std::size_t failed = 0;
  const std::vector<std::u16string> parent_path = path.names.empty() ? path.names : ParentOf(path);
  hr = OpenStoragePath(root.get(), parent_path, set, &parent, false, &failed);
  if (FAILED(hr)) return FailPath("clsid", file, hr, path, failed);
  const char16_t* name = path.names.empty() ? nullptr : path.names.back().c_str();
  if (set) {
    hr = parent->SetElementClass(name, clsid);
    if (FAILED(hr)) return Fail(file, hr, path.text);
    return CommitRoot(file, root.get());
  }
  Stat s;
  if (name == nullptr) {
    hr = parent->Stat(&s, STATFLAG_NONAME);
  } else {
    Ref<IStream> stream;
    Ref<IStorage> storage;
    hr = parent->OpenStream(name, nullptr, kReadChild, 0, stream.Out());
    if (SUCCEEDED(hr)) hr = stream->Stat(&s, STATFLAG_NONAME);
    if (hr == STG_E_FILENOTFOUND) {
      hr = parent->OpenStorage(name, nullptr, kReadChild, nullptr, 0, storage.Out());
      if (SUCCEEDED(hr)) hr = storage->Stat(&s, STATFLAG_NONAME);
    }
  }
  if (FAILED(hr)) return Fail(file, hr, path.text);
  std::printf("%s\n", GuidText(s.clsid).c_str());
  return kExitOk;
}

}  // namespace stgtool
