// The crossed-chain scan claims runs of sectors a word at a time: against claiming them one
// at a time, for runs that start, end and meet at every place within and across words.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "claim_bitmap.h"

namespace cf_test {
namespace {

TEST(ClaimBitmap, ClaimsRunsAsASectorAtATimeWould) {
  constexpr std::uint32_t kSize = 300;  // not a multiple of 64: the last word is partial
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    cf::ClaimBitmap bitmap(kSize);
    std::vector<bool> model(kSize, false);
    for (int run = 0; run < 12; ++run) {
      const std::uint32_t first = random() % kSize;
      const std::uint32_t last = std::min<std::uint32_t>(kSize - 1, first + random() % 140);
      bool model_ok = true;
      for (std::uint32_t s = first; s <= last && model_ok; ++s) {
        model_ok = !model[s];
        model[s] = true;
      }
      ASSERT_EQ(bitmap.Claim(first, last), model_ok) << "round " << round << " run " << run;
    }
    // What is claimed now: a one-sector claim succeeds exactly where the model is free.
    for (std::uint32_t s = 0; s < kSize; ++s) ASSERT_EQ(bitmap.Claim(s, s), !model[s]) << s;
  }
}

}  // namespace
}  // namespace cf_test
