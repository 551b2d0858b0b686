// Keeping every storage's tree a valid red-black tree in the format's order: checking a
// tree, rebuilding one that is not valid, and inserting and erasing with rebalancing. Every
// change of a link or a colour goes through Edit, so it is saved for undo and written.
#include <algorithm>
#include <vector>

#include "directory.h"
#include "names.h"

namespace cf {

namespace {

// Black height of the subtree at n, or -1 when it breaks a red-black rule.
int BlackHeight(const DirEntries& e, std::uint32_t n) {
  // An absent child counts as black height 1, so a valid subtree gives a positive result and -1 is
  // left to mean a broken rule. A lone black node gives 2, a lone red one 1.
  if (n == kNoStream) return 1;
  const DirEntry& d = e[n];
  if (d.color != kRed && d.color != kBlack) return -1;
  if (d.color == kRed) {
    if ((d.left != kNoStream && e[d.left].color != kBlack) ||
        (d.right != kNoStream && e[d.right].color != kBlack))
      return -1;
  }
  int l = BlackHeight(e, d.left);
  if (l < 0) return -1;
  int r = BlackHeight(e, d.right);
  if (r < 0 || l != r) return -1;
  return l + (d.color == kBlack ? 1 : 0);
}

}  // namespace

bool Directory::IsValidRedBlack(std::uint32_t storage) const {
  std::uint32_t root = Root(storage);
  if (root == kNoStream) return true;
  if (entries_[root].color != kBlack) return false;
  if (!Ordered(storage)) return false;
  // Bound the depth before recursing: a valid tree of n nodes is at most 2*log2(n+1) deep.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{root, 1}};
  std::size_t n = 0;
  std::uint32_t depth = 0;
  while (!stack.empty()) {
    auto [x, d] = stack.back();
    stack.pop_back();
    ++n;
    depth = std::max(depth, d);
    if (entries_[x].left != kNoStream) stack.emplace_back(entries_[x].left, d + 1);
    if (entries_[x].right != kNoStream) stack.emplace_back(entries_[x].right, d + 1);
  }
  // With n = 6, m goes 7, 3, 1 and the bound becomes 2 + 2 + 2 = 6, above the 5.6 of the formula.
  // The starting 2 makes up for the halving, which rounds down.
  std::uint32_t bound = 2;
  for (std::size_t m = n + 1; m > 1; m >>= 1) bound += 2;
  if (depth > bound) return false;
  return BlackHeight(entries_, root) > 0;
}

// The rotations and Transplant recognise the root by its parent_ being kNoStream, so a new root
// must have that link cleared here.
void Directory::SetRoot(std::uint32_t storage, std::uint32_t id) {
  Edit(storage).child = id;
  if (id != kNoStream) parent_[id] = kNoStream;
}

// Like SetRight, this leaves parent_ alone: the caller must update the child's parent, or a later
// rotation would follow a stale link.
void Directory::SetLeft(std::uint32_t n, std::uint32_t v) {
  Edit(n).left = v;
}

void Directory::SetRight(std::uint32_t n, std::uint32_t v) {
  Edit(n).right = v;
}

// Ignoring kNoStream lets the fixups colour a child that may be absent, and ignoring an equal
// colour keeps an unchanged entry out of Edit.
void Directory::SetColor(std::uint32_t n, std::uint8_t c) {
  if (n == kNoStream || entries_[n].color == c) return;
  Edit(n).color = c;
}

// Lifts x's right child y into x's place and hands y's left subtree to x, which keeps the order by
// name. x must have a right child. That subtree has to be moved before SetLeft(y, x) overwrites
// the link to it.
void Directory::RotateLeft(std::uint32_t storage, std::uint32_t x) {
  std::uint32_t y = entries_[x].right;
  SetRight(x, entries_[y].left);
  if (entries_[y].left != kNoStream) parent_[entries_[y].left] = x;
  std::uint32_t px = parent_[x];
  if (px == kNoStream) {
    SetRoot(storage, y);
  } else if (x == entries_[px].left) {
    SetLeft(px, y);
  } else {
    SetRight(px, y);
  }
  parent_[y] = px;
  SetLeft(y, x);
  parent_[x] = y;
}

void Directory::RotateRight(std::uint32_t storage, std::uint32_t x) {
  std::uint32_t y = entries_[x].left;
  SetLeft(x, entries_[y].right);
  if (entries_[y].right != kNoStream) parent_[entries_[y].right] = x;
  std::uint32_t px = parent_[x];
  if (px == kNoStream) {
    SetRoot(storage, y);
  } else if (x == entries_[px].right) {
    SetRight(px, y);
  } else {
    SetLeft(px, y);
  }
  parent_[y] = px;
  SetRight(y, x);
  parent_[x] = y;
}

// Takes the middle of the sorted range as the root and does the same for the ranges on both sides.
// Old links and colours are not read, so the ids may come from a damaged tree.
void Directory::Rebuild(std::uint32_t storage, std::vector<std::uint32_t> ids) {
  std::stable_sort(ids.begin(), ids.end(), [this](std::uint32_t a, std::uint32_t b) {
    return CompareNames(entries_[a].name, entries_[b].name) < 0;
  });
  const std::size_t n = ids.size();
  // Levels 0..full-1 of a median-split tree are complete; nodes below are red.
  std::uint32_t full = 0;
  while ((std::size_t{1} << (full + 1)) - 1 <= n) ++full;
  struct Frame {
    std::size_t lo, hi;  // [lo, hi)
    std::uint32_t depth, parent;
    bool left;
  };
  std::vector<Frame> stack{{0, n, 0, kNoStream, true}};
  SetRoot(storage, kNoStream);
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (f.lo >= f.hi) continue;
    // This is the lower middle: [0, 4) gives 1, leaving one id on the left and two on the right.
    std::size_t mid = f.lo + (f.hi - f.lo - 1) / 2;
    std::uint32_t id = ids[mid];
    DirEntry& e = Edit(id);
    // A node's frame is handled before its children's frames are pushed, so clearing the links
    // here cannot wipe one set by SetLeft or SetRight below.
    e.left = e.right = kNoStream;
    // With n = 4, full is 2: the three nodes at depths 0 and 1 are black and the one at depth 2 is
    // red. All paths then hold equally many black nodes, and a red node has no children.
    e.color = f.depth >= full ? kRed : kBlack;
    if (f.parent == kNoStream) {
      SetRoot(storage, id);
    } else if (f.left) {
      SetLeft(f.parent, id);
      parent_[id] = f.parent;
    } else {
      SetRight(f.parent, id);
      parent_[id] = f.parent;
    }
    stack.push_back({f.lo, mid, f.depth + 1, id, true});
    stack.push_back({mid + 1, f.hi, f.depth + 1, id, false});
  }
}

