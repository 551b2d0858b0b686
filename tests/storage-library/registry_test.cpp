// The registry of open storages, root storages, chain copies and a storage's information.
#include <string>
#include <vector>

#include "library_test_support.h"

namespace stgtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class RegistryTest : public LibraryTest {
 protected:
  // A file holding storage A, which holds storage B, which holds stream S ("data").
  std::unique_ptr<TVNStgStorage> MakeTree() {
    // The objects for A and B die on return, so the caller gets a root with a count of 1 and no
    // open children; the counts in the tests below start from there.
    auto root = CreateRoot(PathOf("tree.cfb"));
    auto a = root->CreateStorage("A", false);
    auto b = a->CreateStorage("B", false);
    PutStream(*b, "S", "data");
    return root;
  }
};

TEST_F(RegistryTest, CreatedFileReopensWithItsContent) {
  // Dropping the returned root closes the file, so what follows is read back from disk and not
  // from nodes that are still open.
  MakeTree().reset();
  auto root = OpenRoot(PathOf("tree.cfb"));
  EXPECT_EQ(GetStream(*root, "A\\B\\S"), "data");
  EXPECT_EQ(root->ParentStorage(), nullptr);
  EXPECT_EQ(Count(*root), 1);
  root.reset();

  // The library's own flag bits never reach the service, which would refuse them.
  TVNStgStorage flagged;
  flagged.OpenFileEx(PathOf("tree.cfb"), stgModeOpen | stgOpenOrCreate);
  EXPECT_EQ(GetStream(flagged, "A\\B\\S"), "data");
}

TEST_F(RegistryTest, EmptyPathMakesTemporaryFileButTooLongPathIsRefused) {
  auto temporary = CreateRoot("");
  PutStream(*temporary, "S", "x");
  EXPECT_EQ(GetStream(*temporary, "S"), "x");

  // 261 characters do not fit the path buffer: the service gets an empty name, not "no
  // name", so no temporary file is made in its place.
  const std::string too_long = dir_ + "/" + std::string(261, 'p');
  const EVNStgException e = Raised([&] { CreateRoot(too_long); });
  EXPECT_NE(e.ErrorCode, 0);
  // The message quotes the full path the caller gave, although the service was handed an empty
  // name.
  EXPECT_THAT(e.Message(), HasSubstr("\"" + too_long + "\""));
}

