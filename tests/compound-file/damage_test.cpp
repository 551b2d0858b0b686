// Damaged and unusual files: every fault gives a status (never a crash, a hang or an
// outsized allocation), damage in one stream leaves the rest readable, and harmless
// deviations that real writers produce are accepted.
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "model_util.h"

#include "byte_order.h"
#include "checker.h"
#include "dir_entry.h"
#include "directory.h"
#include "format.h"
#include "power_cut_file.h"
#include "service/objects.h"
#include "test_util.h"

namespace cf_test {
namespace {

using cf::Load32;
using cf::Store16;
using cf::Store32;
using cf::Store64;

// A small version-3 file: root { Big (5000 bytes), Small (100 bytes), Sub { Inner } }.
struct Sample {
  Bytes bytes;
  std::uint32_t big = 0, small = 0, sub = 0, inner = 0;
  std::string big_data = Pattern(5000, 7), small_data = Pattern(100, 8);

  Sample() {
    auto b = NewBytes();
    {
      // Built in one go: the streams' sectors in the order of the calls, then the tables.
      std::shared_ptr<CompoundFile> doc;
      EXPECT_EQ(
          CompoundFile::Create(std::make_unique<cf::MemoryFile>(b), &doc, cf::kVersion3, true),
          Status::kOk);
      small = PutStream(*doc, 0, u"Small", small_data);
      sub = MakeStorage(*doc, 0, u"Sub");
      inner = PutStream(*doc, sub, u"Inner", "inner");
      big = PutStream(*doc, 0, u"Big", big_data);
    }
    bytes = *b;
  }
  std::uint32_t FatSector0() const { return Load32(bytes.data() + cf::kHdrDifat); }
  // Offset of FAT entry i.
  std::size_t FatEntry(std::uint32_t i) const { return FatEntryOffset(bytes, i); }
  std::uint32_t Fat(std::uint32_t i) const { return Load32(bytes.data() + FatEntry(i)); }
  // Offset of directory entry id, following the directory chain.
  std::size_t Entry(std::uint32_t id) const { return EntryOffset(bytes, id); }
  std::uint32_t Start(std::uint32_t id) const {
    return Load32(bytes.data() + Entry(id) + cf::kDeStartSector);
  }  // The sectors of a regular stream, from the FAT.
  std::vector<std::uint32_t> Chain(std::uint32_t id) const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t s = Start(id); s != cf::kEndOfChain && out.size() < 128; s = Fat(s))
      out.push_back(s);
    return out;
  }
};

std::string ReadById(CompoundFile& doc, std::uint32_t id, Status* status) {
  *status = doc.Acquire(id);
  if (*status != Status::kOk) return {};
  std::string out(static_cast<std::size_t>(doc.StreamSize(id)), '\0');
  std::uint32_t got = 0;
  *status = doc.ReadStream(id, 0, out.data(), static_cast<std::uint32_t>(out.size()), &got);
  doc.Unacquire(id);
  return out;
}

// What a reader meets going through the whole file: each storage's listing, then each
// element in directory order looked up by its name and, for a stream, opened and read in
// full; each step as its status (with the check, for kCorrupt). `whole` loads everything
// at open, as a writable document does, so its survey is what a whole load answers.
std::vector<std::string> Survey(const Bytes& b, bool whole) {
  std::vector<std::string> out;
  auto note = [&](const char* what, std::uint32_t id, Status s, const std::string& more = "") {
    std::string line = std::string(what) + " " + std::to_string(id) + ": " +
                       std::to_string(static_cast<int>(s)) + more;
    if (s == Status::kCorrupt)
      line += " check " + std::to_string(static_cast<int>(cf::LastCorruption()));
    out.push_back(line);
    return s == Status::kOk;
  };
  std::shared_ptr<CompoundFile> doc;
  Status open = OpenCopy(b, false, &doc);
  if (open == Status::kOk && whole) open = doc->LoadWhole();
  if (!note("open", 0, open)) return out;
  std::vector<std::uint32_t> todo{cf::kRootId}, kids;
  std::map<std::uint32_t, std::uint32_t> owner;  // every element listed, and its storage
  while (!todo.empty()) {
    const std::uint32_t st = todo.back();
    todo.pop_back();
    if (!note("list", st, doc->Children(st, &kids))) continue;
    for (std::uint32_t k : kids) {
      owner[k] = st;
      if (doc->entry(k).type == cf::kTypeStorage) todo.push_back(k);
    }
  }
  for (const auto& [id, st] : owner) {
    const std::u16string name = doc->entry(id).name;
    const bool stream = doc->entry(id).type == cf::kTypeStream;
    std::uint32_t found = cf::kNoStream;
    Status s = doc->Lookup(st, name, &found);
    if (!note("lookup", id, s, s == Status::kOk ? " as " + std::to_string(found) : "")) continue;
    if (!stream) continue;
    Status read;
    const std::string data = ReadById(*doc, id, &read);
    note("read", id, read, " " + std::to_string(std::hash<std::string>()(data)));
  }
  return out;
}

// A path-only reader answers as a whole load does: either the same survey, or, when the
// whole load refuses the file, the same failure at the first step that reaches the damage
// (and from then on: the document is broken). One thing it cannot see before it doubts:
// that a stream it reads shares sectors with one it has not opened yet. So a read that the
// whole load refuses as crossed may pass, until the reader's first failure.
void ExpectWholeLoadsAnswer(const Bytes& b, const std::string& what) {
  const std::vector<std::string> whole = Survey(b, true);
  const std::vector<std::string> path = Survey(b, false);
  auto outcome = [](const std::string& line) { return line.substr(line.find(':')); };
  auto ok = [&](const std::string& line) {
    const std::string o = outcome(line);
    return o == ": 0" || o.rfind(": 0 ", 0) == 0;
  };
  if (!ok(whole[0])) {
    std::size_t first = 0;
    while (first < path.size() && ok(path[first])) ++first;
    ASSERT_LT(first, path.size()) << what << ": the path-only reader met no failure";
    EXPECT_EQ(outcome(path[first]), outcome(whole[0])) << what << ": " << path[first];
    return;
  }
  std::vector<std::string> seen = path;
  const std::string corrupt = ": " + std::to_string(static_cast<int>(Status::kCorrupt)) + " ";
  const std::string crossed =
      " check " + std::to_string(static_cast<int>(cf::Check::kCrossedChain));
  for (std::size_t i = 0; i < seen.size() && i < whole.size() && ok(seen[i]); ++i) {
    const std::string o = outcome(whole[i]);
    const bool refused_crossed = o.rfind(corrupt, 0) == 0 && o.size() >= crossed.size() &&
                                 o.compare(o.size() - crossed.size(), crossed.size(), crossed) == 0;
    if (seen[i].rfind("read ", 0) == 0 && refused_crossed) seen[i] = whole[i];
  }
  EXPECT_EQ(seen, whole) << what;
}

TEST(Damage, HeaderFaultsAreNotCompoundFiles) {
  Sample s;
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint16_t value;
  } cases[] = {
      {"signature", 0, 0x1234},
      {"byte order", cf::kHdrByteOrder, 0xFEFF},
      {"major version", cf::kHdrMajorVersion, 5},
      {"sector shift of another version", cf::kHdrSectorShift, 12},
      {"mini sector shift", cf::kHdrMiniSectorShift, 7},
      {"mini cutoff", cf::kHdrMiniStreamCutoff, 0x2000},
  };
  for (const Case& c : cases) {
    Bytes b = s.bytes;
    Store16(b.data() + c.offset, c.value);
    std::shared_ptr<CompoundFile> doc;
    EXPECT_EQ(OpenCopy(b, false, &doc), Status::kInvalidHeader) << c.what;
  }
  Bytes cut(s.bytes.begin(), s.bytes.begin() + 300);
  std::shared_ptr<CompoundFile> doc;
  EXPECT_EQ(OpenCopy(cut, false, &doc), Status::kInvalidHeader) << "truncated header";
}

