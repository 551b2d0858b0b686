// The consistency check and the file facts, on files built byte by byte and then damaged in
// exactly one place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <span>
#include <string>

#include "compound-file/inspect.h"
#include "test_file.h"

namespace {

using testing_files::TestFile;

// The process id keeps test programs that run at the same time apart. Within one process the same
// leaf gives the same path again, so a file must be done with before the leaf is reused.
std::string TempPath(const std::string& leaf) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/stgtool-checker-" + std::to_string(::getpid()) + "-" +
         leaf;
}

// Widens byte by byte, which is right for ASCII only: a UTF-8 sequence in TMPDIR would become one
// UTF-16 unit per byte and name a different path.
std::u16string Wide(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

// Status and report are kept apart because they answer different questions: a damaged file can be
// checked with success (S_OK) and still have faults in its report.
struct Checked {
  HRESULT status;
  StgCheckReport report;
  std::string Text() const {
    std::string text;
    for (const auto& f : report.findings)
      text += (f.severity == StgCheckSeverity::kFault ? "fault: " : "warning: ") + f.message + "\n";
    return text;
  }
  // Matches part of a message, so the tests do not depend on the full wording. An empty part is
  // found in any message, which turns the question into "is there a finding of this severity at
  // all".
  bool Has(StgCheckSeverity severity, const std::string& part) const {
    for (const auto& f : report.findings)
      if (f.severity == severity && f.message.find(part) != std::string::npos) return true;
    return false;
  }
};

// Runs the whole path a user's file would take, through the disk rather than through memory. The
// file is removed before the result is returned, so callers can look only at the status and the
// report.
Checked Check(const TestFile& file) {
  std::string path = TempPath("check.cfb");
  file.Save(path);
  Checked c;
  c.status = StgCheckFile(Wide(path).c_str(), &c.report);
  ::unlink(path.c_str());
  return c;
}

TEST(Checker, WellFormedFilesHaveNoFindingsAndExactFacts) {
  struct Case {
    int version;
    // The header has room for 109 FAT sector numbers, so 110 is the smallest count that brings in
    // a DIFAT sector.
    std::uint32_t fat_sectors;
  } cases[] = {{3, 1}, {4, 1}, {3, 110}};  // the last needs a DIFAT sector
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version) + ", FAT sectors " +
                 std::to_string(c.fat_sectors));
    TestFile file(c.version, c.fat_sectors);
    // Set to a nonzero value to show that it gives no finding.
    file.Put32(0x34, 7);  // the transaction signature counts commits
    Checked checked = Check(file);
    EXPECT_EQ(checked.status, S_OK);
    EXPECT_TRUE(checked.report.findings.empty()) << checked.Text();

    std::string path = TempPath("info.cfb");
    file.Save(path);
    StgFileInfo info;
    // ASSERT rather than EXPECT, since the comparisons below read fields that a failed call may
    // not have filled.
    ASSERT_EQ(StgReadFileInfo(Wide(path).c_str(), &info), S_OK);
    ::unlink(path.c_str());
    EXPECT_EQ(info.major_version, c.version);
    EXPECT_EQ(info.sector_size, file.sector_size());
    EXPECT_EQ(info.file_size, file.bytes().size());
    // Both sides count the sectors after the header; the header block itself is not one of them.
    EXPECT_EQ(info.sector_count, file.sector_count());
    EXPECT_EQ(info.fat_sectors, c.fat_sectors);
    EXPECT_EQ(info.difat_sectors, file.difat_sectors().size());
    EXPECT_EQ(info.mini_fat_sectors, 1u);
    EXPECT_EQ(info.directory_sectors, 1u);
    // Only "Dir" counts here; the root entry is not included in the number of storages.
    EXPECT_EQ(info.storages, 1u);
    EXPECT_EQ(info.streams, 2u);
    EXPECT_EQ(info.free_sectors, 0u);  // every sector of these files is in use
    // The 100 bytes of "small" take two mini sectors of 64 bytes, and the mini stream is as long
    // as those two: 128.
    EXPECT_EQ(info.mini_stream_size, 128u);
  }
}