// Insert and Erase run this first, because their rebalancing is only correct on a tree that is
// already valid. The result is remembered in tree_state_, which spares later changes the full
// check.
void Directory::Normalize(std::uint32_t storage) {
  auto it = tree_state_.find(storage);
  if (it != tree_state_.end() && it->second == kTreeValid) return;
  sorted_.erase(storage);  // the tree is about to change
  std::uint32_t root = Root(storage);
  if (root != kNoStream) SetColor(root, kBlack);  // a red root is harmless to fix
  if (!IsValidRedBlack(storage)) {
    std::vector<std::uint32_t> ids;
    Children(storage, &ids);
    Rebuild(storage, std::move(ids));
  }
  tree_state_[storage] = kTreeValid;
}

// Hangs z as a red leaf, which changes no black height, so the one rule it can break is that a red
// node has no red parent. z's name must be set beforehand and be new to the storage: an equal name
// is not detected and goes right.
void Directory::Insert(std::uint32_t storage, std::uint32_t z) {
  Normalize(storage);
  std::uint32_t y = kNoStream;
  std::uint32_t x = Root(storage);
  int c = 0;
  while (x != kNoStream) {
    y = x;
    c = CompareNames(entries_[z].name, entries_[x].name);
    x = c < 0 ? entries_[x].left : entries_[x].right;
  }
  owner_[z] = storage;
  DirEntry& inserted = Edit(z);
  inserted.left = inserted.right = kNoStream;
  inserted.color = kRed;
  if (y == kNoStream) {
    SetRoot(storage, z);
  } else {
    parent_[z] = y;
    if (c < 0) {
      SetLeft(y, z);
    } else {
      SetRight(y, z);
    }
  }
  while (parent_[z] != kNoStream && Color(parent_[z]) == kRed) {
    std::uint32_t p = parent_[z];
    std::uint32_t g = parent_[p];
    if (g == kNoStream) break;
    if (p == entries_[g].left) {
      std::uint32_t u = entries_[g].right;
      // With a red uncle, recolouring keeps the black heights but may leave g red under a red
      // parent, so the loop goes on from g.
      if (Color(u) == kRed) {
        SetColor(p, kBlack);
        SetColor(u, kBlack);
        SetColor(g, kRed);
        z = g;
      } else {
        // An inner child is first turned into an outer one; rotating g straight away would only
        // move the red pair to the other side.
        if (z == entries_[p].right) {
          z = p;
          RotateLeft(storage, z);
          p = parent_[z];
        }
        SetColor(p, kBlack);
        SetColor(g, kRed);
        RotateRight(storage, g);
      }
    } else {
      std::uint32_t u = entries_[g].left;
      if (Color(u) == kRed) {
        SetColor(p, kBlack);
        SetColor(u, kBlack);
        SetColor(g, kRed);
        z = g;
      } else {
        if (z == entries_[p].left) {
          z = p;
          RotateRight(storage, z);
          p = parent_[z];
        }
        SetColor(p, kBlack);
        SetColor(g, kRed);
        RotateLeft(storage, g);
      }
    }
  }
  // The root is red here if z is the first node or the recolouring reached the top. Blackening it
  // adds one to all paths alike.
  SetColor(Root(storage), kBlack);
}

