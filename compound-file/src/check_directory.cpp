// The directory: every entry, every storage's tree, and every stream's chain against its
// size.
#include <algorithm>
#include <map>

#include "byte_order.h"
#include "check_pass.h"
#include "names.h"
#include "sectors.h"

namespace cf {
namespace check {

// Reads the directory of a compound file and tests it in stages that share entries_. LoadDirectory
// follows the directory chain, sizes entries_ and has Decode fill each slot from its raw bytes; it
// returns false when there is no root to start from or a sector cannot be read. CheckTrees then
// walks storage by storage from the root, while Accept marks entries as reached, records their
// parent for PathOf and cuts bad links. CheckStreams has to come after that, because it follows
// chains only for entries marked reached.
bool Checker::LoadDirectory() {
  if (header_.first_dir_sector == kEndOfChain) {
    Fault("directory", "the directory chain is empty: there is no root entry");
    return false;
  }
  Owner owner = NewOwner("directory chain");
  bool ok = false;
  std::vector<std::uint32_t> sectors;
  // `ok` is not tested afterwards: a chain that breaks part way still gives the sectors before the
  // break, and their entries are worth checking. Only an empty list ends the load.
  FollowChain(header_.first_dir_sector, owner, &sectors, &ok);
  info_.directory_sectors = static_cast<std::uint32_t>(sectors.size());
  if (header_.major_version == kVersion4 && header_.num_dir_sectors != sectors.size())
    Warn("directory count", "the header counts " + std::to_string(header_.num_dir_sectors) +
                                " directory sectors; the chain has " +
                                std::to_string(sectors.size()));
  if (header_.major_version == kVersion3 && header_.num_dir_sectors != 0)
    Warn("directory count", "header: a version-3 file with a directory sector count (" +
                                std::to_string(header_.num_dir_sectors) + ")");
  if (sectors.empty()) return false;  // the broken chain is reported

  const std::uint32_t per_sector = sector_size_ / kDirEntrySize;
  // An entry's id is its position in the chain, not in the file. With 512-byte sectors and
  // 128-byte entries there are 4 per sector, so entry 3 of the chain's sector 2 has id 2 * 4 + 3 =
  // 11.
  entries_.resize(sectors.size() * per_sector);
  info_.directory_entries = static_cast<std::uint32_t>(entries_.size());
  std::vector<std::uint8_t> buf(sector_size_);
  for (std::size_t k = 0; k < sectors.size(); ++k) {
    if (!ReadSector(sectors[k], buf.data())) return false;
    for (std::uint32_t e = 0; e < per_sector; ++e)
      Decode(static_cast<std::uint32_t>(k * per_sector + e), &buf[e * kDirEntrySize]);
  }
  Entry& root = entries_[kRootId];
  // The type decides whether the walk can start; a wrong name or stray siblings only warn, since
  // the tree walk enters through the root's child id and never looks at its siblings.
  if (root.type != kTypeRoot) {
    Fault("root entry", "entry 0 is not a root entry (type " + std::to_string(root.type) + ")");
    return false;
  }
  if (root.name != u"Root Entry")
    Warn("root entry",
         "the root entry is named '" + ShownName(root.name) + "' instead of 'Root Entry'");
  if (root.left != kNoStream || root.right != kNoStream)
    Warn("root entry", "the root entry has siblings (ignored)");
  return true;
}

// Fills entries_[id], which LoadDirectory has already sized, and judges what one entry shows by
// itself. Whether its links lead anywhere sensible is left to Accept, which needs the whole table.
void Checker::Decode(std::uint32_t id, const std::uint8_t* raw) {
  Entry& e = entries_[id];
  std::uint16_t name_length = Load16(raw + kDeNameLength);
  e.type = raw[kDeType];
  e.colour = raw[kDeColor];
  e.left = Load32(raw + kDeLeft);
  e.right = Load32(raw + kDeRight);
  e.child = Load32(raw + kDeChild);
  e.start = Load32(raw + kDeStartSector);
  e.size = Load64(raw + kDeSize);
  const std::string label = "entry " + std::to_string(id);

  if (e.type == kTypeUnused) {
    // Links of 0 or NOSTREAM are both common here; a name left behind is not.
    bool blank = name_length == 0;
    // All 64 bytes of the name field are looked at only when the length is 0; a nonzero length is
    // enough to call the entry not blank.
    for (std::uint32_t i = 0; i < 64 && blank; ++i) blank = raw[kDeName + i] == 0;
    if (!blank) Warn("unused entry", label + " is unused but still holds a name");
    return;
  }
  // An unknown type is a fault but decoding goes on, so that later messages can show the entry's
  // name.
  if (e.type != kTypeStorage && e.type != kTypeStream && e.type != kTypeRoot) {
    if (e.type == 3 || e.type == 4)
      Warn("entry type", label + " has kind " + std::to_string(e.type) + ", which is kept as is");
    else
      Fault("entry type", label + " has the unknown type " + std::to_string(e.type));
  }
  if (e.type == kTypeRoot && id != kRootId) Fault("entry type", label + " is a second root entry");
  if (e.colour != kRed && e.colour != kBlack)
    Warn("colour", label + " has the colour " + std::to_string(e.colour));

  // The name: UTF-16LE, its length in bytes with the terminator.
  if (name_length > 64 || name_length % 2 != 0 || (name_length == 0 && id != kRootId)) {
    Fault("name", label + " has the name length " + std::to_string(name_length));
    // Makes the length even and at most 64, so the reads below stay inside the name field: 70
    // becomes 64 and 7 becomes 6. The root may have length 0 without a fault here; its empty name
    // then gets the warning in LoadDirectory.
    name_length = std::min<std::uint16_t>(name_length & ~1u, 64);
  }
  // The terminator is not part of the name: length 64 gives 31 characters, length 2 gives none.
  // Length 0 is handled apart, as 0 / 2 - 1 would wrap around.
  std::uint32_t units = name_length >= 2 ? name_length / 2 - 1 : 0;
  for (std::uint32_t i = 0; i < units; ++i) {
    char16_t c = static_cast<char16_t>(Load16(raw + kDeName + 2 * i));
    if (c == 0) {
      Warn("name", label + ": its name ends before its length says");
      break;
    }
    e.name += c;
  }
  if (e.name.find_first_of(u"/\\:!") != std::u16string::npos)
    Warn("name", label + " ('" + ShownName(e.name) +
                     "'): the name holds '/', '\\', ':' or '!', which new names may not use");
  // `units` is the index of the terminator's slot. With length 10 the name has 4 characters, and
  // the fifth 16-bit unit, at byte 8, must be zero.
  if (name_length >= 2 && units < 32 && Load16(raw + kDeName + 2 * units) != 0)
    Warn("name", label + " ('" + ShownName(e.name) + "'): the name is not zero-terminated");

  if (header_.major_version == kVersion3 && (e.size >> 32) != 0) {
    // Old writers left garbage in the high half; readers of version 3 ignore it.
    if (e.type == kTypeStream || e.type == kTypeRoot)
      Warn("size high bits", label + " ('" + ShownName(e.name) +
                                 "'): the high 32 bits of the size are not zero (ignored)");
    // Done for every type, so CheckStreams compares the cutoff and counts sectors with the low
    // half: 0x100000200 becomes 0x200, or 512 bytes.
    e.size &= 0xFFFFFFFFu;
  }
}

// Climbs the parent ids that Accept sets and joins the names in reverse, with no leading slash:
// entry 7 in storage 4 under the root collects {7, 4} and gives the name of 4, a slash, the name
// of 7. The size test bounds the climb should the parents ever form a loop.
std::string Checker::PathOf(std::uint32_t id) const {
  if (id == kRootId) return "/";
  std::vector<std::uint32_t> chain;
  for (std::uint32_t i = id; i != kRootId && i != kNoStream && chain.size() <= entries_.size();
       i = entries_[i].parent)
    chain.push_back(i);
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!path.empty()) path += '/';
    path += ShownName(entries_[*it].name);
  }
  return path;
}

