// Paths, child storages and streams: the walk, sharing through the registry, the mode word,
// and what a failure names and frees.
#include <clocale>
#include <functional>
#include <ostream>
#include <string>

#include "library_test_support.h"

namespace stgtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class PathTest : public RootFileTest {
 protected:
  PathTest() : RootFileTest("paths.cfb") {}
  // root { A { B { S = "deep" } }, T = "top" }
  void Populate(TVNStgStorage& root) override {
    auto a = root.CreateStorage("A", false);
    auto b = a->CreateStorage("B", false);
    PutStream(*b, "S", "deep");
    PutStream(root, "T", "top");
  }
  // After a failure nothing but the root may stay open.
  void ExpectOnlyRootOpen() {
    EXPECT_EQ(log().live, 1);
    EXPECT_EQ(Count(*root_), 1);
    EXPECT_EQ(ChildCount(Node(*root_)), 0u);
  }
};

TEST_F(PathTest, StreamsAndStoragesAreReachedByPath) {
  EXPECT_EQ(GetStream(*root_, "A\\B\\S"), "deep");
  EXPECT_EQ(GetStream(*root_, "T"), "top");
  auto a = root_->OpenStorage("A");
  EXPECT_EQ(GetStream(*a, "B\\S"), "deep");
  auto b = root_->OpenStorage("A\\B");
  EXPECT_EQ(b->Info().Name(), "B");
  EXPECT_EQ(Node(*b->ParentStorage()), Node(*a));
}

TEST_F(PathTest, StreamsAreOpenedAnewEachTime) {
  const int opens = Calls("OpenStream");
  auto first = root_->OpenStream("T");
  first->SetPosition(2);
  first.reset();
  auto second = root_->OpenStream("T");
  EXPECT_EQ(Calls("OpenStream"), opens + 2);
  EXPECT_EQ(second->Position(), 0);
}

// Each path fails at one element, which the message quotes; what the walk opened before it
// is freed again.
struct BadPath {
  const char* label;  // names the case in the test's name
  const char* path;
  bool as_stream;
  const char* quoted;              // the element the message names
  std::vector<std::string> freed;  // storages opened on the way and freed again
};

// Shown by the test runner in place of the bytes of the struct.
void PrintTo(const BadPath& c, std::ostream* os) {
  *os << (c.as_stream ? "stream" : "storage") << " \"" << c.path << "\"";
}

class BadPathTest : public PathTest, public ::testing::WithParamInterface<BadPath> {};

TEST_P(BadPathTest, FailureNamesTheElementAndFreesTheWalk) {
  const BadPath& c = GetParam();
  log().releases.clear();
  const EVNStgException e = Raised([&] {
    if (c.as_stream)
      root_->OpenStream(c.path);
    else
      root_->OpenStorage(c.path);
  });
  EXPECT_NE(e.ErrorCode, 0);
  EXPECT_EQ(e.Message().rfind("STG: ", 0), 0u) << e.Message();
  EXPECT_THAT(e.Message(), HasSubstr(std::string("\"") + c.quoted + "\"")) << e.Message();
  EXPECT_EQ(log().releases, c.freed);
  ExpectOnlyRootOpen();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BadPathTest,
    ::testing::Values(
        // Empty names are not skipped: they go to the service, which refuses them.
        BadPath{"EmptyAsStorage", "", false, "", {}}, BadPath{"EmptyAsStream", "", true, "", {}},
        BadPath{"LeadingBackslash", "\\A", false, "", {}},
        BadPath{"LeadingBackslashStream", "\\T", true, "", {}},
        BadPath{"DoubledBackslash", "A\\\\B", false, "", {"storage A"}},
        BadPath{"TrailingBackslashStream", "A\\B\\", true, "", {"storage A/B", "storage A"}},
        BadPath{"TrailingBackslash", "A\\", false, "", {"storage A"}},
        // A missing element in the middle, and at the end.
        BadPath{"MissingOnTheWay", "A\\X\\S", true, "X", {"storage A"}},
        BadPath{"MissingStream", "A\\B\\Missing", true, "Missing", {"storage A/B", "storage A"}},
        BadPath{"MissingStorage", "A\\Missing", false, "Missing", {"storage A"}},
        // Opening a stream as a storage and the other way round.
        BadPath{"StreamAsStorage", "T", false, "T", {}},
        BadPath{"StorageAsStream", "A\\B", true, "B", {"storage A"}}),
    [](const ::testing::TestParamInfo<BadPath>& info) { return std::string(info.param.label); });