TEST(Damage, StructuralFaultsFailTheOpen) {
  Sample s;
  const std::uint32_t dir0 = Load32(s.bytes.data() + cf::kHdrFirstDirSector);
  using cf::Check;
  struct Case {
    const char* what;
    Check check;  // the rule that must catch it
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"FAT sector beyond the file", Check::kFatSectorPastEnd,
       [&](Bytes& b) { Store32(b.data() + cf::kHdrDifat, 5000); }},
      {"FAT sector listed twice", Check::kFatSectorTwice,
       [&](Bytes& b) {
         Store32(b.data() + cf::kHdrNumFatSectors, 2);
         Store32(b.data() + cf::kHdrDifat + 4, s.FatSector0());
       }},
      {"no FAT at all", Check::kNoFat,
       [&](Bytes& b) { Store32(b.data() + cf::kHdrNumFatSectors, 0); }},
      {"directory beyond the file", Check::kChainPastEnd,
       [&](Bytes& b) { Store32(b.data() + cf::kHdrFirstDirSector, 999999); }},
      {"directory chain loops", Check::kChainLoop,
       [&](Bytes& b) { Store32(b.data() + s.FatEntry(dir0), dir0); }},
      {"root is not a root", Check::kRootNotRoot,
       [&](Bytes& b) { b[s.Entry(0) + cf::kDeType] = cf::kTypeStorage; }},
      {"child id out of range", Check::kEntryId,
       [&](Bytes& b) { Store32(b.data() + s.Entry(0) + cf::kDeChild, 0x7777); }},
      {"sibling cycle", Check::kEntryTwice,
       [&](Bytes& b) { Store32(b.data() + s.Entry(s.inner) + cf::kDeLeft, s.inner); }},
      {"entry reachable twice", Check::kEntryTwice,
       [&](Bytes& b) { Store32(b.data() + s.Entry(s.inner) + cf::kDeRight, s.small); }},
      {"storage is its own child", Check::kEntryTwice,
       [&](Bytes& b) { Store32(b.data() + s.Entry(s.sub) + cf::kDeChild, s.sub); }},
      {"tree reaches an unused entry", Check::kEntryUnused,
       [&](Bytes& b) { Store32(b.data() + s.Entry(s.inner) + cf::kDeLeft, 6); }},
  };
  for (const Case& c : cases) {
    Bytes b = s.bytes;
    c.damage(b);
    std::shared_ptr<CompoundFile> doc;
    EXPECT_EQ(OpenCopy(b, true, &doc), Status::kCorrupt) << c.what;
    EXPECT_EQ(cf::LastCorruption(), c.check) << c.what;
    // Read-only, the open may not see it: the first call that does fails alike.
    ExpectWholeLoadsAnswer(b, c.what);
  }
}

// Damage a path-only reader meets on its way: crossed chains (against another stream, the
// directory, the FAT, the mini stream), loops, links out of range, entries of the wrong kind
// in a tree, unordered trees. Going through the file in directory order, every step answers
// as after a whole load.
TEST(Damage, APathOnlyReaderAnswersAsAWholeLoad) {
  Sample s;
  const std::vector<std::uint32_t> big = s.Chain(s.big);
  const std::uint32_t dir0 = Load32(s.bytes.data() + cf::kHdrFirstDirSector);
  const std::uint32_t mini0 = Load32(s.bytes.data() + s.Entry(0) + cf::kDeStartSector);
  auto link = [&](std::uint32_t from, std::uint32_t to) {
    return [&s, from, to](Bytes& b) { Store32(b.data() + s.FatEntry(from), to); };
  };
  auto set = [&](std::uint32_t id, std::size_t field, std::uint32_t v) {
    return [&s, id, field, v](Bytes& b) { Store32(b.data() + s.Entry(id) + field, v); };
  };
  const std::uint32_t small_start = s.Start(s.small);
  struct Case {
    std::string what;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"nothing", [](Bytes&) {}},
      {"a mini stream runs into another's", set(s.inner, cf::kDeStartSector, small_start)},
      {"a stream runs into the directory", link(big[3], dir0)},
      {"a stream runs into the FAT", link(big[3], s.FatSector0())},
      {"a stream runs into the mini stream", link(big[3], mini0)},
      {"a stream loops", link(big[5], big[1])},
      {"a tree loops", set(s.inner, cf::kDeLeft, s.inner)},
      {"an entry in two trees", set(s.inner, cf::kDeRight, s.small)},
      {"a storage holds itself", set(s.sub, cf::kDeChild, s.sub)},
      {"a link past the directory's end", set(s.inner, cf::kDeLeft, 0x7777)},
      {"a storage's child past the end", set(s.sub, cf::kDeChild, 0x7777)},
      {"the root's child past the end", set(0, cf::kDeChild, 0x7777)},
      {"an unused entry in a tree", set(s.inner, cf::kDeLeft, 6)},
      {"the root in a tree", set(s.inner, cf::kDeRight, 0)},
      {"a tree out of order",
       [&](Bytes& b) {
         // Inner, alone in Sub, gets Small as its left neighbour: Sub lists "Small", "Inner".
         Store32(b.data() + s.Entry(s.inner) + cf::kDeLeft, s.small);
       }},
  };
  for (const Case& c : cases) {
    Bytes b = s.bytes;
    c.damage(b);
    ExpectWholeLoadsAnswer(b, c.what);
  }
}

TEST(Damage, ABrokenStreamLeavesTheRestReadable) {
  Sample s;
  const std::vector<std::uint32_t> big = s.Chain(s.big);
  ASSERT_EQ(big.size(), 10u);
  const std::uint32_t file_sectors = static_cast<std::uint32_t>(s.bytes.size() / 512 - 1);
  ASSERT_LT(file_sectors, 128u);  // a sector the FAT lists, past the file's end
  using cf::Check;
  struct Case {
    const char* what;
    std::uint32_t victim;
    Check check;  // the rule that must catch it
    std::function<void(Bytes&)> damage;
  } cases[] = {
      // A loop runs into the stream's own sectors: the scan for crossed chains finds it.
      {"chain loops", s.big, Check::kCrossedChain,
       [&](Bytes& b) { Store32(b.data() + s.FatEntry(big[3]), big[0]); }},
      {"chain ends early", s.big, Check::kChainShort,
       [&](Bytes& b) { Store32(b.data() + s.FatEntry(big[3]), cf::kEndOfChain); }},
      {"chain leaves the file", s.big, Check::kChainPastEnd,
       [&](Bytes& b) { Store32(b.data() + s.FatEntry(big[3]), 0xABCDEF); }},
      {"size beyond the file", s.big, Check::kStreamPastEnd,
       [&](Bytes& b) { Store32(b.data() + s.Entry(s.big) + cf::kDeSize, 0x7FFFFFF0); }},
      {"start beyond the file", s.big, Check::kChainPastEnd,
       [&](Bytes& b) { Store32(b.data() + s.Entry(s.big) + cf::kDeStartSector, 0x00FFFFFF); }},
      {"mini start beyond the mini stream", s.small, Check::kChainPastEnd,
       [&](Bytes& b) { Store32(b.data() + s.Entry(s.small) + cf::kDeStartSector, 5000); }},
      {"chain runs past the file's end", s.big, Check::kChainPastEnd,
       [&](Bytes& b) { Store32(b.data() + s.FatEntry(big[3]), file_sectors); }},
  };
  for (const Case& c : cases) {
    Bytes b = s.bytes;
    c.damage(b);
    std::shared_ptr<CompoundFile> doc;
    ASSERT_EQ(OpenCopy(b, false, &doc), Status::kOk) << c.what;
    std::vector<std::uint32_t> kids;
    ASSERT_EQ(doc->Children(0, &kids), Status::kOk) << c.what;
    EXPECT_EQ(kids.size(), 3u) << c.what;
    EXPECT_EQ(doc->Acquire(c.victim), Status::kCorrupt) << c.what;
    EXPECT_EQ(cf::LastCorruption(), c.check) << c.what;
    Status st;
    EXPECT_EQ(ReadById(*doc, s.inner, &st), "inner") << c.what;
    EXPECT_EQ(st, Status::kOk);
    if (c.victim != s.small) {
      EXPECT_EQ(ReadById(*doc, s.small, &st), s.small_data) << c.what;
    }
  }
}

