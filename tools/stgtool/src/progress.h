// A progress line on standard error for work that takes more than about a second (put,
// import, export, compact): bytes done of the total, the rate and the time left. Shown only
// when standard error is a terminal and --quiet was not given, so pipes and logs never see
// it; it is drawn over itself and wiped when the work ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "args.h"

namespace stgtool {

class Progress {
 public:
  // `show`: whether to draw at all (see ShowProgress). `total`: the bytes the work will
  // copy, 0 when unknown (a pipe): then the line gives bytes and rate only.
  Progress(bool show, std::uint64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void SetTotal(std::uint64_t total) { total_ = total; }
  // Counts `bytes` more as done, and redraws when it is time.
  void Add(std::uint64_t bytes);
  // Redraws when it is time (call while waiting, so the rate falls as it should).
  void Tick();

 private:
  using Clock = std::chrono::steady_clock;
  void Draw();

  bool show_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  Clock::time_point start_;
  Clock::time_point next_;
};

// Wipes the progress line, if one is drawn, so that a message can take its place (the line
// comes back at the next redraw). Every message of the tool calls it first.
void ClearProgressLine();

// Whether the command's progress line is wanted: standard error is a terminal, and no
// --quiet among `args`.
bool ShowProgress(const Args& args);

}  // namespace stgtool
