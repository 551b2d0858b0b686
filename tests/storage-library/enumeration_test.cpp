// Listing a storage's elements.
#include <algorithm>
#include <string>
#include <vector>

#include "library_test_support.h"

namespace stgtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Each test starts from the same small tree, built through the library itself, with `root_` open
// and the spy logging service calls. List drains a whole listing, so a test can compare the names
// at once.
class EnumerationTest : public RootFileTest {
 protected:
  EnumerationTest() : RootFileTest("list.cfb") {}
  // root { D1 { Inner { deep } , leaf }, D2 {}, s1, s2 }
  void Populate(TVNStgStorage& root) override {
    // The handles opened here close on return, so a test begins with `root_` as the sole live
    // service handle; the `log().live` counts below build on that 1.
    auto d1 = root.CreateStorage("D1", false);
    auto inner = d1->CreateStorage("Inner", false);
    PutStream(*inner, "deep", "1");
    PutStream(*d1, "leaf", "2");
    root.CreateStorage("D2", false).reset();
    PutStream(root, "s1", "3");
    PutStream(root, "s2", "4");
  }

  // Names listed with `filter`, in the service's order.
  static std::vector<std::string> List(const TVNStgStorage& storage, TVNStgFindFilter filter) {
    std::vector<std::string> names;
    TVNStgSearchRec rec;
    // FindFirst or FindNext may raise with an enumerator already in `rec`, so the record is closed
    // on that path too; otherwise TearDown would find a live handle.
    try {
      for (bool found = storage.FindFirst(filter, rec); found; found = storage.FindNext(rec))
        names.push_back(rec.Info->Name());
    } catch (...) {
      storage.FindClose(rec);
      throw;
    }
    storage.FindClose(rec);
    return names;
  }
};

TEST_F(EnumerationTest, FilterSelectsKinds) {
  EXPECT_THAT(List(*root_, ffStorages | ffStreams), UnorderedElementsAre("D1", "D2", "s1", "s2"));
  EXPECT_THAT(List(*root_, ffStreams), UnorderedElementsAre("s1", "s2"));
  EXPECT_THAT(List(*root_, ffStorages), UnorderedElementsAre("D1", "D2"));
  // Four elements take four Next calls and a fifth reports the end, all inside FindFirst.
  // Filtering thus happens after the service has handed out an element.
  const int nexts = Calls("Next");
  EXPECT_THAT(List(*root_, ffNone), ElementsAre());
  EXPECT_EQ(Calls("Next"), nexts + 5) << "an empty filter still walks every element";
}

TEST_F(EnumerationTest, KindsAndNamesFollowEachElement) {
  TVNStgSearchRec rec;
  ASSERT_TRUE(root_->FindFirst(ffStorages | ffStreams, rec));
  std::vector<std::string> seen;
  do {
    const std::string name = rec.Info->Name();
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), name) == seen.end())
        << name << " came twice: a stale name";
    seen.push_back(name);
    EXPECT_EQ(rec.Info->Kind(), name[0] == 'D' ? ekStorage : ekStream) << name;
  } while (TVNStgStorage::FindNext(rec));
  // The loop already ended on false; further calls must repeat that answer, not restart the walk
  // or raise.
  EXPECT_FALSE(TVNStgStorage::FindNext(rec));
  EXPECT_FALSE(TVNStgStorage::FindNext(rec));
  TVNStgStorage::FindClose(rec);
  EXPECT_EQ(rec.Info, nullptr);
  EXPECT_EQ(rec.Enumerator, nullptr);
  TVNStgStorage::FindClose(rec);  // a closed record has nothing left to free
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(EnumerationTest, ElementsOfOtherKindsAreNeverListed) {
  // The hook alters an element after the engine fills it and before the library sees it, so the
  // file keeps its real kinds.
  log().on_next = [](STATSTG& element) {
    const std::string name = WideToNarrow(element.pwcsName);
    if (name == "s1") element.type = STGTY_PROPERTY;
    if (name == "D2") element.type = STGTY_LOCKBYTES;
  };
  EXPECT_THAT(List(*root_, ffStorages | ffStreams), UnorderedElementsAre("D1", "s2"));
}