TEST_F(PathTest, OverlongNameInAPathRaisesBeforeTheServiceSeesIt) {
  const std::string longest(31, 'n');
  const std::string too_long(32, 'n');
  log().releases.clear();
  EVNStgException e = Raised([&] { root_->OpenStream("A\\" + too_long + "\\S"); });
  EXPECT_EQ(e.ErrorCode, 0);
  EXPECT_EQ(e.Message(), "STG: Name greater than 31 characters - \"" + too_long + "\"");
  EXPECT_THAT(log().releases, ElementsAre("storage A"));
  ExpectOnlyRootOpen();

  // 31 bytes are fine as far as the library goes.
  PutStream(*root_, longest, "x");
  EXPECT_EQ(GetStream(*root_, longest), "x");

  const int creates = Calls("CreateStream");
  e = Raised([&] { root_->CreateStream(too_long, true); });
  EXPECT_EQ(e.ErrorCode, 0);
  EXPECT_EQ(Calls("CreateStream"), creates);
  Raised([&] { root_->RenameElement("T", too_long); });
  Raised([&] { root_->DestroyElement(too_long); });
  EXPECT_EQ(Calls("RenameElement") + Calls("DestroyElement"), 0);
}

TEST_F(PathTest, OverwriteFlagDecidesWhetherAnExistingElementIsReplaced) {
  EVNStgException e = Raised([&] { root_->CreateStream("T", false); });
  EXPECT_EQ(e.ErrorCode, STG_E_FILEALREADYEXISTS);
  EXPECT_THAT(e.Message(), HasSubstr("\"T\""));
  e = Raised([&] { root_->CreateStorage("A", false); });
  EXPECT_EQ(e.ErrorCode, STG_E_FILEALREADYEXISTS);
  EXPECT_THAT(e.Message(), HasSubstr("\"A\""));
  EXPECT_EQ(log().live, 1);

  root_->CreateStream("T", true).reset();
  EXPECT_EQ(GetStream(*root_, "T"), "");
  root_->CreateStorage("A", true).reset();
  Raised([&] { root_->OpenStream("A\\B\\S"); });
}

TEST_F(PathTest, CreatedStorageIsRegisteredAndSharedByLaterOpens) {
  auto created = root_->CreateStorage("New", false);
  EXPECT_EQ(created->Info().Name(), "New");
  ASSERT_EQ(ChildCount(Node(*root_)), 1u);
  EXPECT_EQ((*Node(*root_)->mChildren)[0], Node(*created));
  const int opens = Calls("OpenStorage");
  auto opened = root_->OpenStorage("NEW");
  EXPECT_EQ(Calls("OpenStorage"), opens);
  EXPECT_EQ(Node(*opened), Node(*created));
  EXPECT_EQ(Count(*created), 2);
}

TEST_F(PathTest, OpenOrCreateCreatesOnlyWhatIsMissing) {
  const int creates = Calls("CreateStorage");
  auto existing = root_->OpenStorageEx("A", stgModeOpen | stgOpenOrCreate);
  EXPECT_EQ(Calls("CreateStorage"), creates);
  EXPECT_EQ(existing->Info().Name(), "A");

  auto made = root_->OpenStorageEx("Fresh", stgModeOpen | stgOpenOrCreate);
  EXPECT_EQ(Calls("CreateStorage"), creates + 1);
  EXPECT_EQ(made->Info().Name(), "Fresh");
  EXPECT_EQ(Node(*made)->mParent, Node(*root_));

  // Below a path, the storage is made where the walk led, under the last name.
  auto deep = root_->OpenStorageEx("A\\B\\Deeper", stgModeOpen | stgOpenOrCreate);
  EXPECT_EQ(deep->Info().Name(), "Deeper");
  EXPECT_EQ(Node(*deep)->mParent->GetName(), u"B");
  deep.reset();
  PutStream(*root_->OpenStorage("A\\B\\Deeper"), "Z", "z");

  // Without the flag a missing storage is an error; a missing storage on the way is an
  // error with the flag too.
  EVNStgException e = Raised([&] { root_->OpenStorageEx("Other", stgModeOpen); });
  EXPECT_THAT(e.Message(), HasSubstr("\"Other\""));
  e = Raised([&] { root_->OpenStorageEx("Nowhere\\X", stgModeOpen | stgOpenOrCreate); });
  EXPECT_THAT(e.Message(), HasSubstr("\"Nowhere\""));
}

