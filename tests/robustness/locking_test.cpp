// Locking between processes: while one process has a file open for writing, a second writer
// (through the service, or `stgtool` changing the file) is refused with a share violation and
// changes nothing; readers (the service, `stgtool ls`, `stgtool cat`) open the file beside the
// writer and find every change the writer's calls have returned; and when the writer is
// done the file is sound and holds all of its changes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "compound-file/inspect.h"
#include "robust_util.h"

namespace robust {
namespace {

struct Command {
  int status = -1;
  std::string out, err;
};

Command RunStg(const std::vector<std::string>& args) {
  int out = -1, err = -1;
  pid_t pid = Spawn(STG_TOOL, args, &out, &err);
  if (pid < 0) return {};
  Command c;
  char buf[512];
  ssize_t got;
  while ((got = ::read(out, buf, sizeof buf)) > 0) c.out.append(buf, static_cast<std::size_t>(got));
  while ((got = ::read(err, buf, sizeof buf)) > 0) c.err.append(buf, static_cast<std::size_t>(got));
  ::close(out);
  ::close(err);
  int status = 0;
  ::waitpid(pid, &status, 0);
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return c;
}

// A writer in another process: creates stream "Held" with "first", says so on `ready`, waits
// for a byte on `go`, writes "second" into stream "Later", releases the file and exits.
pid_t StartWriter(const std::string& path, int* ready, int* go) {
  int r[2], g[2];
  if (::pipe(r) != 0 || ::pipe(g) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(r[0]);
    ::close(g[1]);
    std::u16string name = U16(path);
    IStorage* root = nullptr;
    if (StgOpenStorage(name.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                       &root) != S_OK)
      ::_exit(1);
    auto put = [&](const char16_t* stream, const char* text) {
      IStream* s = nullptr;
      if (root->CreateStream(stream, STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0, 0,
                             &s) != S_OK)
        ::_exit(2);
      std::uint32_t n = 0;
      if (s->Write(text, static_cast<std::uint32_t>(std::strlen(text)), &n) != S_OK) ::_exit(3);
      s->Release();
    };
    put(u"Held", "first");
    char c = 'r';
    if (::write(r[1], &c, 1) != 1 || ::read(g[0], &c, 1) != 1) ::_exit(4);
    put(u"Later", "second");
    root->Release();
    ::_exit(0);
  }
  ::close(r[1]);
  ::close(g[0]);
  *ready = r[0];
  *go = g[1];
  return pid;
}

TEST(Locking, ASecondWriterIsRefusedAndNothingIsCorrupted) {
  TempDir dir;
  const std::string path = dir.File("locked.cfb");
  {
    IStorage* root = nullptr;
    std::u16string name = U16(path);
    ASSERT_EQ(StgCreateDocfile(name.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0,
                               &root),
              S_OK);
    root->Release();
  }
  int ready = -1, go = -1;
  pid_t writer = StartWriter(path, &ready, &go);
  ASSERT_GT(writer, 0);
  char c = 0;
  ASSERT_EQ(::read(ready, &c, 1), 1) << "the writer did not open the file";

  // A second writer through the service.
  IStorage* second = nullptr;
  std::u16string name = U16(path);
  EXPECT_EQ(StgOpenStorage(name.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                           &second),
            STG_E_SHAREVIOLATION);
  EXPECT_EQ(second, nullptr);

  // A second writer through the tool: the share-violation message naming the file.
  const std::string src = dir.File("src.txt");
  WriteFile(src, Bytes{'x'});
  Command put = RunStg({"put", path, "Intruder", src});
  EXPECT_EQ(put.status, 1);
  EXPECT_NE(put.err.find(path), std::string::npos) << put.err;
  EXPECT_NE(put.err.find("in use by another program"), std::string::npos) << put.err;

  // What is on disk while the writer holds the file is already a sound file with the
  // writer's returned change, and readers open it beside the writer: through the service,
  // and `stgtool ls` / `stgtool cat` in another process.
  IStorage* snapshot = nullptr;
  ASSERT_EQ(OpenRead(path, &snapshot), S_OK);
  std::map<std::string, Seen> early = WalkAll(snapshot);
  snapshot->Release();
  EXPECT_EQ(early.size(), 1u);
  EXPECT_EQ(early["Held"].data, "first");
  Command ls = RunStg({"ls", path});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, "Held\n");
  Command cat = RunStg({"cat", path, "Held"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, "first");

  ASSERT_EQ(::write(go, &c, 1), 1);
  int status = 0;
  ::waitpid(writer, &status, 0);
  ::close(ready);
  ::close(go);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;

  IStorage* root = nullptr;
  ASSERT_EQ(OpenRead(path, &root), S_OK);
  std::map<std::string, Seen> seen = WalkAll(root);
  root->Release();
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen["Held"].data, "first");
  EXPECT_EQ(seen["Later"].data, "second");
  StgCheckReport report;
  ASSERT_EQ(StgCheckFile(name.c_str(), &report), S_OK);
  for (const StgCheckFinding& f : report.findings)
    if (f.severity == StgCheckSeverity::kFault) ADD_FAILURE() << f.message;

