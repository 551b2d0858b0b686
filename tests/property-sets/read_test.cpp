// Reading a property set through the compound-file service.
#include <gtest/gtest.h>

#include "compound-file/storage.h"
#include "property-sets/property_set.h"
#include "set_builder.h"

namespace {

using namespace settest;

// Each test starts with an empty stream in a new storage. A failed ASSERT in SetUp skips the test
// body but TearDown still runs, so the pointers start null and are checked before release.
class ServiceStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(
        StgCreateDocfile(nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0, &root_),
        S_OK);
    ASSERT_EQ(root_->CreateStream(u"\x05SummaryInformation", STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                  0, 0, &stream_),
              S_OK);
  }
  void TearDown() override {
    if (stream_) stream_->Release();
    if (root_) root_->Release();
  }
  IStorage* root_ = nullptr;
  IStream* stream_ = nullptr;
};

TEST_F(ServiceStream, ReadsTheWholeStreamFromItsStart) {
  // The code page is itself a property, listed first, so the decoded section holds two and the
  // title sits at index 1.
  Bytes set = BuildSet({{kSummary, {CodePage(1252), {2, Val(0x1E, Str("Annual report"))}}}});
  ASSERT_EQ(stream_->Write(set.data(), static_cast<std::uint32_t>(set.size()), nullptr), S_OK);
  // The position is at the end after writing: reading starts from the start regardless.
  propset::PropertySet decoded;
  Bytes bytes;
  ASSERT_EQ(propset::ReadPropertySet(stream_, propset::Flavor::kDocument, &decoded, &bytes), S_OK);
  EXPECT_EQ(bytes, set);
  ASSERT_EQ(decoded.status, propset::Status::kOk);
  ASSERT_EQ(decoded.sections.size(), 1u);
  ASSERT_EQ(decoded.sections[0].properties.size(), 2u);
  EXPECT_EQ(decoded.sections[0].properties[1].name, "title");
  EXPECT_EQ(decoded.sections[0].properties[1].value.text, "Annual report");
}

TEST_F(ServiceStream, TooLargeAStreamIsNotRead) {
  // One byte over the limit is enough, and SetSize gets there without writing any data.
  ASSERT_EQ(stream_->SetSize(propset::kMaxStreamSize + 1), S_OK);
  propset::PropertySet decoded;
  Bytes bytes;
  // The call itself still succeeds; the refusal shows in the decoded status, and the byte buffer
  // stays empty.
  ASSERT_EQ(propset::ReadPropertySet(stream_, propset::Flavor::kDocument, &decoded, &bytes), S_OK);
  EXPECT_EQ(decoded.status, propset::Status::kTooLarge);
  EXPECT_TRUE(bytes.empty());
}

}  // namespace
