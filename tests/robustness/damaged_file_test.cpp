// Damaged and hostile files: one named case per kind of damage, each saying the status the
// user gets when opening the file, what still reads (and what gives which status), that the
// consistency check finds the fault, and that memory stays in proportion to the file. A
// hang would show as the test's timeout; a crash or an overflow as a sanitizer report.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "cfb_image.h"
#include "compound-file/inspect.h"
#include "damage.h"
#include "robust_util.h"

namespace robust {
namespace {

// Items of SmallTree(), by index.
enum : std::uint32_t { kAlpha, kBig, kDocs, kInner, kOther, kZeta, kEmpty };

const char* const kAllStreams[] = {"Alpha", "Big", "Docs/Inner", "Docs/Other", "Zeta", "Empty"};

struct Case {
  const char* name;
  std::function<Image()> make;
  HRESULT open;  // the status of opening the file read-only
  // Streams that give this status when opened or read (the others read back in full).
  std::vector<std::pair<std::string, HRESULT>> broken;
};

Image Small(std::function<void(Image&)> damage) {
  Image img = Build(SmallTree());
  damage(img);
  return img;
}

// A file big enough to need a DIFAT sector (over 109 FAT sectors of 512 bytes).
Image WithDifat(std::function<void(Image&)> damage) {
  std::vector<Item> items = SmallTree();
  items.push_back({kNone, u"Huge", false, std::string(7300 * 1024, 'h')});
  Image img = Build(items);
  damage(img);
  return img;
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"truncated inside the header",
       [] { return Small([](Image& i) { Truncate(i, 300); }); },
       STG_E_INVALIDHEADER,
       {}},
      {"truncated after the header",
       [] { return Small([](Image& i) { Truncate(i, 512); }); },
       STG_E_DOCFILECORRUPT,
       {}},
      {"truncated inside the directory",
       [] { return Small([](Image& i) { Truncate(i, i.SectorOffset(i.dir_sectors[1])); }); },
       STG_E_DOCFILECORRUPT,
       {}},
      {"truncated inside the last stream",
       [] {
         return Small([](Image& i) { Truncate(i, i.SectorOffset(i.chains[kOther][3]) + 100); });
       },
       S_OK,
       {{"Docs/Other", STG_E_DOCFILECORRUPT}}},
      {"bad signature",
       [] { return Small([](Image& i) { FlipByte(i, 3); }); },
       STG_E_INVALIDHEADER,
       {}},
      {"unknown major version",
       [] { return Small([](Image& i) { i.bytes[kHeaderMajorVersion] = 5; }); },
       STG_E_INVALIDHEADER,
       {}},
      {"sector shift of the other version",
       [] { return Small([](Image& i) { i.bytes[kHeaderSectorShift] = 12; }); },
       STG_E_INVALIDHEADER,
       {}},
      {"stream starts past the end of the file",
       [] { return Small([](Image& i) { SetEntry32(i, i.ids[kBig], kEntryStart, 100000); }); },
       S_OK,
       {{"Big", STG_E_DOCFILECORRUPT}}},
      {"sector id past the end inside a chain",
       [] { return Small([](Image& i) { SetFat(i, i.chains[kBig][4], 0x00FFFFF0); }); },
       S_OK,
       {{"Big", STG_E_DOCFILECORRUPT}}},
      {"FAT chain loops",
       [] { return Small([](Image& i) { SetFat(i, i.chains[kBig][5], i.chains[kBig][2]); }); },
       S_OK,
       {{"Big", STG_E_DOCFILECORRUPT}}},
      {"mini FAT chain loops",
       [] {
         return Small([](Image& i) { SetMiniFat(i, i.chains[kInner][3], i.chains[kInner][1]); });
       },
       S_OK,
       {{"Docs/Inner", STG_E_DOCFILECORRUPT}}},
      {"directory chain loops",
       [] { return Small([](Image& i) { SetFat(i, i.dir_sectors[1], i.dir_sectors[0]); }); },
       STG_E_DOCFILECORRUPT,
       {}},
      {"DIFAT chain loops",
       [] {
         // The header counts more FAT sectors than the first DIFAT sector lists, so a
         // reader must follow the DIFAT chain, which leads back to where it started.
         return WithDifat([](Image& i) {
           const std::uint32_t last = i.sector_size - 4;
           const std::uint64_t difat = i.SectorOffset(i.difat_sectors[0]);
           // Fill its unused slots (FREESECT would end the list) with sectors of the file.
           for (std::uint32_t slot = 0, s = i.chains.back()[0]; slot < last; slot += 4)
             if (Get32(i.bytes, difat + slot) == 0xFFFFFFFF) Set32(i.bytes, difat + slot, s++);
           Set32(i.bytes, difat + last, i.difat_sectors[0]);
           Set32(i.bytes, kHeaderFatSectors, Get32(i.bytes, kHeaderFatSectors) + 200);
           Set32(i.bytes, kHeaderDifatSectors, 3);
         });
       },
       STG_E_DOCFILECORRUPT,
       {}},
      {"chain crosses into another stream's chain",
       [] { return Small([](Image& i) { SetFat(i, i.chains[kOther][1], i.chains[kBig][3]); }); },
       S_OK,
       {{"Docs/Other", STG_E_DOCFILECORRUPT}}},
      {"chain shorter than the stream's size",
       [] { return Small([](Image& i) { SetFat(i, i.chains[kBig][6], 0xFFFFFFFE); }); },
       S_OK,
       {{"Big", STG_E_DOCFILECORRUPT}}},
      {"directory id out of range",
       [] { return Small([](Image& i) { SetEntry32(i, 0, kEntryChild, 5000); }); },
       STG_E_DOCFILECORRUPT,
       {}},
      {"sibling cycle",
       [] {
         return Small([](Image& i) {
           SetEntry32(i, i.ids[kEmpty], kEntryRight,
                      Get32(i.bytes, EntryOffset(i, 0) + kEntryChild));
         });
       },
       STG_E_DOCFILECORRUPT,
       {}},
      {"storage is its own child",
       [] {
         return Small([](Image& i) { SetEntry32(i, i.ids[kDocs], kEntryChild, i.ids[kDocs]); });
       },
       STG_E_DOCFILECORRUPT,
       {}},
      {"entry reachable twice",
       [] {
         return Small([](Image& i) { SetEntry32(i, i.ids[kEmpty], kEntryLeft, i.ids[kInner]); });
       },
       STG_E_DOCFILECORRUPT,
       {}},
      {"stream size past the end of the file",
       [] { return Small([](Image& i) { SetEntrySize(i, i.ids[kBig], 0x7FFFFFF0); }); },
       S_OK,
       {{"Big", STG_E_DOCFILECORRUPT}}},
      {"mini stream size past its chain",
       [] { return Small([](Image& i) { SetEntrySize(i, 0, std::uint64_t{1} << 30); }); },
       S_OK,
       {{"Alpha", STG_E_DOCFILECORRUPT},
        {"Docs/Inner", STG_E_DOCFILECORRUPT},
        {"Zeta", STG_E_DOCFILECORRUPT}}},
      {"a declared FAT of 4 GiB in a 4 KiB file",
       [] {
         Image i = Build(SmallTree(), 4);
         Truncate(i, 4096);
         Set32(i.bytes, kHeaderFatSectors, 0x00100000);
         return i;
       },
       STG_E_DOCFILECORRUPT,
       {}},
  };
  return cases;
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class DamagedFile : public ::testing::TestWithParam<Case> {};

TEST_P(DamagedFile, GivesItsStatusAndReadsWhatIsHealthy) {
  const Case& c = GetParam();
  const std::vector<Item> items = SmallTree();
  Image img = c.make();
  TempDir dir;
  const std::string path = dir.File("damaged.cfb");
  WriteFile(path, img.bytes);

  ResetPeak();
  IStorage* root = nullptr;
  const HRESULT opened = OpenRead(path, &root);
  std::map<std::string, Seen> seen;
  if (root != nullptr) {
    seen = WalkAll(root);
    root->Release();
  }
  if (c.open != S_OK && opened == S_OK) {
    // A read-only open reads only what each call reaches: damage in a tree fails the first
    // listing that meets it, with the status the open of the whole file gives.
    bool met = false;
    for (const auto& [p, s] : seen) met = met || s.status == c.open;
    EXPECT_TRUE(met) << "the walk never met the damage";
  } else {
    EXPECT_EQ(opened, c.open);
  }
  // Memory in proportion to the file, whatever sizes it claims.
  EXPECT_LE(PeakGrowth(), 16 * img.bytes.size() + (1u << 20));

  if (c.open == S_OK) {
    for (const char* stream : kAllStreams) {
      HRESULT want = S_OK;
      for (const auto& [p, hr] : c.broken) {
        if (p == stream) want = hr;
      }
      ASSERT_TRUE(seen.count(stream)) << stream << " is not listed";
      EXPECT_EQ(seen[stream].status, want) << stream;
      if (want != S_OK) continue;
      for (std::size_t k = 0; k < items.size(); ++k) {
        std::string full = items[k].parent == kNone
                               ? U8(items[k].name)
                               : U8(items[items[k].parent].name) + "/" + U8(items[k].name);
        if (full == stream) {
          EXPECT_EQ(seen[stream].data, items[k].data) << stream;
        }
      }
    }
  }

  StgCheckReport report;
  EXPECT_EQ(StgCheckFile(U16(path).c_str(), &report),
            c.open == STG_E_INVALIDHEADER ? STG_E_INVALIDHEADER : S_OK);
  EXPECT_TRUE(report.HasFault()) << "the check passes a damaged file";
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string out;
  for (const char* p = info.param.name; *p; ++p) out += std::isalnum(*p) ? *p : '_';
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedFile, ::testing::ValuesIn(Cases()), CaseName);

TEST(UndamagedFile, EveryStreamReadsAndTheCheckPasses) {
  const std::vector<Item> items = SmallTree();
  for (std::uint16_t version : {3, 4}) {
    Image img = Build(items, version);
    TempDir dir;
    WriteFile(dir.File("good.cfb"), img.bytes);
    IStorage* root = nullptr;
    ASSERT_EQ(OpenRead(dir.File("good.cfb"), &root), S_OK);
    std::map<std::string, Seen> seen = WalkAll(root);
    root->Release();
    EXPECT_EQ(seen["Big"].data, items[kBig].data);
    EXPECT_EQ(seen["Docs/Inner"].data, items[kInner].data);
    for (const char* s : kAllStreams) EXPECT_EQ(seen[s].status, S_OK) << s;
    StgCheckReport report;
    ASSERT_EQ(StgCheckFile(U16(dir.File("good.cfb")).c_str(), &report), S_OK);
    for (const StgCheckFinding& f : report.findings) ADD_FAILURE() << f.message;
  }
}

}  // namespace
}  // namespace robust