struct Damage {
  const char* what;
  std::function<void(TestFile&)> apply;
  const char* finding;  // part of the expected message
};

// Applies each damage to a sound file of either version: the check still succeeds, reports the
// damage's finding with `severity`, and reports a fault only when that is a fault.
void ExpectEachReported(std::span<const Damage> cases, StgCheckSeverity severity) {
  // Both versions are run because the same damage meets different numbers: Big has 10 sectors of
  // 512 bytes in version 3 but 2 of 4096 in version 4.
  for (int version : {3, 4}) {
    for (const Damage& d : cases) {
      SCOPED_TRACE(std::string(d.what) + ", version " + std::to_string(version));
      // A fresh file for each case, so that one damage cannot hide or cause the finding of the
      // next.
      TestFile file(version);
      d.apply(file);
      Checked checked = Check(file);
      EXPECT_EQ(checked.status, S_OK);
      // Compares two truth values, so it works both ways: a fault case must give a fault, and a
      // warning case must give none, not even as a side effect of the damage.
      EXPECT_EQ(checked.report.HasFault(), severity == StgCheckSeverity::kFault) << checked.Text();
      EXPECT_TRUE(checked.Has(severity, d.finding)) << checked.Text();
    }
  }
}

TEST(Checker, FindsEachStructuralFault) {
  using T = TestFile;
  // The numbers hold for both versions. A size of 9000 needs 18 sectors of 512 or 3 of 4096,
  // against chains of 10 and 2; 4096 needs 8 or 1, and is still large enough for regular sectors.
  // The link 5 % (sector size / 128) is 5 % 4 = 1, Big itself, in version 3 and 5 % 32 = 5, an
  // unused entry, in version 4. The two give different messages, so that case expects an empty
  // part and accepts any fault.
  const Damage cases[] = {
      {"FAT chain loops", [](T& f) { f.SetFat(f.big_chain().back(), f.big_chain()[0]); },
       "loops back to sector"},
      {"FAT chain crosses another chain",
       [](T& f) { f.SetFat(f.big_chain()[0], f.mini_fat_sector()); },
       "owned twice: mini FAT chain and FAT chain of stream 'Big'"},
      {"FAT chain points past the end", [](T& f) { f.SetFat(f.big_chain()[0], 4000); },
       "past the end of the file"},
      {"FAT chain runs into a free sector", [](T& f) { f.SetFat(f.big_chain()[0], T::kFree); },
       "to FREESECT"},
      {"chain shorter than the size", [](T& f) { f.SetSize(T::id_big, 9000); },
       "sectors; its chain has"},
      {"chain longer than the size", [](T& f) { f.SetSize(T::id_big, 4096); },
       "sectors; its chain has"},
      {"stream start past the end", [](T& f) { f.SetStart(T::id_big, 0x00FFFFFF); },
       "starts at sector 16777215"},
      {"sibling id out of range", [](T& f) { f.SetLinks(T::id_big, 77, T::kNone, T::kNone); },
       "id 77 is out of range"},
      {"sibling cycle", [](T& f) { f.SetLinks(T::id_big, T::kNone, T::id_dir, T::kNone); },
       "reached already"},
      {"child cycle",
       [](T& f) {
         // Dir's child link names Dir itself. Its left link is kept so that Big stays reachable,
         // while "small" loses the only link that led to it.
         f.SetLinks(T::id_small, T::kNone, T::kNone, T::kNone),
             f.SetLinks(T::id_dir, T::id_big, T::kNone, T::id_dir);
       },
       "reached already"},
      {"named entry nobody reaches",
       [](T& f) { f.SetLinks(T::id_dir, T::kNone, T::kNone, T::id_small); },
       "entry 1 ('Big') is in use but no storage reaches it"},
      {"link to itself or to an unused entry",
       [](T& f) { f.SetLinks(T::id_big, 5 % (f.sector_size() / 128), T::kNone, T::kNone); }, ""},
      {"tree out of order", [](T& f) { f.SetName(T::id_big, u"Zed"); }, "out of order"},
      {"two names that compare equal", [](T& f) { f.SetName(T::id_big, u"dIR"); },
       "two elements named"},
      {"mini chain loops", [](T& f) { f.SetMiniFat(1, 0); }, "loops back to mini sector 0"},
      {"mini chain past the mini stream", [](T& f) { f.SetMiniFat(0, 9); },
       "past the end of the mini stream"},
      {"FAT sector not marked FATSECT", [](T& f) { f.SetFat(f.fat_sectors()[0], T::kFree); },
       "instead of FATSECT"},
      {"header counts more FAT sectors than listed", [](T& f) { f.Put32(0x2C, 3); },
       "FAT sector #1 is FREESECT"},
      {"DIFAT absent while needed", [](T& f) { f.Put32(0x2C, 200); },
       "the header counts 200 FAT sectors; the DIFAT lists"},
      {"directory chain empty", [](T& f) { f.Put32(0x30, T::kEnd); }, "directory chain is empty"},
      {"entry 0 not a root", [](T& f) { f.SetType(0, 1); }, "entry 0 is not a root entry"},
      {"name length impossible", [](T& f) { f.Put16(f.EntryAt(T::id_big) + 0x40, 66); },
       "name length 66"},
      {"unknown entry type", [](T& f) { f.SetType(T::id_big, 9); }, "unknown type 9"},
      {"file cut short", [](T& f) { f.bytes().resize(f.bytes().size() / 2); },
       "not a sector of the file"},
  };
  // One damage often has several effects: cutting the file in half also removes the FAT sector,
  // which lies at the end. Other faults may therefore appear beside the expected one.
  ExpectEachReported(cases, StgCheckSeverity::kFault);
}

