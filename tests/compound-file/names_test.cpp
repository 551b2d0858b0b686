// Element names: the case rule over the whole of Unicode, the names other writers leave in
// files, and lookups in storages whose names compare equal under our rule.
#include <string>
#include <vector>

#include "byte_order.h"
#include "format.h"
#include "names.h"
#include "test_util.h"

namespace cf_test {
namespace {

struct CasePair {
  const char* script;
  char16_t lower;
  char16_t upper;
};

// A letter and its uppercase in each script a name may be written in.
const CasePair kPairs[] = {
    {"ASCII", u'q', u'Q'},
    {"Latin-1", u'\u00E9', u'\u00C9'},
    {"Latin-1 y diaeresis", u'\u00FF', u'\u0178'},
    {"micro sign", u'\u00B5', u'\u039C'},
    {"Latin Extended-B", u'\u01C6', u'\u01C4'},
    {"Latin Extended Additional (Vietnamese)", u'\u1EA1', u'\u1EA0'},
    {"Greek", u'\u03B1', u'\u0391'},
    {"Greek final sigma", u'\u03C2', u'\u03A3'},
    {"Cyrillic", u'\u0436', u'\u0416'},
    {"Armenian", u'\u0561', u'\u0531'},
    {"Georgian", u'\u10D0', u'\u1C90'},
    {"Cherokee", u'\uAB70', u'\u13A0'},
    {"Glagolitic", u'\u2C30', u'\u2C00'},
    {"full-width", u'\uFF41', u'\uFF21'},
    {"Turkish dotless i", u'\u0131', u'I'},
    {"Turkish i", u'i', u'I'},
};

// Code units that have no uppercase of their own.
const char16_t kUnchanged[] = {u'I',
                               u'\u0130' /* dotted capital I */,
                               u'\u00DF' /* sharp s */,
                               u'\u4E2D',
                               0xD801 /* surrogate halves */,
                               0xDC28,
                               u'\u0001',
                               u'!'};

TEST(Names, SimpleUpperCoversEveryScript) {
  for (const CasePair& p : kPairs) {
    EXPECT_EQ(cf::SimpleUpper(p.lower), p.upper) << p.script;
    EXPECT_EQ(cf::SimpleUpper(p.upper), p.upper) << p.script;
    const std::u16string lower(3, p.lower), upper(3, p.upper);
    EXPECT_EQ(cf::CompareNames(lower, upper), 0) << p.script;
    EXPECT_EQ(StgCompareElementNames(lower, upper), 0) << p.script;
  }
  for (char16_t c : kUnchanged) EXPECT_EQ(cf::SimpleUpper(c), c) << std::hex << unsigned{c};
  // A shorter name is less whatever its letters; the public comparison is the engine's.
  EXPECT_LT(StgCompareElementNames(u"zz", u"aaa"), 0);
  EXPECT_GT(StgCompareElementNames(u"\u1EA1b", u"\u1EA0A"), 0);
  EXPECT_NE(StgCompareElementNames(u"\u0130", u"i"), 0);
}

TEST(Names, LookupsIgnoreCaseInEveryScript) {
  auto doc = CreateDoc(NewBytes());
  for (const CasePair& p : kPairs) {
    const std::u16string stored = u"n" + std::u16string(1, p.lower) + u"x";
    const std::u16string asked = u"N" + std::u16string(1, p.upper) + u"X";
    std::uint32_t id = PutStream(*doc, 0, stored, p.script), found = 0;
    if (p.lower == u'i') continue;  // the dotless i took that name already
    ASSERT_EQ(doc->Lookup(0, asked, &found), Status::kOk) << p.script;
    EXPECT_EQ(found, id) << p.script;
    EXPECT_EQ(doc->CreateElement(0, asked, cf::kTypeStream, false, &found), Status::kExists)
        << p.script;
  }
  std::uint32_t id = 0;
  EXPECT_EQ(doc->CreateElement(0, u"n\u0130x", cf::kTypeStream, false, &id), Status::kOk)
      << "the dotted capital I is a letter of its own";
}

TEST(Names, NamesOtherWritersUseAreKept) {
  auto bytes = NewBytes();
  auto doc = CreateDoc(bytes);
  // The format asks writers to avoid these, but real files hold them, and a copy of such a
  // file must hold them too.
  for (const char16_t* name : {u"a:b", u"Name with spaces & (parens) #1!", u"c/d", u"e\\f",
                               u"\u0001CompObj", u"\u0005SummaryInformation"})
    PutStream(*doc, 0, name, "x");
  ASSERT_EQ(doc->RenameElement(0, u"A:B", u"g!h"), Status::kOk);
  std::uint32_t id = 0;
  EXPECT_EQ(doc->Lookup(0, u"G!H", &id), Status::kOk);
  EXPECT_EQ(doc->entry(id).name, u"g!h");
  // Only what cannot be stored is refused.
  for (const std::u16string& bad : {std::u16string(), std::u16string(32, u'x')}) {
    EXPECT_EQ(doc->CreateElement(0, bad, cf::kTypeStream, false, &id), Status::kInvalidName);
    EXPECT_EQ(doc->RenameElement(0, u"c/d", bad), Status::kInvalidName);
  }
  EXPECT_EQ(doc->CreateElement(0, std::u16string(31, u'\u4E2D'), cf::kTypeStorage, false, &id),
            Status::kOk);
}

// Another writer's case table may leave two elements of one storage whose names compare
// equal under ours (this engine's own older table did: U+1EA0 and U+1EA1 were different
// names). Each must still be found under its exact name, before and after the storage
// changes.
TEST(Names, ElementsWhoseNamesCompareEqualAreEachFoundByTheirExactName) {
  auto bytes = NewBytes();
  std::uint32_t capital = 0, small = 0;
  {
    auto doc = CreateDoc(bytes);
    capital = PutStream(*doc, 0, u"\u1EA0x", "capital");
    small = PutStream(*doc, 0, u"Zx", "small");
  }
  const std::uint32_t dir0 = cf::Load32(bytes->data() + cf::kHdrFirstDirSector);
  cf::Store16(bytes->data() + (dir0 + 1) * 512 + small * 128 + cf::kDeName, 0x1EA1);

  std::shared_ptr<CompoundFile> doc;
  ASSERT_EQ(OpenShared(bytes, true, &doc), Status::kOk);
  for (int round = 0; round < 2; ++round) {
    std::uint32_t id = 0;
    ASSERT_EQ(doc->Lookup(0, u"\u1EA1x", &id), Status::kOk) << round;
    EXPECT_EQ(id, small) << round;
    ASSERT_EQ(doc->Lookup(0, u"\u1EA0x", &id), Status::kOk) << round;
    EXPECT_EQ(id, capital) << round;
    EXPECT_EQ(GetStream(*doc, 0, u"\u1EA1x"), "small") << round;
    // Neither is meant by a third spelling: that name is refused, never guessed.
    EXPECT_EQ(doc->Lookup(0, u"\u1EA0X", &id), Status::kCorrupt) << round;
    PutStream(*doc, 0, u"Other", "");  // the tree is rebuilt in our order
  }
  ASSERT_EQ(doc->DestroyElement(0, u"\u1EA1x"), Status::kOk);
  EXPECT_EQ(GetStream(*doc, 0, u"\u1EA0X"), "capital");
}

}  // namespace
}  // namespace cf_test