TEST_F(EnumerationTest, EmptyStorageListsNothingAndCloseStillFreesTheRecord) {
  auto d2 = root_->OpenStorage("D2");
  // Filling the tree logged releases of its own, which would break the exact match below.
  log().releases.clear();
  TVNStgSearchRec rec;
  EXPECT_FALSE(d2->FindFirst(ffStorages | ffStreams, rec));
  // The record is set up although nothing matched, which is why a false FindFirst still needs its
  // FindClose.
  EXPECT_NE(rec.Info, nullptr);
  EXPECT_EQ(log().live, 3);  // root, D2, the enumerator
  d2->FindClose(rec);
  EXPECT_THAT(log().releases, ElementsAre("enum D2"));
}

TEST_F(EnumerationTest, NestedListingsResumeWhereTheyWere) {
  // As the browser fills its tree: each storage is opened and listed while its parent's
  // listing is under way.
  std::vector<std::string> paths;
  std::function<void(const TVNStgStorage&, const std::string&)> walk =
      [&](const TVNStgStorage& storage, const std::string& prefix) {
        // Each level of the recursion has its own record, so listing a child leaves the parent's
        // position alone. Prefix "" gives "D1", prefix "D1\" gives "D1\Inner", and one level
        // further down comes "D1\Inner\deep".
        TVNStgSearchRec rec;
        for (bool found = storage.FindFirst(ffStorages | ffStreams, rec); found;
             found = storage.FindNext(rec)) {
          const std::string path = prefix + rec.Info->Name();
          paths.push_back(path);
          if (rec.Info->Kind() == ekStorage) {
            auto child = storage.OpenStorage(rec.Info->Name());
            walk(*child, path + "\\");
          }
        }
        storage.FindClose(rec);
      };
  walk(*root_, "");
  EXPECT_THAT(paths, UnorderedElementsAre("D1", "D1\\Inner", "D1\\Inner\\deep", "D1\\leaf", "D2",
                                          "s1", "s2"));
  EXPECT_EQ(log().live, 1);
}

TEST_F(EnumerationTest, FailedStartRaisesAndCloseReleasesWhatTheServiceLeft) {
  // The spy still hands out an enumerator when this call is made to fail, so there is something to
  // release although FindFirst raised.
  log().fail = [](const std::string& call, const std::string&) {
    return call == "EnumElements" ? STG_E_INSUFFICIENTMEMORY : S_OK;
  };
  TVNStgSearchRec rec;
  const EVNStgException e = Raised([&] { root_->FindFirst(ffStreams, rec); });
  EXPECT_EQ(e.ErrorCode, STG_E_INSUFFICIENTMEMORY);
  EXPECT_EQ(e.Message().rfind("STG: ", 0), 0u);
  EXPECT_EQ(rec.Info, nullptr);
  EXPECT_EQ(rec.Filter, ffNone);
  EXPECT_FALSE(TVNStgStorage::FindNext(rec));
  root_->FindClose(rec);
  EXPECT_EQ(log().live, 1) << "the enumerator the service left must be released";
}

TEST_F(EnumerationTest, FailingNextEndsTheListingQuietly) {
  int calls = 0;
  log().fail = [&](const std::string& call, const std::string&) {
    // The short circuit makes `calls` advance on Next alone, and just the second one fails: one
    // name arrives, then the listing stops. A retry would succeed and add names, so a size of 1
    // also rules that out.
    return call == "Next" && ++calls == 2 ? STG_E_READFAULT : S_OK;
  };
  EXPECT_EQ(List(*root_, ffStorages | ffStreams).size(), 1u);
}

}  // namespace
}  // namespace stgtest
