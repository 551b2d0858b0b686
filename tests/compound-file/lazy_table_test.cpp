// A document opened by path walks chains through a table it reads a sector at a time; the
// walk must give what the same walk over the whole table gives: the same runs, the same
// refusals. Tables of 8 entries a sector put table-sector edges inside every long run.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "allocation_table.h"
#include "endian.h"
#include "lazy_table.h"

namespace cf_test {
namespace {

constexpr std::uint32_t kPer = 8;

// Chains of runs of every length, joined by jumps, ended by ENDOFCHAIN or by a FREESECT,
// an id past the table or a link back into a run (a loop).
std::vector<std::uint32_t> RandomTable(std::mt19937& random, std::uint32_t size) {
  std::vector<std::uint32_t> t(size, cf::kFreeSect);
  for (std::uint32_t s = 0; s < size;) {
    const std::uint32_t run = 1 + random() % 40;
    const std::uint32_t end = std::min(size, s + run);
    for (std::uint32_t i = s; i + 1 < end; ++i) t[i] = i + 1;
    const std::uint32_t ends[] = {cf::kEndOfChain, cf::kFreeSect,
                                  static_cast<std::uint32_t>(size + random() % 5),
                                  static_cast<std::uint32_t>(random() % size)};
    t[end - 1] = ends[random() % 4];
    s = end + random() % 3;  // some entries stay free
  }
  return t;
}

TEST(LazyTable, WalksChainsAsTheWholeTableDoes) {
  std::mt19937 random(11);
  for (int round = 0; round < 40; ++round) {
    const std::uint32_t sectors = 2 + random() % 40;
    const std::uint32_t size = sectors * kPer;
    const std::vector<std::uint32_t> entries = RandomTable(random, size);
    std::vector<std::uint8_t> bytes(std::size_t{size} * 4);
    for (std::uint32_t i = 0; i < size; ++i) cf::Store32(bytes.data() + 4 * i, entries[i]);

    cf::SectorTable whole;
    whole.Reset(kPer);
    std::memcpy(whole.PrepareLoad(sectors), bytes.data(), bytes.size());
    whole.DecodeLoaded();

    for (int walk = 0; walk < 60; ++walk) {
      // A fresh lazy table for each walk, so that each starts with nothing read.
      cf::LazyTable lazy;
      std::vector<std::uint32_t> where(sectors);
      for (std::uint32_t k = 0; k < sectors; ++k) where[k] = k;
      lazy.Reset(where, kPer, size, [&](std::uint32_t k, std::uint8_t* out) {
        std::memcpy(out, bytes.data() + std::size_t{k} * kPer * 4, kPer * 4);
        return cf::Status::kOk;
      });
      const std::uint32_t start = random() % (size + 2);
      const std::uint32_t needed =
          random() % 3 == 0 ? cf::kUnknownLength : static_cast<std::uint32_t>(random() % 90);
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
    }
  }
}

}  // namespace
}  // namespace cf_test
