// The ledger of the unit in progress: which sectors it took (free in the committed state,
// so they may be written) and which it freed (still reached by the committed state, so
// they must stay as they are until the unit commits). The FAT holds the links; the ledger
// holds only what the commit and undo need to know about them.
//
// Two levels, as for undo: a sector taken by the current call may be overwritten in place
// (an undo of the call gives it back, unread); one taken by an earlier call of the same
// unit may not (an undo of this call must find it as it was), except while building in one
// go, where nothing is undone and every sector the unit took may be.
#pragma once

#include <cstdint>
#include <vector>

namespace cf {

class Ledger {
 public:
  // Nothing taken, nothing freed: a state just loaded or committed. `sectors` is a size hint.
  void Reset(std::uint32_t sectors);
  // Building in one go: every sector the unit took may be overwritten in place.
  void SetWholeUnit(bool on) { whole_unit_ = on; }

  // The current call took sector s.
  void Taken(std::uint32_t s);
  // The unit took s: the committed state does not reach it.
  bool Fresh(std::uint32_t s) const { return s < state_.size() && state_[s] != kOld; }
  // s may be written now without touching the committed state or what an undo restores.
  bool InPlace(std::uint32_t s) const {
    return s < state_.size() && (state_[s] == kCall || (whole_unit_ && state_[s] == kUnit));
  }
  // The current call frees s. True: it may be taken again at once (the call took it);
  // false: the caller pins it until the unit (or, for a sector an earlier call of the unit
  // took, the call) ends.
  bool Freed(std::uint32_t s);

  // The call ends well: what it took becomes the unit's. *release receives the sectors it
  // pinned that an earlier call of the unit took: nothing committed reaches them, so they
  // are free from now on.
  void KeepCall(std::vector<std::uint32_t>* release);
  // The call is taken back (its FAT changes are undone elsewhere).
  void UndoCall();
  // The unit is taken back.
  void UndoUnit();
  // The unit committed: *pinned receives the sectors it pinned (free from now on), *freed
  // every sector it freed (to be cleared where still free). Then as Reset.
  void Finish(std::vector<std::uint32_t>* pinned, std::vector<std::uint32_t>* freed);

 private:
  enum : std::uint8_t { kOld = 0, kUnit = 1, kCall = 2 };
  void Clear(std::vector<std::uint32_t>* taken);
  void NoteUnitTaken(std::uint32_t s);
  void ClearUnit();

  std::vector<std::uint8_t> state_;  // per sector
  std::vector<std::uint32_t> call_taken_, unit_taken_;
  std::vector<std::uint32_t> call_pinned_, unit_pinned_;
  std::vector<std::uint32_t> call_freed_, unit_freed_;
  bool unit_overflow_ = false;  // unit_taken_ stopped: clear the whole state at the end
  bool whole_unit_ = false;
};

}  // namespace cf