TEST_F(PathTest, RenameAndDestroyActOnTheFileAndNameTheRightElement) {
  root_->RenameElement("T", "Renamed");
  EXPECT_EQ(GetStream(*root_, "Renamed"), "top");
  EVNStgException e = Raised([&] { root_->RenameElement("Nothing", "Target"); });
  EXPECT_THAT(e.Message(), HasSubstr("\"Target\""));
  EXPECT_THAT(e.Message(), ::testing::Not(HasSubstr("Nothing")));

  root_->DestroyElement("Renamed");
  e = Raised([&] { root_->OpenStream("Renamed"); });
  EXPECT_THAT(e.Message(), HasSubstr("\"Renamed\""));
  e = Raised([&] { root_->DestroyElement("Renamed"); });
  EXPECT_THAT(e.Message(), HasSubstr("\"Renamed\""));
}

// A file opened for reading only: every storage and stream below it opens for reading (the
// read-write default would be refused on such a file), whatever mode is asked for, and the
// service refuses every change.
TEST_F(PathTest, UnderAReadOnlyRootStoragesAndStreamsOpenForReading) {
  root_.reset();
  auto root = std::make_unique<TVNStgStorage>();
  root->OpenFileEx(PathOf(file_name_), stgModeOpenRead);
  EXPECT_TRUE(root->ReadOnly());
  EXPECT_EQ(GetStream(*root, "A\\B\\S"), "deep");
  auto b = root->OpenStorageEx("A\\B", stgModeOpen);
  EXPECT_TRUE(b->ReadOnly());
  EXPECT_TRUE(b->Clone()->ReadOnly());
  STATSTG stat;
  ASSERT_EQ(b->StorageIntf()->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.grfMode & (STGM_WRITE | STGM_READWRITE), 0u);
  auto stream = b->OpenStream("S");
  ASSERT_EQ(stream->StreamIntf()->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.grfMode & (STGM_WRITE | STGM_READWRITE), 0u);

  const std::function<void()> changes[] = {
      [&] { root->CreateStorage("New", false); },
      [&] { b->CreateStream("New", false); },
      [&] { root->OpenStorageEx("Missing", stgOpenOrCreate | stgModeOpen); },
      [&] { b->RenameElement("S", "R"); },
      [&] { root->DestroyElement("T"); },
      [&] { stream->WriteBuffer("x", 1); },
  };
  for (const auto& change : changes) EXPECT_EQ(Raised(change).ErrorCode, STG_E_ACCESSDENIED);
  stream.reset();
  b.reset();
  root.reset();

  // The usual open is read-write, and so is what is opened below it.
  root_ = OpenRoot(PathOf(file_name_));
  EXPECT_FALSE(root_->ReadOnly());
  EXPECT_FALSE(root_->OpenStorage("A")->ReadOnly());
  EXPECT_EQ(GetStream(*root_, "T"), "top");
}

TEST_F(PathTest, StreamCreatedHereOutlivesTheCreatingObject) {
  auto a = root_->OpenStorage("A");
  auto stream = a->CreateStream("Written", false);
  a.reset();
  root_.reset();
  const std::string text = "still open";
  stream->WriteBuffer(text.data(), static_cast<std::int32_t>(text.size()));
  log().releases.clear();
  stream.reset();
  EXPECT_THAT(log().releases, ElementsAre("stream A/Written", "storage A", "storage "));
  root_ = OpenRoot(PathOf(file_name_));
  EXPECT_EQ(GetStream(*root_, "A\\Written"), text);
}

// In a double-byte encoding the second byte of a character may be the backslash code; it
// must not split the path. In GBK "\x81\x5C" is one character (U+4E57).
class DoubleBytePathTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    saved_ = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, "zh_CN.GBK") == nullptr)
      GTEST_SKIP() << "no zh_CN.GBK locale here (./dev makes one)";
  }
  void TearDown() override {
    std::setlocale(LC_ALL, saved_.c_str());
    LibraryTest::TearDown();
  }
  std::string saved_;
};

TEST_F(DoubleBytePathTest, TrailByteWithTheBackslashCodeDoesNotSplit) {
  const std::string name = "\x81\x5C";  // one character
  auto root = CreateRoot(PathOf("gbk.cfb"));
  auto storage = root->CreateStorage(name, false);
  EXPECT_EQ(storage->Info().Name(), name);
  PutStream(*storage, name, "inside");
  storage.reset();
  EXPECT_EQ(GetStream(*root, name + "\\" + name), "inside");
  auto again = root->OpenStorage(name);
  EXPECT_EQ(again->Info().Name(), name);
}

}  // namespace
}  // namespace stgtest