// A listing that would decode much of the directory sector by sector loads it whole
// instead; what the reader sees stays the same.
TEST(Damage, AListingOfMostOfTheFileLoadsTheDirectoryWhole) {
  auto b = NewBytes();
  {
    auto doc = CreateDoc(b);
    for (int i = 0; i < 400; ++i) {
      const std::string name = "s" + std::to_string(i);
      PutStream(*doc, 0, std::u16string(name.begin(), name.end()), "x");
    }
  }
  ExpectWholeLoadsAnswer(*b, "400 streams");
  std::shared_ptr<CompoundFile> doc;
  ASSERT_EQ(OpenCopy(*b, false, &doc), Status::kOk);
  std::uint32_t id = 0;
  ASSERT_EQ(doc->Lookup(0, u"s17", &id), Status::kOk);
  EXPECT_EQ(doc->directory().count(), 0u);  // a lookup reads its path only
  std::vector<std::uint32_t> kids;
  ASSERT_EQ(doc->Children(0, &kids), Status::kOk);
  EXPECT_EQ(kids.size(), 400u);
  EXPECT_GE(doc->directory().count(), 400u);
}

TEST(Damage, HarmlessDeviationsAreAccepted) {
  Sample s;
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
  } cases[] = {
      {"odd minor version", [&](Bytes& b) { Store16(b.data() + cf::kHdrMinorVersion, 0x21); }},
      {"header CLSID and transaction signature",
       [&](Bytes& b) {
         b[cf::kHdrClsid] = 1;
         Store32(b.data() + cf::kHdrTransactionSignature, 7);
       }},
      {"red root", [&](Bytes& b) { b[s.Entry(0) + cf::kDeColor] = cf::kRed; }},
      {"all red",
       [&](Bytes& b) {
         for (std::uint32_t id = 1; id <= 4; ++id) b[s.Entry(id) + cf::kDeColor] = cf::kRed;
       }},
      {"root named otherwise",
       [&](Bytes& b) {
         std::fill(b.begin() + s.Entry(0), b.begin() + s.Entry(0) + 64, 0);
         Store16(b.data() + s.Entry(0) + cf::kDeNameLength, 0);
       }},
      {"storage start and size not zero",
       [&](Bytes& b) {
         Store32(b.data() + s.Entry(s.sub) + cf::kDeStartSector, cf::kEndOfChain);
         Store32(b.data() + s.Entry(s.sub) + cf::kDeSize, 12345);
       }},
      {"creation times of -1",
       [&](Bytes& b) { Store64(b.data() + s.Entry(s.sub) + cf::kDeCreationTime, ~0ull); }},
      {"size high bits in version 3",
       [&](Bytes& b) { Store32(b.data() + s.Entry(s.big) + cf::kDeSize + 4, 0xDEADBEEF); }},
      {"FAT entries past the end zero instead of free",
       [&](Bytes& b) {
         std::uint32_t sectors = static_cast<std::uint32_t>(b.size() / 512 - 1);
         for (std::uint32_t i = sectors; i < 128; ++i) Store32(b.data() + s.FatEntry(i), 0);
       }},
      {"a chain longer than its size needs",
       [&](Bytes& b) {
         // Big's last sector links on into a spare sector instead of ending.
         std::uint32_t last = s.Chain(s.big).back();
         std::uint32_t spare = static_cast<std::uint32_t>(b.size() / 512 - 1);
         b.resize(b.size() + 512);
         Store32(b.data() + s.FatEntry(last), spare);
         Store32(b.data() + s.FatEntry(spare), cf::kEndOfChain);
       }},
  };
  for (const Case& c : cases) {
    Bytes b = s.bytes;
    c.change(b);
    std::shared_ptr<CompoundFile> doc;
    ASSERT_EQ(OpenCopy(b, true, &doc), Status::kOk) << c.what;
    Status st;
    EXPECT_EQ(ReadById(*doc, s.big, &st), s.big_data) << c.what;
    EXPECT_EQ(ReadById(*doc, s.small, &st), s.small_data) << c.what;
    std::uint32_t id = 0;
    EXPECT_EQ(doc->Lookup(s.sub, u"INNER", &id), Status::kOk) << c.what;
    // And the file can still be changed.
    EXPECT_EQ(PutStream(*doc, s.sub, u"New", "x") != 0, true) << c.what;
  }
}

// Watches the writes to `state` until the first header write (the switch, which sets
// *switched): until then the 512 bytes at `at`, which the committed state reads, must stay
// as they are.
void KeepUntilSwitch(cf::PowerCutState* state, std::size_t at, bool* switched,
                     const std::string& what) {
  auto kept =
      std::make_shared<Bytes>(state->current.begin() + at, state->current.begin() + at + 512);
  state->after_change = [state, at, switched, what, kept] {
    if (*switched || state->pending.empty()) return;
    const cf::PowerCutState::Change& w = state->pending.back();
    if (!w.resize && w.offset == 0) {
      *switched = true;
      return;
    }
    EXPECT_TRUE(state->current.size() >= at + 512 &&
                std::equal(kept->begin(), kept->end(), state->current.begin() + at))
        << what << ": write " << state->pending.size() << " at " << w.offset;
  };
}

// A FAT sector whose own entry in the FAT says free: a writer must still treat it as the
// table it is. Taken as free, the first change wrote a directory sector over the table the
// committed state reads (a crash then left neither state), and moving that table sector
// took the sector it was leaving, over and over, for ever.
TEST(Damage, AFatSectorItsTableCallsFreeIsNeverTaken) {
  Sample s;
  const std::uint32_t fat = s.FatSector0();
  auto state = std::make_shared<cf::PowerCutState>();
  state->current = s.bytes;
  Store32(state->current.data() + s.FatEntry(fat), cf::kFreeSect);
  state->durable = state->current;
  bool switched = false;  // the first unit's header write: from then on the old table is free
  KeepUntilSwitch(state.get(), (std::size_t{fat} + 1) * 512, &switched, "the FAT sector");
  {
    std::shared_ptr<CompoundFile> doc;
    ASSERT_EQ(CompoundFile::Open(std::make_unique<cf::PowerCutFile>(state), true, &doc),
              Status::kOk);
    EXPECT_NE(PutStream(*doc, s.sub, u"New", Pattern(6000, 9)), 0u);
    EXPECT_EQ(doc->DestroyElement(0, u"Small"), Status::kOk);
  }
  EXPECT_TRUE(switched);
  state->after_change = nullptr;
  std::shared_ptr<CompoundFile> doc;
  ASSERT_EQ(OpenCopy(state->current, false, &doc), Status::kOk);
  Status st;
  EXPECT_EQ(ReadById(*doc, s.big, &st), s.big_data);
  std::uint32_t id = 0;
  ASSERT_EQ(doc->Lookup(s.sub, u"New", &id), Status::kOk);
  EXPECT_EQ(ReadById(*doc, id, &st), Pattern(6000, 9));
  EXPECT_EQ(doc->Lookup(0, u"Small", &id), Status::kNotFound);
}

