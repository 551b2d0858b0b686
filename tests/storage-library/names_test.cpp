// Element names through the library, in every locale a user may run: a table of names
// through create, open by another case (sharing the open storage), rename, destroy and the
// listing; the registry's comparison beside siblings whose names compare equal; names the
// locale cannot spell; names other writers use.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "../platform/scoped_locale.h"
#include "library_test_support.h"

namespace stgtest {
namespace {

using ::testing::HasSubstr;

std::u16string Units(std::initializer_list<char16_t> units) {
  return std::u16string(units);
}

struct NameCase {
  const char* what;
  std::u16string name;
  std::u16string other_case;  // the same element name, as another caller may write it
};

const std::vector<NameCase>& Cases() {
  static const std::vector<NameCase> cases = {
      {"ASCII", u"Report", u"rEPORT"},
      {"Latin-1", u"Caf\u00E9 cr\u00E8me", u"CAF\u00C9 CR\u00C8ME"},
      {"Greek, 31 letters",
       u"\u03B1\u03B2\u03B3\u03B4\u03B5\u03B6\u03B7\u03B8\u03B9\u03BA\u03BB\u03BC\u03BD\u03BE"
       u"\u03BF\u03C0\u03C1\u03C3\u03C4\u03C5\u03C6\u03C7\u03C8\u03C9\u03B1\u03B2\u03B3\u03B4"
       u"\u03B5\u03B6\u03C2",
       u"\u0391\u0392\u0393\u0394\u0395\u0396\u0397\u0398\u0399\u039A\u039B\u039C\u039D\u039E"
       u"\u039F\u03A0\u03A1\u03A3\u03A4\u03A5\u03A6\u03A7\u03A8\u03A9\u0391\u0392\u0393\u0394"
       u"\u0395\u0396\u03A3"},
      {"Cyrillic", u"\u0429\u0443\u043A\u0430", u"\u0449\u0423\u041A\u0410"},
      {"Vietnamese", u"Vi\u1EC7t Nam \u1EA1", u"VI\u1EC6T NAM \u1EA0"},
      {"Armenian", u"\u0540\u0561\u0575\u0565\u0580\u0565\u0576",
       u"\u0570\u0531\u0545\u0535\u0550\u0535\u0546"},
      {"full-width", u"\uFF41\uFF42\uFF43", u"\uFF21\uFF22\uFF23"},
      {"Turkish dotless and dotted i", u"\u0131i\u0130", u"II\u0130"},
      {"an i the Turkish locale uppercases otherwise", u"Pictures", u"PICTURES"},
      {"CJK, 11 characters", u"\u6587\u4EF6\u540D\u79F0\u6D4B\u8BD5\u4E2D\u6587\u5B57\u7B26\u4E32",
       u"\u6587\u4EF6\u540D\u79F0\u6D4B\u8BD5\u4E2D\u6587\u5B57\u7B26\u4E32"},
      {"CJK, 31 characters", std::u16string(31, u'\u5B57'), std::u16string(31, u'\u5B57')},
      {"a surrogate pair", u"grin \U0001F600", u"GRIN \U0001F600"},
      {"a lone surrogate", Units({u'x', 0xD800}), Units({u'X', 0xD800})},
      {"control characters", u"\u0005SummaryInformation", u"\u0005SUMMARYINFORMATION"},
  };
  return cases;
}

// The text a caller in the current locale gives for a name (and the library lists).
std::string Text(const std::u16string& name) {
  return WideToNarrowName(name);
}

class NamesInLocale : public LibraryTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    if (!locale_.ok()) GTEST_SKIP() << GetParam() << " is not installed (./dev test makes it)";
  }
  ScopedLocale locale_{GetParam()};
};

TEST_P(NamesInLocale, EveryNameIsCreatedSharedListedRenamedAndDestroyed) {
  auto root = CreateRoot(PathOf("names.cfb"));
  for (const NameCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    auto storage = root->CreateStorage(Text(c.name), false);
    PutStream(*storage, "S", c.what);
    // Open under another case while open: the same node, the service not asked.
    const int opens = Calls("OpenStorage");
    auto again = root->OpenStorage(Text(c.other_case));
    EXPECT_EQ(Node(*again), Node(*storage));
    EXPECT_EQ(Calls("OpenStorage"), opens);
    storage.reset();
    again.reset();
    EXPECT_EQ(GetStream(*root, Text(c.other_case) + "\\s"), c.what);
  }

  // Every listed text reaches its own element.
  std::vector<std::string> listed;
  TVNStgSearchRec rec;
  for (bool found = root->FindFirst(ffStorages | ffStreams, rec); found;
       found = TVNStgStorage::FindNext(rec))
    listed.push_back(rec.Info->Name());
  TVNStgStorage::FindClose(rec);
  ASSERT_EQ(listed.size(), Cases().size());
  for (const std::string& text : listed) {
    const auto name = NarrowToWideName(text);
    ASSERT_TRUE(name.has_value());
    bool known = false;
    for (const NameCase& c : Cases()) {
      if (c.name != *name) continue;
      known = true;
      EXPECT_EQ(GetStream(*root, text + "\\S"), c.what);
    }
    EXPECT_TRUE(known) << testing::PrintToString(text);
  }

  // Renamed through another case and back, then destroyed through it.
  for (const NameCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    root->RenameElement(Text(c.other_case), "Renamed");
    EXPECT_EQ(GetStream(*root, "RENAMED\\S"), c.what);
    root->RenameElement("renamed", Text(c.name));
    root->DestroyElement(Text(c.other_case));
    EXPECT_EQ(Raised([&] { root->OpenStorage(Text(c.name)); }).ErrorCode, STG_E_FILENOTFOUND);
  }
}

