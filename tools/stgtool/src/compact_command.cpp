// compact: rewrites a file without free space. The copy goes into a new file beside the old
// one; only when it is complete, durable and checked does it take the old one's name, in
// one rename. Until then the old file is untouched, and a failure or a stop leaves it as it
// was. From its first read of the old file until the copy has taken its place, compact
// holds the writers' lock on it, so no change can slip in and be lost with the old file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "common.h"
#include "compound-file/inspect.h"
#include "file_facts.h"
#include "folder.h"
#include "names.h"
#include "progress.h"
#include "sibling_file.h"
#include "stop.h"

namespace stgtool {
namespace {

// Copies the elements of `from` into `to`, with their classes, state bits and times, and
// under their exact names (names other writers gave, with ':' or '!', included).
HRESULT CopyElements(IStorage* from, IStorage* to, std::vector<std::u16string>* path,
                     Progress* progress) {
  std::vector<Stat> elements;
  HRESULT hr = ListElements(from, &elements);
  if (FAILED(hr)) return hr;
  for (const Stat& e : elements) {
    path->push_back(e.Name());
    if (e.type == STGTY_STORAGE) {
      Ref<IStorage> source;
      Ref<IStorage> copy;
      hr = from->OpenStorage(e.pwcsName, nullptr, kReadChild, nullptr, 0, source.Out());
      if (SUCCEEDED(hr)) hr = to->CreateStorage(e.pwcsName, kWrite, 0, 0, copy.Out());
      if (SUCCEEDED(hr) && !(e.clsid == CLSID{})) hr = copy->SetClass(e.clsid);
      if (SUCCEEDED(hr) && e.grfStateBits != 0) hr = copy->SetStateBits(e.grfStateBits, ~0u);
      if (SUCCEEDED(hr)) hr = CopyElements(source.get(), copy.get(), path, progress);
      copy.Reset();
      // Times last: filling a storage changes its modified time.
      if (SUCCEEDED(hr)) hr = to->SetElementTimes(e.pwcsName, &e.ctime, nullptr, &e.mtime);
    } else {
      Ref<IStream> source;
      Ref<IStream> copy;
      hr = from->OpenStream(e.pwcsName, nullptr, kReadChild, 0, source.Out());
      if (SUCCEEDED(hr)) hr = to->CreateStream(e.pwcsName, kWrite, 0, 0, copy.Out());
      if (SUCCEEDED(hr) && e.cbSize > 0) hr = copy->SetSize(e.cbSize);
      if (SUCCEEDED(hr)) {
        hr = CopyStreamOut(source.get(), [&](const unsigned char* data, std::uint32_t size) {
          progress->Add(size);
          std::uint32_t written = 0;
          return SUCCEEDED(copy->Write(data, size, &written)) && written == size;
        });
      }
      copy.Reset();
      if (SUCCEEDED(hr)) hr = SetStreamFacts(to, e.pwcsName, e);
    }
    if (FAILED(hr)) return hr;
    path->pop_back();
  }
  return S_OK;
}

}  // namespace

int RunCompact(const Args& args) {
  const std::string& file = args.positional[0];
  double wait = 0;
  int status = kExitOk;
  if (!ParseWait("compact", args, &wait, &status)) return status;
  // Through a symbolic link, the file it names is the one to replace, in its own folder.
  char* resolved = ::realpath(file.c_str(), nullptr);
  if (resolved == nullptr) return Fail(file, STG_E_FILENOTFOUND);
  const std::string target = resolved;
  std::free(resolved);

  // Opened as a writer, and so locked against other writers, from the first read on. No
  // change is made through it: releasing it writes nothing.
  Ref<IStorage> source;
  HRESULT hr = OpenWaiting(target, kWrite | STGM_TRANSACTED, wait, &source);
  if (FAILED(hr)) return FailOpen(file, hr, wait);
  Fd original(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat original_stat {};
  if (original.get() < 0 || ::fstat(original.get(), &original_stat) != 0)
    return FailWith(file, std::strerror(errno));
  // The copy takes this name only: the file's other names would keep the old file.
  if (original_stat.st_nlink > 1)
    return FailWith(file, "has " + std::to_string(original_stat.st_nlink) +
                              " hard links, which a compacted copy would split (only this name "
                              "would get it); not compacted");

  // The copy goes through the service, which shows storages and streams only: a file with
  // entries of other kinds would lose them, so it is left alone.
  std::u16string file16;
  if (!FileName16(target, &file16)) return Fail(file, STG_E_INVALIDNAME);
  StgFileInfo info;
  hr = StgReadFileInfo(file16.c_str(), &info);
  if (FAILED(hr)) return Fail(file, hr);
  if (info.other_elements > 0)
    return FailWith(file, "holds " + std::to_string(info.other_elements) +
                              " element(s) of a kind other than storage or stream, which a copy "
                              "would lose; not compacted");
  Stat root_stat;
  hr = source->Stat(&root_stat, STATFLAG_NONAME);
  if (FAILED(hr)) return Fail(file, hr);

  int fd = -1;
  SiblingFile sibling(target, "compact", &fd);  // removed on every return below but the last
  const std::string& temp = sibling.path();
  if (temp.empty()) return FailWith(FolderOf(target), std::strerror(errno));
  Fd copy_fd(fd);
  // The copy is the file from now on: it gets its owner, permissions and extended
  // attributes, or the file stays as it is.
  std::string what;
  if (!CopyFileFacts(original.get(), copy_fd.get(), &what))
    return FailWith(file, "the copy cannot keep " + what + "; not compacted");

  std::u16string temp16;
  if (!FileName16(temp, &temp16)) return Fail(file, STG_E_INVALIDNAME);
  {
    Ref<IStorage> copy;
    // Built in one go: nobody reads the copy before it is complete and checked. Of the
    // file's version, and with its commit counter: the copy is the same file, only tighter,
    // and compacting it again gives the same bytes.
    hr = StgCreateDocfileEx(temp16.c_str(), kWrite | STGM_CREATE | STGM_SIMPLE, info.sector_size,
                            copy.Out());
    if (FAILED(hr)) return Fail(temp, hr);
    hr = StgSetCommitCounter(copy.get(), info.commit_counter);
    if (SUCCEEDED(hr) && !(root_stat.clsid == CLSID{})) hr = copy->SetClass(root_stat.clsid);
    if (SUCCEEDED(hr) && root_stat.grfStateBits != 0)
      hr = copy->SetStateBits(root_stat.grfStateBits, ~0u);
    std::uint64_t total = 0;
    if (FAILED(StreamBytes(source.get(), &total))) total = 0;
    Progress progress(ShowProgress(args), total);
    std::vector<std::u16string> path;
    if (SUCCEEDED(hr)) hr = CopyElements(source.get(), copy.get(), &path, &progress);
    if (FAILED(hr)) return Fail(file, hr, path.empty() ? std::string() : JoinPath(path));
    // The root's own times: a null name is the storage itself.
    copy->SetElementTimes(nullptr, &root_stat.ctime, nullptr, &root_stat.mtime);
    hr = copy->Commit(STGC_DEFAULT);
    if (FAILED(hr)) return Fail(temp, hr);
  }  // the last release makes the copy durable

  StgCheckReport report;
  hr = StgCheckFile(temp16.c_str(), &report);
  if (FAILED(hr)) return Fail(temp, hr);
  if (report.HasFault()) {
    for (const StgCheckFinding& f : report.findings)
      if (f.severity == StgCheckSeverity::kFault)
        std::fprintf(stderr, "stgtool: %s: fault in the copy: %s\n", ShownFile(temp).c_str(),
                     f.message.c_str());
    return FailWith(file, "the compacted copy failed its check; the file is unchanged");
  }
  // A file another writer laid out tighter than this copy stays as it is.
  struct stat copy_stat {};
  if (::fstat(copy_fd.get(), &copy_stat) != 0) return FailWith(temp, std::strerror(errno));
  if (copy_stat.st_size > original_stat.st_size) return kExitOk;

  if (StopSignal() != 0) return Fail(file, kStopped);
  if (!sibling.Install(target, true)) return FailWith(file, std::strerror(errno));
  return kExitOk;  // the lock on the old file goes with `source`, after the rename
}

}  // namespace stgtool