// What a program that follows each chain as written reads of a small version-3 file (its
// FAT in the header's list): the yardstick for bytes that must not change.
struct NaiveReader {
  const Bytes& x;
  std::uint32_t Fat(std::uint32_t s) const { return Load32(x.data() + FatEntry(s)); }
  // Where FAT entry s lies in the bytes.
  std::size_t FatEntry(std::uint32_t s) const { return FatEntryOffset(x, s); }
  std::vector<std::uint32_t> Chain(std::uint32_t start) const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t s = start; s <= cf::kMaxRegSect && out.size() < 1000; s = Fat(s))
      out.push_back(s);
    return out;
  }
  std::uint32_t Start(std::uint32_t id) const {
    return Load32(x.data() + EntryOffset(x, id) + cf::kDeStartSector);
  }
  std::size_t MiniFatEntry(std::uint32_t m) const {
    const std::uint32_t first = Load32(x.data() + cf::kHdrFirstMiniFatSector);
    return (std::size_t{Chain(first)[m / 128]} + 1) * 512 + 4 * (m % 128);
  }
  std::string Stream(std::uint32_t id) const {
    const std::uint32_t start = Start(id);
    const std::uint32_t size = Load32(x.data() + EntryOffset(x, id) + cf::kDeSize);
    std::string out;
    if (size >= 4096) {
      for (std::uint32_t s : Chain(start))
        out.append(reinterpret_cast<const char*>(x.data()) + (std::size_t{s} + 1) * 512, 512);
    } else {
      const std::vector<std::uint32_t> mini = Chain(Start(0));
      for (std::uint32_t m = start; m <= cf::kMaxRegSect && out.size() < size;
           m = Load32(x.data() + MiniFatEntry(m))) {
        const std::size_t at = (std::size_t{mini[m / 8]} + 1) * 512 + (m % 8) * 64;
        out.append(reinterpret_cast<const char*>(x.data()) + at, 64);
      }
    }
    out.resize(std::min<std::size_t>(out.size(), size));
    return out;
  }
};

// A chain whose last sector its table marks free (FREESECT where ENDOFCHAIN belongs) still
// reads whole: its length, or the end of the walk, says where it ends. Before, a writer
// took that sector for the next thing it wrote (before the switch, over what the committed
// state reads) or cut it off the end of the file, and the element lost its tail.
TEST(Damage, AChainEndThatItsTableCallsFreeKeepsItsSector) {
  const Sample s;
  // Each case damages the sample and gives the file offset of the sector it left
  // unprotected (for a mini sector, the regular sector that holds it).
  struct Case {
    const char* what;
    std::function<std::size_t(Bytes*)> damage;
  };
  auto mark_free = [](Bytes* b, std::size_t entry) { Store32(b->data() + entry, cf::kFreeSect); };
  const Case cases[] = {
      {"a stream's last sector",
       [&](Bytes* b) {
         const NaiveReader r{*b};
         const std::uint32_t last = r.Chain(r.Start(s.big)).back();
         mark_free(b, r.FatEntry(last));
         return (std::size_t{last} + 1) * 512;
       }},
      {"a stream's last sector, the last of the file",
       [&](Bytes* b) {
         const std::vector<std::uint32_t> chain = NaiveReader{*b}.Chain(s.Start(s.big));
         const std::uint32_t moved = static_cast<std::uint32_t>(b->size() / 512 - 1);
         const Bytes sector(b->begin() + (std::size_t{chain.back()} + 1) * 512,
                            b->begin() + (std::size_t{chain.back()} + 2) * 512);
         b->insert(b->end(), sector.begin(), sector.end());
         Store32(b->data() + s.FatEntry(chain[chain.size() - 2]), moved);
         mark_free(b, s.FatEntry(chain.back()));
         mark_free(b, s.FatEntry(moved));
         return (std::size_t{moved} + 1) * 512;
       }},
      {"a small stream's last mini sector",
       [&](Bytes* b) {
         const NaiveReader r{*b};
         const std::uint32_t second = Load32(b->data() + r.MiniFatEntry(r.Start(s.small)));
         mark_free(b, r.MiniFatEntry(second));
         return (std::size_t{r.Chain(r.Start(0))[second / 8]} + 1) * 512;
       }},
      {"the directory's last sector",
       [&](Bytes* b) {
         const NaiveReader r{*b};
         const std::uint32_t last = r.Chain(Load32(b->data() + cf::kHdrFirstDirSector)).back();
         mark_free(b, r.FatEntry(last));
         return (std::size_t{last} + 1) * 512;
       }},
      {"the mini FAT's only sector",
       [&](Bytes* b) {
         const std::uint32_t first = Load32(b->data() + cf::kHdrFirstMiniFatSector);
         mark_free(b, s.FatEntry(first));
         return (std::size_t{first} + 1) * 512;
       }},
  };
  // The sample's streams read whole from `b`, as made.
  auto reads_as_made = [&](const Bytes& b, const char* what) {
    std::shared_ptr<CompoundFile> doc;
    ASSERT_EQ(OpenCopy(b, false, &doc), Status::kOk) << what;
    ASSERT_EQ(doc->LoadWhole(), Status::kOk) << what;
    Status st;
    EXPECT_EQ(ReadById(*doc, s.big, &st), s.big_data) << what;
    EXPECT_EQ(ReadById(*doc, s.small, &st), s.small_data) << what;
  };
  for (const Case& c : cases) {
    auto state = std::make_shared<cf::PowerCutState>();
    state->current = s.bytes;
    const std::size_t at = c.damage(&state->current);
    state->durable = state->current;
    reads_as_made(state->current, c.what);  // the damage hides nothing from a reader
    bool switched = false;
    KeepUntilSwitch(state.get(), at, &switched, c.what);
    {
      // Changes that take sectors and mini sectors; the end cuts the file's free tail.
      std::shared_ptr<CompoundFile> doc;
      ASSERT_EQ(CompoundFile::Open(std::make_unique<cf::PowerCutFile>(state), true, &doc),
                Status::kOk)
          << c.what;
      EXPECT_NE(PutStream(*doc, s.sub, u"New", Pattern(6000, 9)), 0u) << c.what;
      EXPECT_NE(PutStream(*doc, 0, u"Tiny", Pattern(300, 10)), 0u) << c.what;
      EXPECT_EQ(doc->RenameElement(s.sub, u"Inner", u"Renamed"), Status::kOk) << c.what;
    }
    EXPECT_TRUE(switched) << c.what;
    state->after_change = nullptr;
    reads_as_made(state->current, c.what);
    std::shared_ptr<CompoundFile> doc;
    ASSERT_EQ(OpenCopy(state->current, false, &doc), Status::kOk) << c.what;
    EXPECT_EQ(GetStream(*doc, s.sub, u"Renamed"), "inner") << c.what;
    EXPECT_EQ(GetStream(*doc, s.sub, u"New"), Pattern(6000, 9)) << c.what;
    EXPECT_EQ(GetStream(*doc, 0, u"Tiny"), Pattern(300, 10)) << c.what;
  }
}

