// Locking between processes: while one process has a file open for writing, a second writer
// (through the service, or `stgtool` changing the file) is refused with a share violation and
// changes nothing; readers (the service, `stgtool ls`, `cat`, `tree`, `check`, `export`) open
// the file beside the writer, take no lock and find every change the writer's calls have
// returned; and when the writer is done the file is sound and holds all of its changes.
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
  Command tree = RunStg({"tree", path});
  EXPECT_EQ(tree.status, 0) << tree.err;
  EXPECT_NE(tree.out.find("Held"), std::string::npos) << tree.out;
  Command check = RunStg({"check", path});
  EXPECT_EQ(check.status, 0) << check.err;
  const std::string out_dir = dir.File("exported");
  Command exported = RunStg({"export", path, out_dir});
  EXPECT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(ReadFile(out_dir + "/Held"), Bytes({'f', 'i', 'r', 's', 't'}));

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

// Readers open beside a writer without a lock, so a writer may commit while they read: a
// reader's whole walk (open, list, read every stream) must give one committed state, or the
// "in use" status somewhere, never a mix of states, another failure or a crash. The writer
// commits whole rounds in transactions: in round r every stream holds r's bytes.
TEST(Locking, ReadersBesideACommittingWriterSeeOneWholeStateOrInUse) {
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
  constexpr int kRounds = 150;
  // The content of round r: streams S0..S5 on both sides of the mini cutoff (S2 only in
  // rounds not divisible by 3), and D/T.
  auto round = [](int r) {
    std::map<std::string, std::string> streams;
    for (int k = 0; k < 6; ++k) {
      if (k == 2 && r % 3 == 0) continue;
      std::string name = "S";
      name.push_back(static_cast<char>('0' + k));
      streams[name] = std::string(static_cast<std::size_t>(300 + 997 * k + 41 * (r % 7)),
                                  static_cast<char>('a' + r % 26));
    }
    streams["D/T"] =
        std::string(static_cast<std::size_t>(100 + r), static_cast<char>('A' + r % 26));
    return streams;
  };
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t writer = ::fork();
  if (writer == 0) {
    ::close(ready[0]);
    IStorage* root = nullptr;
    if (StgOpenStorage(name.c_str(), nullptr,
                       STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED, nullptr, 0,
                       &root) != S_OK)
      ::_exit(1);
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    const std::uint32_t create = STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE;
    for (int r = 0; r < kRounds; ++r) {
      if (r % 3 == 0) root->DestroyElement(u"S2");
      for (const auto& [stream, data] : round(r)) {
        IStorage* in = root;
        IStorage* sub = nullptr;
        std::u16string leaf = U16(stream);
        if (stream[0] == 'D') {
          if (root->OpenStorage(u"D", nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                                &sub) != S_OK &&
              root->CreateStorage(u"D", create, 0, 0, &sub) != S_OK)
            ::_exit(3);
          in = sub;
          leaf = u"T";
        }
        IStream* s = nullptr;
        if (in->CreateStream(leaf.c_str(), create, 0, 0, &s) != S_OK) ::_exit(4);
        std::uint32_t n = 0;
        if (s->Write(data.data(), static_cast<std::uint32_t>(data.size()), &n) != S_OK) ::_exit(5);
        s->Release();
        if (sub != nullptr) sub->Release();
      }
      if (root->Commit(STGC_DEFAULT) != S_OK) ::_exit(6);
    }
    root->Release();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the writer did not open the file";
  ::close(ready[0]);
  int status = 0, whole = 0, in_use = 0;
  while (::waitpid(writer, &status, WNOHANG) == 0) {
    IStorage* root = nullptr;
    HRESULT hr = OpenRead(path, &root);
    if (hr == STG_E_INUSE) {
      ++in_use;
      continue;
    }
    ASSERT_EQ(hr, S_OK);
    std::map<std::string, Seen> seen = WalkAll(root);
    root->Release();
    bool busy = false;
    std::map<std::string, std::string> got;
    for (const auto& [p, one] : seen) {
      if (one.status == STG_E_INUSE) busy = true;
      ASSERT_TRUE(one.status == S_OK || one.status == STG_E_INUSE)
          << p << " gave " << std::hex << one.status;
      if (one.type == STGTY_STREAM) got[p] = one.data;
    }
    if (busy) {
      ++in_use;
      continue;
    }
    bool one_state = got.empty();  // before the first commit the file is empty
    for (int r = 0; r < kRounds && !one_state; ++r) one_state = got == round(r);
    ASSERT_TRUE(one_state) << "a reader saw streams of two states mixed";
    ++whole;
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  EXPECT_GT(whole, 0);
  std::printf("whole states read: %d, in use: %d\n", whole, in_use);
  IStorage* root = nullptr;
  ASSERT_EQ(OpenRead(path, &root), S_OK);
  std::map<std::string, Seen> seen = WalkAll(root);
  root->Release();
  std::map<std::string, std::string> last;
  for (const auto& [p, one] : seen)
    if (one.type == STGTY_STREAM) last[p] = one.data;
  EXPECT_EQ(last, round(kRounds - 1));
}

}  // namespace
}  // namespace robust