INSTANTIATE_TEST_SUITE_P(Locales, NamesInLocale,
                         ::testing::Values("C", "en_US.UTF-8", "tr_TR.UTF-8", kDoubleByteLocale),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// Replaces, in the file at `path`, the name of the directory entry named `from` by `to`
// (the same length), as another writer may have named it.
void RenameEntryInFile(const std::string& path, const std::u16string& from,
                       const std::u16string& to) {
  ASSERT_EQ(from.size(), to.size());
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto bytes = [](const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
      out += static_cast<char>(c & 0xFF);
      out += static_cast<char>(c >> 8);
    }
    return out;
  };
  const std::string needle = bytes(from) + std::string(2, '\0');
  for (std::size_t at = data.find(needle); at != std::string::npos;
       at = data.find(needle, at + 1)) {
    if (at % 128 != 0 || static_cast<unsigned char>(data[at + 0x40]) != needle.size()) continue;
    f.seekp(static_cast<std::streamoff>(at));
    f.write(bytes(to).data(), static_cast<std::streamsize>(2 * to.size()));
    return;
  }
  FAIL() << "no entry with that name";
}

// A file by a writer whose case table lacked U+1EA0/U+1EA1 holds both as siblings. The one
// open must never stand in for the other.
TEST_F(LibraryTest, RegistryNeverGivesASiblingWhoseNameOnlyComparesEqual) {
  ScopedLocale utf8("C.UTF-8");
  const std::string capital = "\xE1\xBA\xA0", small = "\xE1\xBA\xA1";  // U+1EA0, U+1EA1
  {
    auto root = CreateRoot(PathOf("twins.cfb"));
    root->CreateStorage(capital, false);
    root->CreateStorage("Z", false);
  }
  RenameEntryInFile(PathOf("twins.cfb"), u"Z", u"\u1EA1");

  auto root = OpenRoot(PathOf("twins.cfb"));
  auto open = root->OpenStorage(capital);
  auto other = root->OpenStorage(small);
  EXPECT_NE(Node(*other), Node(*open));
  EXPECT_EQ(other->Info().Name(), small);
  PutStream(*other, "S", "small's");
  EXPECT_EQ(Raised([&] { open->OpenStream("S"); }).ErrorCode, STG_E_FILENOTFOUND);
  // Each is shared under its own exact name.
  EXPECT_EQ(Node(*root->OpenStorage(small)), Node(*other));
  EXPECT_EQ(Node(*root->OpenStorage(capital)), Node(*open));
  other.reset();
  EXPECT_EQ(Node(*root->OpenStorage(capital)), Node(*open));
  EXPECT_EQ(GetStream(*root, small + "\\S"), "small's");
}

TEST_F(LibraryTest, NamesThatAreNoExactTextAreRefusedNeverTakenForANeighbour) {
  ScopedLocale utf8("C.UTF-8");
  auto root = CreateRoot(PathOf("near.cfb"));
  PutStream(*root, "a?", "question mark");
  PutStream(*root, "a\xC3\xA9", "e acute");
  PutStream(*root, "x\xC3\xBF", "y diaeresis");
  for (const std::string bad : {"a\xE9", "x\xFE", "x\xFF"}) {
    EVNStgException e = Raised([&] { root->DestroyElement(bad); });
    EXPECT_EQ(e.ErrorCode, STG_E_INVALIDNAME);
    EXPECT_THAT(e.Message(), HasSubstr("not a valid name"));
    EXPECT_EQ(Raised([&] { root->OpenStream(bad); }).ErrorCode, STG_E_INVALIDNAME);
    EXPECT_EQ(Raised([&] { root->CreateStream(bad, true); }).ErrorCode, STG_E_INVALIDNAME);
  }
  EXPECT_EQ(GetStream(*root, "a?"), "question mark");
  EXPECT_EQ(GetStream(*root, "a\xC3\xA9"), "e acute");
  EXPECT_EQ(GetStream(*root, "x\xC3\xBF"), "y diaeresis");
  EXPECT_EQ(Raised([&] { CreateRoot(PathOf("bad\xFF.cfb")); }).ErrorCode, STG_E_INVALIDNAME);
}