// References past the end of the file (a truncated copy), or of the mini stream. Such an
// element does not read. Before, the file grew under the reference as changes took new
// sectors, and the reference came to life in what they wrote there: the element read
// another's bytes as its own, freeing it freed them, and a mini stream placed past the end
// took a directory sector, so that a small stream's write was lost though it succeeded.
TEST(Damage, AReferencePastTheEndNeverComesToLife) {
  const Sample s;
  const std::uint32_t end = static_cast<std::uint32_t>(s.bytes.size() / 512 - 1);
  struct Case {
    const char* what;
    std::function<void(Bytes*)> damage;
    std::uint32_t unreadable;  // the element the damage breaks (0: every small stream)
  };
  const Case cases[] = {
      {"a stream starts past the end",
       [&](Bytes* b) { Store32(b->data() + s.Entry(s.big) + cf::kDeStartSector, end); }, s.big},
      {"a stream's chain runs past the end",
       [&](Bytes* b) { Store32(b->data() + s.FatEntry(s.Chain(s.big)[3]), end + 1); }, s.big},
      {"the mini stream starts past the end",
       [&](Bytes* b) { Store32(b->data() + s.Entry(0) + cf::kDeStartSector, end); }, 0},
      {"the mini FAT starts past the end",
       [&](Bytes* b) { Store32(b->data() + cf::kHdrFirstMiniFatSector, end); }, 0},
      {"a small stream starts past the end of the mini stream",
       [&](Bytes* b) { Store32(b->data() + s.Entry(s.small) + cf::kDeStartSector, 8); }, s.small},
  };
  for (const Case& c : cases) {
    Bytes damaged = s.bytes;
    c.damage(&damaged);
    auto bytes = std::make_shared<Bytes>(damaged);
    {
      // Changes that grow the file and the mini stream: a small stream's write may be
      // refused (nothing is written into a mini stream that a damaged reference reaches
      // past), anything that succeeds must read back.
      std::shared_ptr<CompoundFile> doc;
      ASSERT_EQ(OpenShared(bytes, true, &doc), Status::kOk) << c.what;
      for (int k = 0; k < 4; ++k) {
        EXPECT_NE(PutStream(*doc, s.sub, u"New" + std::u16string(1, u'0' + k), Pattern(6000, k)),
                  0u)
            << c.what;
      }
      std::uint32_t tiny = 0;
      ASSERT_EQ(doc->CreateElement(0, u"Tiny", cf::kTypeStream, false, &tiny), Status::kOk);
      ASSERT_EQ(doc->Acquire(tiny), Status::kOk);
      const std::string data = Pattern(700, 10);
      const Status wrote =
          doc->WriteStream(tiny, 0, data.data(), static_cast<std::uint32_t>(data.size()));
      doc->Unacquire(tiny);
      EXPECT_EQ(doc->RenameElement(s.sub, u"Inner", u"Renamed"), Status::kOk) << c.what;
      std::shared_ptr<CompoundFile> again;
      ASSERT_EQ(OpenCopy(*bytes, false, &again), Status::kOk) << c.what;
      ASSERT_EQ(again->LoadWhole(), Status::kOk) << c.what;
      if (wrote == Status::kOk) {
        EXPECT_EQ(GetStream(*again, 0, u"Tiny"), data) << c.what;
      } else {
        EXPECT_EQ(wrote, Status::kCorrupt) << c.what;
        EXPECT_NE(c.unreadable, s.big) << c.what << ": small streams refused for a big one";
      }
    }
    // The damaged element still does not read (it does not take up another's bytes), and
    // neither destroying it nor changes after it take anything from the rest.
    for (bool destroy : {false, true}) {
      if (destroy) {
        std::shared_ptr<CompoundFile> doc;
        ASSERT_EQ(OpenShared(bytes, true, &doc), Status::kOk) << c.what;
        if (c.unreadable != 0) {
          EXPECT_EQ(doc->DestroyElement(0, c.unreadable == s.big ? u"Big" : u"Small"), Status::kOk)
              << c.what;
        }
        EXPECT_NE(PutStream(*doc, 0, u"Later", Pattern(9000, 11)), 0u) << c.what;
      }
      std::shared_ptr<CompoundFile> doc;
      ASSERT_EQ(OpenCopy(*bytes, false, &doc), Status::kOk) << c.what;
      ASSERT_EQ(doc->LoadWhole(), Status::kOk) << c.what;
      Status st;
      for (std::uint32_t id : {s.big, s.small}) {
        const std::string want = id == s.big ? s.big_data : s.small_data;
        const bool broken = c.unreadable == id || (c.unreadable == 0 && id == s.small);
        if (broken && destroy && c.unreadable != 0) continue;
        const std::string got = ReadById(*doc, id, &st);
        EXPECT_EQ(st, broken ? Status::kCorrupt : Status::kOk) << c.what << ": " << id;
        if (!broken) {
          EXPECT_EQ(got, want) << c.what;
        }
      }
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(GetStream(*doc, s.sub, u"New" + std::u16string(1, u'0' + k)), Pattern(6000, k))
            << c.what;
      }
      if (destroy) {
        EXPECT_EQ(GetStream(*doc, 0, u"Later"), Pattern(9000, 11)) << c.what;
      }
    }
  }
}

// Two tables in one sector (the mini FAT in the directory's, the mini stream in a FAT
// sector): moving either frees a sector the other still reads. Before, the first change
// moved the directory and freed its sector, and the next one wrote a directory sector
// where the mini FAT was read from. Such a file reads what it can and takes no change.
TEST(Damage, TablesThatShareASectorTakeNoChange) {
  const Sample s;
  const struct {
    const char* what;
    std::uint32_t offset;  // of the header or directory field given the other table's sector
    std::uint32_t sector;
  } cases[] = {
      {"the mini FAT in the directory's first sector", cf::kHdrFirstMiniFatSector,
       Load32(s.bytes.data() + cf::kHdrFirstDirSector)},
      {"the mini stream in the FAT sector",
       static_cast<std::uint32_t>(s.Entry(0) + cf::kDeStartSector), s.FatSector0()},
  };
  for (const auto& c : cases) {
    Bytes damaged = s.bytes;
    Store32(damaged.data() + c.offset, c.sector);
    auto bytes = std::make_shared<Bytes>(damaged);
    std::shared_ptr<CompoundFile> doc;
    ASSERT_EQ(OpenShared(bytes, true, &doc), Status::kOk) << c.what;
    std::uint32_t id = 0;
    EXPECT_EQ(doc->CreateElement(0, u"New", cf::kTypeStream, false, &id), Status::kCorrupt)
        << c.what;
    EXPECT_EQ(cf::LastCorruption(), cf::Check::kCrossedChain) << c.what;
    EXPECT_EQ(doc->DestroyElement(0, u"Big"), Status::kCorrupt) << c.what;
    Status st;
    EXPECT_EQ(ReadById(*doc, s.big, &st), s.big_data) << c.what;
    doc.reset();
    EXPECT_EQ(*bytes, damaged) << c.what;
  }
}

