// Changing documents: round trips through the file, the move across the mini-stream cutoff,
// reuse and clearing of freed space, valid red-black trees, and what must be preserved.
#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "allocation_table.h"
#include "byte_order.h"
#include "format.h"
#include "model_util.h"
#include "names.h"

namespace cf_test {
namespace {

bool Contains(const Bytes& hay, const std::string& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

std::u16string Ascii16(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

// prefix followed by the number i, e.g. "S12".
std::u16string Numbered(const char* prefix, int i) {
  std::string s = prefix;
  s += std::to_string(i);
  return Ascii16(s);
}

std::string Utf16Bytes(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

TEST(Document, BothVersionsRoundTripAcrossTheMiniCutoff) {
  for (std::uint16_t version : {cf::kVersion3, cf::kVersion4}) {
    SCOPED_TRACE(version);
    auto bytes = NewBytes();
    std::shared_ptr<CompoundFile> doc;
    ASSERT_EQ(CompoundFile::Create(std::make_unique<cf::MemoryFile>(bytes), &doc, version),
              Status::kOk);
    std::uint32_t id = PutStream(*doc, 0, u"S", "");
    ASSERT_EQ(doc->Acquire(id), Status::kOk);
    std::string model;
    auto write = [&](std::uint64_t pos, const std::string& data) {
      ASSERT_EQ(doc->WriteStream(id, pos, data.data(), static_cast<std::uint32_t>(data.size())),
                Status::kOk);
      if (model.size() < pos + data.size()) model.resize(pos + data.size(), '\0');
      model.replace(pos, data.size(), data);
    };
    auto resize = [&](std::uint64_t size) {
      ASSERT_EQ(doc->ResizeStream(id, size), Status::kOk);
      model.resize(size, '\0');
    };
    auto check = [&](const char* step) {
      std::string got(model.size(), '\0');
      std::uint32_t n = 0;
      ASSERT_EQ(doc->ReadStream(id, 0, got.data(), static_cast<std::uint32_t>(got.size()), &n),
                Status::kOk);
      EXPECT_EQ(got, model) << step;
      std::shared_ptr<CompoundFile> fresh;  // what another reader sees now
      ASSERT_EQ(OpenCopy(*bytes, false, &fresh), Status::kOk) << step;
      EXPECT_EQ(GetStream(*fresh, 0, u"S"), model) << step;
    };
    write(0, Pattern(4095, 1));
    check("mini, just below the cutoff");
    write(4095, "x");
    check("moved out at exactly 4096");
    write(9000, Pattern(100, 2));
    check("regular, grown with a gap");
    resize(4095);
    check("moved back by truncation");
    resize(5000);
    check("moved out by growing with zeros");
    resize(10);
    check("small");
    write(3, Pattern(20000, 3));
    check("moved out by a large write in the middle");
    resize(0);
    check("empty");
    doc->Unacquire(id);
  }
}

TEST(Document, LargeStreamsNeedDifatSectors) {
  // More than 109 FAT sectors (v3: over 109 * 128 sectors = 6.8 MiB).
  auto bytes = NewBytes();
  const std::string big = Pattern(8 << 20, 9);
  {
    auto doc = CreateDoc(bytes);
    PutStream(*doc, 0, u"Big", big);
    PutStream(*doc, 0, u"Small", "after");
  }
  EXPECT_GT(cf::Load32(bytes->data() + cf::kHdrNumDifatSectors), 0u);
  std::shared_ptr<CompoundFile> doc;
  ASSERT_EQ(OpenShared(bytes, false, &doc), Status::kOk);
  EXPECT_EQ(GetStream(*doc, 0, u"Big"), big);
  EXPECT_EQ(GetStream(*doc, 0, u"Small"), "after");
}

// A file built in one go: small streams wait in memory and reach the file a megabyte at a
// time, and the tables follow all the data, each in one run. Reading and growing streams
// meanwhile sees every byte, wherever it waits; the FAT grows past its header's 109 sectors.
TEST(Document, ABuildInOneGoPutsItsTablesAfterItsData) {
  auto bytes = NewBytes();
  std::map<std::u16string, std::string> in_sub;
  const std::string big = Pattern(8 << 20, 9);
  {
    std::shared_ptr<CompoundFile> doc;
    ASSERT_EQ(
        CompoundFile::Create(std::make_unique<cf::MemoryFile>(bytes), &doc, cf::kVersion3, true),
        Status::kOk);
    const std::uint32_t sub = MakeStorage(*doc, 0, u"Sub");
    const std::uint32_t grow = PutStream(*doc, sub, u"Grow", Pattern(3000, 1));
    for (int i = 0; i < 400; ++i) {
      std::u16string name = u"S";
      for (char c : std::to_string(i)) name += static_cast<char16_t>(c);
      // Mostly small, with regular streams between them.
      const std::string data = Pattern(i % 100 == 50 ? 20000 : 3000 + i, i);
      PutStream(*doc, sub, name, in_sub[name] = data);
      if (i % 37 == 0) {
        EXPECT_EQ(GetStream(*doc, sub, name), data) << i;
      }
    }
    // Out of the mini stream, long after its first bytes went to the file.
    const std::string more = Pattern(3000, 2);
    ASSERT_EQ(doc->Acquire(grow), Status::kOk);
    ASSERT_EQ(doc->WriteStream(grow, 3000, more.data(), 3000), Status::kOk);
    doc->Unacquire(grow);
    in_sub[u"Grow"] = Pattern(3000, 1) + more;
    PutStream(*doc, 0, u"Big", big);
    ASSERT_EQ(doc->Commit(), Status::kOk);
  }

  const Bytes& b = *bytes;
  auto at = [&](std::size_t off) { return cf::Load32(b.data() + off); };
  const std::uint32_t sectors = static_cast<std::uint32_t>(b.size() / 512 - 1);
  std::vector<std::uint32_t> fat_sectors, difat;
  for (std::uint32_t k = 0; k < cf::kHeaderDifatEntries; ++k)
    if (at(cf::kHdrDifat + 4 * k) != cf::kFreeSect)
      fat_sectors.push_back(at(cf::kHdrDifat + 4 * k));
  for (std::uint32_t d = at(cf::kHdrFirstDifatSector); d < sectors && difat.size() < sectors;
       d = at((d + 1) * 512 + 508)) {
    difat.push_back(d);
    for (std::uint32_t j = 0; j < 127; ++j)
      if (at((d + 1) * 512 + 4 * j) != cf::kFreeSect)
        fat_sectors.push_back(at((d + 1) * 512 + 4 * j));
  }
  ASSERT_FALSE(difat.empty());
  std::vector<std::uint32_t> fat;
  for (std::uint32_t t : fat_sectors) {
    ASSERT_LT(t, sectors);
    for (std::uint32_t j = 0; j < 128; ++j) fat.push_back(at((t + 1) * 512 + 4 * j));
  }
  ASSERT_GE(fat.size(), sectors);
  auto chain = [&](std::uint32_t s) {
    std::vector<std::uint32_t> out;
    for (; s < sectors && out.size() <= sectors; s = fat[s]) out.push_back(s);
    return out;
  };
  auto runs = [](const std::vector<std::uint32_t>& c) {
    std::size_t n = c.empty() ? 0 : 1;
    for (std::size_t i = 1; i < c.size(); ++i) n += c[i] != c[i - 1] + 1;
    return n;
  };
  const std::vector<std::uint32_t> dir = chain(at(cf::kHdrFirstDirSector));
  const std::vector<std::uint32_t> minifat = chain(at(cf::kHdrFirstMiniFatSector));
  EXPECT_EQ(runs(dir), 1u);
  EXPECT_EQ(runs(minifat), 1u);
  const std::vector<std::uint32_t> mini = chain(at((dir[0] + 1) * 512 + cf::kDeStartSector));
  EXPECT_GT(mini.size() * 512, std::size_t{1} << 20);
  EXPECT_LE(runs(mini), mini.size() * 512 / (1 << 20) + 1);  // runs of a megabyte
  std::uint32_t data_end = *std::max_element(mini.begin(), mini.end());
  for (std::uint32_t s = 0; s < sectors; ++s) {
    EXPECT_NE(fat[s], cf::kFreeSect) << "sector " << s;
    if (fat[s] != cf::kFatSect && fat[s] != cf::kDifSect &&
        std::find(dir.begin(), dir.end(), s) == dir.end() &&
        std::find(minifat.begin(), minifat.end(), s) == minifat.end())
      data_end = std::max(data_end, s);
  }
  for (const std::vector<std::uint32_t>& table : {fat_sectors, difat, dir, minifat})
    EXPECT_GT(*std::min_element(table.begin(), table.end()), data_end);
  std::string why;
  EXPECT_TRUE(SoundBytes(b, &why)) << why;

  std::shared_ptr<CompoundFile> doc;
  ASSERT_EQ(OpenShared(bytes, false, &doc), Status::kOk);
  EXPECT_EQ(GetStream(*doc, 0, u"Big"), big);
  std::uint32_t sub = 0;
  ASSERT_EQ(doc->Lookup(0, u"Sub", &sub), Status::kOk);
  for (const auto& [name, data] : in_sub) EXPECT_EQ(GetStream(*doc, sub, name), data);
}

// A transaction that moves thousands of sectors (the unit's record of them outgrows its
// small form) must still revert to the committed state and size, and commit soundly.
TEST(Document, TransactionsOfManySectorsRevertAndCommit) {
  auto bytes = NewBytes();
  const std::string first = Pattern(6 << 20, 1), second = Pattern(6 << 20, 2);
  {
    auto doc = CreateDoc(bytes);
    PutStream(*doc, 0, u"Big", first);
  }
  const Bytes committed = *bytes;
  std::shared_ptr<CompoundFile> doc;
  ASSERT_EQ(OpenShared(bytes, true, &doc), Status::kOk);
  doc->SetTransacted(true);
  PutStream(*doc, 0, u"Big", second);
  PutStream(*doc, 0, u"New", Pattern(5000, 3));
  EXPECT_EQ(GetStream(*doc, 0, u"Big"), second);
  ASSERT_EQ(doc->Revert(), Status::kOk);
  // The transaction wrote into sectors free in the committed state and past its end: the
  // end goes, the state is the committed one.
  EXPECT_EQ(bytes->size(), committed.size());
  EXPECT_EQ(DumpBytes(*bytes), DumpBytes(committed));
  EXPECT_EQ(GetStream(*doc, 0, u"Big"), first);
  std::uint32_t id = 0;
  EXPECT_EQ(doc->Lookup(0, u"New", &id), Status::kNotFound);

  PutStream(*doc, 0, u"Big", second);
  ASSERT_EQ(doc->Commit(), Status::kOk);
  PutStream(*doc, 0, u"Big", first.substr(0, 3 << 20));  // the next unit frees half again
  ASSERT_EQ(doc->Commit(), Status::kOk);
  doc.reset();
  std::string why;
  EXPECT_TRUE(SoundBytes(*bytes, &why)) << why;
  EXPECT_EQ(DumpBytes(*bytes), (Content{{u"Big", first.substr(0, 3 << 20)}}));
}

// One writer's version-4 files that need DIFAT sectors count one FAT sector too many: the
// DIFAT sector itself is listed (and marked) as a FAT sector. Built by hand: 110 FAT
// sectors (0..109), the DIFAT sector 110, the directory 111.
TEST(Document, KnownWriterVersion4FatCountOffByOne) {
  const std::uint32_t ss = 4096;
  Bytes b(static_cast<std::size_t>(113) * ss, 0);
  cf::Header h;
  h.major_version = cf::kVersion4;
  h.sector_shift = cf::kSectorShift4;
  h.num_fat_sectors = 111;
  for (std::uint32_t i = 0; i < 109; ++i) h.difat[i] = i;
  h.first_difat_sector = 110;
  h.num_difat_sectors = 1;
  h.first_dir_sector = 111;
  h.num_dir_sectors = 1;
  cf::EncodeHeader(h, b.data());
  auto sector = [&](std::uint32_t s) { return b.data() + static_cast<std::size_t>(s + 1) * ss; };
  for (std::uint32_t s = 0; s < 110; ++s)
    for (std::uint32_t j = 0; j < 1024; ++j) cf::Store32(sector(s) + 4 * j, cf::kFreeSect);
  for (std::uint32_t s = 0; s <= 110; ++s) cf::Store32(sector(0) + 4 * s, cf::kFatSect);
  cf::Store32(sector(0) + 4 * 111, cf::kEndOfChain);
  for (std::uint32_t j = 0; j < 1024; ++j) cf::Store32(sector(110) + 4 * j, cf::kFreeSect);
  cf::Store32(sector(110), 109);
  cf::Store32(sector(110) + 4, 110);  // the DIFAT sector, listed as a FAT sector
  cf::Store32(sector(110) + 4 * 1023, cf::kEndOfChain);
  for (std::uint32_t e = 0; e < 32; ++e) {
    std::uint8_t* p = sector(111) + e * 128;
    cf::Store32(p + cf::kDeLeft, cf::kNoStream);
    cf::Store32(p + cf::kDeRight, cf::kNoStream);
    cf::Store32(p + cf::kDeChild, cf::kNoStream);
  }
  std::uint8_t* root = sector(111);
  const std::u16string name = u"Root Entry";
  for (std::size_t i = 0; i < name.size(); ++i) cf::Store16(root + 2 * i, name[i]);
  cf::Store16(root + cf::kDeNameLength, static_cast<std::uint16_t>((name.size() + 1) * 2));
  root[cf::kDeType] = cf::kTypeRoot;
  root[cf::kDeColor] = cf::kBlack;
  cf::Store32(root + cf::kDeStartSector, cf::kEndOfChain);

  auto bytes = std::make_shared<Bytes>(b);
  const Bytes difat_before(sector(110), sector(110) + ss);
  {
    std::shared_ptr<CompoundFile> doc;
    ASSERT_EQ(OpenShared(bytes, true, &doc), Status::kOk);
    PutStream(*doc, 0, u"Added", Pattern(9000, 4));
    PutStream(*doc, 0, u"Mini", "small");
  }
  std::shared_ptr<CompoundFile> doc;
  ASSERT_EQ(OpenShared(bytes, false, &doc), Status::kOk);
  EXPECT_EQ(GetStream(*doc, 0, u"Added"), Pattern(9000, 4));
  EXPECT_EQ(GetStream(*doc, 0, u"Mini"), "small");
  // The DIFAT sector still lists FAT sector 109 (never overwritten as if it were FAT).
  EXPECT_EQ(cf::Load32(bytes->data() + 111 * ss), 109u);
}

// A version-4 file reaching 2 GiB has a sector over the byte range other programs lock; it
// must never hold data. The table alone decides, so a table grown past it in memory shows
// it without writing 2 GiB.
TEST(Document, Version4NeverHandsOutTheRangeLockSector) {
  cf::Header h = cf::NewVersion3Header();
  h.major_version = cf::kVersion4;
  h.sector_shift = cf::kSectorShift4;
  cf::Fat fat;
  fat.InitEmpty(h);
  const std::uint32_t lock = static_cast<std::uint32_t>(cf::kRangeLockOffset / 4096 - 1);
  std::uint32_t last = cf::kFreeSect;
  std::uint32_t handed = 0;
  while (last == cf::kFreeSect || last < lock + 8) {
    std::uint32_t s = 0;
    ASSERT_EQ(fat.Allocate(last == cf::kFreeSect ? cf::kFreeSect : last + 1, &s), cf::Status::kOk);
    ASSERT_NE(s, lock) << "after " << handed << " sectors";
    last = s;
    ++handed;
  }
  EXPECT_EQ(fat.table().Get(lock), cf::kEndOfChain);  // kept out of every chain and free list
  // Freed sectors around it are taken again; it never is.
  fat.table().Set(lock - 1, cf::kFreeSect);
  fat.table().Set(lock + 1, cf::kFreeSect);
  std::uint32_t a = 0, b = 0, c = 0;
  ASSERT_EQ(fat.Allocate(cf::kFreeSect, &a), cf::Status::kOk);
  ASSERT_EQ(fat.Allocate(lock, &b), cf::Status::kOk);
  ASSERT_EQ(fat.Allocate(cf::kFreeSect, &c), cf::Status::kOk);
  EXPECT_EQ(std::vector<std::uint32_t>({a, b}), std::vector<std::uint32_t>({lock - 1, lock + 1}));
  EXPECT_NE(c, lock);
}

TEST(Document, FreedSpaceIsReusedAndTheTailCut) {
  auto bytes = NewBytes();
  auto doc = CreateDoc(bytes);
  PutStream(*doc, 0, u"Keep", Pattern(3000, 1));
  std::size_t steady = 0;
  for (int round = 0; round < 20; ++round) {
    std::uint32_t st = MakeStorage(*doc, 0, u"Tmp");
    PutStream(*doc, st, u"Big", Pattern(50000, round));
    PutStream(*doc, st, u"Small", Pattern(1000, round));
    ASSERT_EQ(doc->DestroyElement(0, u"tmp"), Status::kOk);
    if (round == 1) steady = bytes->size();
  }
  EXPECT_EQ(bytes->size(), steady) << "create/destroy cycles grew the file";
  doc.reset();  // the last release cuts free sectors off the end
  EXPECT_LT(bytes->size(), steady);
  std::shared_ptr<CompoundFile> again;
  ASSERT_EQ(OpenShared(bytes, false, &again), Status::kOk);
  EXPECT_EQ(GetStream(*again, 0, u"Keep"), Pattern(3000, 1));
}

// A read-only document answers from the state it opened: once a writer has committed, what
// it would read from the file may belong to another state, so it says "in use" instead.
// Bytes it read before the commit (small reads are served from a window read in one go)
// are still its own state's and may be given; the new state's never are.
TEST(Document, AReaderKeepsItsStateOrSaysInUse) {
  auto bytes = NewBytes();
  {
    auto doc = CreateDoc(bytes);
    PutStream(*doc, 0, u"A", "old");
    PutStream(*doc, 0, u"B", Pattern(300000, 1));
  }
  std::shared_ptr<CompoundFile> reader, writer;
  ASSERT_EQ(OpenShared(bytes, false, &reader), Status::kOk);
  ASSERT_EQ(OpenShared(bytes, true, &writer), Status::kOk);
  EXPECT_EQ(GetStream(*reader, 0, u"A"), "old");
  std::uint32_t a = 0, b = 0;
  ASSERT_EQ(reader->Lookup(0, u"B", &b), Status::kOk);
  ASSERT_EQ(reader->Acquire(b), Status::kOk);
  PutStream(*writer, 0, u"A", "new");
  // What the reader has read is still its own; opening a stream reads its chain (here from
  // the window it already holds, or from the file, which a reader of a moved state refuses).
  ASSERT_EQ(reader->Lookup(0, u"A", &a), Status::kOk);
  if (Status s = reader->Acquire(a); s != Status::kOk) {
    EXPECT_EQ(s, Status::kInUse);
    a = cf::kNoStream;
  }
  std::vector<char> buf(64 * 1024);
  std::uint32_t got = 0;
  // Far more than any window holds: this read needs the file.
  EXPECT_EQ(reader->ReadStream(b, 200000, buf.data(), 64 * 1024, &got), Status::kInUse);
  EXPECT_EQ(got, 0u);
  if (a != cf::kNoStream) {
    Status s = reader->ReadStream(a, 0, buf.data(), 16, &got);
    if (s == Status::kOk) {
      EXPECT_EQ(std::string(buf.data(), got), "old");
    } else {
      EXPECT_EQ(s, Status::kInUse);
    }
    reader->Unacquire(a);
  }
  reader->Unacquire(b);
  std::shared_ptr<CompoundFile> fresh;
  ASSERT_EQ(OpenShared(bytes, false, &fresh), Status::kOk);
  EXPECT_EQ(GetStream(*fresh, 0, u"A"), "new");
}

// A file whose size is asked first, and which a writer then grows and commits to before
// anything else is read: the reader's open must see one state or say the file is in use.
class CommitAfterSize final : public cf::File {
 public:
  CommitAfterSize(std::shared_ptr<Bytes> now, Bytes later)
      : now_(now), file_(std::move(now)), later_(std::move(later)) {}
  Status ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::size_t* got) override {
    return file_.ReadAt(offset, buf, n, got);
  }
  Status WriteAt(std::uint64_t, const void*, std::size_t) override { return Status::kWriteFault; }
  Status Size(std::uint64_t* size) override {
    *size = now_->size();
    if (!later_.empty()) *now_ = std::move(later_);  // the commit, just after the answer
    later_.clear();
    return Status::kOk;
  }
  Status SetSize(std::uint64_t) override { return Status::kWriteFault; }
  Status Sync() override { return Status::kOk; }

 private:
  std::shared_ptr<Bytes> now_;
  cf::MemoryFile file_;  // reads what now_ holds, before the commit or after
  Bytes later_;
};

TEST(Document, AReaderOpeningBesideACommitThatGrowsTheFileSeesOneState) {
  auto bytes = NewBytes();
  {
    auto doc = CreateDoc(bytes);
    PutStream(*doc, 0, u"A", "old");
  }
  const Bytes before = *bytes;
  {
    std::shared_ptr<CompoundFile> writer;
    ASSERT_EQ(OpenShared(bytes, true, &writer), Status::kOk);
    for (int i = 0; i < 40; ++i) PutStream(*writer, 0, Numbered("S", i), Pattern(5000, i));
  }
  ASSERT_GT(bytes->size(), before.size() + 100000);
  auto seen = std::make_shared<Bytes>(before);
  std::shared_ptr<CompoundFile> reader;
  Status s = CompoundFile::Open(std::make_unique<CommitAfterSize>(seen, *bytes), false, &reader);
  ASSERT_TRUE(s == Status::kOk || s == Status::kInUse) << static_cast<int>(s);
  if (s == Status::kOk) {
    EXPECT_EQ(GetStream(*reader, 0, u"S39"), Pattern(5000, 39));
  }
}

TEST(Document, DestroyedElementsLeaveNothingReadable) {
  const std::string secret_mini(1000, 'Q');
  const std::string secret_big(20000, 'Z');
  auto bytes = NewBytes();
  auto doc = CreateDoc(bytes);
  PutStream(*doc, 0, u"Keep", "keep");
  std::uint32_t st = MakeStorage(*doc, 0, u"SecretStorage");
  PutStream(*doc, st, u"SecretMini", secret_mini);
  PutStream(*doc, 0, u"SecretBig", secret_big);
  PutStream(*doc, 0, u"Shrinks", secret_big);
  std::uint32_t shrink = 0;
  ASSERT_EQ(doc->Lookup(0, u"Shrinks", &shrink), Status::kOk);
  ASSERT_TRUE(Contains(*bytes, std::string(64, 'Z')));
  ASSERT_EQ(doc->DestroyElement(0, u"SecretStorage"), Status::kOk);
  ASSERT_EQ(doc->DestroyElement(0, u"SecretBig"), Status::kOk);
  ASSERT_EQ(doc->Acquire(shrink), Status::kOk);
  ASSERT_EQ(doc->ResizeStream(shrink, 1), Status::kOk);
  doc->Unacquire(shrink);
  // While still open (nothing cut off yet): no data, no names.
  EXPECT_FALSE(Contains(*bytes, std::string(64, 'Q')));
  EXPECT_FALSE(Contains(*bytes, std::string(64, 'Z')));
  EXPECT_FALSE(Contains(*bytes, Utf16Bytes(u"SecretMini")));
  EXPECT_FALSE(Contains(*bytes, Utf16Bytes(u"SecretStorage")));
  EXPECT_TRUE(Contains(*bytes, Utf16Bytes(u"Keep")));
}

TEST(Document, TreesStayValidRedBlackThroughInsertsAndErases) {
  auto bytes = NewBytes();
  auto doc = CreateDoc(bytes);
  std::uint32_t st = MakeStorage(*doc, 0, u"Many");
  std::mt19937 rng(42);
  std::vector<std::u16string> names;
  for (int i = 0; i < 600; ++i) {
    std::string n = "n" + std::to_string(rng() % 100000) + (i % 3 ? "x" : "Ä");
    names.emplace_back(n.begin(), n.end());
    if (i % 3 == 0) names.back().back() = u'\u00C4';  // non-ASCII names too
  }
  std::sort(names.begin(), names.end(),
            [](auto& a, auto& b) { return cf::CompareNames(a, b) < 0; });
  names.erase(std::unique(names.begin(), names.end(),
                          [](auto& a, auto& b) { return cf::CompareNames(a, b) == 0; }),
              names.end());
  std::shuffle(names.begin(), names.end(), rng);
  std::vector<std::u16string> live;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::uint32_t id = 0;
    ASSERT_EQ(doc->CreateElement(st, names[i], cf::kTypeStream, false, &id), Status::kOk);
    live.push_back(names[i]);
    if (i % 3 == 2) {  // erase a random one now and then
      std::size_t k = rng() % live.size();
      ASSERT_EQ(doc->DestroyElement(st, live[k]), Status::kOk);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
  for (std::size_t i = 0; i < live.size(); i += 2) {
    std::u16string renamed = live[i] + u"r";
    ASSERT_EQ(doc->RenameElement(st, live[i], renamed), Status::kOk);
    live[i] = renamed;
  }
  // Validate what is on disk, not what is in memory.
  std::shared_ptr<CompoundFile> fresh;
  ASSERT_EQ(OpenCopy(*bytes, false, &fresh), Status::kOk);
  ASSERT_EQ(fresh->LoadWhole(), Status::kOk);
  EXPECT_TRUE(fresh->directory().IsValidRedBlack(st));
  EXPECT_TRUE(fresh->directory().IsValidRedBlack(0));
  std::vector<std::uint32_t> kids;
  ASSERT_EQ(fresh->Children(st, &kids), Status::kOk);
  ASSERT_EQ(kids.size(), live.size());
  for (std::size_t i = 1; i < kids.size(); ++i)
    EXPECT_LT(cf::CompareNames(fresh->entry(kids[i - 1]).name, fresh->entry(kids[i]).name), 0);
  for (const auto& n : live) {
    std::uint32_t id = 0;
    EXPECT_EQ(fresh->Lookup(st, n, &id), Status::kOk);
  }
}

TEST(Document, ChangesKeepWhatTheyDoNotTouch) {
  auto bytes = NewBytes();
  std::uint32_t other = 0, odd = 0;
  {
    auto doc = CreateDoc(bytes);
    other = MakeStorage(*doc, 0, u"Other");
    const std::uint8_t clsid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(doc->SetClass(other, clsid), Status::kOk);
    ASSERT_EQ(doc->SetStateBits(other, 0x55, ~0u), Status::kOk);
    odd = PutStream(*doc, 0, u"Odd", "");
  }
  // Make "Odd" an element of an unknown kind, as some writers have.
  std::shared_ptr<CompoundFile> probe;
  ASSERT_EQ(OpenCopy(*bytes, false, &probe), Status::kOk);
  (*bytes)[EntryOffset(*bytes, odd) + cf::kDeType] = 3;
  const std::size_t at = EntryOffset(*bytes, other);
  Bytes before_other(bytes->begin() + at, bytes->begin() + at + 128);
  {
    // Bytes no field decodes (past a name's terminator) survive a change to another entry
    // of their sector, which rewrites the sector elsewhere.
    for (std::size_t i = 16; i < 64; ++i) (*bytes)[at + i] = static_cast<std::uint8_t>(0xA0 + i);
    const Bytes odd_bytes(bytes->begin() + at, bytes->begin() + at + 128);
    {
      std::shared_ptr<CompoundFile> doc;
      ASSERT_EQ(OpenShared(bytes, true, &doc), Status::kOk);
      // Two calls, two units: the second reads the sector where the first put it.
      for (const std::uint64_t now : {7u, 8u})
        ASSERT_EQ(doc->SetTimes(0, nullptr, &now), Status::kOk);
    }
    std::shared_ptr<CompoundFile> reread;
    ASSERT_EQ(OpenShared(bytes, false, &reread), Status::kOk);
    ASSERT_EQ(reread->entry(0).mtime, 8u);  // the sector was written again
    reread.reset();
    const std::size_t moved = EntryOffset(*bytes, other);
    EXPECT_EQ(Bytes(bytes->begin() + moved, bytes->begin() + moved + 128), odd_bytes);
    std::copy(before_other.begin(), before_other.end(), bytes->begin() + moved);
  }
  {
    std::shared_ptr<CompoundFile> doc;
    ASSERT_EQ(OpenShared(bytes, true, &doc), Status::kOk);
    const std::uint64_t long_ago = 1;
    ASSERT_EQ(doc->SetTimes(0, nullptr, &long_ago), Status::kOk);
    EXPECT_EQ(doc->entry(0).mtime, long_ago);
    PutStream(*doc, 0, u"Added", Pattern(10000, 1));
    ASSERT_EQ(doc->DestroyElement(0, u"Added"), Status::kOk);
    EXPECT_GT(doc->entry(0).mtime, long_ago);  // the root's time follows changes
  }
  std::shared_ptr<CompoundFile> doc;
  ASSERT_EQ(OpenShared(bytes, false, &doc), Status::kOk);
  std::uint32_t id = 0;
  ASSERT_EQ(doc->Lookup(0, u"Odd", &id), Status::kOk);
  EXPECT_EQ(doc->entry(id).type, 3);
  ASSERT_EQ(doc->Lookup(0, u"Other", &id), Status::kOk);
  ASSERT_EQ(id, other);
  const std::uint8_t* now = bytes->data() + EntryOffset(*bytes, other);
  // Only the tree links and colour may differ.
  for (std::size_t i = 0; i < 128; ++i) {
    if (i >= cf::kDeColor && i < cf::kDeChild) continue;
    EXPECT_EQ(now[i], before_other[i]) << "byte " << i;
  }
}

// The mini FAT is loaded only when something needs it; changes made without it (renames,
// classes, new storages that grow the directory) must leave it and the header's record of
// it as they were, and later changes that do need it must still find it.
TEST(Document, ChangesWithoutTheMiniFatKeepIt) {
  auto bytes = NewBytes();
  std::map<std::u16string, std::string> model;
  {
    auto doc = CreateDoc(bytes);
    for (int i = 0; i < 40; ++i) {
      std::u16string name = Numbered("S", i);
      model[name] = Pattern(100 + 97 * i, i + 1);
      PutStream(*doc, 0, name, model[name]);
    }
  }
  const std::uint32_t minifat_first = cf::Load32(bytes->data() + cf::kHdrFirstMiniFatSector);
  const std::uint32_t minifat_count = cf::Load32(bytes->data() + cf::kHdrNumMiniFatSectors);
  ASSERT_NE(minifat_first, cf::kEndOfChain);
  auto check = [&](const char* step) {
    std::shared_ptr<CompoundFile> doc;
    ASSERT_EQ(OpenShared(bytes, false, &doc), Status::kOk) << step;
    for (const auto& [name, data] : model) EXPECT_EQ(GetStream(*doc, 0, name), data) << step;
  };
  {
    std::shared_ptr<CompoundFile> doc;
    ASSERT_EQ(OpenShared(bytes, true, &doc), Status::kOk);
    ASSERT_EQ(doc->RenameElement(0, u"S0", u"Renamed"), Status::kOk);
    model[u"Renamed"] = model[u"S0"];
    model.erase(u"S0");
    const std::uint8_t clsid[16] = {9};
    ASSERT_EQ(doc->SetClass(0, clsid), Status::kOk);
    for (int i = 0; i < 20; ++i)  // grows (and moves) the directory
      MakeStorage(*doc, 0, Numbered("D", i));
  }
  EXPECT_EQ(cf::Load32(bytes->data() + cf::kHdrFirstMiniFatSector), minifat_first);
  EXPECT_EQ(cf::Load32(bytes->data() + cf::kHdrNumMiniFatSectors), minifat_count);
  check("after changes that do not need the mini FAT");
  {
    std::shared_ptr<CompoundFile> doc;
    ASSERT_EQ(OpenShared(bytes, true, &doc), Status::kOk);
    ASSERT_EQ(doc->DestroyElement(0, u"S5"), Status::kOk);  // loads it to free the chain
    model.erase(u"S5");
    PutStream(*doc, 0, u"S7", Pattern(300, 77));
    model[u"S7"] = Pattern(300, 77);
    PutStream(*doc, 0, u"New", Pattern(2000, 78));
    model[u"New"] = Pattern(2000, 78);
  }
  check("after changes that need it");
}

// Some writers chain a storage's elements into a list (each the right child of the one
// before): an ordered tree, but as deep as it is long. Lookups must still find exactly
// what is there, before and after a change rebuilds the tree; the rebuild rewrites a run
// of directory sectors, which must keep the bytes of the other entries they hold.
TEST(Document, LookupsInAStorageWhoseTreeIsAList) {
  auto bytes = NewBytes();
  std::vector<std::uint32_t> ids;
  std::uint32_t kept = 0;  // an element of another storage, amid the list's entries
  {
    auto doc = CreateDoc(bytes);
    for (int i = 0; i < 40; ++i) {
      PutStream(*doc, 0, Numbered("e", i * 2), "x");
      if (i == 20) kept = PutStream(*doc, MakeStorage(*doc, 0, u"T"), u"kept", "k");
    }
    ASSERT_EQ(doc->Children(0, &ids), Status::kOk);  // in name order
  }
  auto field = [&](std::uint32_t id, std::uint32_t at) {
    return bytes->data() + EntryOffset(*bytes, id) + at;
  };
  cf::Store32(field(0, cf::kDeChild), ids[0]);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    cf::Store32(field(ids[i], cf::kDeLeft), cf::kNoStream);
    cf::Store32(field(ids[i], cf::kDeRight), i + 1 < ids.size() ? ids[i + 1] : cf::kNoStream);
  }
  // The high half of a version-3 size, which is read as zero and so written back only
  // from the committed copy of its sector.
  cf::Store32(field(kept, cf::kDeSize + 4), 0x5A5A5A5A);
  const Bytes kept_before(field(kept, 0), field(kept, 0) + cf::kDirEntrySize);
  auto check = [](CompoundFile& doc, int with_new) {
    for (int i = 0; i < 81; ++i) {
      std::uint32_t id = 0;
      bool there = (i % 2 == 0 && i < 80) || i == with_new;
      EXPECT_EQ(doc.Lookup(0, Numbered("E", i), &id), there ? Status::kOk : Status::kNotFound) << i;
      if (there) {
        EXPECT_EQ(doc.entry(id).name, Numbered("e", i));
      }
    }
  };
  std::shared_ptr<CompoundFile> doc;
  ASSERT_EQ(OpenShared(bytes, true, &doc), Status::kOk);
  check(*doc, -1);
  PutStream(*doc, 0, u"e41", "y");
  check(*doc, 41);
  EXPECT_TRUE(doc->directory().IsValidRedBlack(0));
  doc.reset();

  EXPECT_EQ(Bytes(field(kept, 0), field(kept, 0) + cf::kDirEntrySize), kept_before);
  ASSERT_EQ(OpenShared(bytes, false, &doc), Status::kOk);
  check(*doc, 41);
  std::uint32_t t = 0;
  ASSERT_EQ(doc->Lookup(0, u"T", &t), Status::kOk);
  EXPECT_EQ(GetStream(*doc, t, u"kept"), "k");
}

}  // namespace
}  // namespace cf_test