// Moves only the link from u's parent over to v. u keeps its own links, which Erase still reads
// afterwards, and v's children are left to the caller.
void Directory::Transplant(std::uint32_t storage, std::uint32_t u, std::uint32_t v) {
  std::uint32_t pu = parent_[u];
  if (pu == kNoStream) {
    SetRoot(storage, v);
  } else if (u == entries_[pu].left) {
    SetLeft(pu, v);
  } else {
    SetRight(pu, v);
  }
  if (v != kNoStream) parent_[v] = pu;
}

// Unlinks z, putting its successor y in its place when it has two children. x is the node that
// moves into the vacated position; it may be kNoStream, so its parent is carried separately in xp.
void Directory::Erase(std::uint32_t storage, std::uint32_t z) {
  Normalize(storage);
  std::uint32_t y = z;
  std::uint8_t y_color = Color(y);
  std::uint32_t x, xp;
  if (entries_[z].left == kNoStream) {
    x = entries_[z].right;
    xp = parent_[z];
    Transplant(storage, z, x);
  } else if (entries_[z].right == kNoStream) {
    x = entries_[z].left;
    xp = parent_[z];
    Transplant(storage, z, x);
  } else {
    y = entries_[z].right;
    while (entries_[y].left != kNoStream) y = entries_[y].left;
    y_color = Color(y);
    x = entries_[y].right;
    // When y is z's own right child it moves up together with x, so x's parent is y itself and not
    // z, which leaves the tree.
    if (parent_[y] == z) {
      xp = y;
    } else {
      xp = parent_[y];
      Transplant(storage, y, x);
      SetRight(y, entries_[z].right);
      parent_[entries_[y].right] = y;
    }
    Transplant(storage, z, y);
    SetLeft(y, entries_[z].left);
    parent_[entries_[y].left] = y;
    // Taking over z's colour keeps the balance at z's old place, so only the colour lost at y's
    // old position matters below.
    SetColor(y, Color(z));
  }
  if (y_color == kBlack) EraseFixup(storage, x, xp);
  DirEntry& erased = Edit(z);
  erased.left = erased.right = kNoStream;
  parent_[z] = kNoStream;
  owner_[z] = kNoStream;
}

// The paths through x are one black node short. The loop makes up for it with a rotation or passes
// the shortage up to the parent, until it reaches a red node or the root.
void Directory::EraseFixup(std::uint32_t storage, std::uint32_t x, std::uint32_t xp) {
  while (x != Root(storage) && Color(x) == kBlack && xp != kNoStream) {
    if (x == entries_[xp].left) {
      std::uint32_t w = entries_[xp].right;
      if (w == kNoStream) break;
      // A red sibling is rotated above xp first, which gives x a black sibling and leads to one of
      // the cases below.
      if (Color(w) == kRed) {
        SetColor(w, kBlack);
        SetColor(xp, kRed);
        RotateLeft(storage, xp);
        w = entries_[xp].right;
        if (w == kNoStream) break;
      }
      // With no red child to borrow from, w turns red so that both sides are equally short, and
      // the shortage moves up to xp.
      if (Color(entries_[w].left) == kBlack && Color(entries_[w].right) == kBlack) {
        SetColor(w, kRed);
        x = xp;
        xp = parent_[x];
      } else {
        // The final rotation needs the red child on the side away from x, so a red one on the near
        // side is rotated there first.
        if (Color(entries_[w].right) == kBlack) {
          SetColor(entries_[w].left, kBlack);
          SetColor(w, kRed);
          RotateRight(storage, w);
          w = entries_[xp].right;
        }
        SetColor(w, Color(xp));
        SetColor(xp, kBlack);
        SetColor(entries_[w].right, kBlack);
        RotateLeft(storage, xp);
        // The shortage is gone, and setting x to the root ends the loop.
        x = Root(storage);
        xp = kNoStream;
      }
    } else {
      std::uint32_t w = entries_[xp].left;
      if (w == kNoStream) break;
      if (Color(w) == kRed) {
        SetColor(w, kBlack);
        SetColor(xp, kRed);
        RotateRight(storage, xp);
        w = entries_[xp].left;
        if (w == kNoStream) break;
      }
      if (Color(entries_[w].left) == kBlack && Color(entries_[w].right) == kBlack) {
        SetColor(w, kRed);
        x = xp;
        xp = parent_[x];
      } else {
        if (Color(entries_[w].left) == kBlack) {
          SetColor(entries_[w].right, kBlack);
          SetColor(w, kRed);
          RotateLeft(storage, w);
          w = entries_[xp].left;
        }
        SetColor(w, Color(xp));
        SetColor(xp, kBlack);
        SetColor(entries_[w].left, kBlack);
        RotateRight(storage, xp);
        x = Root(storage);
        xp = kNoStream;
      }
    }
  }
  // If the loop stopped at a red node, turning it black supplies the missing black node.
  SetColor(x, kBlack);
}

}  // namespace cf
