// The public service: files, modes, locking, handles, sharing, Stat and enumeration.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "compound-file/inspect.h"

#include "test_util.h"

namespace cf_test {
namespace {

// Deleter that gives back one reference instead of deleting the object, since a storage or stream
// lives on while other references to it exist. A Ref therefore ends one handle, not necessarily
// the document behind it.
struct Releaser {
  void operator()(IUnknown* p) const {
    if (p != nullptr) p->Release();
  }
};
// Owns exactly one reference. The calls under test hand out raw pointers, so a result is received
// in a raw variable first and then wrapped once; wrapping the same pointer twice would release it
// twice.
template <typename T>
using Ref = std::unique_ptr<T, Releaser>;

// Copies the name and frees nothing: the caller still owes CoTaskMemFree for pwcsName, and must
// call this before freeing it. A null pwcsName, as a Stat with STATFLAG_NONAME leaves, gives an
// empty string.
std::u16string Name(const STATSTG& st) {
  return st.pwcsName ? std::u16string(st.pwcsName) : u"";
}

// GoogleTest builds a new fixture for each test, so the tests do not share dir_. Ref locals of a
// test body are destroyed before the fixture, which closes their files before dir_ goes.
class ServiceTest : public ::testing::Test {
 protected:
  // The default mode replaces a file of that name, where 0x12 would refuse it (see CreateModes).
  // It checks with EXPECT because ASSERT cannot be used in a function that returns a value. A
  // caller that ignores the result closes the new file at once and leaves it unlocked on disk.
  Ref<IStorage> Create(const std::string& name, std::uint32_t mode = 0x1012) {
    IStorage* storage = nullptr;
    EXPECT_EQ(StgCreateDocfile(dir_.File16(name).c_str(), mode, 0, &storage), S_OK);
    return Ref<IStorage>(storage);
  }
  // The old handle in `out` is released after the open has been tried, not before. A test that
  // reopens a file for writing through the same Ref must reset it first, or its own earlier handle
  // would still hold the writer's lock during the attempt.
  HRESULT Open(const std::string& name, std::uint32_t mode, Ref<IStorage>* out) {
    IStorage* storage = nullptr;
    HRESULT hr = StgOpenStorage(dir_.File16(name).c_str(), nullptr, mode, nullptr, 0, &storage);
    out->reset(storage);
    return hr;
  }
  // The stream returned stands just past the data, so a further Write appends to it. An existing
  // element of that name is replaced, and empty data makes a stream of length zero. Callers that
  // ignore the result release the handle at the end of the statement, which leaves the element
  // free to be opened again.
  static Ref<IStream> MakeStream(IStorage* storage, const char16_t* name, const std::string& data) {
    IStream* s = nullptr;
    EXPECT_EQ(storage->CreateStream(name, 0x1012, 0, 0, &s), S_OK);
    std::uint32_t n = 0;
    if (s && !data.empty()) {
      EXPECT_EQ(s->Write(data.data(), static_cast<std::uint32_t>(data.size()), &n), S_OK);
    }
    return Ref<IStream>(s);
  }
  static std::string ReadAll(IStream* s) {
    // Rewinding first makes the result independent of where earlier reads or writes left the
    // stream. The position is at the end afterwards.
    EXPECT_EQ(s->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
    std::string out;
    char buf[1000];
    std::uint32_t got = 0;
    // A short read is still S_OK, so the end shows as a read of zero bytes: a stream of 2500 bytes
    // comes back as 1000, 1000, 500 and 0.
    do {
      EXPECT_EQ(s->Read(buf, sizeof(buf), &got), S_OK);
      out.append(buf, got);
    } while (got > 0);
    return out;
  }
  // Everything the file `name` holds, read by a fresh read-only open: "path" -> bytes, or
  // "<storage>".
  std::map<std::u16string, std::string> Contents(const std::string& name) {
    std::map<std::u16string, std::string> out;
    Ref<IStorage> root;
    EXPECT_EQ(Open(name, 0x10, &root), S_OK);
    if (root != nullptr) ListInto(root.get(), u"", &out);
    return out;
  }
  // Walks the storage depth first and adds to `out` without clearing it. Each level puts its own
  // name and a slash before the names below, so stream S in storage B in storage A gets the key
  // "A/B/S". The ASSERT returns from this helper alone; the calling test goes on with what was
  // collected so far.
  static void ListInto(IStorage* storage, const std::u16string& prefix,
                       std::map<std::u16string, std::string>* out) {
    IEnumSTATSTG* e = nullptr;
    ASSERT_EQ(storage->EnumElements(0, nullptr, 0, &e), S_OK);
    STATSTG st;
    // Asking for one element allows a null count pointer, because the return code already says
    // whether an element came back. S_FALSE at the end stops the loop.
    while (e->Next(1, &st, nullptr) == S_OK) {
      std::u16string name = Name(st);
      // The copy in `name` is taken before this, as both opens below still need the name.
      CoTaskMemFree(st.pwcsName);
      if (st.type == STGTY_STORAGE) {
        (*out)[prefix + name] = "<storage>";
        IStorage* sub = nullptr;
        EXPECT_EQ(storage->OpenStorage(name.c_str(), nullptr, 0x10, nullptr, 0, &sub), S_OK);
        if (sub != nullptr) {
          ListInto(sub, prefix + name + u"/", out);
          // This reference came from OpenStorage above; the recursive call only borrowed it.
          sub->Release();
        }
      } else {
        IStream* s = nullptr;
        EXPECT_EQ(storage->OpenStream(name.c_str(), nullptr, 0x10, 0, &s), S_OK);
        if (s != nullptr) {
          (*out)[prefix + name] = ReadAll(s);
          s->Release();
        }
      }
    }
    e->Release();
  }
  TempDir dir_;
};

// The two sizes lie on either side of the format's 4096-byte cutoff: 100 bytes are kept in the
// mini stream, 70000 bytes in ordinary sectors. One stream is in the root and one a level down, so
// both lookups are exercised as well.
TEST_F(ServiceTest, CreateWriteReopenRead) {
  const std::string small = Pattern(100), big = Pattern(70000, 2);
  {
    // The block ends the writing root's life before the file is opened again, so the checks below
    // read through a new document and not the one that wrote the data.
    Ref<IStorage> root = Create("a.cfb");
    MakeStream(root.get(), u"Small", small);
    IStorage* sub = nullptr;
    ASSERT_EQ(root->CreateStorage(u"Sub", 0x12, 0, 0, &sub), S_OK);
    MakeStream(sub, u"Big", big);
    sub->Release();
  }
  Ref<IStorage> root;
  ASSERT_EQ(Open("a.cfb", 0x10, &root), S_OK);
  IStream* s = nullptr;
  ASSERT_EQ(root->OpenStream(u"SMALL", nullptr, 0x10, 0, &s), S_OK);  // any case
  EXPECT_EQ(ReadAll(s), small);
  s->Release();
  IStorage* sub = nullptr;
  ASSERT_EQ(root->OpenStorage(u"sub", nullptr, 0x10, nullptr, 0, &sub), S_OK);
  ASSERT_EQ(sub->OpenStream(u"Big", nullptr, 0x10, 0, &s), S_OK);
  EXPECT_EQ(ReadAll(s), big);
  s->Release();
  sub->Release();
}

TEST_F(ServiceTest, OpenFailures) {
  // The returned Ref is dropped at once, so the file is valid and unlocked when the table runs.
  // Its rows then fail for their mode alone.
  Create("ok.cfb");
  { std::ofstream(dir_.File("text.txt")) << std::string(600, 'x'); }
  { std::ofstream(dir_.File("empty")); }
  struct Case {
    const char* file;
    std::uint32_t mode;
    HRESULT expected;
  } cases[] = {
      {"missing.cfb", 0x12, STG_E_FILENOTFOUND},
      {"nodir/x.cfb", 0x12, STG_E_PATHNOTFOUND},
      {"text.txt", 0x10, STG_E_INVALIDHEADER},
      {"empty", 0x10, STG_E_INVALIDHEADER},
      {"ok.cfb", 0x1012, STG_E_INVALIDFLAG},  // create bit on open
      {"ok.cfb", 0x13, STG_E_INVALIDFLAG},
      {"ok.cfb", STGM_SIMPLE | 0x12, STG_E_INVALIDFLAG},  // only for a new file
  };
  // The 600 characters in text.txt are more than a 512-byte header, so that row fails on what the
  // header holds, while "empty" fails for having none. Mode 0x13 differs from the accepted 0x12 in
  // its lowest bit only. Whatever the cause, no storage may be handed out.
  for (const Case& c : cases) {
    Ref<IStorage> root;
    EXPECT_EQ(Open(c.file, c.mode, &root), c.expected) << c.file << " mode " << c.mode;
    EXPECT_EQ(root.get(), nullptr);
  }
}

TEST_F(ServiceTest, CreateModes) {
  Create("x.cfb");
  IStorage* storage = nullptr;
  // Without the create bit an existing file is refused and the out pointer stays null; the same
  // call with 0x1012 then replaces that file.
  EXPECT_EQ(StgCreateDocfile(dir_.File16("x.cfb").c_str(), 0x12, 0, &storage),
            STG_E_FILEALREADYEXISTS);
  EXPECT_EQ(storage, nullptr);
  EXPECT_EQ(StgCreateDocfile(dir_.File16("x.cfb").c_str(), 0x1012, 0, &storage), S_OK);
  storage->Release();
  EXPECT_EQ(StgCreateDocfile(dir_.File16("y.cfb").c_str(), 0x12, 0, &storage), S_OK);
  storage->Release();
  // Every call durable: for the root only.
  ASSERT_EQ(StgCreateDocfile(dir_.File16("d.cfb").c_str(), 0x12 | STGM_DURABLE, 0, &storage), S_OK);
  IStream* s = nullptr;
  EXPECT_EQ(storage->CreateStream(u"S", 0x12 | STGM_DURABLE, 0, 0, &s), STG_E_INVALIDFLAG);
  // The mode has no create bit, so this would report an existing element if the refused call above
  // had left a stream S behind.
  EXPECT_EQ(storage->CreateStream(u"S", 0x12, 0, 0, &s), S_OK);
  s->Release();
  storage->Release();
}

// A file built in one go (STGM_SIMPLE) is complete and sound once committed, whatever the
// building did: the directory moving as it grows, replaced and destroyed elements, a stream
// crossing the mini stream's cutoff. Later changes go straight to disk again.
TEST_F(ServiceTest, SimpleModeFileIsCompleteAtCommit) {
  // The root stays open through the whole test. The file is therefore inspected through copies,
  // and the same root can be used to show what changes after the commit.
  Ref<IStorage> root = Create("s.cfb", STGM_SIMPLE | 0x1012);
  ASSERT_NE(root, nullptr);
  IStream* bad = nullptr;
  EXPECT_EQ(root->CreateStream(u"X", STGM_SIMPLE | 0x12, 0, 0, &bad), STG_E_INVALIDFLAG);
  std::map<std::u16string, std::string> expected;  // "Storage/Stream" or "Stream" -> bytes
  for (char16_t d : std::u16string(u"ABC")) {
    IStorage* sub = nullptr;
    ASSERT_EQ(root->CreateStorage(std::u16string(1, d).c_str(), 0x12, 0, 0, &sub), S_OK);
    // With 100 streams in each of three storages, the directory has to grow many times while
    // handles to the storages are open. Names run from S00 to S99: 47 gives the digits 4 and 7,
    // hence S47.
    for (int i = 0; i < 100; ++i) {
      std::u16string name = u"S" + std::u16string(1, static_cast<char16_t>(u'0' + i / 10)) +
                            std::u16string(1, static_cast<char16_t>(u'0' + i % 10));
      // Sizes vary between 0 and 699 bytes: 0 for the first stream, 37 for the second, and 703 %
      // 700 = 3 for i = 19. All are below the cutoff, and the index as seed ties the content to
      // the stream.
      std::string data = Pattern(static_cast<std::size_t>(i * 37 % 700), i);
      MakeStream(sub, name.c_str(), data);
      expected[std::u16string(1, d) + u"/" + name] = data;
    }
    sub->Release();
  }
  // The assignment yields the stored string, so the bytes written and the bytes expected later are
  // the same object.
  MakeStream(root.get(), u"Big", expected[u"Big"] = Pattern(70000, 9));
  MakeStream(root.get(), u"Gone", Pattern(5000, 8));
  // Leaves the space of a 5000-byte stream unused in the middle of the build; check() later
  // asserts that the name is not found.
  EXPECT_EQ(root->DestroyElement(u"Gone"), S_OK);
  MakeStream(root.get(), u"Again", "old");
  MakeStream(root.get(), u"Again", expected[u"Again"] = Pattern(5000, 7));  // replaces
  {
    // 4000 bytes are under the 4096-byte cutoff and the next 1000 take the stream to 5000, so its
    // data has to move out of the mini stream. The second Write continues where MakeStream
    // stopped.
    Ref<IStream> grow = MakeStream(root.get(), u"Grow", Pattern(4000, 6));
    std::string more = Pattern(1000, 5);
    std::uint32_t n = 0;
    EXPECT_EQ(grow->Write(more.data(), 1000, &n), S_OK);
    expected[u"Grow"] = Pattern(4000, 6) + more;
  }
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);