// Two streams whose chains share sectors: the file does not say which one owns them, so
// neither is handed out, and a change to either leaves the shared sectors alone. Before,
// the scan blamed only the stream it met second: the first one read the other's bytes as
// its own, and destroying or rewriting it freed sectors the other still reads.
TEST(Damage, StreamsThatShareSectorsAreBothRefusedAndNeitherFreesThem) {
  // root { A, B, C, D }: A and B regular (10 sectors each), C and D mini (4 mini sectors).
  auto made = NewBytes();
  std::uint32_t a = 0, b = 0, c = 0, d = 0;
  {
    auto doc = CreateDoc(made);
    a = PutStream(*doc, 0, u"A", Pattern(5000, 1));
    b = PutStream(*doc, 0, u"B", Pattern(5000, 2));
    c = PutStream(*doc, 0, u"C", Pattern(200, 3));
    d = PutStream(*doc, 0, u"D", Pattern(200, 4));
  }
  const Bytes sound = *made;
  auto name = [&](std::uint32_t id) {
    return id == a ? u"A" : id == b ? u"B" : id == c ? u"C" : u"D";
  };
  // (the stream whose chain runs into the other's, the other): the fourth link of a
  // regular chain, the second of a mini one, goes to the other's next sector.
  struct Case {
    const char* what;
    std::uint32_t from, into;
  } cases[] = {
      {"the first stream runs into the second", a, b},
      {"the second stream runs into the first", b, a},
      {"the first mini stream runs into the second", c, d},
      {"the second mini stream runs into the first", d, c},
  };
  for (const Case& k : cases) {
    Bytes damaged = sound;
    const NaiveReader r{damaged};
    if (k.from == a || k.from == b) {
      Store32(damaged.data() + r.FatEntry(r.Chain(r.Start(k.from))[3]),
              r.Chain(r.Start(k.into))[4]);
    } else {
      const std::uint32_t second = Load32(damaged.data() + r.MiniFatEntry(r.Start(k.from)));
      Store32(damaged.data() + r.MiniFatEntry(second), r.Start(k.into) + 2);
    }
    for (std::uint32_t id : {k.from, k.into}) {
      std::shared_ptr<CompoundFile> doc;
      ASSERT_EQ(OpenCopy(damaged, false, &doc), Status::kOk) << k.what;
      ASSERT_EQ(doc->LoadWhole(), Status::kOk) << k.what;
      EXPECT_EQ(doc->Acquire(id), Status::kCorrupt) << k.what << ": stream " << id;
      EXPECT_EQ(cf::LastCorruption(), cf::Check::kCrossedChain) << k.what;
    }
    // Destroying either, then writing new streams where freed sectors would go, leaves
    // what the other reads as it was.
    for (std::uint32_t gone : {k.from, k.into}) {
      const std::uint32_t kept = gone == k.from ? k.into : k.from;
      const std::string before = NaiveReader{damaged}.Stream(kept);
      auto bytes = std::make_shared<Bytes>(damaged);
      {
        std::shared_ptr<CompoundFile> doc;
        ASSERT_EQ(OpenShared(bytes, true, &doc), Status::kOk) << k.what;
        EXPECT_EQ(doc->DestroyElement(0, name(gone)), Status::kOk) << k.what;
        PutStream(*doc, 0, u"E", Pattern(5000, 5));
        PutStream(*doc, 0, u"F", Pattern(200, 6));
      }
      EXPECT_EQ(NaiveReader{*bytes}.Stream(kept), before)
          << k.what << ": stream " << gone << " destroyed";
      // Taken back, the destroyed stream is refused again.
      std::shared_ptr<CompoundFile> doc;
      ASSERT_EQ(OpenCopy(damaged, true, &doc), Status::kOk) << k.what;
      doc->SetTransacted(true);
      EXPECT_EQ(doc->DestroyElement(0, name(gone)), Status::kOk) << k.what;
      EXPECT_EQ(doc->Revert(), Status::kOk);
      EXPECT_EQ(doc->Acquire(gone), Status::kCorrupt) << k.what << ": stream " << gone;
    }
  }
}

// A stream whose chain runs into a table's sector (its start, or a link of it): that stream
// is refused, and the sector must stay out of the writer's hands after the table moves
// away from it. Before, the sector was freed with the move and the next stream written took
// it: the two then crossed, and after a reopen the new stream was refused, its content lost.
// The crossing may be known before the table moves (a stream read first), or only after,
// when the damaged chain already ends in a free sector (a change first; the file's hole
// takes the moved table, so the sector it leaves stays free until a stream is written).
TEST(Damage, ASectorAStreamRunsIntoStaysOutOfNewStreamsWhenItsTableMoves) {
  // Two layouts, each with a hole where a destroyed stream was: made call by call (the
  // tables in the first sectors) and in one go (the tables after the streams).
  std::uint32_t small = 0, big = 0;
  std::vector<Bytes> layouts;
  for (bool in_one_go : {false, true}) {
    auto made = NewBytes();
    {
      std::shared_ptr<CompoundFile> doc;
      ASSERT_EQ(CompoundFile::Create(std::make_unique<cf::MemoryFile>(made), &doc, cf::kVersion3,
                                     in_one_go),
                Status::kOk);
      PutStream(*doc, 0, u"Gap", Pattern(8000, 1));
      small = PutStream(*doc, 0, u"Small", Pattern(100, 8));
      big = PutStream(*doc, 0, u"Big", Pattern(5000, 7));
    }
    std::shared_ptr<CompoundFile> doc;
    ASSERT_EQ(OpenShared(made, true, &doc), Status::kOk);
    ASSERT_EQ(doc->DestroyElement(0, u"Gap"), Status::kOk);
    doc.reset();
    layouts.push_back(*made);
  }
  struct Case {
    bool in_one_go;
    bool by_link;     // the damaged stream's second link, else its start
    bool dir;         // the first directory sector, else the first FAT sector
    bool read_first;  // a stream read before the change that moves the table
  };
  std::vector<Case> cases;
  for (bool in_one_go : {false, true})
    for (bool by_link : {false, true})
      for (bool dir : {false, true})
        for (bool read_first : {false, true})
          cases.push_back({in_one_go, by_link, dir, read_first});
  auto name = [](int i) { return u"New" + std::u16string(1, static_cast<char16_t>(u'0' + i)); };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.in_one_go ? "made in one go: " : "made call by call: ") +
                 (k.by_link ? "a link" : "the start") + " into the " +
                 (k.dir ? "directory" : "FAT") + (k.read_first ? ", a stream read first" : ""));
    Bytes damaged = layouts[k.in_one_go];
    const NaiveReader r{damaged};
    const std::uint32_t table =
        Load32(damaged.data() + (k.dir ? cf::kHdrFirstDirSector : cf::kHdrDifat));
    if (k.by_link) {
      Store32(damaged.data() + r.FatEntry(r.Chain(r.Start(big))[0]), table);
    } else {
      Store32(damaged.data() + EntryOffset(damaged, big) + cf::kDeStartSector, table);
    }
    auto bytes = std::make_shared<Bytes>(damaged);
    {
      std::shared_ptr<CompoundFile> doc;
      ASSERT_EQ(OpenShared(bytes, true, &doc), Status::kOk);
      Status st;
      if (k.read_first) {
        EXPECT_EQ(ReadById(*doc, small, &st), Pattern(100, 8));
      }
      // Each change moves the FAT's and the directory's changed sectors (copy-on-write).
      EXPECT_EQ(doc->RenameElement(0, u"Small", u"Renamed"), Status::kOk);
      for (int i = 0; i < 3; ++i) PutStream(*doc, 0, name(i), Pattern(6000, 20 + i));
    }
    // Loaded whole, as a walk of everything or a writer sees it: a path-only reader would
    // not see a crossing with a stream it never opened.
    std::shared_ptr<CompoundFile> doc;
    ASSERT_EQ(OpenCopy(*bytes, false, &doc), Status::kOk);
    ASSERT_EQ(doc->LoadWhole(), Status::kOk);
    Status st;
    for (int i = 0; i < 3; ++i) {
      std::uint32_t id = 0;
      ASSERT_EQ(doc->Lookup(0, name(i), &id), Status::kOk);
      EXPECT_EQ(ReadById(*doc, id, &st), Pattern(6000, 20 + i)) << i;
      EXPECT_EQ(st, Status::kOk) << i;
    }
    std::uint32_t renamed = 0;
    ASSERT_EQ(doc->Lookup(0, u"Renamed", &renamed), Status::kOk);
    EXPECT_EQ(ReadById(*doc, renamed, &st), Pattern(100, 8));
  }
}