TEST_F(RegistryTest, OpeningWhatIsNoCompoundFileRaisesAndLeavesNothingOpen) {
  const std::string missing = PathOf("missing.doc");
  EVNStgException e = Raised([&] { OpenRoot(missing); });
  EXPECT_NE(e.ErrorCode, 0);
  EXPECT_EQ(e.Message().rfind("STG: ", 0), 0u);
  EXPECT_THAT(e.Message(), HasSubstr("\"" + missing + "\""));

  {
    FILE* f = fopen(PathOf("plain.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // 2048 bytes are more than the 512-byte header of a compound file, so it is the content, not a
    // short length, that gets the file refused.
    fputs(std::string(2048, 'x').c_str(), f);
    fclose(f);
  }
  e = Raised([&] { OpenRoot(PathOf("plain.txt")); });
  EXPECT_THAT(e.Message(), HasSubstr("\"" + PathOf("plain.txt") + "\""));

  // An empty path means a temporary file when creating, but there is nothing to open under it, so
  // opening raises.
  e = Raised([&] { OpenRoot(""); });
  EXPECT_NE(e.ErrorCode, 0);
  // TearDown checks that no handle is left.
}

TEST_F(RegistryTest, ObjectWithoutNodeRefusesSecondOpenAndHandleUse) {
  TVNStgStorage empty;
  // Using an object that has nothing open is a mistake of the caller, not a failure of the
  // service, hence std::logic_error and not EVNStgException.
  EXPECT_THROW(empty.StorageIntf(), std::logic_error);
  EXPECT_THROW(empty.OpenStorage("A"), std::logic_error);
  auto root = CreateRoot(PathOf("f.cfb"));
  EXPECT_THROW(root->OpenFile(PathOf("f.cfb")), std::logic_error);
  // The second open was refused before the service was asked, so the root's existing handle is not
  // disturbed.
  EXPECT_EQ(Calls("StgOpenStorage"), 0);
}

TEST_F(RegistryTest, OpenChildIsSharedByCaseInsensitiveName) {
  auto root = MakeTree();
  const int opens = Calls("OpenStorage");
  auto first = root->OpenStorage("A");
  auto second = root->OpenStorage("a");
  EXPECT_EQ(Calls("OpenStorage"), opens + 1) << "the open node must be reused";
  EXPECT_EQ(Node(*first), Node(*second));
  EXPECT_EQ(Count(*first), 2);
  ASSERT_EQ(ChildCount(Node(*root)), 1u);
  // Each object owns a parent object of its own over the root's node.
  EXPECT_NE(first->ParentStorage(), root.get());
  EXPECT_NE(first->ParentStorage(), second->ParentStorage());
  EXPECT_EQ(Node(*first->ParentStorage()), Node(*root));
  // Three objects refer to the root's node: root itself and the parent objects owned by first and
  // second. Destroying first takes its parent object along, which leaves 2, and destroying second
  // leaves 1.
  EXPECT_EQ(Count(*root), 3);

  first.reset();
  EXPECT_EQ(Count(*second), 1);
  EXPECT_EQ(Count(*root), 2);
  second.reset();
  EXPECT_EQ(Count(*root), 1);
  // The node left its parent's list, which stays, empty, while the parent lives.
  ASSERT_NE(Node(*root)->mChildren, nullptr);
  EXPECT_EQ(ChildCount(Node(*root)), 0u);
  EXPECT_EQ(log().releases.back(), "storage A");
}

TEST_F(RegistryTest, NodeOpenedOnTheWayIsReusedAndCountsMatchLiveObjects) {
  auto root = MakeTree();
  const int opens = Calls("OpenStorage");
  auto b = root->OpenStorage("A\\B");
  // Two elements in the path cost two opens, A and then B. A's node stays registered while b's
  // chain refers to it, so opening A next costs none.
  EXPECT_EQ(Calls("OpenStorage"), opens + 2);
  auto a = root->OpenStorage("A");
  EXPECT_EQ(Calls("OpenStorage"), opens + 2);
  EXPECT_EQ(Node(*a), Node(*b->ParentStorage()));

  auto b2 = b->Clone();
  // root: root, b's chain, a's chain, b2's chain; A: a, b's parent, b2's parent; B: b, b2.
  EXPECT_EQ(Count(*root), 4);
  EXPECT_EQ(Count(*a), 3);
  EXPECT_EQ(Count(*b), 2);
  EXPECT_EQ(ChildCount(Node(*a)), 1u);

  b.reset();
  b2.reset();
  EXPECT_EQ(ChildCount(Node(*a)), 0u);
  // With b and b2 gone, A's node is left to a alone, and the root's node to root and a's parent
  // object.
  EXPECT_EQ(Count(*a), 1);
  EXPECT_EQ(Count(*root), 2);
}

TEST_F(RegistryTest, ChainIsReleasedLeafFirstAndRootStaysWithItsOwner) {
  auto root = MakeTree();
  // MakeTree has already logged releases of its own; clearing them lets the exact comparison below
  // see just this chain.
  log().releases.clear();
  auto b = root->OpenStorage("A\\B");
  b.reset();
  // The child goes before the storage that contains it. The root's handle is not in the list
  // because root still holds its node; the chain's share of it is gone, so the count is back at 1.
  EXPECT_THAT(log().releases, ElementsAre("storage A/B", "storage A"));
  EXPECT_EQ(Count(*root), 1);
  EXPECT_EQ(GetStream(*root, "A\\B\\S"), "data");
}

TEST_F(RegistryTest, FileStaysOpenWhileAnyChainLives) {
  auto root = MakeTree();
  auto b = root->OpenStorage("A\\B");
  auto clone = root->Clone();
  EXPECT_EQ(Node(*clone), Node(*root));
  log().releases.clear();

  root.reset();
  clone.reset();
  EXPECT_TRUE(log().releases.empty()) << "B's chain still holds the file";
  // Neither object the test held for the root exists any more; b alone must be enough to write and
  // read.
  PutStream(*b, "T", "later");
  EXPECT_EQ(GetStream(*b, "T"), "later");

  b.reset();
  // The stream appears twice because PutStream and GetStream each opened and closed it. Then the
  // chain goes from leaf to root, whose label has an empty path.
  EXPECT_THAT(log().releases,
              ElementsAre("stream A/B/T", "stream A/B/T", "storage A/B", "storage A", "storage "));
  auto reopened = OpenRoot(PathOf("tree.cfb"));
  EXPECT_EQ(GetStream(*reopened, "A\\B\\T"), "later");
}

TEST_F(RegistryTest, CloneCopiesTheChainOverTheSameNodes) {
  auto root = MakeTree();
  auto b = root->OpenStorage("A\\B");
  // Fills the cache of the original before Stat calls are counted. Without this the extra Stat
  // below would not prove that the cache was left out of the copy.
  const TVNStgInfo& cached = b->Info();
  (void)cached;
  const int stats = Calls("Stat");
  auto copy = b->Clone();
  std::vector<const TVNStgStorage*> originals, copies;
  for (const TVNStgStorage* p = b.get(); p; p = p->ParentStorage()) originals.push_back(p);
  for (const TVNStgStorage* p = copy.get(); p; p = p->ParentStorage()) copies.push_back(p);
  // B, A and the root make three levels. At each level the two chains have different objects over
  // one shared node, so either chain can be destroyed without closing the other.
  ASSERT_EQ(copies.size(), 3u);
  ASSERT_EQ(originals.size(), copies.size());
  for (std::size_t i = 0; i < copies.size(); ++i) {
    EXPECT_NE(copies[i], originals[i]);
    EXPECT_EQ(Node(*copies[i]), Node(*originals[i]));
  }
  // The copy starts without the cached information.
  EXPECT_EQ(copy->Info().Name(), "B");
  EXPECT_EQ(Calls("Stat"), stats + 1);
}

TEST_F(RegistryTest, InfoIsCachedAndReadInfoIsFresh) {
  auto root = MakeTree();
  auto a = root->OpenStorage("A");
  const TVNStgInfo& first = a->Info();
  const TVNStgInfo& second = a->Info();
  // Info hands out a reference to the object's own cached copy, so two calls give the same
  // address.
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first.Name(), "A");
  EXPECT_EQ(first.Kind(), ekStorage);
  auto fresh1 = a->ReadInfo();
  auto fresh2 = a->ReadInfo();
  // Both results are still alive here, so differing addresses really mean two separate objects; a
  // freed one could have had its address reused.
  EXPECT_NE(fresh1.get(), fresh2.get());
  EXPECT_NE(fresh1.get(), &first);
  EXPECT_EQ(fresh2->Name(), "A");
  EXPECT_EQ(root->Info().Kind(), ekStorage);

  TVNStgInfo blank;
  EXPECT_EQ(blank.Name(), "");
  EXPECT_EQ(blank.Kind(), ekOther);
}

TEST_F(RegistryTest, FailedInfoCachesNothingAndIsAskedAgain) {
  auto root = MakeTree();
  auto a = root->OpenStorage("A");
  // The hook sees each service call by name and label before it counts as done, and a failing
  // status returned here becomes the result of that call.
  log().fail = [](const std::string& call, const std::string&) {
    return call == "Stat" ? STG_E_ACCESSDENIED : S_OK;
  };
  const EVNStgException e = Raised([&] { a->Info(); });
  EXPECT_EQ(e.ErrorCode, STG_E_ACCESSDENIED);
  // No name is involved: the text is not formatted, its insert stays.
  EXPECT_EQ(e.Message().rfind("STG: ", 0), 0u);
  EXPECT_THAT(e.Message(), HasSubstr("%1"));
  log().fail = nullptr;
  // The same object succeeds once the fault is lifted, so the failed attempt left no empty or
  // half-filled information in the cache.
  EXPECT_EQ(a->Info().Name(), "A");
}

TEST_F(RegistryTest, NameLookupThatCannotStatFindsNothingAndNeverRaises) {
  auto root = MakeTree();
  auto a = root->OpenStorage("A");
  // Limited to the label "A", so the root's own Stat still works.
  log().fail = [](const std::string& call, const std::string& label) {
    return call == "Stat" && label == "A" ? STG_E_ACCESSDENIED : S_OK;
  };
  EXPECT_EQ(Node(*a)->GetName(), u"");
  // A is open and registered, but the lookup goes by name and A's name cannot be read, so it
  // counts as no match instead of raising.
  EXPECT_EQ(Node(*root)->FindOpenChildStorage(u"A"), nullptr);
  log().fail = nullptr;
  // The failure was not remembered: the next lookup reads the name again and finds the node,
  // ignoring case.
  EXPECT_EQ(Node(*root)->FindOpenChildStorage(u"a"), Node(*a));
}

}  // namespace
}  // namespace stgtest