  // What another reader finds on disk now (a copy: the builder still holds the file).
  auto check = [&] {
    std::filesystem::copy_file(dir_.File("s.cfb"), dir_.File("copy.cfb"),
                               std::filesystem::copy_options::overwrite_existing);
    StgCheckReport report;
    ASSERT_EQ(StgCheckFile(dir_.File16("copy.cfb").c_str(), &report), S_OK);
    EXPECT_FALSE(report.HasFault());
    Ref<IStorage> copy;
    ASSERT_EQ(Open("copy.cfb", 0x10, &copy), S_OK);
    // Paths here have at most one slash, so a single split is enough: "A/S07" becomes storage "A"
    // and leaf "S07", while "Big" is looked up in the root itself. `sub` owns the opened storage
    // and `in` merely points to it or to the root.
    for (const auto& [path, data] : expected) {
      std::size_t slash = path.find(u'/');
      Ref<IStorage> sub;
      IStorage* in = copy.get();
      if (slash != std::u16string::npos) {
        IStorage* p = nullptr;
        ASSERT_EQ(copy->OpenStorage(path.substr(0, slash).c_str(), nullptr, 0x10, nullptr, 0, &p),
                  S_OK);
        sub.reset(p);
        in = p;
      }
      std::u16string leaf = slash == std::u16string::npos ? path : path.substr(slash + 1);
      IStream* st = nullptr;
      ASSERT_EQ(in->OpenStream(leaf.c_str(), nullptr, 0x10, 0, &st), S_OK);
      EXPECT_EQ(ReadAll(st), data);
      st->Release();
    }
    IStream* st = nullptr;
    EXPECT_EQ(copy->OpenStream(u"Gone", nullptr, 0x10, 0, &st), STG_E_FILENOTFOUND);
  };
  check();
  // There is no second Commit before the next check: after the first one, a change must be in the
  // file as soon as its call has returned. The assignment adds the stream to what check() expects.
  MakeStream(root.get(), u"After", expected[u"After"] = "later");
  check();
}

// A copy built in one go may be given the counter of the file it is to replace; any other
// root, and the copy once committed, may not go back.
TEST_F(ServiceTest, CommitCounterOfACopy) {
  // Reads the counter from the file by name and not through an open storage, so it reports what
  // has been stored.
  const auto counter = [&](const char* name) {
    StgFileInfo info;
    EXPECT_EQ(StgReadFileInfo(dir_.File16(name).c_str(), &info), S_OK);
    return info.commit_counter;
  };
  {
    Ref<IStorage> copy = Create("c.cfb", STGM_SIMPLE | 0x1012);
    MakeStream(copy.get(), u"S", "data");
    EXPECT_EQ(StgSetCommitCounter(copy.get(), 41), S_OK);
    EXPECT_EQ(StgSetCommitCounter(nullptr, 41), STG_E_INVALIDFUNCTION);
    ASSERT_EQ(copy->Commit(STGC_DEFAULT), S_OK);
    // The same handle accepted 41 before its Commit. After it the call is refused, and the read of
    // the closed file below must still give 41 and not 7.
    EXPECT_EQ(StgSetCommitCounter(copy.get(), 7), STG_E_INVALIDFUNCTION);
  }
  EXPECT_EQ(counter("c.cfb"), 41u);
  Ref<IStorage> root = Create("d.cfb");
  EXPECT_EQ(StgSetCommitCounter(root.get(), 7), STG_E_INVALIDFUNCTION);
  root.reset();
  ASSERT_EQ(Open("c.cfb", 0x10, &root), S_OK);
  EXPECT_EQ(StgSetCommitCounter(root.get(), 7), STG_E_INVALIDFUNCTION);
  // The refused call on the read-only root must not have touched the file either.
  EXPECT_EQ(counter("c.cfb"), 41u);
}

// A transacted root: changes at any depth reach the file only with the root's Commit;
// Revert and releasing the root without Commit drop them and leave the other handles
// standing for nothing.
TEST_F(ServiceTest, TransactedRootCommitsRevertsAndDrops) {
  using Contents = std::map<std::u16string, std::string>;
  IStorage* raw = nullptr;
  ASSERT_EQ(StgCreateDocfile(dir_.File16("t.cfb").c_str(), 0x1012 | STGM_TRANSACTED, 0, &raw),
            S_OK);
  Ref<IStorage> root(raw);
  // `root` already owns the first storage, so `raw` is free to serve as the out pointer again.
  EXPECT_EQ(StgCreateDocfile(dir_.File16("u.cfb").c_str(), 0x1012 | STGM_TRANSACTED | STGM_SIMPLE,
                             0, &raw),
            STG_E_INVALIDFLAG);
  IStorage* a = nullptr;
  ASSERT_EQ(root->CreateStorage(u"A", 0x12, 0, 0, &a), S_OK);
  IStorage* b = nullptr;
  ASSERT_EQ(a->CreateStorage(u"B", 0x12 | STGM_TRANSACTED, 0, 0, &b), STG_E_INVALIDFLAG);
  // The same name without the transacted flag must succeed, which also shows that the refused call
  // created nothing. Transactions belong to the root; storages below it take part in the root's
  // one.
  ASSERT_EQ(a->CreateStorage(u"B", 0x12, 0, 0, &b), S_OK);
  MakeStream(b, u"S", Pattern(5000, 1));
  b->Release();
  a->Release();
  MakeStream(root.get(), u"R", "root");
  // The local alias Contents hides the fixture's method of that name, hence `this->`. The file is
  // opened a second time while the transacted root is still in use, and must look empty.
  EXPECT_EQ(this->Contents("t.cfb"), Contents()) << "changes reached the file before Commit";
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  const Contents committed = {
      {u"A", "<storage>"}, {u"A/B", "<storage>"}, {u"A/B/S", Pattern(5000, 1)}, {u"R", "root"}};
  EXPECT_EQ(this->Contents("t.cfb"), committed);

  // Changes, then Revert: the file and the root are back; other handles are dead.
  ASSERT_EQ(root->OpenStorage(u"A", nullptr, 0x12, nullptr, 0, &a), S_OK);
  // Destroys a storage that still has a stream in it, so Revert has to bring back a whole subtree
  // and not a single entry.
  ASSERT_EQ(a->DestroyElement(u"B"), S_OK);
  Ref<IStream> r = MakeStream(root.get(), u"New", "new");
  ASSERT_EQ(root->RenameElement(u"R", u"R2"), S_OK);
  ASSERT_EQ(root->Revert(), S_OK);
  std::uint32_t n = 0;
  EXPECT_EQ(r->Write("x", 1, &n), STG_E_REVERTED);
  EXPECT_EQ(a->CreateStorage(u"C", 0x12, 0, 0, &b), STG_E_REVERTED);
  // A reverted handle refuses its calls but still counts as a reference, and has to be released
  // like any other.
  a->Release();
  r.reset();
  EXPECT_EQ(this->Contents("t.cfb"), committed);
  Contents seen;
  // The file was compared above; this lists the root that made the changes, whose own view must
  // have gone back as well, with R under its old name and New gone.
  ListInto(root.get(), u"", &seen);
  EXPECT_EQ(seen, committed);

  // Changes, then the root released without Commit: dropped, and its children dead.
  ASSERT_EQ(root->OpenStorage(u"A", nullptr, 0x12, nullptr, 0, &a), S_OK);
  MakeStream(a, u"Later", "later");
  // Here `a` is still held, yet the document's pending changes end with the root. A direct-mode
  // root behaves differently: its children stay usable after it is released (see
  // ExclusiveElementsAndChildrenOutliveParent).
  root.reset();
  EXPECT_EQ(a->DestroyElement(u"B"), STG_E_REVERTED);
  a->Release();
  EXPECT_EQ(this->Contents("t.cfb"), committed);
}

// Dropped changes take with them what they wrote past the file's end: a transaction given
// up (Revert, or the root released without Commit) leaves the file no larger, while a
// committed one stays.
TEST_F(ServiceTest, DroppedChangesLeaveTheFileNoLarger) {
  { MakeStream(Create("g.cfb").get(), u"Small", "small"); }
  const auto size = [&] { return std::filesystem::file_size(dir_.File("g.cfb")); };
  const auto before = size();
  const std::string big = Pattern(300000, 3);
  Ref<IStorage> root;
  ASSERT_EQ(Open("g.cfb", 0x12 | STGM_TRANSACTED, &root), S_OK);
  MakeStream(root.get(), u"Big", big);
  // Pending data is already written past the old end before a Commit. The stream alone fills 586
  // sectors of 512 bytes, 300032 bytes, so the growth is more than the 300000 bytes of data.
  EXPECT_GT(size(), before + big.size());
  ASSERT_EQ(root->Revert(), S_OK);
  EXPECT_EQ(size(), before);
  MakeStream(root.get(), u"Big", big);
  root.reset();
  EXPECT_EQ(size(), before);
  EXPECT_EQ(Contents("g.cfb").count(u"Big"), 0u);

  ASSERT_EQ(Open("g.cfb", 0x12 | STGM_TRANSACTED, &root), S_OK);
  MakeStream(root.get(), u"Big", big);
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  // The size to return to is now the committed one, with Big included. Dropping More must cut the
  // file back to this point and no further.
  const auto committed = size();
  MakeStream(root.get(), u"More", big);
  root.reset();
  EXPECT_EQ(size(), committed);
  EXPECT_EQ(Contents("g.cfb").at(u"Big"), big);
}

// Writers exclude each other; readers take no lock, so they never keep a writer out and a
// writer never keeps them out.
TEST_F(ServiceTest, LockingBetweenOpeners) {
  Create("l.cfb");
  Ref<IStorage> writer, other;
  ASSERT_EQ(Open("l.cfb", 0x12, &writer), S_OK);
  // Both openers are in the same process, so the exclusion has to work between two handles of one
  // process too.
  EXPECT_EQ(Open("l.cfb", 0x12, &other), STG_E_SHAREVIOLATION);
  // A reader beside the writer sees every change whose call has returned.
  MakeStream(writer.get(), u"Done", "written");
  Ref<IStorage> beside;
  ASSERT_EQ(Open("l.cfb", 0x10, &beside), S_OK);
  IStream* s = nullptr;
  ASSERT_EQ(beside->OpenStream(u"Done", nullptr, 0x10, 0, &s), S_OK);
  EXPECT_EQ(ReadAll(s), "written");
  s->Release();
  EXPECT_EQ(beside->CreateStream(u"No", 0x1012, 0, 0, &s), STG_E_ACCESSDENIED);
  writer.reset();
  // `writer` was released just before, and `beside` is still open: a reader that came while there
  // was a writer does not hold up the next one.
  EXPECT_EQ(Open("l.cfb", 0x12, &other), S_OK);  // with the reader still open
  other.reset();
  Ref<IStorage> r1, r2;
  ASSERT_EQ(Open("l.cfb", 0x10, &r1), S_OK);
  EXPECT_EQ(Open("l.cfb", 0x20, &r2), S_OK);
  // Three readers are open at this point, `beside`, `r1` and `r2`, the last with a different mode,
  // and the writer must still get in.
  EXPECT_EQ(Open("l.cfb", 0x12, &other), S_OK);
}

// Opening a file for writing and letting it go without a change writes nothing: its bytes
// and its time stay, free sectors at its end included. The first change cuts them.
TEST_F(ServiceTest, NothingChangesWithoutAChange) {
  { MakeStream(Create("n.cfb").get(), u"S", Pattern(5000, 3)); }
  {
    // Free sectors past the last used one, as other writers (or a killed change) leave.
    std::ofstream(dir_.File("n.cfb"), std::ios::binary | std::ios::app) << std::string(2048, '\0');
  }
  // Access and modification time are both set to a moment far in the past, so a single write would
  // show as a changed modification time even if it put back the same bytes.
  const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  auto bytes = [&](const std::string& name) {
    std::ifstream in(dir_.File(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto mtime = [&](const std::string& name) {
    struct stat st;
    EXPECT_EQ(::stat(dir_.File(name).c_str(), &st), 0);
    return st.st_mtim.tv_sec;
  };
  // Our file, and other writers' files with their own layouts (POI's ends in free sectors).
  const char* files[] = {"n.cfb",
                         "poi-names.ole",
                         "poi-version4.ole",
                         "gsf-metadata.ole",
                         "libreoffice-writer.doc",
                         "wixl-package.msi"};
  // Taken after the 2048 zero bytes, four sectors of 512, were appended, so the last part of the
  // test can tell whether they were cut.
  const std::size_t with_free_end = bytes("n.cfb").size();
  for (const std::string name : files) {
    if (name != "n.cfb")
      std::filesystem::copy_file(std::string(STG_FIXTURES_DIR) + "/" + name, dir_.File(name));
    // The times are set once per file, before both modes run. The second pass therefore also
    // relies on the first having left the file alone.
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.File(name).c_str(), past, 0), 0);
    const std::string before = bytes(name);
    for (std::uint32_t mode : {0x12u, 0x12u | STGM_TRANSACTED}) {
      SCOPED_TRACE(name + " mode " + std::to_string(mode));
      Ref<IStorage> root;
      ASSERT_EQ(Open(name, mode, &root), S_OK);
      std::map<std::u16string, std::string> seen;
      ListInto(root.get(), u"", &seen);  // browse: every element read
      EXPECT_FALSE(seen.empty());
      // A Commit with nothing to commit must be as quiet as no Commit at all, in direct and in
      // transacted mode.
      EXPECT_EQ(root->Commit(STGC_DEFAULT), S_OK);
      root.reset();
      EXPECT_EQ(bytes(name), before);
      EXPECT_EQ(mtime(name), 1000000000);
    }
  }
  {
    Ref<IStorage> root;
    ASSERT_EQ(Open("n.cfb", 0x12, &root), S_OK);
    IStream* s = nullptr;
    ASSERT_EQ(root->OpenStream(u"S", nullptr, 0x12, 0, &s), S_OK);
    EXPECT_EQ(ReadAll(s), Pattern(5000, 3));
    EXPECT_EQ(s->Commit(STGC_DEFAULT), S_OK);  // a stream opened for writing, not written
    s->Release();
    // The first real change. It adds one byte of stream data, yet the file must end up smaller,
    // since the free sectors at its end go at the same time.
    MakeStream(root.get(), u"T", "t");
  }
  EXPECT_LT(bytes("n.cfb").size(), with_free_end) << "the free end stayed after a change";
  EXPECT_NE(mtime("n.cfb"), 1000000000);
}

// Version 4 through the public call: 4096-byte sectors and streams past 4 GiB. Version 3
// refuses what would take the file past 2 GiB before it writes anything of it.
TEST_F(ServiceTest, SectorSizesAndTheirLimits) {
  IStorage* raw = nullptr;
  EXPECT_EQ(StgCreateDocfileEx(dir_.File16("x.cfb").c_str(), 0x1012, 1024, &raw),
            STG_E_INVALIDPARAMETER);
  ASSERT_EQ(StgCreateDocfileEx(dir_.File16("v4.cfb").c_str(), 0x1012, 4096, &raw), S_OK);
  {
    Ref<IStorage> root(raw);
    Ref<IStream> s = MakeStream(root.get(), u"Huge", "");
    // The write ends at 4 GiB + 9, which becomes the stream's size. The second write covers 4 GiB
    // - 2 to 4 GiB + 1, with "<>" below the mark and "||" above it, and leaves the three bytes
    // before "tail" unwritten.
    ASSERT_EQ(s->Seek((std::int64_t{1} << 32) + 5, STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(s->Write("tail", 4, nullptr), S_OK);
    ASSERT_EQ(s->Seek((std::int64_t{1} << 32) - 2, STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(s->Write("<>||", 4, nullptr), S_OK);  // across the 4 GiB mark
  }
  {
    Ref<IStorage> root;
    ASSERT_EQ(Open("v4.cfb", 0x10, &root), S_OK);
    IStream* s = nullptr;
    ASSERT_EQ(root->OpenStream(u"Huge", nullptr, 0x10, 0, &s), S_OK);
    STATSTG st;
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize, (std::uint64_t{1} << 32) + 9);
    char across[16] = {};
    std::uint32_t got = 0;
    // 11 bytes before the end is 4 GiB - 2, the start of the second write. The read asks for 16
    // bytes and gets 11: "<>||", three zeros and "tail". The expected string needs its explicit
    // length because of those zeros.
    ASSERT_EQ(s->Seek(-11, STREAM_SEEK_END, nullptr), S_OK);
    ASSERT_EQ(s->Read(across, sizeof across, &got), S_OK);
    EXPECT_EQ(std::string(across, got), std::string("<>||\0\0\0tail", 11));
    // The first byte starts as 1, so the comparison with zeros fails unless the read really fills
    // the buffer. Nothing was ever written at the start of this stream.
    char start[8] = {1};
    ASSERT_EQ(s->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(s->Read(start, sizeof start, &got), S_OK);
    EXPECT_EQ(std::string(start, got), std::string(8, '\0'));
    s->Release();
  }
  StgFileInfo info;
  ASSERT_EQ(StgReadFileInfo(dir_.File16("v4.cfb").c_str(), &info), S_OK);
  EXPECT_EQ(info.major_version, 4);
  EXPECT_EQ(info.sector_size, 4096u);

  Ref<IStorage> v3 = Create("v3.cfb");
  Ref<IStream> a = MakeStream(v3.get(), u"A", Pattern(9000, 1));
  auto bytes = [&] {
    std::ifstream in(dir_.File("v3.cfb"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = bytes();
  // 3 GiB by SetSize and one byte at 2 GiB by Write are two ways past the limit. The Seek between
  // them succeeds, since a position alone takes no space; comparing the whole file shows that
  // neither refusal left a partial change.
  EXPECT_EQ(a->SetSize(std::uint64_t{3} << 30), STG_E_DOCFILETOOLARGE);
  ASSERT_EQ(a->Seek(std::int64_t{2} << 30, STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(a->Write("x", 1, nullptr), STG_E_DOCFILETOOLARGE);
  EXPECT_EQ(bytes(), before);
}

TEST_F(ServiceTest, ReadOnlyFile) {
  { MakeStream(Create("ro.cfb").get(), u"S", "data"); }
  // The stream and its root were released at the end of the statement above. That matters because
  // on POSIX systems a descriptor already open for writing keeps its access after chmod.
  ASSERT_EQ(chmod(dir_.File("ro.cfb").c_str(), 0444), 0);
  Ref<IStorage> root;
  EXPECT_EQ(Open("ro.cfb", 0x12, &root), STG_E_ACCESSDENIED);
  ASSERT_EQ(Open("ro.cfb", 0x10, &root), S_OK);
  IStream* s = nullptr;
  EXPECT_EQ(root->CreateStream(u"T", 0x12, 0, 0, &s), STG_E_ACCESSDENIED);
  EXPECT_EQ(root->DestroyElement(u"S"), STG_E_ACCESSDENIED);
  // Reading still works, and the refusal then comes from the Write itself and not from opening the
  // stream.
  ASSERT_EQ(root->OpenStream(u"S", nullptr, 0x10, 0, &s), S_OK);
  std::uint32_t n = 0;
  EXPECT_EQ(s->Write("x", 1, &n), STG_E_ACCESSDENIED);
  s->Release();
}

TEST_F(ServiceTest, ExclusiveElementsAndChildrenOutliveParent) {
  Ref<IStorage> root = Create("e.cfb");
  MakeStream(root.get(), u"S", "hello");
  IStorage* sub = nullptr;
  ASSERT_EQ(root->CreateStorage(u"Sub", 0x12, 0, 0, &sub), S_OK);
  IStorage* again = nullptr;
  EXPECT_EQ(root->OpenStorage(u"Sub", nullptr, 0x12, nullptr, 0, &again), STG_E_ACCESSDENIED);
  EXPECT_EQ(again, nullptr);
  IStream* s1 = nullptr;
  IStream* s2 = nullptr;
  ASSERT_EQ(root->OpenStream(u"S", nullptr, 0x12, 0, &s1), S_OK);
  // Another spelling leads to the same element, so the exclusive use of "S" covers "s" as well.
  EXPECT_EQ(root->OpenStream(u"s", nullptr, 0x12, 0, &s2), STG_E_ACCESSDENIED);
  // In use: no destroy, rename or replace.
  EXPECT_EQ(root->DestroyElement(u"S"), STG_E_ACCESSDENIED);
  EXPECT_EQ(root->RenameElement(u"Sub", u"Other"), STG_E_ACCESSDENIED);
  EXPECT_EQ(root->CreateStream(u"S", 0x1012, 0, 0, &s2), STG_E_ACCESSDENIED);
  IStream* inner = nullptr;
  ASSERT_EQ(sub->CreateStream(u"Inner", 0x12, 0, 0, &inner), S_OK);
  sub->Release();
  // The handle to Sub was just released, but Inner, below it, is still open. Destroying the
  // storage would take that stream away from its holder.
  EXPECT_EQ(root->DestroyElement(u"Sub"), STG_E_ACCESSDENIED);  // something inside is open
  root.reset();                                                 // children stay usable
  std::uint32_t n = 0;
  EXPECT_EQ(inner->Write("abc", 3, &n), S_OK);
  EXPECT_EQ(ReadAll(s1), "hello");
  inner->Release();
  s1->Release();
  Ref<IStorage> back;
  // The root went long before, but the streams kept the document and its lock. This open succeeds
  // only because `inner` and `s1` have both been released by now.
  ASSERT_EQ(Open("e.cfb", 0x12, &back), S_OK);  // all handles gone: the lock is free
  EXPECT_EQ(back->DestroyElement(u"Sub"), S_OK);
}

TEST_F(ServiceTest, StatAndEnumeration) {
  Ref<IStorage> root = Create("st.cfb");
  // "bb" is created before "A", so an enumeration in order of creation would fail the checks
  // below.
  MakeStream(root.get(), u"bb", "12345");
  MakeStream(root.get(), u"A", "");
  IStorage* sub = nullptr;
  ASSERT_EQ(root->CreateStorage(u"ccc", 0x12, 0, 0, &sub), S_OK);
  sub->Release();

  STATSTG st;
  ASSERT_EQ(root->Stat(&st, STATFLAG_DEFAULT), S_OK);
  // For a root, Stat gives the path of the file as the name, not the name of an element.
  EXPECT_EQ(Name(st), dir_.File16("st.cfb"));
  EXPECT_EQ(st.type, STGTY_STORAGE);
  EXPECT_NE(st.mtime, FILETIME());
  CoTaskMemFree(st.pwcsName);
  ASSERT_EQ(root->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.pwcsName, nullptr);

  IEnumSTATSTG* e = nullptr;
  ASSERT_EQ(root->EnumElements(0, nullptr, 0, &e), S_OK);
  STATSTG items[5];
  std::uint32_t got = 0;
  // Five are asked for and three exist. S_FALSE then means fewer than asked, not that nothing
  // came: the three entries are valid, and each has a name the caller must free.
  EXPECT_EQ(e->Next(5, items, &got), S_FALSE);  // shorter first, then by name
  ASSERT_EQ(got, 3u);
  EXPECT_EQ(Name(items[0]), u"A");
  EXPECT_EQ(Name(items[1]), u"bb");
  EXPECT_EQ(items[1].type, STGTY_STREAM);
  EXPECT_EQ(items[1].cbSize, 5u);
  EXPECT_EQ(Name(items[2]), u"ccc");
  EXPECT_EQ(items[2].type, STGTY_STORAGE);
  EXPECT_NE(items[2].ctime, FILETIME());
  for (std::uint32_t i = 0; i < got; ++i) CoTaskMemFree(items[i].pwcsName);
  EXPECT_EQ(e->Next(1, items, &got), S_FALSE);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(e->Reset(), S_OK);
  // Reset goes back to the start and Skip passes over "A" and "bb", so the next element is "ccc".
  EXPECT_EQ(e->Skip(2), S_OK);
  EXPECT_EQ(e->Next(1, items, nullptr), S_OK);
  EXPECT_EQ(Name(items[0]), u"ccc");
  CoTaskMemFree(items[0].pwcsName);
  e->Release();
}

TEST_F(ServiceTest, SeekAndStreamStat) {
  Ref<IStorage> root = Create("sk.cfb");
  Ref<IStream> s = MakeStream(root.get(), u"S", "0123456789");
  std::uint64_t pos = 0;
  // The stream has 10 bytes, so 3 before the end is position 7. Going back 8 from there would be
  // -1, which is refused.
  EXPECT_EQ(s->Seek(-3, STREAM_SEEK_END, &pos), S_OK);
  EXPECT_EQ(pos, 7u);
  EXPECT_EQ(s->Seek(-8, STREAM_SEEK_CUR, &pos), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->Seek(0, 7, &pos), STG_E_INVALIDFUNCTION);
  // The largest position is allowed, and one more would overflow. INT64_MAX + INT64_MIN is -1 and
  // is refused too. Going back by INT64_MAX then lands on 0, which shows that the refused seeks
  // had not moved the position.
  EXPECT_EQ(s->Seek(INT64_MAX, STREAM_SEEK_SET, &pos), S_OK);
  EXPECT_EQ(s->Seek(1, STREAM_SEEK_CUR, &pos), STG_E_INVALIDFUNCTION);  // never wraps
  EXPECT_EQ(s->Seek(INT64_MIN, STREAM_SEEK_CUR, &pos), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->Seek(-INT64_MAX, STREAM_SEEK_CUR, &pos), S_OK);  // back to 0
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(s->Seek(7, STREAM_SEEK_SET, &pos), S_OK);
  char buf[10];
  std::uint32_t got = 0;
  EXPECT_EQ(s->Read(buf, 10, &got), S_OK);
  EXPECT_EQ(std::string(buf, got), "789");
  EXPECT_EQ(s->Seek(100, STREAM_SEEK_SET, &pos), S_OK);  // past the end is allowed
  EXPECT_EQ(s->Read(buf, 10, &got), S_OK);
  EXPECT_EQ(got, 0u);
  // The write lands at position 100, so the size becomes 101: the 10 original bytes, 90 zeros at
  // positions 10 to 99, and the "x".
  EXPECT_EQ(s->Write("x", 1, nullptr), S_OK);  // writing there fills the gap with zeros
  STATSTG st;
  ASSERT_EQ(s->Stat(&st, STATFLAG_DEFAULT), S_OK);
  EXPECT_EQ(Name(st), u"S");
  EXPECT_EQ(st.cbSize, 101u);
  // MakeStream passed 0x1012, but the create bit is not part of what an open stream reports.
  EXPECT_EQ(st.grfMode, 0x12u);
  CoTaskMemFree(st.pwcsName);
  std::string all = ReadAll(s.get());
  EXPECT_EQ(all, std::string("0123456789") + std::string(90, '\0') + "x");
}

TEST_F(ServiceTest, NamesAndExistingElements) {
  Ref<IStorage> root = Create("n.cfb");
  MakeStream(root.get(), u"Data", "old");
  IStream* s = nullptr;
  IStorage* g = nullptr;
  // The two lengths just outside the range: no character, and 31 digits plus an X, which makes 32.
  // Names may have up to 31.
  const char16_t* bad[] = {u"", u"0123456789012345678901234567890X"};
  for (const char16_t* name : bad) {
    EXPECT_EQ(root->CreateStream(name, 0x12, 0, 0, &s), STG_E_INVALIDNAME);
    EXPECT_EQ(root->CreateStorage(name, 0x12, 0, 0, &g), STG_E_INVALIDNAME);
  }
  EXPECT_EQ(root->CreateStream(u"DATA", 0x12, 0, 0, &s), STG_E_FILEALREADYEXISTS);
  EXPECT_EQ(root->CreateStorage(u"data", 0x12, 0, 0, &g), STG_E_FILEALREADYEXISTS);
  ASSERT_EQ(root->CreateStorage(u"data", 0x1012, 0, 0, &g), S_OK);  // replaces the stream
  g->Release();
  // The name now belongs to a storage, so opening it as a stream is reported as not found and not
  // as a wrong type.
  EXPECT_EQ(root->OpenStream(u"Data", nullptr, 0x12, 0, &s), STG_E_FILENOTFOUND);
  ASSERT_EQ(root->OpenStorage(u"Data", nullptr, 0x12, nullptr, 0, &g), S_OK);
  g->Release();
  EXPECT_EQ(root->RenameElement(u"Nope", u"X"), STG_E_FILENOTFOUND);
  MakeStream(root.get(), u"X", "");
  // "x" differs from the existing "X" in case alone, so the rename would give two elements the
  // same name. The element keeps the name "data", as the next two calls rely on.
  EXPECT_EQ(root->RenameElement(u"data", u"x"), STG_E_FILEALREADYEXISTS);
  EXPECT_EQ(root->RenameElement(u"data", u""), STG_E_INVALIDNAME);
  EXPECT_EQ(root->RenameElement(u"data", u"Renamed"), S_OK);
  EXPECT_EQ(root->DestroyElement(u"Nope"), STG_E_FILENOTFOUND);
  EXPECT_EQ(root->DestroyElement(u"renamed"), S_OK);
  EXPECT_EQ(root->OpenStorage(u"Renamed", nullptr, 0x12, nullptr, 0, &g), STG_E_FILENOTFOUND);
}

TEST_F(ServiceTest, ClassStateBitsAndTimes) {
  CLSID clsid;
  clsid.Data1 = 0x00020906;
  clsid.Data4[0] = 0xC0;
  clsid.Data4[7] = 0x46;
  {
    Ref<IStorage> root = Create("c.cfb");
    IStorage* sub = nullptr;
    ASSERT_EQ(root->CreateStorage(u"Sub", 0x12, 0, 0, &sub), S_OK);
    EXPECT_EQ(sub->SetClass(clsid), S_OK);
    // The second argument is a mask for the bits to change: with 0x00FF only the low byte of
    // 0xF0F0 is taken, so 0xF0 is read back below.
    EXPECT_EQ(sub->SetStateBits(0xF0F0, 0x00FF), S_OK);
    sub->Release();
    FILETIME t;
    t.dwLowDateTime = 1234;
    t.dwHighDateTime = 5;
    // The null in the middle leaves out the access time; creation and modification time both get
    // `t`. The checks below look at the low half of one and the high half of the other.
    EXPECT_EQ(root->SetElementTimes(u"Sub", &t, nullptr, &t), S_OK);
    EXPECT_EQ(root->SetElementTimes(u"Missing", &t, nullptr, &t), STG_E_FILENOTFOUND);
    // A stream's class and state bits are set through its storage.
    MakeStream(root.get(), u"S", "data");
    EXPECT_EQ(root->SetElementClass(u"s", clsid), S_OK);
    EXPECT_EQ(root->SetElementStateBits(u"S", 0x0F0F, 0xFFFF), S_OK);
    // A null name means the storage itself, so the 7 is found later in the root's own Stat.
    EXPECT_EQ(root->SetElementStateBits(nullptr, 7, 7), S_OK);
    EXPECT_EQ(root->SetElementClass(u"Missing", clsid), STG_E_FILENOTFOUND);
  }
  Ref<IStorage> root;
  ASSERT_EQ(Open("c.cfb", 0x10, &root), S_OK);
  IStorage* sub = nullptr;
  ASSERT_EQ(root->OpenStorage(u"Sub", nullptr, 0x10, nullptr, 0, &sub), S_OK);
  STATSTG st;
  ASSERT_EQ(sub->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.clsid, clsid);
  EXPECT_EQ(st.grfStateBits, 0xF0u);
  EXPECT_EQ(st.ctime.dwLowDateTime, 1234u);
  EXPECT_EQ(st.mtime.dwHighDateTime, 5u);
  sub->Release();
  IStream* stream = nullptr;
  ASSERT_EQ(root->OpenStream(u"S", nullptr, 0x10, 0, &stream), S_OK);
  ASSERT_EQ(stream->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.clsid, clsid);
  EXPECT_EQ(st.grfStateBits, 0x0F0Fu);
  stream->Release();
  ASSERT_EQ(root->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.grfStateBits, 7u);
  // Read-only: no change.
  EXPECT_EQ(root->SetElementStateBits(u"S", 0, 0xFFFF), STG_E_ACCESSDENIED);
}

TEST_F(ServiceTest, TemporaryFileGoesAwayAtLastRelease) {
  // The variable is needed only while the file is being created, and is unset right after so that
  // later tests in the process do not see it.
  setenv("TMPDIR", dir_.path().c_str(), 1);
  IStorage* root = nullptr;
  ASSERT_EQ(StgCreateDocfile(nullptr, 0x1012, 0, &root), S_OK);
  unsetenv("TMPDIR");
  STATSTG st;
  ASSERT_EQ(root->Stat(&st, STATFLAG_DEFAULT), S_OK);
  std::u16string name(st.pwcsName);
  CoTaskMemFree(st.pwcsName);
  // Narrows each UTF-16 unit to one char, which gives the right path only as long as it is plain
  // ASCII.
  std::string path(name.begin(), name.end());
  // rfind with position 0 can match at the very start only, so this asks whether the path begins
  // with the test's directory.
  EXPECT_EQ(path.rfind(dir_.path(), 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(path));
  IStream* s = nullptr;
  ASSERT_EQ(root->CreateStream(u"S", 0x12, 0, 0, &s), S_OK);
  root->Release();
  EXPECT_TRUE(std::filesystem::exists(path));  // the stream still holds the document
  s->Release();
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace cf_test