// A stream whose chain runs into the mini stream's sectors: the small streams stay readable,
// but changes that would write into the mini stream (and so move and free the sectors the
// other stream reaches) are refused, and so is cutting the mini stream's free end.
TEST(Damage, AMiniStreamSharedWithAStreamIsNotWritten) {
  auto made = NewBytes();
  std::uint32_t x = 0;
  std::vector<std::uint32_t> small;
  Bytes damaged;
  {
    auto doc = CreateDoc(made);
    x = PutStream(*doc, 0, u"X", Pattern(5000, 1));
    for (int i = 0; i < 20; ++i)  // 20 x 4 mini sectors: a mini stream of 10 sectors
      small.push_back(PutStream(*doc, 0, u"s" + std::u16string(1, u'a' + i), Pattern(200, 10 + i)));
    // The last four destroyed: the mini stream's last two sectors are free until the next
    // durable point cuts them off. The file as it stands is a committed state.
    for (char16_t c : {u'q', u'r', u's', u't'})
      EXPECT_EQ(doc->DestroyElement(0, u"s" + std::u16string(1, c)), Status::kOk);
    small.resize(16);
    damaged = *made;
  }
  {
    // X's fourth sector leads into the mini stream's fifth, and on to its (free) end.
    const NaiveReader r{damaged};
    const std::vector<std::uint32_t> mini = r.Chain(r.Start(0));
    ASSERT_EQ(mini.size(), 10u);
    Store32(damaged.data() + r.FatEntry(r.Chain(r.Start(x))[3]), mini[4]);
  }
  const std::string before = NaiveReader{damaged}.Stream(x);
  auto bytes = std::make_shared<Bytes>(damaged);
  {
    std::shared_ptr<CompoundFile> doc;
    ASSERT_EQ(OpenShared(bytes, true, &doc), Status::kOk);
    EXPECT_EQ(doc->Acquire(x), Status::kCorrupt);
    EXPECT_EQ(cf::LastCorruption(), cf::Check::kCrossedChain);
    Status st;
    EXPECT_EQ(ReadById(*doc, small[3], &st), Pattern(200, 13));
    EXPECT_EQ(st, Status::kOk);
    // Refused: writing a small stream, destroying one (its freed mini sectors are cleared).
    ASSERT_EQ(doc->Acquire(small[3]), Status::kOk);
    EXPECT_EQ(doc->WriteStream(small[3], 0, "new", 3), Status::kCorrupt);
    doc->Unacquire(small[3]);
    EXPECT_EQ(doc->DestroyElement(0, u"sb"), Status::kCorrupt);
    std::uint32_t id = 0;
    EXPECT_EQ(doc->CreateElement(0, u"t", cf::kTypeStream, false, &id), Status::kOk);
    ASSERT_EQ(doc->Acquire(id), Status::kOk);
    EXPECT_EQ(doc->WriteStream(id, 0, "tiny", 4), Status::kCorrupt);
    doc->Unacquire(id);
    // Allowed: what leaves the mini stream alone.
    EXPECT_EQ(doc->RenameElement(0, u"sa", u"renamed"), Status::kOk);
    EXPECT_NE(PutStream(*doc, 0, u"big", Pattern(6000, 2)), 0u);
    EXPECT_EQ(doc->Commit(), Status::kOk);
  }
  EXPECT_EQ(NaiveReader{*bytes}.Stream(x), before);
  std::shared_ptr<CompoundFile> doc;
  ASSERT_EQ(OpenCopy(*bytes, false, &doc), Status::kOk);
  for (std::size_t i = 1; i < small.size(); ++i) {  // the first one was renamed
    Status st;
    EXPECT_EQ(ReadById(*doc, small[i], &st), Pattern(200, 10 + static_cast<unsigned>(i))) << i;
  }
}

// Lookups must not depend on a tree being balanced or even in order: some writers make
// degenerate or mis-ordered trees. The first change rebuilds such a tree properly.
TEST(Damage, DegenerateAndMisorderedTreesStillFindEveryElement) {
  auto b = NewBytes();
  std::vector<std::uint32_t> ids;
  std::vector<std::u16string> names = {u"a", u"b", u"c", u"d", u"e", u"f"};
  {
    auto doc = CreateDoc(b);
    for (const auto& n : names) ids.push_back(PutStream(*doc, 0, n, "x"));
  }
  Sample layout;  // only for its offset helpers over these bytes
  layout.bytes = *b;
  // A right-leaning chain in reverse order: f -> e -> ... -> a, all black.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::size_t off = layout.Entry(ids[i]);
    Store32(b->data() + off + cf::kDeLeft, cf::kNoStream);
    Store32(b->data() + off + cf::kDeRight, i > 0 ? ids[i - 1] : cf::kNoStream);
    (*b)[off + cf::kDeColor] = cf::kBlack;
  }
  Store32(b->data() + layout.Entry(0) + cf::kDeChild, ids.back());
  std::shared_ptr<CompoundFile> doc;
  ASSERT_EQ(OpenShared(b, true, &doc), Status::kOk);
  for (const auto& n : names) {
    std::uint32_t id = 0;
    EXPECT_EQ(doc->Lookup(0, n, &id), Status::kOk);
  }
  PutStream(*doc, 0, u"g", "y");
  EXPECT_TRUE(doc->directory().IsValidRedBlack(0));
  doc.reset();
  ASSERT_EQ(OpenShared(b, false, &doc), Status::kOk);
  ASSERT_EQ(doc->LoadWhole(), Status::kOk);
  EXPECT_TRUE(doc->directory().IsValidRedBlack(0));
  std::vector<std::uint32_t> kids;
  ASSERT_EQ(doc->Children(0, &kids), Status::kOk);
  EXPECT_EQ(kids.size(), 7u);
}

// A damaged tree can hold two elements whose names compare equal. A spelling that is
// neither's exact name then stands for neither: handing out one of them could give the
// caller the other's bytes. Each exact name still opens its own element (a writer with
// another case table makes such pairs in sound files). Both stay listed and readable by
// id, and the rest of the storage works as before, also after a change rebuilds its tree.
TEST(Damage, ANameTwoElementsHoldOpensNeither) {
  Sample s;
  Bytes b = s.bytes;
  const std::u16string twin = u"bIG";  // Small's entry now answers to "Big" too
  std::uint8_t* entry = b.data() + s.Entry(s.small);
  std::fill(entry + cf::kDeName, entry + cf::kDeName + 64, 0);
  for (std::size_t i = 0; i < twin.size(); ++i) Store16(entry + cf::kDeName + 2 * i, twin[i]);
  Store16(entry + cf::kDeNameLength, static_cast<std::uint16_t>(2 * (twin.size() + 1)));
  for (bool writable : {false, true}) {
    SCOPED_TRACE(writable ? "writable" : "read-only");
    std::shared_ptr<CompoundFile> doc;
    ASSERT_EQ(OpenCopy(b, writable, &doc), Status::kOk);
    std::vector<std::uint32_t> kids;
    ASSERT_EQ(doc->Children(0, &kids), Status::kOk);
    EXPECT_EQ(kids.size(), 3u);
    std::uint32_t id = 0;
    for (const char16_t* name : {u"BIG", u"big", u"bIg"}) {
      EXPECT_EQ(doc->Lookup(0, name, &id), Status::kCorrupt);
      EXPECT_EQ(cf::LastCorruption(), cf::Check::kNameTwice);
    }
    ASSERT_EQ(doc->Lookup(0, u"Big", &id), Status::kOk);
    EXPECT_EQ(id, s.big);
    ASSERT_EQ(doc->Lookup(0, u"bIG", &id), Status::kOk);
    EXPECT_EQ(id, s.small);
    EXPECT_EQ(GetStream(*doc, s.sub, u"Inner"), "inner");
    Status st;
    EXPECT_EQ(ReadById(*doc, s.big, &st), s.big_data);
    EXPECT_EQ(ReadById(*doc, s.small, &st), s.small_data);
    if (!writable) {
      IStorage* root = new cf::StorageObject(doc, cf::kRootId, STGM_READ);
      IStream* stream = nullptr;
      EXPECT_EQ(root->OpenStream(u"BIG", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream),
                STG_E_DOCFILECORRUPT);
      EXPECT_EQ(stream, nullptr);
      root->Release();
      continue;
    }
    // Nothing may remove, rename or replace one of them by that name either.
    EXPECT_EQ(doc->DestroyElement(0, u"big"), Status::kCorrupt);
    EXPECT_EQ(doc->RenameElement(0, u"BIG", u"Other"), Status::kCorrupt);
    EXPECT_EQ(doc->CreateElement(0, u"BIg", cf::kTypeStream, true, &id), Status::kCorrupt);
    PutStream(*doc, 0, u"New", "new");  // rebuilds the root's tree, twins and all
    EXPECT_EQ(doc->Lookup(0, u"BIG", &id), Status::kCorrupt);
    ASSERT_EQ(doc->Lookup(0, u"Big", &id), Status::kOk);
    EXPECT_EQ(id, s.big);
    EXPECT_EQ(GetStream(*doc, 0, u"New"), "new");
    EXPECT_EQ(ReadById(*doc, s.big, &st), s.big_data);
    EXPECT_EQ(ReadById(*doc, s.small, &st), s.small_data);
  }
}

