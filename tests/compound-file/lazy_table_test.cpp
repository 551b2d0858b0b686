// A document opened by path walks chains through a table it reads a sector at a time; the
// walk must give what the same walk over the whole table gives: the same runs, the same
// refusals, and a chain both accept must be the one that following its links one at a time
// gives (both find runs of consecutive links with the same block-at-a-time scan). Tables
// of 8 entries a sector put table-sector edges inside every long run; tables of 128 with
// runs of hundreds take the scan through whole blocks, and break it inside them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "allocation_table.h"
#include "byte_order.h"
#include "lazy_table.h"
#include "test_util.h"

namespace cf_test {
namespace {

void WalkBothWays(std::uint32_t per, std::uint32_t longest, std::uint32_t most_sectors) {
  std::mt19937 random(11);
  for (int round = 0; round < 40; ++round) {
    const std::uint32_t sectors = 2 + random() % most_sectors;
    const std::uint32_t size = sectors * per;
    const std::vector<std::uint32_t> entries = RandomTable(random, size, longest);
    std::vector<std::uint8_t> bytes(std::size_t{size} * 4);
    for (std::uint32_t i = 0; i < size; ++i) cf::Store32(bytes.data() + 4 * i, entries[i]);
    cf::SectorTable whole;
    LoadTable(entries, per, &whole);

    for (int walk = 0; walk < 60; ++walk) {
      // A fresh lazy table for each walk, so that each starts with nothing read.
      cf::LazyTable lazy;
      std::vector<std::uint32_t> where(sectors);
      for (std::uint32_t k = 0; k < sectors; ++k) where[k] = k;
      lazy.Reset(where, per, size, [&](std::uint32_t k, std::uint8_t* out) {
        std::memcpy(out, bytes.data() + std::size_t{k} * per * 4, std::size_t{per} * 4);
        return cf::Status::kOk;
      });
      const std::uint32_t start = random() % (size + 2);
      const std::uint32_t needed = random() % 3 == 0
                                       ? cf::kUnknownLength
                                       : static_cast<std::uint32_t>(random() % (2 * longest + 10));
      const std::uint32_t limit = size - random() % (size / 2);
      cf::ChainIndex a, b;
      const cf::Status sa = whole.BuildChain(start, needed, limit, &a);
      const cf::Check ca = cf::LastCorruption();
      const cf::Status sb = lazy.BuildChain(start, needed, limit, &b);
      SCOPED_TRACE(testing::Message() << "round " << round << " start " << start << " needed "
                                      << needed << " limit " << limit);
      ASSERT_EQ(sa, sb);
      if (sa != cf::Status::kOk) {
        ASSERT_EQ(ca, cf::LastCorruption());  // refused by the same check
        continue;
      }
      ASSERT_EQ(a.length(), b.length());
      ASSERT_EQ(a.runs().size(), b.runs().size());
      for (std::size_t r = 0; r < a.runs().size(); ++r) {
        ASSERT_EQ(a.runs()[r].first, b.runs()[r].first) << "run " << r;
        ASSERT_EQ(a.runs()[r].count, b.runs()[r].count) << "run " << r;
      }
      // The chain as its links give it, one at a time.
      std::uint32_t at = start;
      for (std::uint32_t k = 0; k < a.length(); ++k) {
        ASSERT_EQ(a.At(k), at) << "position " << k;
        at = k + 1 < a.length() ? entries[at] : at;
      }
      if (needed == cf::kUnknownLength)
        ASSERT_GT(entries[at], cf::kMaxRegSect) << "the chain goes on past its end";
      else
        ASSERT_EQ(a.length(), needed);
    }
  }
}

TEST(LazyTable, WalksChainsAsTheWholeTableDoes) {
  WalkBothWays(8, 40, 40);
  WalkBothWays(128, 300, 12);
}

}  // namespace
}  // namespace cf_test
