// Power cuts: the device keeps any subset of the writes made since the last sync, in any
// order, one of them possibly torn. A durable commit must leave the state before it or the
// state after it at every instant, and the state after it once it has returned; so must a
// call in direct mode when every call is made durable.
#include <random>
#include <vector>

#include "model_util.h"
#include "power_cut_file.h"

namespace cf_test {
namespace {

constexpr int kCutsPerChange = 3;

// One random change over the document, one call (or, with `calls`, a new stream written in
// a second call): streams made, written, cut and grown, elements renamed and destroyed.
Status RandomChange(CompoundFile& doc, std::mt19937& rng, bool calls) {
  Content now = Dump(doc);
  std::vector<std::u16string> streams, all;
  for (const auto& [path, data] : now) {
    if (path.find(u'/') != std::u16string::npos) continue;  // the root's own elements
    all.push_back(path);
    if (data.rfind("<storage", 0) != 0) streams.push_back(path);
  }
  std::u16string fresh;
  do {
    fresh = u"E" + std::u16string(1, static_cast<char16_t>(u'a' + rng() % 26)) +
            std::u16string(1, static_cast<char16_t>(u'a' + rng() % 26));
  } while (now.count(fresh) != 0);
  std::uint32_t id = 0;
  switch (streams.empty() ? 0 : rng() % 6) {
    case 0: {
      if (!calls) return doc.CreateElement(0, fresh, cf::kTypeStream, true, &id);
      std::uint32_t sid = PutStream(doc, 0, fresh, Pattern(rng() % 2 ? 300 : 9000, rng()));
      return sid != 0 ? Status::kOk : Status::kInvalidArgument;
    }
    case 1:
    case 2: {
      CF_RETURN_IF_ERROR(doc.Lookup(0, streams[rng() % streams.size()], &id));
      CF_RETURN_IF_ERROR(doc.Acquire(id));
      std::string data = Pattern(1 + rng() % 6000, rng());
      Status s = doc.WriteStream(id, rng() % (doc.StreamSize(id) + 1), data.data(),
                                 static_cast<std::uint32_t>(data.size()));
      doc.Unacquire(id);
      return s;
    }
    case 3: {
      CF_RETURN_IF_ERROR(doc.Lookup(0, streams[rng() % streams.size()], &id));
      CF_RETURN_IF_ERROR(doc.Acquire(id));
      Status s = doc.ResizeStream(id, rng() % 12000);
      doc.Unacquire(id);
      return s;
    }
    case 4:
      return doc.RenameElement(0, all[rng() % all.size()], fresh);
    default:
      return doc.DestroyElement(0, all[rng() % all.size()]);
  }
}

class PowerCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<cf::PowerCutState>();
    ASSERT_EQ(CompoundFile::Create(std::make_unique<cf::PowerCutFile>(state_), &doc_), Status::kOk);
    state_->after_change = [this] {
      for (int i = 0; i < kCutsPerChange; ++i) cuts_.push_back(state_->Cut(rng_));
    };
  }

  void TearDown() override {
    state_->after_change = nullptr;  // the close syncs: no more cuts
    doc_.reset();
  }

  // Every cut taken since the last call holds one of `states`, soundly.
  void ExpectCutsIn(const std::vector<Content>& states, const std::string& where) {
    for (const Bytes& image : cuts_) {
      std::shared_ptr<CompoundFile> doc;
      ASSERT_EQ(OpenCopy(image, false, &doc), Status::kOk) << where << ": the file does not open";
      Content got = Dump(*doc);
      EXPECT_TRUE(std::find(states.begin(), states.end(), got) != states.end())
          << where << ": a cut left a state between two";
      std::string fault;
      EXPECT_TRUE(SoundBytes(image, &fault)) << where << ": " << fault;
      if (::testing::Test::HasFailure()) return;
    }
    cuts_.clear();
  }

  std::mt19937 rng_{20};
  std::shared_ptr<cf::PowerCutState> state_;
  std::shared_ptr<CompoundFile> doc_;
  std::vector<Bytes> cuts_;
};

TEST_F(PowerCutTest, TransactedCommitsLeaveTheOldOrTheNewState) {
  doc_->SetTransacted(true);
  Content committed = Dump(*doc_);
  for (int unit = 0; unit < 16; ++unit) {
    const int changes = 1 + static_cast<int>(rng_() % 4);
    for (int k = 0; k < changes; ++k) ASSERT_EQ(RandomChange(*doc_, rng_, true), Status::kOk);
    const Content changed = Dump(*doc_);
    // Until the commit, nothing the unit wrote can show.
    ExpectCutsIn({committed}, "unit " + std::to_string(unit) + " before its commit");
    ASSERT_EQ(doc_->Commit(), Status::kOk);
    ExpectCutsIn({committed, changed}, "unit " + std::to_string(unit) + " during its commit");
    state_->after_change();  // cuts once it returned
    ExpectCutsIn({changed}, "unit " + std::to_string(unit) + " after its commit");
    committed = changed;
  }
}

TEST_F(PowerCutTest, DurableCallsLeaveTheStateBeforeOrAfterEachCall) {
  doc_->SetDurableCalls(true);
  for (int call = 0; call < 40; ++call) {
    const Content before = Dump(*doc_);
    ASSERT_EQ(RandomChange(*doc_, rng_, false), Status::kOk);
    const Content after = Dump(*doc_);
    ExpectCutsIn({before, after}, "call " + std::to_string(call));
    state_->after_change();
    ExpectCutsIn({after}, "call " + std::to_string(call) + " once it returned");
  }
}

}  // namespace
}  // namespace cf_test