std::string Checker::KindOf(std::uint32_t id) const {
  std::uint8_t t = entries_[id].type;
  // The root is known by its id, not its type, so a second root entry elsewhere is called an
  // element.
  return id == kRootId       ? "root"
         : t == kTypeStream  ? "stream"
         : t == kTypeStorage ? "storage"
                             : "element";
}

// Walks every storage's tree from the root: ids in range, no entry reached twice, the
// search order, and the red-black shape (warnings only: readers must not rely on it).
void Checker::CheckTrees() {
  // Marked before any link is followed, so a link back to entry 0 is refused as reached already.
  // entries_ must hold a root, so LoadDirectory has to have succeeded.
  entries_[kRootId].reached = true;
  std::vector<std::uint32_t> storages{kRootId};
  while (!storages.empty()) {
    std::uint32_t sid = storages.back();
    storages.pop_back();
    std::vector<std::uint32_t> in_order;
    std::vector<std::uint32_t> pre_order;
    WalkTree(sid, &in_order, &pre_order);
    // Comparing neighbours is enough to prove the order: if each name in the in-order list is less
    // than the next, the whole list ascends and holds no duplicates.
    for (std::size_t i = 1; i < in_order.size(); ++i) {
      const Entry& a = entries_[in_order[i - 1]];
      const Entry& b = entries_[in_order[i]];
      int c = CompareNames(a.name, b.name);
      if (c == 0)
        Fault("tree order", KindOf(sid) + " " + Quoted(sid) + " holds two elements named '" +
                                ShownName(b.name) + "' (the names compare equal)");
      else if (c > 0)
        Fault("tree order", KindOf(sid) + " " + Quoted(sid) + ": its tree is out of order ('" +
                                ShownName(a.name) + "' before '" + ShownName(b.name) +
                                "'), so lookups miss elements");
    }
    // Must follow WalkTree, which has cut the refused links by now; the black heights are worked
    // out from the links that are left.
    CheckRedBlack(sid, pre_order);
    for (std::uint32_t id : in_order) {
      Entry& e = entries_[id];
      // A storage is queued once at most, because Accept lets each entry in once; that is what
      // ends the outer loop. Other kinds are not descended into, so entries hanging only from a
      // stream's child id turn up as unreachable below.
      if (e.type == kTypeStorage) {
        storages.push_back(id);
      } else {
        if (e.type == kTypeStream)
          ++info_.streams;
        else
          ++info_.other_elements;
        if (e.child != kNoStream)
          Warn("stream child", KindOf(id) + " " + Quoted(id) + " has a child id (ignored)");
      }
      if (e.type == kTypeStorage) ++info_.storages;
    }
  }
  // Runs after all the trees, when `reached` is final. One cut link can give several faults here,
  // one for each used entry of the subtree lost behind it.
  for (std::uint32_t id = 1; id < entries_.size(); ++id) {
    const Entry& e = entries_[id];
    if (e.type != kTypeUnused && !e.reached)
      Fault("unreachable entry", "entry " + std::to_string(id) + " ('" + ShownName(e.name) +
                                     "') is in use but no storage reaches it");
  }
}