// Names the format keeps out of new names, left by other writers. A name that holds the
// path separator is listed with it escaped, so its listed text opens it and never splits
// into the path of another element.
TEST_F(LibraryTest, NamesOtherWritersLeaveAreUsedButNeverMadeAnew) {
  ScopedLocale utf8("C.UTF-8");
  {
    IStorage* root = nullptr;
    const std::string narrow = PathOf("others.cfb");
    const std::u16string path(narrow.begin(), narrow.end());
    ASSERT_EQ(StgCreateDocfile(path.c_str(), 0x1012, 0, &root), S_OK);
    IStorage* sub = nullptr;
    for (const char16_t* name : {u"a\\b", u"c:d", u"e!f", u"g/h"}) {
      ASSERT_EQ(root->CreateStorage(name, 0x12, 0, 0, &sub), S_OK);
      sub->Release();
    }
    ASSERT_EQ(root->CreateStorage(u"a", 0x12, 0, 0, &sub), S_OK);  // a trap for a split
    IStream* stream = nullptr;
    ASSERT_EQ(sub->CreateStream(u"b", 0x12, 0, 0, &stream), S_OK);
    stream->Release();
    sub->Release();
    root->Release();
  }
  auto root = OpenRoot(PathOf("others.cfb"));
  std::vector<std::string> listed;
  TVNStgSearchRec rec;
  for (bool found = root->FindFirst(ffStorages, rec); found; found = TVNStgStorage::FindNext(rec))
    listed.push_back(rec.Info->Name());
  TVNStgStorage::FindClose(rec);
  const std::string escaped(
      "a\0"
      "005Cb",
      7);
  EXPECT_THAT(listed, ::testing::UnorderedElementsAre("a", escaped, "c:d", "e!f", "g/h"));
  for (const std::string& text : listed) {
    if (text == "a") continue;
    PutStream(*root->OpenStorage(text), "In", text);
    EXPECT_EQ(GetStream(*root, text + "\\In"), text);
  }
  EXPECT_EQ(Raised([&] { root->OpenStream(escaped); }).ErrorCode, STG_E_FILENOTFOUND)
      << "a storage, not the stream b of storage a";
  EVNStgException e = Raised([&] { root->CreateStorage("x:y", false); });
  EXPECT_EQ(e.Message(), "STG: Character ':' not allowed in a new name - \"x:y\"");
  EXPECT_EQ(e.ErrorCode, STG_E_INVALIDNAME);
  EXPECT_EQ(Raised([&] { root->RenameElement("c:d", "c!d"); }).ErrorCode, STG_E_INVALIDNAME);
  root->RenameElement("c:d", "cd");
  root->DestroyElement(escaped);
  root->DestroyElement("e!f");
  EXPECT_EQ(GetStream(*root, "a\\b"), "");
  EXPECT_EQ(GetStream(*root, "cd\\In"), "c:d");
}

// Every element of every file other programs made (names with '/', '\\', ':', '!',
// surrogate pairs, 31 code units, control characters) is reached by the text it is listed
// under, whatever the locale.
TEST_P(NamesInLocale, EveryElementOfRealFilesIsReachedByItsListedName) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(STG_FIXTURES_DIR)) {
    const std::string extension = entry.path().extension().string();
    for (const char* kind : {".ole", ".cfb", ".doc", ".xls", ".ppt", ".msi"})
      if (extension == kind) files.push_back(entry.path().string());
  }
  ASSERT_GT(files.size(), 10u);
  int reached = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    // A copy in the test's own folder: the library opens files for writing, and the same
    // test in other locales may run at the same time on the same fixtures.
    const std::string copy = PathOf(std::filesystem::path(file).filename().string());
    std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
    auto root = OpenRoot(copy);
    std::function<void(const TVNStgStorage&, const std::string&)> walk =
        [&](const TVNStgStorage& storage, const std::string& path) {
          struct Listed {
            std::string name;
            TVNStgElementKind kind;
            std::uint64_t size;
          };
          std::vector<Listed> listed;
          TVNStgSearchRec rec;
          for (bool found = storage.FindFirst(ffStorages | ffStreams, rec); found;
               found = TVNStgStorage::FindNext(rec))
            listed.push_back({rec.Info->Name(), rec.Info->Kind(), rec.Info->mStatStg.cbSize});
          TVNStgStorage::FindClose(rec);
          for (const Listed& e : listed) {
            ++reached;
            const std::string full = path.empty() ? e.name : path + "\\" + e.name;
            if (e.kind == ekStorage) {
              auto child = root->OpenStorage(full);
              EXPECT_EQ(child->ReadInfo()->Name(), e.name);
              walk(*child, full);
            } else {
              EXPECT_EQ(static_cast<std::uint64_t>(root->OpenStream(full)->Size()), e.size) << full;
            }
          }
        };
    walk(*root, "");
  }
  EXPECT_GT(reached, 100);
}

}  // namespace
}  // namespace stgtest
