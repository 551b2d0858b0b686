// Property sets reached from a storage object.
#include <string>

#include "library_test_support.h"
#include "set_builder.h"

namespace stgtest {
namespace {

using namespace settest;

// Built from the iterator range, so zero bytes inside the binary set are kept; a conversion that
// stops at a terminator would cut the set short.
std::string Text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

class PropertySetTest : public RootFileTest {
 protected:
  PropertySetTest() : RootFileTest("props.cfb") {}
  // root { \x05SummaryInformation, Docs { \x05SummaryInformation }, Plain = "text" }
  void Populate(TVNStgStorage& root) override {
    // The hex escape ends after 05 because the S that follows is no hex digit, so the name starts
    // with the single byte 5.
    PutStream(root, "\x05SummaryInformation",
              Text(BuildSet({{kSummary,
                              {CodePage(1252),
                               {2, Val(0x1E, Str("Annual report"))},
                               {4, Val(0x1E, Str("Jane Doe"))},
                               {9, Val(0x1E, Str("{ABC}"))}}}})));
    auto docs = root.CreateStorage("Docs", false);
    PutStream(*docs, "\x05SummaryInformation",
              Text(BuildSet({{kSummary, {CodePage(1252), {2, Val(0x1E, Str("Inner"))}}}})));
    PutStream(root, "Plain", "text");
  }
};

TEST_F(PropertySetTest, ReadsBySetAndPathAndLeavesTheStreamClosed) {
  auto summary = root_->OpenPropertySet("\x05SummaryInformation");
  EXPECT_EQ(summary->Status(), propset::Status::kOk);
  EXPECT_EQ(summary->Text("title"), "Annual report");
  EXPECT_EQ(summary->Text("author"), "Jane Doe");
  EXPECT_EQ(summary->Text("revision number"), "{ABC}");
  // An absent property is no error: Find gives null, while Text gives an empty string.
  EXPECT_EQ(summary->Find("company"), nullptr);
  EXPECT_EQ(summary->Text("company"), "");
  // Streams are opened exclusively: the set must not hold it.
  EXPECT_EQ(GetStream(*root_, "\x05SummaryInformation").substr(0, 2), "\xFE\xFF");

  auto docs = root_->OpenStorage("Docs");
  EXPECT_EQ(docs->OpenPropertySet("\x05SummaryInformation")->Text("title"), "Inner");
  // Lives on after every storage object is gone.
  auto inner = root_->OpenPropertySet("Docs\\\x05SummaryInformation");
  // The set reached through a path holds neither the file nor Docs, so its text must stay readable
  // once both objects are gone.
  docs.reset();
  root_.reset();
  EXPECT_EQ(inner->Text("title"), "Inner");
}

TEST_F(PropertySetTest, InstallerPackagesNameTheirSummaryTheirOwnWay) {
  const CLSID installer{0x000C1084, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  // The class stored in the root selects the property names: id 9, read as "revision number" in
  // the test above, now answers to "package code".
  ASSERT_EQ(root_->StorageIntf()->SetClass(installer), S_OK);
  auto docs = root_->OpenStorage("Docs");
  EXPECT_EQ(root_->OpenPropertySet("\x05SummaryInformation")->Text("package code"), "{ABC}");
  // Docs has no class of its own set, so the set inside it still uses the ordinary names even
  // though the root above it is marked as an installer package.
  EXPECT_NE(docs->OpenPropertySet("\x05SummaryInformation")->Find("title"), nullptr);
}

TEST_F(PropertySetTest, AMissingStreamRaisesAndOtherContentGivesAStatus) {
  EVNStgException e = Raised([&] { root_->OpenPropertySet("\x05Missing"); });
  EXPECT_EQ(e.ErrorCode, STG_E_FILENOTFOUND);
  EXPECT_NE(std::string(e.what()).find("\"\x05Missing\""), std::string::npos) << e.what();
  // Docs exists, but as a storage; asking for it as a stream fails with the same code as a missing
  // name.
  EXPECT_EQ(Raised([&] { root_->OpenPropertySet("Docs"); }).ErrorCode, STG_E_FILENOTFOUND);
  // A stream that opens but holds other content does not raise: the caller gets an object and must
  // look at its status, and its section list is empty.
  auto plain = root_->OpenPropertySet("Plain");
  EXPECT_EQ(plain->Status(), propset::Status::kNotPropertySet);
  EXPECT_TRUE(plain->Sections().empty());
}

}  // namespace
}  // namespace stgtest
