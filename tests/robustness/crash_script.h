// The sequence of changes the crash test's writer applies, and the content the file must hold
// after each of them. Shared by the writer (crash_driver.cpp) and the test that kills it
// (crash_test.cpp), so both derive the same script from the same seed.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace robust {

struct Op {
  enum Kind { kCreateStream, kCreateStorage, kWrite, kResize, kRename, kDestroy } kind;
  std::string parent;  // storage path ("" for the root, else "A/B")
  std::string name;
  std::string new_name;    // kRename
  std::uint64_t pos = 0;   // kWrite
  std::string data;        // kWrite
  std::uint64_t size = 0;  // kResize
};

// What the file holds: streams by path with their bytes, and storage paths.
struct State {
  std::map<std::string, std::string> streams;
  std::set<std::string> storages;
};

inline std::string Join(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

inline void Apply(const Op& op, State* s) {
  const std::string path = Join(op.parent, op.name);
  switch (op.kind) {
    case Op::kCreateStream:
      s->streams[path] = "";
      break;
    case Op::kCreateStorage:
      s->storages.insert(path);
      break;
    case Op::kWrite: {
      std::string& d = s->streams[path];
      if (d.size() < op.pos + op.data.size()) d.resize(op.pos + op.data.size(), '\0');
      d.replace(op.pos, op.data.size(), op.data);
      break;
    }
    case Op::kResize:
      s->streams[path].resize(op.size, '\0');
      break;
    case Op::kRename:
    case Op::kDestroy: {
      // Everything at or below the path moves (or goes).
      const std::string to = Join(op.parent, op.new_name);
      auto moved = [&](const std::string& p) -> std::string {
        if (p == path) return to;
        return to + p.substr(path.size());
      };
      auto below = [&](const std::string& p) {
        return p == path || p.compare(0, path.size() + 1, path + "/") == 0;
      };
      State next;
      for (auto& [p, d] : s->streams) {
        if (!below(p)) {
          next.streams[p] = d;
        } else if (op.kind == Op::kRename) {
          next.streams[moved(p)] = d;
        }
      }
      for (const std::string& p : s->storages) {
        if (!below(p)) {
          next.storages.insert(p);
        } else if (op.kind == Op::kRename) {
          next.storages.insert(moved(p));
        }
      }
      *s = std::move(next);
      break;
    }
  }
}

// A script of `count` changes that all succeed, from `seed`: streams grow and shrink across
// the 4096-byte cutoff, are written in place, renamed and destroyed, in nested storages.
inline std::vector<Op> MakeScript(std::uint32_t seed, int count) {
  std::uint64_t x = seed * 6364136223846793005ull + 1442695040888963407ull;
  auto rnd = [&](std::uint32_t n) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>((x >> 33) % n);
  };
  State s;
  std::vector<Op> ops;
  int fresh = 0;
  while (static_cast<int>(ops.size()) < count) {
    std::vector<std::string> storages{""};
    storages.insert(storages.end(), s.storages.begin(), s.storages.end());
    std::vector<std::string> streams;
    for (auto& [p, d] : s.streams) streams.push_back(p);
    auto split = [](const std::string& p, Op* op) {
      auto slash = p.rfind('/');
      op->parent = slash == std::string::npos ? "" : p.substr(0, slash);
      op->name = slash == std::string::npos ? p : p.substr(slash + 1);
    };
    Op op{};
    std::uint32_t k = rnd(10);
    if (streams.size() < 3 || k < 2) {
      op.kind = rnd(4) == 0 && s.storages.size() < 4 ? Op::kCreateStorage : Op::kCreateStream;
      op.parent = storages[rnd(static_cast<std::uint32_t>(storages.size()))];
      op.name = (op.kind == Op::kCreateStorage ? "dir" : "s") + std::to_string(fresh++);
    } else if (k < 6) {
      op.kind = Op::kWrite;
      split(streams[rnd(static_cast<std::uint32_t>(streams.size()))], &op);
      const std::string& d = s.streams[Join(op.parent, op.name)];
      op.pos = rnd(static_cast<std::uint32_t>(d.size()) + 1);
      op.data.assign(1 + rnd(rnd(2) ? 300 : 9000), static_cast<char>('a' + rnd(26)));
    } else if (k < 8) {
      op.kind = Op::kResize;
      split(streams[rnd(static_cast<std::uint32_t>(streams.size()))], &op);
      op.size = rnd(2) ? rnd(4096) : 4096 + rnd(8000);
    } else if (k < 9) {
      op.kind = Op::kRename;
      std::vector<std::string> all = streams;
      all.insert(all.end(), s.storages.begin(), s.storages.end());
      split(all[rnd(static_cast<std::uint32_t>(all.size()))], &op);
      op.new_name = "r" + std::to_string(fresh++);
    } else {
      op.kind = Op::kDestroy;
      std::vector<std::string> all = streams;
      all.insert(all.end(), s.storages.begin(), s.storages.end());
      split(all[rnd(static_cast<std::uint32_t>(all.size()))], &op);
    }
    Apply(op, &s);
    ops.push_back(op);
  }
  return ops;
}

}  // namespace robust
