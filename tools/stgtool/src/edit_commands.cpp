// new, put, mkdir, rm, mv and clsid: changes to single elements. Each change is one
// transaction of the engine (OpenForChange): whatever stops it before its commit, a signal,
// a failed read of the source, a full disk or a refusal, leaves the file as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "common.h"
#include "fill_stream.h"
#include "name_view.h"
#include "names.h"
#include "progress.h"
#include "stop.h"

namespace stgtool {
namespace {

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

// Opens, in the change open as `root`, the storage that holds the last name of `path` into
// *parent, creating missing storages when `create_missing`. Reports a failure and returns
// its exit status; kExitOk when it is open.
int OpenParent(const std::string& command, const std::string& file, const PathArg& path,
               bool create_missing, IStorage* root, Ref<IStorage>* parent) {
  std::size_t failed = 0;
  HRESULT hr = OpenStoragePath(root, ParentOf(path), true, parent, false, &failed);
  if (hr == STG_E_FILENOTFOUND && create_missing) {
    // The storages to make and the element below them are all new names: every one is
    // checked before the first is made, so that a refusal is only a usage error.
    for (std::size_t i = failed; i < path.names.size(); ++i) {
      const std::string problem = NewNameProblem(path.names[i]);
      if (!problem.empty()) return UsageError(command, Quoted(path.Prefix(i + 1)) + " " + problem);
    }
    hr = OpenStoragePath(root, ParentOf(path), true, parent, true, &failed);
  }
  if (FAILED(hr)) return FailPath(command, file, hr, path, failed);
  return kExitOk;
}

// Opens FILE (the first argument) for a change, waiting as --wait says, and in it the
// storage that holds the last name of `path`, whose shown names become stored names
// (ResolvePath). The exit status; kExitOk when both are open.
int OpenChange(const std::string& command, const Args& args, PathArg* path, bool create_missing,
               Ref<IStorage>* root, Ref<IStorage>* parent) {
  const std::string& file = args.positional[0];
  double wait = 0;
  int status = kExitOk;
  if (!ParseWait(command, args, &wait, &status)) return status;
  if (int s = OpenForChange(file, wait, root); s != kExitOk) return s;
  // Names given as shown (an installer package's decoded names) become the stored names.
  if (!ResolvePath(command, root->get(), ChooseNameView(root->get()), path, &status)) return status;
  return OpenParent(command, file, *path, create_missing, root->get(), parent);
}

// The usage error for a new element `shown` whose name `name` has a problem, or kExitOk.
int CheckNewName(const std::string& command, const std::string& shown, const std::u16string& name) {
  const std::string problem = NewNameProblem(name);
  return problem.empty() ? kExitOk : UsageError(command, Quoted(shown) + " " + problem);
}

}  // namespace

int RunNew(const Args& args) {
  const std::string& file = args.positional[0];
  std::u16string name;
  if (!FileName16(file, &name)) return Fail(file, STG_E_INVALIDNAME);
  // Version 3 has 512-byte sectors and ends at 2 GiB; version 4 has 4096-byte sectors and
  // holds streams past 4 GiB.
  std::uint32_t sector_size = 512;
  if (auto v = args.values.find("--version"); v != args.values.end()) {
    if (v->second != "3" && v->second != "4")
      return UsageError("new", "--version takes 3 or 4, not " + Quoted(v->second));
    sector_size = v->second == "4" ? 4096 : 512;
  }
  std::uint32_t mode = kWrite | (args.Has("--force") ? STGM_CREATE : 0);
  Ref<IStorage> root;
  HRESULT hr = StgCreateDocfileEx(name.c_str(), mode, sector_size, root.Out());
  if (FAILED(hr)) return Fail(file, hr);
  hr = root->Commit(STGC_DEFAULT);
  return FAILED(hr) ? Fail(file, hr) : kExitOk;
}

int RunPut(const Args& args) {
  const std::string& file = args.positional[0];
  PathArg path;
  int status = kExitOk;
  if (!ParseElementPath("put", args.positional[1], &path, &status)) return status;
  const std::u16string& leaf = path.names.back();

  // Open the source first: a missing source must not even take the file. Without waiting
  // for a writer, so that a named pipe cannot hold the command where no signal reaches it.
  std::string source = args.positional.size() > 2 ? args.positional[2] : "-";
  int fd = STDIN_FILENO;
  if (source != "-") {
    fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
  const bool known = ::fstat(fd, &source_stat) == 0;
  if (known && ::stat(file.c_str(), &file_stat) == 0 && source_stat.st_dev == file_stat.st_dev &&
      source_stat.st_ino == file_stat.st_ino)
    return FailWith(file, "the source is the compound file itself");
  // A regular file tells its size: the work can be measured, and refused at once when the
  // compound file cannot hold it.
  const std::uint64_t size =
      known && S_ISREG(source_stat.st_mode) ? static_cast<std::uint64_t>(source_stat.st_size) : 0;

  Ref<IStorage> root;
  Ref<IStorage> parent;
  if (int s = OpenChange("put", args, &path, args.Has("-p"), &root, &parent); s != kExitOk)
    return s;
  if (FAILED(CheckRoomFor(file, size))) return FailTooLarge(file, path.text);

  std::uint32_t type = 0;
  HRESULT hr = ElementType(parent.get(), leaf, &type);
  const bool exists = SUCCEEDED(hr);
  if (FAILED(hr) && hr != STG_E_FILENOTFOUND) return Fail(file, hr, path.text);
  if (exists && type != STGTY_STREAM) return FailNotStream(file, path.text);
  Stat old;
  std::u16string name = leaf;
  bool damaged = false;
  if (exists) {
    Ref<IStream> current;
    hr = parent->OpenStream(leaf.c_str(), nullptr, kReadChild, 0, current.Out());
    if (SUCCEEDED(hr)) hr = current->Stat(&old, STATFLAG_NONAME);
    // A stream whose chain is damaged cannot be rewritten in place, since that follows
    // the chain. It is destroyed (its damaged sectors left alone) and made anew in the
    // same change, under its name as stored and with its facts.
    if (hr == STG_E_DOCFILECORRUPT) {
      hr = FindElement(parent.get(), leaf, &old);  // a stream: ElementType said so
      damaged = SUCCEEDED(hr);
      if (damaged) {
        name = old.Name();
        hr = parent->DestroyElement(name.c_str());
      }
    }
    if (FAILED(hr)) return Fail(file, hr, path.text);
  } else if (int s = CheckNewName("put", path.text, leaf); s != kExitOk) {
    return s;
  }

  Progress progress(ShowProgress(args), size);
  int read_error = 0;
  hr = FillStream(parent.get(), name, exists && !damaged, fd, &progress, &read_error);
  if (hr == S_FALSE)
    return FailWith(source, std::string(std::strerror(read_error)) + "; nothing was changed");
  if (hr == STG_E_DOCFILETOOLARGE) return FailTooLarge(file, path.text);
  if (SUCCEEDED(hr) && damaged) hr = SetStreamFacts(parent.get(), name.c_str(), old);
  // A replaced stream's modified time, where it had one, says when it was replaced.
  if (SUCCEEDED(hr) && exists && Ticks(old.mtime) != 0) {
    const FILETIME now = Now();
    hr = parent->SetElementTimes(name.c_str(), nullptr, nullptr, &now);
  }
  if (FAILED(hr)) return Fail(file, hr, path.text);
  parent.Reset();
  return CommitChange(file, root.get());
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
  if (int s = OpenChange("mkdir", args, &path, parents, &root, &parent); s != kExitOk) return s;
  std::uint32_t type = 0;
  HRESULT hr = ElementType(parent.get(), leaf, &type);
  if (SUCCEEDED(hr)) {
    if (parents && type == STGTY_STORAGE) return CommitChange(file, root.get());
    return Fail(file, STG_E_FILEALREADYEXISTS, path.text);
  }
  if (hr != STG_E_FILENOTFOUND) return Fail(file, hr, path.text);
  if (int s = CheckNewName("mkdir", path.text, leaf); s != kExitOk) return s;
  Ref<IStorage> created;
  hr = parent->CreateStorage(leaf.c_str(), kWrite, 0, 0, created.Out());
  if (FAILED(hr)) return Fail(file, hr, path.text);
  created.Reset();
  parent.Reset();
  return CommitChange(file, root.get());
}

int RunRm(const Args& args) {
  const std::string& file = args.positional[0];
  PathArg path;
  int status = kExitOk;
  if (!ParseElementPath("rm", args.positional[1], &path, &status)) return status;
  Ref<IStorage> root;
  Ref<IStorage> parent;
  if (int s = OpenChange("rm", args, &path, false, &root, &parent); s != kExitOk) return s;
  std::uint32_t type = 0;
  HRESULT hr = ElementType(parent.get(), path.names.back(), &type);
  if (FAILED(hr)) return Fail(file, hr, path.text);
  if (type == STGTY_STORAGE && !args.Has("-r"))
    return FailWith(file,
                    Quoted(path.text) + " is a storage (use -r to destroy it with its content)");
  hr = parent->DestroyElement(path.names.back().c_str());
  if (FAILED(hr)) return Fail(file, hr, path.text);
  parent.Reset();
  return CommitChange(file, root.get());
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
  if (int s = OpenChange("mv", args, &path, false, &root, &parent); s != kExitOk) return s;
  // Renaming to the name it has, in another case, is no new name (the stored name: a decoded
  // installer name given as NEWNAME would be stored as it is, a new name).
  if (StgCompareElementNames(*new_name, path.names.back()) != 0) {
    if (int s = CheckNewName("mv", new_text, *new_name); s != kExitOk) return s;
  }
  HRESULT hr = parent->RenameElement(path.names.back().c_str(), new_name->c_str());
  if (hr == STG_E_FILEALREADYEXISTS) return Fail(file, hr, new_text);
  if (FAILED(hr)) return Fail(file, hr, path.text);
  parent.Reset();
  return CommitChange(file, root.get());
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
  double wait = 0;
  if (!ParseWait("clsid", args, &wait, &status)) return status;
  Ref<IStorage> root;
  if (set) {
    if (int s = OpenForChange(file, wait, &root); s != kExitOk) return s;
  } else if (HRESULT hr = OpenRoot(file, false, &root); FAILED(hr)) {
    return Fail(file, hr);
  }
  if (!ResolvePath("clsid", root.get(), ChooseNameView(root.get()), &path, &status)) return status;
  Ref<IStorage> parent;
  std::size_t failed = 0;
  const std::vector<std::u16string> parent_path = path.names.empty() ? path.names : ParentOf(path);
  HRESULT hr = OpenStoragePath(root.get(), parent_path, set, &parent, false, &failed);
  if (FAILED(hr)) return FailPath("clsid", file, hr, path, failed);
  const char16_t* name = path.names.empty() ? nullptr : path.names.back().c_str();
  if (set) {
    hr = parent->SetElementClass(name, clsid);
    if (FAILED(hr)) return Fail(file, hr, path.text);
    parent.Reset();
    return CommitChange(file, root.get());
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
