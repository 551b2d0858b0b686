// new, put, mkdir, rm and mv: changes to single elements, made in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "commands.h"
#include "common.h"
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

// Splits off the last name of a path argument; usage error text in *error when it is bad.
bool ParseElementPath(const std::string& text, std::vector<std::u16string>* parent,
                      std::u16string* leaf, std::string* error) {
  auto path = ParsePath(text);
  if (!path) {
    *error = "bad name in path '" + text + "'";
    return false;
  }
  if (path->empty()) {
    *error = "the path names the root";
    return false;
  }
  *leaf = path->back();
  path->pop_back();
  *parent = std::move(*path);
  return true;
}

std::string Joined(const std::vector<std::u16string>& parent, const std::u16string& leaf) {
  std::vector<std::u16string> all = parent;
  all.push_back(leaf);
  return JoinPath(all);
}

// Opens `file` for writing into *root and the storage at `parent_path` in it into *parent,
// creating missing storages when `create_missing`. Reports a failure and returns its exit
// status; kExitOk when both are open.
int OpenParent(const std::string& file, const std::vector<std::u16string>& parent_path,
               bool create_missing, Ref<IStorage>* root, Ref<IStorage>* parent) {
  HRESULT hr = OpenRoot(file, true, root);
  if (FAILED(hr)) return Fail(file, hr);
  hr = OpenStoragePath(root->get(), parent_path, true, parent, create_missing);
  if (FAILED(hr)) return Fail(file, hr, JoinPath(parent_path));
  return kExitOk;
}

// Commits the changes made in `file` through its root storage; the exit status.
int CommitRoot(const std::string& file, IStorage* root) {
  HRESULT hr = root->Commit(STGC_DEFAULT);
  if (FAILED(hr)) return Fail(file, hr);
  return kExitOk;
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
  std::vector<std::u16string> parent_path;
  std::u16string leaf;
  std::string error;
  if (!ParseElementPath(args.positional[1], &parent_path, &leaf, &error))
    return UsageError("put", error);
  std::string where = Joined(parent_path, leaf);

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
  if (int status = OpenParent(file, parent_path, args.Has("-p"), &root, &parent); status != kExitOk)
    return status;

  std::uint32_t type = 0;
  HRESULT hr = ElementType(parent.get(), leaf, &type);
  bool exists = SUCCEEDED(hr);
  if (FAILED(hr) && hr != STG_E_FILENOTFOUND) return Fail(file, hr, where);
  if (exists && type != STGTY_STREAM) return FailWith(file, where + " is a storage");

  // An existing stream keeps its content until the new one is complete: the data goes into
  // a new stream under a temporary name, which then takes the old one's place.
  std::u16string target = leaf;
  Ref<IStream> stream;
  for (int attempt = 0;; ++attempt) {
    if (exists) target = TemporaryName();
    hr = parent->CreateStream(target.c_str(), kWrite, 0, 0, stream.Out());
    if (hr != STG_E_FILEALREADYEXISTS || !exists || attempt == 10) break;
  }
  if (FAILED(hr)) return Fail(file, hr, where);
  int read_error = 0;
  hr = CopyIn(fd, stream.get(), &read_error);
  stream.Reset();
  if (hr != S_OK) {
    parent->DestroyElement(target.c_str());
    if (read_error != 0) return FailWith(source, std::strerror(read_error));
    return Fail(file, hr, where);
  }
  if (exists) {
    hr = parent->DestroyElement(leaf.c_str());
    if (FAILED(hr)) {
      parent->DestroyElement(target.c_str());
      return Fail(file, hr, where);
    }
    hr = parent->RenameElement(target.c_str(), leaf.c_str());
    if (FAILED(hr)) return Fail(file, hr, where);
  }
  return CommitRoot(file, root.get());
}

int RunMkdir(const Args& args) {
  const std::string& file = args.positional[0];
  std::vector<std::u16string> parent_path;
  std::u16string leaf;
  std::string error;
  if (!ParseElementPath(args.positional[1], &parent_path, &leaf, &error))
    return UsageError("mkdir", error);
  bool parents = args.Has("-p");
  Ref<IStorage> root;
  Ref<IStorage> parent;
  if (int status = OpenParent(file, parent_path, parents, &root, &parent); status != kExitOk)
    return status;
  Ref<IStorage> created;
  HRESULT hr = parent->CreateStorage(leaf.c_str(), kWrite, 0, 0, created.Out());
  if (hr == STG_E_FILEALREADYEXISTS && parents) {
    std::uint32_t type = 0;
    if (SUCCEEDED(ElementType(parent.get(), leaf, &type)) && type == STGTY_STORAGE) return kExitOk;
  }
  if (FAILED(hr)) return Fail(file, hr, Joined(parent_path, leaf));
  created.Reset();
  return CommitRoot(file, root.get());
}

int RunRm(const Args& args) {
  const std::string& file = args.positional[0];
  std::vector<std::u16string> parent_path;
  std::u16string leaf;
  std::string error;
  if (!ParseElementPath(args.positional[1], &parent_path, &leaf, &error))
    return UsageError("rm", error);
  std::string where = Joined(parent_path, leaf);
  Ref<IStorage> root;
  Ref<IStorage> parent;
  if (int status = OpenParent(file, parent_path, false, &root, &parent); status != kExitOk)
    return status;
  std::uint32_t type = 0;
  HRESULT hr = ElementType(parent.get(), leaf, &type);
  if (FAILED(hr)) return Fail(file, hr, where);
  if (type == STGTY_STORAGE && !args.Has("-r"))
    return FailWith(file, where + " is a storage (use -r to destroy it with its content)");
  hr = parent->DestroyElement(leaf.c_str());
  if (FAILED(hr)) return Fail(file, hr, where);
  return CommitRoot(file, root.get());
}

int RunMv(const Args& args) {
  const std::string& file = args.positional[0];
  std::vector<std::u16string> parent_path;
  std::u16string leaf;
  std::string error;
  if (!ParseElementPath(args.positional[1], &parent_path, &leaf, &error))
    return UsageError("mv", error);
  const std::string& new_text = args.positional[2];
  auto new_name = ParseName(new_text);
  if (!new_name || new_text.find('/') != std::string::npos)
    return UsageError("mv", "NEWNAME must be one name, not a path: '" + new_text + "'");
  Ref<IStorage> root;
  Ref<IStorage> parent;
  if (int status = OpenParent(file, parent_path, false, &root, &parent); status != kExitOk)
    return status;
  HRESULT hr = parent->RenameElement(leaf.c_str(), new_name->c_str());
  if (hr == STG_E_FILEALREADYEXISTS || hr == STG_E_INVALIDNAME)
    return Fail(file, hr, Joined(parent_path, *new_name));
  if (FAILED(hr)) return Fail(file, hr, Joined(parent_path, leaf));
  return CommitRoot(file, root.get());
}

}  // namespace stgtool