// Accepts the link `id` from entry `from` of storage `sid`: in range, in use, not reached
// before. A rejected link is reported and cut (set to NOSTREAM) so later passes ignore it.
bool Checker::Accept(std::uint32_t sid, std::uint32_t from, const char* link, std::uint32_t& id) {
  // NOSTREAM is the normal end of a branch, so it is refused without a report.
  if (id == kNoStream) return false;
  // Built only for a fault: a path costs the depth of the entry, and a healthy deep file
  // would otherwise pay it for every link.
  auto source = [&] {
    // `from` equals `sid` only for the child link: a storage is marked reached before its tree is
    // walked, so it cannot be a node of that tree.
    return from == sid ? KindOf(sid) + " " + Quoted(sid) + ": its child id"
                       : KindOf(from) + " " + Quoted(from) + ": its " + link + " id";
  };
  if (id >= entries_.size()) {
    Fault("entry id", source() + " " + std::to_string(id) + " is out of range (" +
                          std::to_string(entries_.size()) + " entries)");
  } else if (entries_[id].reached) {
    Fault("entry reached twice", source() + " " + std::to_string(id) + " ('" +
                                     ShownName(entries_[id].name) +
                                     "') leads to an entry reached already (a cycle, or an "
                                     "entry in two trees)");
  } else if (entries_[id].type == kTypeUnused || id == kRootId) {
    Fault("entry id", source() + " " + std::to_string(id) + " leads to an unused entry");
  } else {
    entries_[id].reached = true;
    // The parent is the storage, not the tree node `from`: siblings in a tree share one path
    // prefix, however deep in the tree they sit.
    entries_[id].parent = sid;
    return true;
  }
  // `id` refers to the link field inside entries_, so this changes the table itself and breaks any
  // cycle for good.
  id = kNoStream;
  return false;
}

void Checker::WalkTree(std::uint32_t sid, std::vector<std::uint32_t>* in_order,
                       std::vector<std::uint32_t>* pre_order) {
  std::uint32_t top = entries_[sid].child;
  // Each link passes through Accept once, before its target is pushed or listed, so the walk ends
  // even on a cyclic table. For top 5 with left 3 and right 8, pre_order becomes 5, 3, 8 and
  // in_order 3, 5, 8.
  if (!Accept(sid, sid, "child", entries_[sid].child)) return;
  // In-order without recursion: degenerate trees can be as deep as the directory is long.
  std::vector<std::uint32_t> stack;
  std::uint32_t node = top;
  pre_order->push_back(node);
  while (node != kNoStream || !stack.empty()) {
    while (node != kNoStream) {
      stack.push_back(node);
      std::uint32_t& left = entries_[node].left;
      node = Accept(sid, node, "left sibling", left) ? left : kNoStream;
      if (node != kNoStream) pre_order->push_back(node);
    }
    node = stack.back();
    stack.pop_back();
    in_order->push_back(node);
    std::uint32_t& right = entries_[node].right;
    node = Accept(sid, node, "right sibling", right) ? right : kNoStream;
    if (node != kNoStream) pre_order->push_back(node);
  }
}