namespace robust {
namespace {

// Extreme but valid shapes: they must open and read, with memory in proportion to the file
// and no recursion as deep as the file.
// A storage nested 100,000 levels deep, with a stream at the bottom.
Image DeepImage() {
  constexpr std::uint32_t kDepth = 100000;
  std::vector<Item> items;
  for (std::uint32_t i = 0; i < kDepth; ++i)
    items.push_back({i == 0 ? kNone : i - 1, u"d", true, ""});
  items.push_back({kDepth - 1, u"leaf", false, "at the bottom"});
  return Build(items);
}

TEST(ExtremeShape, StorageNested100000LevelsDeepOpensAndReads) {
  Image img = DeepImage();
  TempDir dir;
  WriteFile(dir.File("deep.cfb"), img.bytes);

  ResetPeak();
  IStorage* storage = nullptr;
  ASSERT_EQ(OpenRead(dir.File("deep.cfb"), &storage), S_OK);
  std::uint32_t depth = 0;
  for (;;) {
    IStorage* sub = nullptr;
    if (storage->OpenStorage(u"d", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &sub) !=
        S_OK)
      break;
    storage->Release();  // a child stays usable after its parent is released
    storage = sub;
    ++depth;
  }
  EXPECT_EQ(depth, 100000u);
  IStream* leaf = nullptr;
  ASSERT_EQ(storage->OpenStream(u"leaf", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &leaf),
            S_OK);
  char buf[64];
  std::uint32_t n = 0;
  EXPECT_EQ(leaf->Read(buf, sizeof buf, &n), S_OK);
  EXPECT_EQ(std::string(buf, n), "at the bottom");
  leaf->Release();
  storage->Release();
  EXPECT_LE(PeakGrowth(), 16 * img.bytes.size());
}

// The check walks the same file without a cost per entry that grows with its depth.
TEST(ExtremeShape, StorageNested100000LevelsDeepPassesTheCheck) {
  Image img = DeepImage();
  TempDir dir;
  WriteFile(dir.File("deep.cfb"), img.bytes);
  ResetPeak();
  StgCheckReport report;
  ASSERT_EQ(StgCheckFile(U16(dir.File("deep.cfb")).c_str(), &report), S_OK);
  EXPECT_FALSE(report.HasFault());
  EXPECT_LE(PeakGrowth(), 16 * img.bytes.size());
}

TEST(ExtremeShape, OneMillionDirectoryEntries) {
  constexpr std::uint32_t kCount = 1000000;
  std::vector<Item> items;
  items.reserve(kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "s%07u", i);
    items.push_back({kNone, U16(name), false, i == 777777 ? "the one" : ""});
  }
  Image img = Build(items, 4);
  items = std::vector<Item>();
  TempDir dir;
  WriteFile(dir.File("wide.cfb"), img.bytes);

  ResetPeak();
  IStorage* root = nullptr;
  ASSERT_EQ(OpenRead(dir.File("wide.cfb"), &root), S_OK);
  IStream* s = nullptr;
  ASSERT_EQ(root->OpenStream(u"S0777777", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &s), S_OK);
  char buf[16];
  std::uint32_t n = 0;
  EXPECT_EQ(s->Read(buf, sizeof buf, &n), S_OK);
  EXPECT_EQ(std::string(buf, n), "the one");
  s->Release();
  IEnumSTATSTG* en = nullptr;
  ASSERT_EQ(root->EnumElements(0, nullptr, 0, &en), S_OK);
  std::uint32_t listed = 0, got = 0;
  STATSTG st[64];
  while (en->Next(64, st, &got) == S_OK || got > 0) {
    for (std::uint32_t k = 0; k < got; ++k) CoTaskMemFree(st[k].pwcsName);
    listed += got;
    if (got < 64) break;
  }
  en->Release();
  root->Release();
  EXPECT_EQ(listed, kCount);
  EXPECT_LE(PeakGrowth(), 4 * img.bytes.size());
}

}  // namespace
}  // namespace robust
