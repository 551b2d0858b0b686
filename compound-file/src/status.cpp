/*
 * Keeps the cause behind kCorrupt, per thread.
 */
#include "status.h"

namespace cf {

namespace {
// Success does not clear it, so old values linger.
thread_local Check last_corruption = Check::kNone;
}  // namespace

Status Corrupt(Check check) {
  last_corruption = check;
  return Status::kCorrupt;
}

Check LastCorruption() {
  return last_corruption;
}

}  // namespace cf
