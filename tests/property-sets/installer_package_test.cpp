// Installer stream names: decoding against what msitools lists for a wixl package, and the
// names to show where decoding would make two elements look alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "property-sets/installer_package.h"

namespace {

using propset::DecodeInstallerName;
using propset::InstallerDisplayNames;

TEST(InstallerNames, DecodeAsMsitoolsLists) {
  struct Case {
    std::u16string stored;
    std::u16string decoded;
  };
  const Case cases[] = {
      // Stored names from a package wixl built, and the names msiinfo gives them.
      {u"\u4840\u4559\u44F2\u4568\u4737", u"!Property"},
      {u"\u4840\u3F7F\u4164\u422F\u4836", u"!_Tables"},
      {u"\u4840\u3F3F\u4577\u446C\u3B6A\u45E4\u4824", u"!_StringData"},
      {u"\u4840\u4596\u3BEC\u43EC\u3C68\u45A4\u482B", u"!MsiFileHash"},
      {u"\u4329\u45FB\u4578\u47A8\u4126\u4825", u"fixture.cab"},
      // The ends of each range, and characters just outside them, which stand for themselves.
      {u"\u3800\u47FF", u"00__"},
      {u"\u4800\u483F\u4840", u"0_!"},
      {u"\u37FF\u4841x", u"\u37FF\u4841x"},
      {u"\x05SummaryInformation", u"\x05SummaryInformation"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeInstallerName(c.stored), c.decoded);
    EXPECT_EQ(propset::IsEncodedInstallerName(c.stored), c.stored != c.decoded);
  }
}

TEST(InstallerNames, DisplayNamesNameOneElementEach) {
  const std::u16string property = u"\u4840\u4559\u44F2\u4568\u4737";   // "!Property"
  const std::u16string tables = u"\u4840\u3F7F\u4164\u422F\u4836";     // "!_Tables"
  const std::u16string cab = u"\u4329\u45FB\u4578\u47A8\u4126\u4825";  // "fixture.cab"
  // "A" encoded as a single character, and "a": decoded, the same name to a lookup.
  const std::u16string upper_a = u"\u480A", lower_a = u"\u4824";
  struct Case {
    const char* label;
    std::vector<std::u16string> stored;
    std::vector<std::u16string> shown;
  };
  const Case cases[] = {
      {"a package",
       {u"\x05SummaryInformation", property, tables, cab},
       {u"\x05SummaryInformation", u"!Property", u"!_Tables", u"fixture.cab"}},
      {"a stored name equal to a decoded one keeps it; the encoded one shows its own",
       {property, u"!property", cab},
       {property, u"!property", u"fixture.cab"}},
      {"decoded names equal to each other: both stored",
       {upper_a, lower_a, tables},
       {upper_a, lower_a, u"!_Tables"}},
      {"a stored name in another case", {cab, u"FIXTURE.CAB"}, {cab, u"FIXTURE.CAB"}},
      {"nothing encoded", {u"b", u"A"}, {u"b", u"A"}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(InstallerDisplayNames(c.stored), c.shown);
  }
}

}  // namespace