// Random damage anywhere in the structures: whatever the bytes say, opening, listing,
// reading and changing give statuses and never touch memory out of bounds (the sanitizers
// watch) or run away.
TEST(Damage, RandomBytesNeverCrash) {
  Sample s;
  // Damage the header, the FAT and the directory: the first sectors of the sample.
  const std::size_t span = std::min<std::size_t>(s.bytes.size(), 512 * 8);
  for (unsigned seed = 0; seed < 300; ++seed) {
    std::mt19937 rng(seed);
    Bytes b = s.bytes;
    int flips = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < flips; ++i) {
      std::size_t at = rng() % 3 ? 512 + rng() % (span - 512) : rng() % 512;
      b[at] = static_cast<std::uint8_t>(rng());
    }
    for (bool writable : {false, true}) {
      std::shared_ptr<CompoundFile> doc;
      if (OpenCopy(b, writable, &doc) != Status::kOk) continue;
      Dump(*doc);
      if (!writable) continue;
      std::uint32_t id = 0;
      if (doc->CreateElement(0, u"Fresh", cf::kTypeStream, true, &id) == Status::kOk &&
          doc->Acquire(id) == Status::kOk) {
        std::string data = Pattern(5000, seed);
        (void)doc->WriteStream(id, 0, data.data(), 5000);
        (void)doc->ResizeStream(id, 10);
        doc->Unacquire(id);
      }
      (void)doc->DestroyElement(0, u"Big");
      (void)doc->RenameElement(0, u"Small", u"Renamed");
      Dump(*doc);
    }
  }
}

// A storage whose child id points outside the directory holds nothing that can be found:
// it reads as empty and the rest of the file opens, reads and takes changes. The check
// still reports the link. (The root's child out of range fails the open: see above.)
TEST(Damage, AStorageWhoseChildIsOutOfRangeReadsAsEmpty) {
  Sample s;
  auto bytes = std::make_shared<Bytes>(s.bytes);
  Store32(bytes->data() + s.Entry(s.sub) + cf::kDeChild, 0x7777);
  {
    std::shared_ptr<CompoundFile> doc;
    ASSERT_EQ(OpenShared(bytes, true, &doc), Status::kOk);
    std::vector<std::uint32_t> kids;
    ASSERT_EQ(doc->Children(s.sub, &kids), Status::kOk);
    EXPECT_TRUE(kids.empty());
    std::uint32_t id = 0;
    EXPECT_EQ(doc->Lookup(s.sub, u"Inner", &id), Status::kNotFound);
    Status st;
    EXPECT_EQ(ReadById(*doc, s.big, &st), s.big_data);
    EXPECT_EQ(st, Status::kOk);
    EXPECT_EQ(ReadById(*doc, s.small, &st), s.small_data);
    EXPECT_EQ(st, Status::kOk);
    TempDir dir;
    const std::string path = dir.File("damaged.cfb");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()),
               static_cast<std::streamsize>(bytes->size()));
    StgCheckReport report;
    ASSERT_EQ(cf::CheckFile(path, nullptr, &report), Status::kOk);
    EXPECT_TRUE(report.HasFault());
    PutStream(*doc, s.sub, u"New", "new");  // the storage takes elements again
  }
  std::shared_ptr<CompoundFile> doc;
  ASSERT_EQ(OpenShared(bytes, false, &doc), Status::kOk);
  EXPECT_EQ(GetStream(*doc, s.sub, u"New"), "new");
  EXPECT_EQ(GetStream(*doc, 0, u"Big"), s.big_data);
}

// A large directory's tree is walked over links gathered apart from its entries; the walk
// must catch every tree fault there as it does in a small one, with the same check.
TEST(Damage, TreeFaultsAreCaughtAlikeInLargeDirectories) {
  using cf::Check;
  using cf::DirEntry;
  // root { A, S { X } }, every other entry unused.
  auto build = [](std::uint32_t n, const std::function<void(std::vector<DirEntry>&)>& damage) {
    std::vector<DirEntry> e(n);
    e[0].name = u"Root Entry";
    e[0].type = cf::kTypeRoot;
    e[0].child = 1;
    e[1].name = u"S";
    e[1].type = cf::kTypeStorage;
    e[1].left = 2;
    e[1].child = 3;
    e[2].name = u"A";
    e[2].type = cf::kTypeStream;
    e[3].name = u"X";
    e[3].type = cf::kTypeStream;
    damage(e);
    Bytes raw(std::size_t{n} * cf::kDirEntrySize);
    for (std::uint32_t i = 0; i < n; ++i)
      cf::EncodeEntry(e[i], cf::kVersion3, raw.data() + std::size_t{i} * cf::kDirEntrySize);
    return raw;
  };
  struct Case {
    const char* what;
    Status status;
    Check check;
    std::function<void(std::vector<DirEntry>&)> damage;
  } cases[] = {
      {"sound", Status::kOk, Check::kNone, [](auto&) {}},
      {"entry reachable twice", Status::kCorrupt, Check::kEntryTwice,
       [](auto& e) { e[3].left = 2; }},
      {"sibling cycle", Status::kCorrupt, Check::kEntryTwice, [](auto& e) { e[2].right = 2; }},
      {"storage is its own child", Status::kCorrupt, Check::kEntryTwice,
       [](auto& e) { e[1].child = 1; }},
      {"tree reaches an unused entry", Status::kCorrupt, Check::kEntryUnused,
       [](auto& e) { e[3].left = 9; }},
      {"tree reaches the root", Status::kCorrupt, Check::kEntryTwice,
       [](auto& e) { e[3].right = 0; }},
      {"sibling id out of range", Status::kCorrupt, Check::kEntryId,
       [](auto& e) { e[2].left = 0x7FFFFF00; }},
      {"storage's child out of range", Status::kOk, Check::kNone,
       [](auto& e) { e[1].child = 0x7FFFFF00; }},
  };
  for (std::uint32_t n : {64u, 40000u}) {
    for (const Case& c : cases) {
      const Bytes raw = build(n, c.damage);
      cf::Directory dir;
      const Status st =
          dir.Load(n, cf::kVersion3, [&](std::uint64_t pos, std::uint8_t* dst, std::size_t len) {
            std::memcpy(dst, raw.data() + pos, len);
            return Status::kOk;
          });
      const std::string what = std::string(c.what) + ", " + std::to_string(n) + " entries";
      ASSERT_EQ(st, c.status) << what;
      if (st != Status::kOk) {
        EXPECT_EQ(cf::LastCorruption(), c.check) << what;
        continue;
      }
      EXPECT_EQ(dir.owner(2), cf::kRootId) << what;
      EXPECT_EQ(dir.owner(3), c.what == std::string("sound") ? 1u : cf::kNoStream) << what;
      EXPECT_EQ(dir.TakeFreeEntry(), 4u) << what;
    }
  }
}

}  // namespace
}  // namespace cf_test
