/*
 * Draws a single status line on standard error and wipes it again. Work reports bytes through Add,
 * or calls Tick while waiting; Tick limits how often Draw runs. Whether a line is on the terminal
 * is kept in one flag for the whole program, not in each Progress, so ClearProgressLine can be
 * called without an object.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

#include "common.h"

namespace stgtool {
namespace {

// Nothing is drawn for work done within this time, and the line changes at most this often.
constexpr auto kFirstDraw = std::chrono::seconds(1);
constexpr auto kRedraw = std::chrono::milliseconds(250);

// The line on the terminal now, if any.
bool line_drawn = false;

// Shows the two largest units at most: 59 gives 59s, 125 gives 2m05s and 3725 gives 1h02m, its
// seconds dropped.
std::string Duration(std::uint64_t seconds) {
  char text[32];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%us", static_cast<unsigned>(seconds));
  } else if (seconds < 3600) {
    std::snprintf(text, sizeof text, "%um%02us", static_cast<unsigned>(seconds / 60),
                  static_cast<unsigned>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%uh%02um", static_cast<unsigned>(seconds / 3600),
                  static_cast<unsigned>(seconds / 60 % 60));
  }
  return text;
}

}  // namespace

bool ShowProgress(const Args& args) {
  return !args.Has("--quiet") && ::isatty(STDERR_FILENO) == 1;
}

Progress::Progress(bool show, std::uint64_t total)
    : show_(show), total_(total), start_(Clock::now()), next_(start_ + kFirstDraw) {}

Progress::~Progress() {
  ClearProgressLine();
}

void ClearProgressLine() {
  if (!line_drawn) return;
  // Goes back to the first column and erases to the end of the line.
  std::fputs("\r\033[K", stderr);
  line_drawn = false;
}

void Progress::Add(std::uint64_t bytes) {
  done_ += bytes;
  Tick();
}

void Progress::Tick() {
  if (!show_) return;
  const Clock::time_point now = Clock::now();
  if (now < next_) return;
  next_ = now + kRedraw;
  Draw();
}

void Progress::Draw() {
  const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
  std::string line = HumanSize(done_);
  if (total_ > 0) {
    char percent[16];
    // More bytes than the announced total still show 100%.
    std::snprintf(percent, sizeof percent, " (%u%%)",
                  static_cast<unsigned>(done_ >= total_ ? 100 : done_ * 100 / total_));
    line += " of " + HumanSize(total_) + percent;
  }
  line += ", " + HumanSize(static_cast<std::uint64_t>(rate)) + "/s";
  // A rate under one byte a second gives no useful estimate, and zero could not be divided by.
  // With 300 of 1000 bytes done in 3 seconds the rate is 100, so 7s are left.
  if (total_ > done_ && rate >= 1)
    line += ", " +
            Duration(static_cast<std::uint64_t>(static_cast<double>(total_ - done_) / rate)) +
            " left";
  // Drawn over the line before; the rest of that line is cleared.
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
  std::fflush(stderr);
  line_drawn = true;
}

}  // namespace stgtool
