/*
 * Keeps a mark per sector (kOld, kUnit or kCall) beside lists of what the current call and the
 * unit took, freed and pinned. Taken and Freed note a call's changes; KeepCall folds them into the
 * unit's lists, while UndoCall drops them. Finish hands the pinned and freed sectors to the caller
 * and UndoUnit discards them, both setting the marks back to kOld.
 */
#include "ledger.h"

#include <algorithm>

namespace cf {

void Ledger::Put(std::uint32_t s, std::uint8_t v) {
  if (!dense_ && sparse_.size() >= 8192 && v != kOld) {
    // Many sectors: a byte each is cheaper than the map.
    for (const auto& [sector, state] : sparse_) {
      if (sector >= state_.size()) state_.resize(sector + 1, kOld);
      state_[sector] = state;
    }
    sparse_.clear();
    dense_ = true;
  }
  if (dense_) {
    if (s >= state_.size()) {
      if (v == kOld) return;
      // Growing by at least a quarter spares a resize for each rising sector number: at size
      // 10000, sector 10000 makes it 12500.
      state_.resize(std::max<std::size_t>(s + 1, state_.size() * 5 / 4), kOld);
    }
    state_[s] = v;
  } else if (v == kOld) {
    sparse_.erase(s);
  } else {
    sparse_[s] = v;
  }
}

void Ledger::Reset() {
  dense_ = false;
  state_.clear();
  sparse_.clear();
  call_taken_.clear();
  unit_taken_.clear();
  call_pinned_.clear();
  unit_pinned_.clear();
  call_freed_.clear();
  unit_freed_.clear();
  unit_overflow_ = false;
}

void Ledger::Taken(std::uint32_t s) {
  Put(s, whole_unit_ ? kUnit : kCall);
  if (whole_unit_) {
    NoteUnitTaken(s);
  } else {
    call_taken_.push_back(s);
  }
}

void Ledger::NoteUnitTaken(std::uint32_t s) {
  if (unit_overflow_) return;
  // A file built in one go takes every sector it has: past a point, clearing the whole
  // state at the end is cheaper than a list of them.
  if (dense_ && unit_taken_.size() > 4096 && unit_taken_.size() > state_.size() / 8) {
    unit_overflow_ = true;
    unit_taken_.clear();
    return;
  }
  unit_taken_.push_back(s);
}

bool Ledger::Freed(std::uint32_t s) {
  call_freed_.push_back(s);
  if (InPlace(s)) {
    Put(s, kOld);
    return true;
  }
  call_pinned_.push_back(s);
  return false;
}

void Ledger::KeepCall(std::vector<std::uint32_t>* release) {
  release->clear();
  for (std::uint32_t s : call_taken_) {
    // A sector taken, freed and taken again is listed twice; the first pass makes it kUnit, so the
    // second skips it.
    if (Get(s) != kCall) continue;  // freed again by the call
    Put(s, kUnit);
    NoteUnitTaken(s);
  }
  for (std::uint32_t s : call_pinned_) {
    if (Get(s) == kUnit) {
      Put(s, kOld);
      release->push_back(s);
    } else {
      unit_pinned_.push_back(s);
    }
  }
  unit_freed_.insert(unit_freed_.end(), call_freed_.begin(), call_freed_.end());
  call_taken_.clear();
  call_pinned_.clear();
  call_freed_.clear();
}

void Ledger::UndoCall() {
  // Marks of kUnit stay: those sectors belong to earlier calls, which this undo must not touch.
  for (std::uint32_t s : call_taken_)
    if (Get(s) == kCall) Put(s, kOld);
  call_taken_.clear();
  call_pinned_.clear();
  call_freed_.clear();
}

void Ledger::Clear(std::vector<std::uint32_t>* taken) {
  for (std::uint32_t s : *taken) Put(s, kOld);
  taken->clear();
}

void Ledger::ClearUnit() {
  if (unit_overflow_) {
    // With the list dropped, the marks could be anywhere; overflow starts only when dense_, so
    // state_ holds them all.
    std::fill(state_.begin(), state_.end(), kOld);
    unit_overflow_ = false;
  }
  Clear(&unit_taken_);
  unit_pinned_.clear();
  unit_freed_.clear();
}

void Ledger::UndoUnit() {
  UndoCall();
  ClearUnit();
}

void Ledger::Finish(std::vector<std::uint32_t>* pinned, std::vector<std::uint32_t>* freed) {
  // Both lists are copied out before the clearing below empties their sources; a call not yet kept
  // is included.
  pinned->assign(unit_pinned_.begin(), unit_pinned_.end());
  pinned->insert(pinned->end(), call_pinned_.begin(), call_pinned_.end());
  freed->assign(unit_freed_.begin(), unit_freed_.end());
  freed->insert(freed->end(), call_freed_.begin(), call_freed_.end());
  Clear(&call_taken_);
  call_pinned_.clear();
  call_freed_.clear();
  ClearUnit();
}

}  // namespace cf