TEST(Checker, DifatChainFaults) {
  // The header lists 109 of the 240, which leaves 131. A DIFAT sector of 512 bytes lists 127, so a
  // second one is needed.
  TestFile loops(3, 240);  // two DIFAT sectors
  ASSERT_EQ(loops.difat_sectors().size(), 2u);
  // Slot 127 is the last of the 128 in a sector and holds the link to the next DIFAT sector. Here
  // the second sector leads back to the first.
  loops.SetDifatSlot(1, 127, loops.difat_sectors()[0]);
  // The count goes up from 2 to 3 to agree with a chain that continues after the second sector.
  loops.Put32(0x48, 3);
  Checked c = Check(loops);
  EXPECT_TRUE(c.Has(StgCheckSeverity::kFault, "DIFAT chain loops back")) << c.Text();

  TestFile unmarked(3, 110);
  // Only the mark in the FAT changes; the header and the DIFAT sector itself stay correct.
  unmarked.SetFat(unmarked.difat_sectors()[0], TestFile::kFree);
  c = Check(unmarked);
  EXPECT_TRUE(c.Has(StgCheckSeverity::kFault, "instead of DIFSECT")) << c.Text();
}

// What real producers write and other readers accept: reported, never a fault.
TEST(Checker, HarmlessDeviationsAreWarningsOnly) {
  using T = TestFile;
  // Making Dir red serves two cases, since Dir is the root of its tree and its left child Big is
  // red already. Making Big black instead puts one more black node on the left path than on the
  // right.
  const Damage cases[] = {
      {"red root of a tree", [](T& f) { f.SetColour(T::id_dir, 0); }, "its root is red"},
      {"two reds in a row", [](T& f) { f.SetColour(T::id_dir, 0); }, "a red node has a red child"},
      {"all-black tree", [](T& f) { f.SetColour(T::id_big, 1); }, "different numbers of black"},
      {"root not named Root Entry", [](T& f) { f.SetName(0, u"R"); }, "instead of 'Root Entry'"},
      {"empty root name", [](T& f) { f.SetName(0, u""), f.Put16(f.EntryAt(0) + 0x40, 0); },
       "named ''"},
      {"odd minor version", [](T& f) { f.Put16(0x18, 0x21); }, "minor version"},
      {"header CLSID set", [](T& f) { f.bytes()[0x08] = 1; }, "CLSID is not zero"},
      {"storage with a start sector and size",
       [](T& f) { f.SetStart(T::id_dir, 3), f.SetSize(T::id_dir, 10); }, "(ignored)"},
      {"zero FAT entries past the end",
       [](T& f) {
         // The single FAT sector has more entries than the file has sectors. In version 3 these
         // are entries 14 to 127, in version 4 entries 6 to 1023.
         for (std::uint32_t s = f.sector_count(); s < f.sector_size() / 4; ++s) f.SetFat(s, 0);
       },
       "are zero instead of FREESECT"},
      {"orphaned sector",
       [](T& f) {
         // The file must grow first: sector_count() is taken from the current size, so its last
         // number is then the new sector. The end mark makes that sector a chain of its own that
         // nothing starts.
         f.bytes().resize(f.bytes().size() + f.sector_size()),
             f.SetFat(f.sector_count() - 1, T::kEnd);
       },
       "owned by nothing"},
      {"unused entry with a name left",
       [](T& f) {
         // Clearing the type leaves the name bytes in place. Dir's left link must go as well,
         // because a link to an unused entry is a fault and would break the expectation of
         // warnings only.
         f.SetType(T::id_big, 0), f.SetLinks(T::id_dir, T::kNone, T::kNone, T::id_small);
       },
       "still holds a name"},
      {"names with characters new names may not have",
       [](T& f) { f.SetName(T::id_small, u"a/b:c"); }, "which new names may not use"},
      {"partial last sector", [](T& f) { f.bytes().resize(f.bytes().size() - 10); },
       "not a whole number of sectors"},
  };
  ExpectEachReported(cases, StgCheckSeverity::kWarning);
  // Version 3 only: garbage in the high half of a size.
  TestFile file(3);
  // The size is 64 bits wide at offset 0x78, so this changes the upper half and leaves the lower
  // one at 5000. Without a fault in the report, the size must have been taken from the lower half
  // alone.
  file.Put32(file.EntryAt(TestFile::id_big) + 0x7C, 0xDEADBEEF);
  Checked checked = Check(file);
  EXPECT_FALSE(checked.report.HasFault()) << checked.Text();
  EXPECT_TRUE(checked.Has(StgCheckSeverity::kWarning, "high 32 bits")) << checked.Text();

  // One writer's version-4 files: the header counts one FAT sector too many, and the extra
  // one listed is the DIFAT sector itself, marked FATSECT.
  TestFile quirk(4, 110);
  std::uint32_t difat_sector = quirk.difat_sectors()[0];
  quirk.Put32(0x2C, 111);
  // The header lists FAT sectors 1 to 109 and slot 0 of the DIFAT sector the 110th, so slot 1 is
  // where the 111th belongs.
  quirk.SetDifatSlot(0, 1, difat_sector);
  // Without this the sector would still be marked DIFSECT while it is also listed as a FAT sector.
  quirk.SetFat(difat_sector, TestFile::kFatSect);
  checked = Check(quirk);
  EXPECT_FALSE(checked.report.HasFault()) << checked.Text();
  EXPECT_TRUE(checked.Has(StgCheckSeverity::kWarning, "one FAT sector too many")) << checked.Text();

  // A DIFAT chain that ends in FREESECT or zero instead of ENDOFCHAIN.
  for (std::uint32_t end : {TestFile::kFree, 0u}) {
    TestFile difat(3, 110);
    // Slot 127 is the link to the next DIFAT sector. Zero is also the number of a real sector, the
    // directory, but the header still counts one DIFAT sector, so the chain is complete before
    // this link.
    difat.SetDifatSlot(0, 127, end);
    checked = Check(difat);
    EXPECT_FALSE(checked.report.HasFault()) << checked.Text();
    EXPECT_TRUE(checked.Has(StgCheckSeverity::kWarning, "instead of ENDOFCHAIN")) << checked.Text();
  }
}