void Checker::CheckRedBlack(std::uint32_t sid, const std::vector<std::uint32_t>& pre_order) {
  if (pre_order.empty()) return;
  std::string problem;
  if (entries_[pre_order.front()].colour == kRed) problem = "its root is red";
  // Children come after their parent in pre-order, so walking it backwards sees both
  // children's black heights before the parent's.
  std::map<std::uint32_t, std::uint32_t> height;
  // A missing child counts 1, so a black leaf has height 2 and a red leaf 1. A black node with one
  // red leaf is even (1 and 1); with one black leaf it is uneven (2 and 1).
  auto h = [&](std::uint32_t id) { return id == kNoStream ? 1u : height[id]; };
  bool red_red = false;
  bool uneven = false;
  for (auto it = pre_order.rbegin(); it != pre_order.rend(); ++it) {
    const Entry& e = entries_[*it];
    std::uint32_t l = h(e.left);
    std::uint32_t r = h(e.right);
    if (l != r) uneven = true;
    if (e.colour == kRed && ((e.left != kNoStream && entries_[e.left].colour == kRed) ||
                             (e.right != kNoStream && entries_[e.right].colour == kRed)))
      red_red = true;
    // Taking the larger side after a mismatch lets the heights above still be computed; `uneven`
    // already remembers the mismatch.
    height[*it] = std::max(l, r) + (e.colour == kRed ? 0 : 1);
  }
  if (red_red) problem += std::string(problem.empty() ? "" : ", ") + "a red node has a red child";
  if (uneven)
    problem +=
        std::string(problem.empty() ? "" : ", ") + "paths hold different numbers of black nodes";
  if (!problem.empty())
    Warn("red-black", KindOf(sid) + " " + Quoted(sid) +
                          ": its tree is not a valid red-black tree (" + problem + ")");
}

// Visits entries by id rather than by tree. Unreached ones are skipped, having been reported by
// CheckTrees, so their chains claim no sectors here.
void Checker::CheckStreams() {
  for (std::uint32_t id = 1; id < entries_.size(); ++id) {
    const Entry& e = entries_[id];
    if (!e.reached) continue;
    if (e.type == kTypeStorage) {
      if (e.size != 0 || (e.start != 0 && e.start != kEndOfChain && e.start != kFreeSect))
        Warn("storage sector", "storage " + Quoted(id) + " has start sector " +
                                   SectorText(e.start) + " and size " + std::to_string(e.size) +
                                   " (ignored)");
      continue;
    }
    if (e.type != kTypeStream) continue;
    if (e.size == 0) {
      // Start sector 0 is accepted for a storage but gets a warning here. The chain is not
      // followed in either case.
      if (e.start != kEndOfChain && e.start != kFreeSect)
        Warn("empty stream", "stream " + Quoted(id) + " is empty but starts at " +
                                 SectorText(e.start) + " (ignored)");
      continue;
    }
    // The size alone picks the table. With a cutoff of 4096, 4095 bytes need 64 mini sectors of 64
    // bytes, while 4096 bytes need 8 sectors of 512.
    bool mini = e.size < header_.mini_stream_cutoff;
    Owner owner = NewOwner(mini ? "mini FAT chain" : "FAT chain", id);
    bool ok = true;
    std::uint64_t unit = mini ? kMiniSectorSize : sector_size_;
    std::uint64_t need = SectorsFor(e.size, static_cast<std::uint32_t>(unit));
    std::uint32_t have =
        mini ? FollowMiniChain(e.start, owner, &ok) : FollowChain(e.start, owner, nullptr, &ok);
    // When the walk broke off, `have` is only a lower bound: too few is still a fault, but too
    // many is judged only for a chain that ended properly. A 1000-byte stream in 512-byte sectors
    // needs exactly 2, so a whole chain of 3 is a fault as well.
    if (have < need || (ok && have > need))
      Fault("chain length", "stream " + Quoted(id) + ": its size " + std::to_string(e.size) +
                                " needs " + std::to_string(need) +
                                (mini ? " mini sectors" : " sectors") + "; its chain has " +
                                (ok ? "" : "at least ") + std::to_string(have));
  }
}

}  // namespace check
}  // namespace cf
