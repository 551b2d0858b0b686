// Crash consistency: a writer process (crash_driver) applies a script of changes and dies at
// many points: before each write to the file, in the middle of a write (torn at a page
// boundary), and at random moments by SIGKILL. After each death the file must open, the
// consistency check must find no fault and no orphaned sector, and the file must hold
// exactly the changes whose calls had returned (as reported through the pipe), or those and
// the change that was in flight, whole.
//
// The default run is short; STG_CRASH_FULL=1 tries every write in both ways and more random
// kills (the figures are printed either way).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "compound-file/inspect.h"
#include "crash_script.h"
#include "robust_util.h"

namespace robust {
namespace {

constexpr std::uint32_t kSeed = 7;
constexpr int kChanges = 40;

struct Outcome {
  int returned = 0;  // changes reported as returned
  std::string err;
  int status = 0;
};

// Runs the driver on `file`, committing every `unit` changes in a transaction (0: every call
// on its own); kill_after_us > 0 sends SIGKILL that long after the driver has opened the
// file. *changes_us (when given) receives how long its changes took.
Outcome RunDriver(const std::string& file, int unit, const std::string& mode, std::uint64_t n,
                  long kill_after_us = 0, long* changes_us = nullptr) {
  int out = -1, err = -1;
  pid_t pid = Spawn(STG_CRASH_DRIVER,
                    {file, std::to_string(kSeed), std::to_string(kChanges), mode, std::to_string(n),
                     std::to_string(unit)},
                    &out, &err);
  if (pid < 0) return {};
  Outcome o;
  std::string text;
  char buf[512];
  ssize_t got;
  auto opened = std::chrono::steady_clock::now();
  bool started = false;
  while ((got = ::read(out, buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<std::size_t>(got));
    if (!started && text.find("open\n") != std::string::npos) {
      started = true;
      opened = std::chrono::steady_clock::now();
      if (kill_after_us > 0) {
        ::usleep(static_cast<useconds_t>(kill_after_us));
        ::kill(pid, SIGKILL);
      }
    }
  }
  if (changes_us != nullptr)
    *changes_us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now() - opened)
                                        .count());
  while ((got = ::read(err, buf, sizeof buf)) > 0) o.err.append(buf, static_cast<std::size_t>(got));
  ::close(out);
  ::close(err);
  ::waitpid(pid, &o.status, 0);
  for (char c : text) o.returned += c == '\n';
  if (started) --o.returned;  // the "open" line
  return o;
}

State StateOf(const std::map<std::string, Seen>& seen) {
  State s;
  for (const auto& [path, e] : seen) {
    if (e.type == STGTY_STORAGE) s.storages.insert(path);
    if (e.type == STGTY_STREAM) s.streams[path] = e.data;
  }
  return s;
}

// Exactly the state after the returned changes, or the one after the unit in flight too (the
// next change, or the next `unit` changes of a transaction).
bool Acceptable(const State& got, const std::vector<State>& states, int returned, int unit) {
  auto same = [&](const State& s) {
    return got.streams == s.streams && got.storages == s.storages;
  };
  if (same(states[returned])) return true;
  return returned < kChanges && same(states[std::min(returned + std::max(unit, 1), kChanges)]);
}

std::string Describe(const Op& op) {
  static const char* const kKinds[] = {"create stream", "create storage", "write",
                                       "resize",        "rename",         "destroy"};
  std::string d = std::string(kKinds[op.kind]) + " '" + Join(op.parent, op.name) + "'";
  if (op.kind == Op::kWrite)
    d += " at " + std::to_string(op.pos) + ", " + std::to_string(op.data.size()) + " bytes";
  if (op.kind == Op::kResize) d += " to " + std::to_string(op.size);
  if (op.kind == Op::kRename) d += " to '" + op.new_name + "'";
  return d;
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ops_ = MakeScript(kSeed, kChanges);
    states_.emplace_back();
    for (const Op& op : ops_) {
      states_.push_back(states_.back());
      Apply(op, &states_.back());
    }
    base_ = dir_.File("base.cfb");
    work_ = dir_.File("work.cfb");
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(STG_CRASH_DRIVER, STG_CRASH_DRIVER, "--create", base_.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    base_bytes_ = ReadFile(base_);
  }

  // Checks the file after a death; false (with a failure) when something was lost.
  bool Verify(const Outcome& o, int unit, std::string what) {
    if (o.returned < kChanges)
      what +=
          " during change " + std::to_string(o.returned) + " (" + Describe(ops_[o.returned]) + ")";
    StgCheckReport report;
    EXPECT_EQ(StgCheckFile(U16(work_).c_str(), &report), S_OK);
    // Nothing broken and nothing orphaned: a unit cut short leaves only free sectors.
    bool sound = true;
    for (const StgCheckFinding& f : report.findings) {
      if (f.severity == StgCheckSeverity::kFault ||
          f.message.find("owned by nothing") != std::string::npos) {
        ADD_FAILURE() << what << ": " << f.message;
        sound = false;
      }
    }
    IStorage* root = nullptr;
    HRESULT hr = OpenRead(work_, &root);
    EXPECT_EQ(hr, S_OK) << what << ": the file does not open after the death";
    if (hr != S_OK) return false;
    State got = StateOf(WalkAll(root));
    root->Release();
    bool kept = Acceptable(got, states_, o.returned, unit);
    EXPECT_TRUE(kept) << what << ": after " << o.returned
                      << " returned changes the file holds something else";
    return sound && kept;
  }

  void DieEverywhere(int unit);

  TempDir dir_;
  std::string base_, work_;
  Bytes base_bytes_;
  std::vector<Op> ops_;
  std::vector<State> states_;
};

// Kills at every write (or a sample of them) and at random moments, of a writer whose units
// are single calls, or transactions of `unit` calls each.
void CrashTest::DieEverywhere(int unit) {
  const bool full = std::getenv("STG_CRASH_FULL") != nullptr;

  // A run without a death: all changes, and how many writes they take.
  WriteFile(work_, base_bytes_);
  long run_us = 0;
  Outcome clean = RunDriver(work_, unit, "none", 0, 0, &run_us);
  ASSERT_TRUE(WIFEXITED(clean.status) && WEXITSTATUS(clean.status) == 0) << clean.err;
  ASSERT_EQ(clean.returned, kChanges);
  ASSERT_TRUE(Verify(clean, unit, "no death"));
  std::uint64_t writes =
      std::strtoull(clean.err.substr(clean.err.find("writes ") + 7).c_str(), nullptr, 10);
  ASSERT_GT(writes, 0u);

  int tried = 0, lost = 0;
  const std::uint64_t step = full ? 1 : std::max<std::uint64_t>(1, writes / 25);
  for (const char* mode : {"before", "torn"}) {
    for (std::uint64_t n = 1; n <= writes; n += step) {
      WriteFile(work_, base_bytes_);
      Outcome o = RunDriver(work_, unit, mode, n);
      ++tried;
      if (!Verify(o, unit, std::string(mode) + " write " + std::to_string(n))) ++lost;
    }
  }
  std::mt19937 rng(kSeed);
  const int kills = full ? 300 : 10;
  for (int i = 0; i < kills; ++i) {
    WriteFile(work_, base_bytes_);
    long at = std::uniform_int_distribution<long>(1, std::max(2L, run_us))(rng);
    Outcome o = RunDriver(work_, unit, "none", 0, at);
    ++tried;
    if (!Verify(o, unit, "SIGKILL after " + std::to_string(at) + " us")) ++lost;
  }
  std::printf("crash points tried: %d (%llu writes per run, %s), runs that lost something: %d\n",
              tried, static_cast<unsigned long long>(writes), full ? "all" : "sampled", lost);
}

TEST_F(CrashTest, EveryReturnedChangeSurvivesADeathAtAnyPoint) {
  DieEverywhere(0);
}

TEST_F(CrashTest, EveryCommittedTransactionSurvivesADeathAtAnyPoint) {
  DieEverywhere(5);
}

}  // namespace
}  // namespace robust
