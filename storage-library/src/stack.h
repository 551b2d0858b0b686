// TStack: a last-in first-out list of storage objects, used to copy a chain from its root
// down. Holds references only and owns nothing.
#pragma once

#include <stdexcept>
#include <vector>

class TVNStgStorage;

class TStack {
 public:
  void Push(const TVNStgStorage* item) { items_.push_back(item); }
  // The last item pushed, removed from the list. Raises std::out_of_range when empty.
  const TVNStgStorage* Pop() {
    if (items_.empty()) throw std::out_of_range("List index out of bounds (-1)");
    const TVNStgStorage* item = items_.back();
    items_.pop_back();
    return item;
  }
  bool Empty() const { return items_.empty(); }

 private:
  std::vector<const TVNStgStorage*> items_;
};
