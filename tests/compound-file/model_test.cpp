// Long random sequences of changes applied both to a document and to a plain in-memory
// model; after every step the document must equal the model, and at intervals (in a
// transaction: always, as of the last commit) so must a fresh reader of the bytes, with
// every tree a valid red-black tree. A failure names the seed and step, so it can be
// replayed.
#include <random>

#include "model_util.h"
#include "names.h"

namespace cf_test {
namespace {

struct NameLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const {
    return cf::CompareNames(a, b) < 0;
  }
};

struct Node {
  bool storage = false;
  std::string data;
  std::map<std::u16string, Node, NameLess> kids;
};

void Flatten(const Node& n, const std::u16string& prefix, Content* out) {
  for (const auto& [name, kid] : n.kids) {
    if (kid.storage) {
      std::string marker = "<storage";
      for (int i = 0; i < 16; ++i) marker += " 0";
      (*out)[prefix + name] = marker + ">";
      Flatten(kid, prefix + name + u"/", out);
    } else {
      (*out)[prefix + name] = kid.data;
    }
  }
}

// kDeferred: the document keeps its metadata in memory between the points where the file
// is checked, and writes it (Commit) just before. kTransacted: changes reach the file only
// at Commit; Revert and closing without Commit drop them.
enum class Mode { kDirect, kDeferred, kTransacted };

class ModelRun {
 public:
  ModelRun(unsigned seed, Mode mode) : rng_(seed), bytes_(NewBytes()), mode_(mode) {
    doc_ = CreateDoc(bytes_);
    Begin();
  }

  void Step(int step) {
    // Pick a storage: the root or a random storage below it.
    std::vector<std::pair<std::uint32_t, Node*>> storages{{0, &root_}};
    CollectStorages(0, &root_, &storages);
    auto [sid, snode] = storages[rng_() % storages.size()];
    const std::u16string name = RandomName();
    switch (rng_() % 10) {
      case 0:
      case 1: {  // create a stream
        bool replace = rng_() % 2;
        std::uint32_t id = 0;
        Status s = doc_->CreateElement(sid, name, cf::kTypeStream, replace, &id);
        auto it = snode->kids.find(name);
        if (it != snode->kids.end() && !replace) {
          ASSERT_EQ(s, Status::kExists) << where(step);
        } else {
          ASSERT_EQ(s, Status::kOk) << where(step);
          if (it != snode->kids.end()) snode->kids.erase(it);
          snode->kids[name] = Node();
        }
        break;
      }
      case 2: {  // create a storage
        std::uint32_t id = 0;
        Status s = doc_->CreateElement(sid, name, cf::kTypeStorage, false, &id);
        if (snode->kids.count(name)) {
          ASSERT_EQ(s, Status::kExists) << where(step);
        } else {
          ASSERT_EQ(s, Status::kOk) << where(step);
          Node n;
          n.storage = true;
          snode->kids[name] = n;
        }
        break;
      }
      case 3:
      case 4:
      case 5: {  // write somewhere in (or just past) a stream
        Node* n = nullptr;
        std::uint32_t id = PickStream(sid, snode, &n);
        if (n == nullptr) break;
        std::uint64_t pos = rng_() % (n->data.size() + 3000);
        std::size_t len = rng_() % 3 == 0 ? rng_() % 9000 : rng_() % 300;
        std::string data = Pattern(len, rng_());
        ASSERT_EQ(doc_->Acquire(id), Status::kOk) << where(step);
        Status s = doc_->WriteStream(id, pos, data.data(), static_cast<std::uint32_t>(len));
        doc_->Unacquire(id);
        ASSERT_EQ(s, Status::kOk) << where(step);
        if (len > 0) {
          if (n->data.size() < pos + len) n->data.resize(pos + len, '\0');
          n->data.replace(pos, len, data);
        }
        break;
      }
      case 6: {  // set the size, often around the cutoff
        Node* n = nullptr;
        std::uint32_t id = PickStream(sid, snode, &n);
        if (n == nullptr) break;
        const std::uint64_t sizes[] = {0, 1, 63, 64, 4095, 4096, 4097, rng_() % 20000};
        std::uint64_t size = sizes[rng_() % 8];
        ASSERT_EQ(doc_->Acquire(id), Status::kOk) << where(step);
        Status s = doc_->ResizeStream(id, size);
        doc_->Unacquire(id);
        ASSERT_EQ(s, Status::kOk) << where(step);
        n->data.resize(size, '\0');
        break;
      }
      case 7: {  // rename
        if (snode->kids.empty()) break;
        auto it = std::next(snode->kids.begin(),
                            static_cast<std::ptrdiff_t>(rng_() % snode->kids.size()));
        std::u16string old = it->first;
        Status s = doc_->RenameElement(sid, old, name);
        auto other = snode->kids.find(name);
        if (other != snode->kids.end() && cf::CompareNames(old, name) != 0) {
          ASSERT_EQ(s, Status::kExists) << where(step);
        } else {
          ASSERT_EQ(s, Status::kOk) << where(step);
          Node moved = std::move(it->second);
          snode->kids.erase(it);
          snode->kids[name] = std::move(moved);
        }
        break;
      }
      case 8: {  // destroy
        if (snode->kids.empty()) break;
        auto it = std::next(snode->kids.begin(),
                            static_cast<std::ptrdiff_t>(rng_() % snode->kids.size()));
        ASSERT_EQ(doc_->DestroyElement(sid, it->first), Status::kOk) << where(step);
        snode->kids.erase(it);
        break;
      }
      case 9: {  // close and reopen; in a transaction also commit or revert
        const unsigned what = mode_ == Mode::kTransacted ? rng_() % 4 : 3;
        if (what < 2) {
          ASSERT_EQ(doc_->Commit(), Status::kOk) << where(step);
          committed_ = root_;
        } else if (what == 2) {
          ASSERT_EQ(doc_->Revert(), Status::kOk) << where(step);
          root_ = committed_;
        } else {
          doc_.reset();  // in a transaction: closing without Commit drops the changes
          if (mode_ == Mode::kTransacted) root_ = committed_;
          ASSERT_EQ(OpenShared(bytes_, true, &doc_), Status::kOk) << where(step);
          Begin();
        }
        break;
      }
    }
    Content expected;
    Flatten(root_, u"", &expected);
    ASSERT_EQ(Dump(*doc_), expected) << where(step);
    if (mode_ == Mode::kTransacted) {
      Content on_disk;
      Flatten(committed_, u"", &on_disk);
      ASSERT_EQ(DumpBytes(*bytes_), on_disk) << where(step) << " (the committed state on disk)";
    } else if (step % 10 == 0) {
      if (mode_ == Mode::kDeferred) {
        ASSERT_EQ(doc_->Commit(), Status::kOk) << where(step);
      }
      ASSERT_EQ(DumpBytes(*bytes_), expected) << where(step) << " (as read back from the file)";
      ASSERT_TRUE(AllTreesValid(*bytes_)) << where(step);
      if (mode_ == Mode::kDeferred) doc_->DeferMetadata();
    }
  }

