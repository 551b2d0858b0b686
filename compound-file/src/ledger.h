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
#include <unordered_map>
#include <vector>

namespace cf {

class Ledger {
 public:
  // Nothing taken, nothing freed: a state just loaded or committed.
  void Reset();
  // Building in one go: every sector the unit took may be overwritten in place.
  void SetWholeUnit(bool on) { whole_unit_ = on; }

  // The current call took sector s.
  void Taken(std::uint32_t s);
  // The unit took s: the committed state does not reach it.
  bool Fresh(std::uint32_t s) const { return Get(s) != kOld; }
  // s may be written now without touching the committed state or what an undo restores.
  bool InPlace(std::uint32_t s) const {
    const std::uint8_t v = Get(s);
    return v == kCall || (whole_unit_ && v == kUnit);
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
  static constexpr std::uint8_t kOld = 0, kUnit = 1, kCall = 2;
  // The state of sector s: kept in a map while few sectors have one (a unit of a call or
  // two, in a file of millions of sectors), in a byte per sector once many have.
  std::uint8_t Get(std::uint32_t s) const {
    if (dense_) return s < state_.size() ? state_[s] : kOld;
    auto it = sparse_.find(s);
    return it == sparse_.end() ? kOld : it->second;
  }
  void Put(std::uint32_t s, std::uint8_t v);
  void Clear(std::vector<std::uint32_t>* taken);
  void NoteUnitTaken(std::uint32_t s);
  void ClearUnit();

  bool dense_ = false;
  std::vector<std::uint8_t> state_;                         // per sector, when dense_
  std::unordered_map<std::uint32_t, std::uint8_t> sparse_;  // otherwise (kOld: absent)
  std::vector<std::uint32_t> call_taken_, unit_taken_;
  std::vector<std::uint32_t> call_pinned_, unit_pinned_;
  std::vector<std::uint32_t> call_freed_, unit_freed_;
  bool unit_overflow_ = false;  // unit_taken_ stopped: clear the whole state at the end
  bool whole_unit_ = false;
};

}  // namespace cf
