// ls, tree and cat: the commands that show what a file holds.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "commands.h"
#include "common.h"
#include "names.h"

namespace stgtool {
namespace {

void PrintLong(const STATSTG& s, const std::string& name) {
  std::string clsid = ClsidText(s.clsid);
  std::printf("%-7s %12" PRIu64 " %-19s %-36s %s\n", s.type == STGTY_STORAGE ? "storage" : "stream",
              s.cbSize, TimeText(s.mtime).c_str(), clsid.empty() ? "-" : clsid.c_str(),
              name.c_str());
}

// Prints the elements of `storage` (at `path`), each storage followed by its own. A storage
// that cannot be opened or listed is reported and skipped; returns false when any was.
bool PrintTree(const std::string& file, IStorage* storage, std::vector<std::u16string>* path) {
  std::vector<Stat> elements;
  HRESULT hr = ListElements(storage, &elements);
  if (FAILED(hr)) {
    Fail(file, hr, JoinPath(*path));
    return false;
  }
  bool ok = true;
  std::string indent(2 * (path->size() + 1), ' ');
  for (const Stat& e : elements) {
    bool is_storage = e.type == STGTY_STORAGE;
    std::printf("%s%s%s\n", indent.c_str(), EscapeName(e.Name()).c_str(), is_storage ? "/" : "");
    if (!is_storage) continue;
    path->push_back(e.Name());
    Ref<IStorage> child;
    hr = storage->OpenStorage(path->back().c_str(), nullptr, kReadChild, nullptr, 0, child.Out());
    if (FAILED(hr)) {
      Fail(file, hr, JoinPath(*path));
      ok = false;
    } else if (!PrintTree(file, child.get(), path)) {
      ok = false;
    }
    path->pop_back();
  }
  return ok;
}

bool WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int RunLs(const Args& args) {
  const std::string& file = args.positional[0];
  PathArg path;
  int status = kExitOk;
  if (!ParsePathArgument("ls", args.positional.size() > 1 ? args.positional[1] : "", &path,
                         &status))
    return status;
  Ref<IStorage> root;
  HRESULT hr = OpenRoot(file, false, &root);
  if (FAILED(hr)) return Fail(file, hr);

  Ref<IStorage> storage;
  std::size_t failed = 0;
  hr = OpenStoragePath(root.get(), path.names, false, &storage, false, &failed);
  if (hr == STG_E_INVALIDFUNCTION && failed + 1 == path.names.size()) {
    // PATH names a stream: show that one element, as ls does for a file.
    std::vector<std::u16string> parent_path(path.names.begin(), path.names.end() - 1);
    Ref<IStorage> parent;
    Ref<IStream> stream;
    Stat s;
    HRESULT shr = OpenStoragePath(root.get(), parent_path, false, &parent);
    if (SUCCEEDED(shr))
      shr = parent->OpenStream(path.names.back().c_str(), nullptr, kReadChild, 0, stream.Out());
    if (SUCCEEDED(shr)) shr = stream->Stat(&s, STATFLAG_NONAME);
    if (FAILED(shr)) return Fail(file, shr, path.text);
    std::string name = EscapeName(path.names.back());
    if (args.Has("-l"))
      PrintLong(s, name);
    else
      std::printf("%s\n", name.c_str());
    return kExitOk;
  }
  if (FAILED(hr)) return FailPath("ls", file, hr, path, failed);

  std::vector<Stat> elements;
  hr = ListElements(storage.get(), &elements);
  if (FAILED(hr)) return Fail(file, hr, path.text);
  for (const Stat& e : elements) {
    std::string name = EscapeName(e.Name());
    if (args.Has("-l"))
      PrintLong(e, name);
    else
      std::printf("%s\n", name.c_str());
  }
  return kExitOk;
}

int RunTree(const Args& args) {
  if (args.Has("--json")) return RunTreeJson(args);
  if (args.Has("--sha256")) return UsageError("tree", "--sha256 needs --json");
  const std::string& file = args.positional[0];
  Ref<IStorage> root;
  HRESULT hr = OpenRoot(file, false, &root);
  if (FAILED(hr)) return Fail(file, hr);
  std::printf("/\n");
  std::vector<std::u16string> path;
  return PrintTree(file, root.get(), &path) ? kExitOk : kExitFailure;
}

int RunCat(const Args& args) {
  const std::string& file = args.positional[0];
  PathArg path;
  int status = kExitOk;
  if (!ParsePathArgument("cat", args.positional[1], &path, &status)) return status;
  if (path.names.empty()) return FailWith(file, "the root is a storage, not a stream");
  Ref<IStorage> root;
  HRESULT hr = OpenRoot(file, false, &root);
  if (FAILED(hr)) return Fail(file, hr);
  std::vector<std::u16string> parent_path(path.names.begin(), path.names.end() - 1);
  Ref<IStorage> parent;
  std::size_t failed = 0;
  hr = OpenStoragePath(root.get(), parent_path, false, &parent, false, &failed);
  if (FAILED(hr)) return FailPath("cat", file, hr, path, failed);
  Ref<IStream> stream;
  hr = parent->OpenStream(path.names.back().c_str(), nullptr, kReadChild, 0, stream.Out());
  std::uint32_t type = 0;
  if (hr == STG_E_FILENOTFOUND && SUCCEEDED(ElementType(parent.get(), path.names.back(), &type)))
    return FailNotStream(file, path.text);
  if (FAILED(hr)) return Fail(file, hr, path.text);
  std::fflush(stdout);
  bool out_failed = false;
  int out_error = 0;
  hr = CopyStreamOut(stream.get(), [&](const unsigned char* data, std::uint32_t size) {
    out_failed = !WriteAll(STDOUT_FILENO, data, size);
    out_error = errno;
    return !out_failed;
  });
  if (out_failed) return FailWriteOutput(out_error);
  if (FAILED(hr)) return Fail(file, hr, path.text);
  return kExitOk;
}

}  // namespace stgtool