  unsigned seed = 0;

 private:
  void Begin() {
    if (mode_ == Mode::kDeferred) doc_->DeferMetadata();
    if (mode_ == Mode::kTransacted) doc_->SetTransacted(true);
  }

  std::string where(int step) const {
    return "seed " + std::to_string(seed) + " step " + std::to_string(step);
  }

  std::u16string RandomName() {
    static const std::u16string pool[] = {
        u"a",       u"A2",      u"b",      u"Data", u"DATA2",
        u"\u00C4x", u"\u00E4y", u"\u0436", u"Zz",   u"0123456789012345678901234567890"};
    std::u16string n = pool[rng_() % 10];
    if (rng_() % 2) {  // vary the case
      for (char16_t& c : n) c = cf::SimpleUpper(c);
    }
    return n;
  }

  void CollectStorages(std::uint32_t id, Node* node,
                       std::vector<std::pair<std::uint32_t, Node*>>* out) {
    for (auto& [name, kid] : node->kids) {
      if (!kid.storage) continue;
      std::uint32_t kid_id = 0;
      ASSERT_EQ(doc_->Lookup(id, name, &kid_id), Status::kOk);
      out->emplace_back(kid_id, &kid);
      CollectStorages(kid_id, &kid, out);
    }
  }

  std::uint32_t PickStream(std::uint32_t sid, Node* snode, Node** out) {
    std::vector<std::u16string> streams;
    for (auto& [name, kid] : snode->kids)
      if (!kid.storage) streams.push_back(name);
    *out = nullptr;
    if (streams.empty()) return 0;
    const std::u16string& name = streams[rng_() % streams.size()];
    std::uint32_t id = 0;
    EXPECT_EQ(doc_->Lookup(sid, name, &id), Status::kOk);
    *out = &snode->kids[name];
    return id;
  }

  std::mt19937 rng_;
  std::shared_ptr<Bytes> bytes_;
  std::shared_ptr<CompoundFile> doc_;
  Mode mode_;
  Node root_;
  Node committed_;  // transacted: what the file holds
};

// 400 random steps for each seed, in one mode.
void RunSeeds(std::initializer_list<unsigned> seeds, Mode mode) {
  for (unsigned seed : seeds) {
    ModelRun run(seed, mode);
    run.seed = seed;
    for (int step = 0; step < 400; ++step) {
      run.Step(step);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(Model, RandomChangesMatchTheModel) {
  RunSeeds({1, 2, 3, 4}, Mode::kDirect);
}

// The same changes with the metadata kept in memory between checks (the way a new file is
// built in one go): the file must come out the same.
TEST(Model, DeferredChangesMatchTheModel) {
  RunSeeds({5, 6}, Mode::kDeferred);
}

// Transactions: the same changes at any depth, with Commit, Revert and closing without
// Commit; the document always shows the transaction's content and the file the last
// committed one.
TEST(Model, TransactedChangesMatchTheModel) {
  RunSeeds({7, 8}, Mode::kTransacted);
}

}  // namespace
}  // namespace cf_test