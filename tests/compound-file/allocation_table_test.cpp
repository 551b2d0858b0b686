// The scans over a whole sector table skip runs of consecutive links a block at a time;
// each must give what a pass over every entry gives, on tables whose runs end anywhere in
// a block.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "allocation_table.h"
#include "test_util.h"

namespace cf_test {
namespace {

constexpr std::uint32_t kPer = 128;

TEST(SectorTable, KeepReachedFreeMarksWhatAPassOverEveryLinkMarks) {
  std::mt19937 random(5);
  for (int round = 0; round < 80; ++round) {
    const std::uint32_t size = (1 + random() % 12) * kPer;
    const std::vector<std::uint32_t> entries = RandomTable(random, size, 300);
    // More than half the table stays below the limit: 128 entries give a limit of 65 to 128.
    const std::uint32_t limit = size - random() % (size / 2);
    std::vector<std::uint32_t> starts;
    // Starts run up to size + 9, so some may name no entry and must be skipped.
    for (int k = 0; k < 5; ++k) starts.push_back(random() % (size + 10));

    std::vector<std::uint32_t> want = entries;
    std::vector<std::uint32_t> want_past;
    // Entries at or past the limit still count as links into the part below it, but only entries
    // below it are reported. Marking in place cannot disturb the pass: free and end-of-chain marks
    // both lie above kMaxRegSect, so neither is taken for a link.
    for (std::uint32_t i = 0; i < size; ++i) {
      const std::uint32_t v = want[i];
      if (v < limit) {
        if (want[v] == cf::kFreeSect) want[v] = cf::kEndOfChain;
      } else if (v <= cf::kMaxRegSect && i < limit) {
        want_past.push_back(i);
      }
    }
    // In a sound table no link names a chain's first sector, so starts need the mark separately.
    for (std::uint32_t v : starts)
      if (v < limit && want[v] == cf::kFreeSect) want[v] = cf::kEndOfChain;

    cf::SectorTable table;
    LoadTable(entries, kPer, &table);
    std::vector<std::uint32_t> past;
    table.KeepReachedFree(limit, starts, &past);
    SCOPED_TRACE(testing::Message() << "round " << round << " limit " << limit);
    for (std::uint32_t i = 0; i < size; ++i) ASSERT_EQ(table.Get(i), want[i]) << "entry " << i;
    ASSERT_EQ(past, want_past);
  }
}

TEST(SectorTable, FindFreeFindsTheFirstFreeEntry) {
  std::mt19937 random(6);
  for (int round = 0; round < 40; ++round) {
    const std::uint32_t size = (1 + random() % 12) * kPer;
    const std::vector<std::uint32_t> entries = RandomTable(random, size, 300);
    cf::SectorTable table;
    LoadTable(entries, kPer, &table);
    for (int query = 0; query < 40; ++query) {
      const std::uint32_t from = random() % (size + 5), limit = random() % (size + 5);
      const std::uint32_t end = std::min(limit, size);
      std::uint32_t want = from;
      while (want < end && entries[want] != cf::kFreeSect) ++want;
      // With nothing free, or a start at or past the end, the answer is the end: size 128, from
      // 130, limit 50 gives 50.
      if (want >= end) want = end;
      ASSERT_EQ(table.FindFree(from, limit), want)
          << "round " << round << " from " << from << " limit " << limit;
    }
  }
}

}  // namespace
}  // namespace cf_test