  // Once the writer is gone, the file opens for writing again.
  ASSERT_EQ(StgOpenStorage(name.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                           &root),
            S_OK);
  root->Release();
}

// Readers open beside a writer without a lock, so the bytes may change while they read:
// every call must still return (a status, never a crash), and once the writer is done a
// reader finds exactly what it left.
TEST(Locking, ReadersBesideAChangingWriterGetStatusesNeverCrashes) {
  TempDir dir;
  const std::string path = dir.File("busy.cfb");
  const std::u16string name = U16(path);
  {
    IStorage* root = nullptr;
    ASSERT_EQ(StgCreateDocfile(name.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0,
                               &root),
              S_OK);
    root->Release();
  }
  // Stream k of round r holds `r` repeated, in sizes on both sides of the mini cutoff.
  auto content = [](int k, int r) {
    return std::string(static_cast<std::size_t>(300 + 997 * k), 'a' + r % 26);
  };
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t writer = ::fork();
  if (writer == 0) {
    ::close(ready[0]);
    IStorage* root = nullptr;
    if (StgOpenStorage(name.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                       &root) != S_OK)
      ::_exit(1);
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    for (int r = 0; r < 200; ++r) {
      if (r % 7 == 3) root->DestroyElement(u"S2");
      for (int k = 0; k < 8; ++k) {
        std::u16string stream = u"S";
        stream.push_back(static_cast<char16_t>(u'0' + k));
        IStream* s = nullptr;
        if (root->CreateStream(stream.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE,
                               0, 0, &s) != S_OK)
          ::_exit(3);
        std::string data = content(k, r);
        std::uint32_t n = 0;
        if (s->Write(data.data(), static_cast<std::uint32_t>(data.size()), &n) != S_OK) ::_exit(4);
        s->Release();
      }
    }
    root->Release();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the writer did not open the file";
  ::close(ready[0]);
  int status = 0, opened = 0;
  while (::waitpid(writer, &status, WNOHANG) == 0) {
    IStorage* root = nullptr;
    if (OpenRead(path, &root) != S_OK) continue;  // caught in the middle of a change
    ++opened;
    WalkAll(root);  // statuses or bytes, whatever they are
    root->Release();
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  EXPECT_GT(opened, 0);
  IStorage* root = nullptr;
  ASSERT_EQ(OpenRead(path, &root), S_OK);
  std::map<std::string, Seen> seen = WalkAll(root);
  root->Release();
  ASSERT_EQ(seen.size(), 8u);
  for (int k = 0; k < 8; ++k) {
    std::string path = "S";
    path.push_back(static_cast<char>('0' + k));
    const Seen& one = seen[path];
    EXPECT_EQ(one.status, S_OK) << k;
    EXPECT_EQ(one.data, content(k, 199)) << k;
  }
}

}  // namespace
}  // namespace robust