TEST(Checker, RefusesWhatIsNotACompoundFile) {
  using T = TestFile;
  // The untouched file is version 3, whose sector shift is 9, so 12 is a valid shift with the
  // wrong version. 0xFEFF is the expected byte order mark 0xFFFE with its two bytes swapped.
  const Damage cases[] = {
      {"signature", [](T& f) { f.bytes()[3] = 0; }, "signature"},
      {"shorter than a header", [](T& f) { f.bytes().resize(300); }, "fewer than"},
      {"version 5", [](T& f) { f.Put16(0x1A, 5); }, "major version 5"},
      {"sector shift of the other version", [](T& f) { f.Put16(0x1E, 12); }, "sector shift 12"},
      {"byte order", [](T& f) { f.Put16(0x1C, 0xFEFF); }, "byte order"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    TestFile file;
    d.apply(file);
    Checked checked = Check(file);
    // Unlike structural damage, a header that cannot be used makes the call itself fail. The
    // report is still filled in, so the reason can be shown.
    EXPECT_EQ(checked.status, STG_E_INVALIDHEADER);
    EXPECT_TRUE(checked.Has(StgCheckSeverity::kFault, d.finding)) << checked.Text();
  }
  StgCheckReport report;
  // A missing folder and a missing file give different codes; the next call covers the second,
  // with a name that no test saves.
  EXPECT_EQ(StgCheckFile(u"/nonexistent/dir/file.cfb", &report), STG_E_PATHNOTFOUND);
  StgFileInfo info;
  EXPECT_EQ(StgReadFileInfo(Wide(TempPath("missing")).c_str(), &info), STG_E_FILENOTFOUND);
}

// Claims in the header or the entries must not turn into work or memory: the check of a
// small file stays small whatever it declares.
TEST(Checker, HostileCountsStayBounded) {
  using T = TestFile;
  // The DIFAT case also points the chain start at sector 5, which is this file's FAT sector, so
  // there is something to follow. The others change one number and leave the real chains short of
  // what it claims.
  const Damage cases[] = {
      {"4 GiB of FAT declared", [](T& f) { f.Put32(0x2C, 0xFFFFFFFF); }, "FAT sectors"},
      {"a huge DIFAT count", [](T& f) { f.Put32(0x48, 0xFFFFFFF0), f.Put32(0x44, 5); }, "DIFAT"},
      {"a huge mini FAT count", [](T& f) { f.Put32(0x40, 0xFFFFFFF0); }, "mini FAT"},
      {"a stream of 2^63 bytes", [](T& f) { f.SetSize(T::id_big, 1ull << 63); }, "needs"},
      {"a mini stream of 4 GiB", [](T& f) { f.SetSize(T::id_root, 0xFFFFFFF0); }, "needs"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    // Version 4 uses all 64 bits of a stream size. In version 3 the upper half is ignored, and
    // 2^63 would read as zero.
    TestFile file(4);
    d.apply(file);
    Checked checked = Check(file);
    EXPECT_EQ(checked.status, S_OK);
    // Either severity will do; what counts is that the check finishes and mentions the claim.
    EXPECT_TRUE(checked.Has(StgCheckSeverity::kFault, d.finding) ||
                checked.Has(StgCheckSeverity::kWarning, d.finding))
        << checked.Text();
  }
}

// A file damaged in many places lists a bounded number of findings, and says how many more.
TEST(Checker, ManyFindingsOfOneKindAreSummed) {
  TestFile file(3, 1);
  std::uint32_t first = file.sector_count();
  // 14 sectors and 100 new ones make 114, which the 128 entries of the one FAT sector still cover.
  file.bytes().resize(file.bytes().size() + 100 * file.sector_size());
  // Marks every second new sector, 50 in all, as a chain that nothing owns. The sectors between
  // them stay free, so no two orphans are neighbours.
  for (std::uint32_t s = first; s < first + 100; s += 2) file.SetFat(s, TestFile::kEnd);
  Checked checked = Check(file);
  EXPECT_FALSE(checked.report.HasFault()) << checked.Text();
  // Twenty findings are listed and one more line sums up the rest: 50 - 20 = 30.
  EXPECT_LE(checked.report.findings.size(), 21u) << checked.Text();
  EXPECT_TRUE(checked.Has(StgCheckSeverity::kWarning, "30 more like the above")) << checked.Text();
}

}  // namespace
