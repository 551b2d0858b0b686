// A write that fails part-way (I/O error at every possible point, or a full disk) leaves
// the file valid with its earlier content and the document usable; repeating the change
// afterwards works.
#include <functional>

#include "fault_file.h"
#include "model_util.h"

namespace cf_test {
namespace {

using Op = std::function<Status(CompoundFile&)>;

Status WriteTo(CompoundFile& doc, std::uint32_t storage, const std::u16string& name,
               std::uint64_t pos, const std::string& data) {
  std::uint32_t id = 0;
  Status s = doc.Lookup(storage, name, &id);
  if (s != Status::kOk) return s;
  if ((s = doc.Acquire(id)) != Status::kOk) return s;
  s = doc.WriteStream(id, pos, data.data(), static_cast<std::uint32_t>(data.size()));
  doc.Unacquire(id);
  return s;
}

Status ResizeTo(CompoundFile& doc, const std::u16string& name, std::uint64_t size) {
  std::uint32_t id = 0;
  Status s = doc.Lookup(0, name, &id);
  if (s != Status::kOk) return s;
  if ((s = doc.Acquire(id)) != Status::kOk) return s;
  s = doc.ResizeStream(id, size);
  doc.Unacquire(id);
  return s;
}

// root { Mini (300), Regular (6000), Store { A (10), B (5000) }, S1, S2 }: the directory's
// two sectors are full, so a new element needs a third.
Bytes BaseFile() {
  auto bytes = NewBytes();
  auto doc = CreateDoc(bytes);
  PutStream(*doc, 0, u"Mini", Pattern(300, 1));
  PutStream(*doc, 0, u"Regular", Pattern(6000, 2));
  std::uint32_t st = MakeStorage(*doc, 0, u"Store");
  PutStream(*doc, st, u"A", Pattern(10, 3));
  PutStream(*doc, st, u"B", Pattern(5000, 4));
  MakeStorage(*doc, 0, u"S1");
  return *bytes;
}

struct Scenario {
  const char* name;
  Op op;
};

const Scenario kScenarios[] = {
    {"create an element (directory grows)",
     [](CompoundFile& d) {
       std::uint32_t id;
       return d.CreateElement(0, u"New", cf::kTypeStream, false, &id);
     }},
    {"append to a mini stream",
     [](CompoundFile& d) { return WriteTo(d, 0, u"Mini", 300, Pattern(500, 5)); }},
    {"grow a mini stream across the cutoff",
     [](CompoundFile& d) { return WriteTo(d, 0, u"Mini", 300, Pattern(5000, 6)); }},
    {"append to a regular stream (the FAT grows)",
     [](CompoundFile& d) { return WriteTo(d, 0, u"Regular", 6000, Pattern(100000, 7)); }},
    {"truncate a regular stream", [](CompoundFile& d) { return ResizeTo(d, u"Regular", 4500); }},
    {"shrink a regular stream below the cutoff",
     [](CompoundFile& d) { return ResizeTo(d, u"Regular", 100); }},
    {"grow with zeros", [](CompoundFile& d) { return ResizeTo(d, u"Mini", 9000); }},
    {"destroy a storage with content",
     [](CompoundFile& d) { return d.DestroyElement(0, u"Store"); }},
    {"rename", [](CompoundFile& d) { return d.RenameElement(0, u"Regular", u"Renamed"); }},
    {"replace a stream by a storage",
     [](CompoundFile& d) {
       std::uint32_t id;
       return d.CreateElement(0, u"Mini", cf::kTypeStorage, true, &id);
     }},
    {"set a class",
     [](CompoundFile& d) {
       const std::uint8_t clsid[16] = {9};
       std::uint32_t id = 0;
       Status s = d.Lookup(0, u"Store", &id);
       return s == Status::kOk ? d.SetClass(id, clsid) : s;
     }},
};

// A document over the bytes whose file fails on command.
std::shared_ptr<CompoundFile> OpenFaulty(const std::shared_ptr<Bytes>& bytes,
                                         const std::shared_ptr<cf::FaultControl>& control) {
  std::shared_ptr<CompoundFile> doc;
  EXPECT_EQ(CompoundFile::Open(
                std::make_unique<cf::FaultFile>(std::make_unique<cf::MemoryFile>(bytes), control),
                true, &doc),
            Status::kOk);
  return doc;
}

// Arms the nth write (or read) of what follows to fail, once.
void Arm(cf::FaultControl* control, bool reads, int n) {
  control->failed = control->read_failed = false;
  (reads ? control->reads_before_failure : control->writes_before_failure) = n;
}
bool Hit(const cf::FaultControl& control, bool reads) {
  return reads ? control.read_failed : control.failed;
}
void Disarm(cf::FaultControl* control) {
  control->writes_before_failure = control->reads_before_failure = -1;
  control->read_sticky = control->sticky = false;
}

TEST(Faults, FailingEveryWriteOrReadInTurnKeepsTheFileValid) {
  const Bytes base = BaseFile();
  const Content before = DumpBytes(base);
  for (const Scenario& sc : kScenarios) {
    SCOPED_TRACE(sc.name);
    Content after;
    {
      std::shared_ptr<CompoundFile> doc;
      auto bytes = std::make_shared<Bytes>(base);
      ASSERT_EQ(OpenShared(bytes, true, &doc), Status::kOk);
      ASSERT_EQ(sc.op(*doc), Status::kOk);
      after = Dump(*doc);
    }
    ASSERT_NE(after, before);
    for (bool reads : {false, true}) {
      for (int n = 0;; ++n) {
        SCOPED_TRACE(std::string(reads ? "read " : "write ") + std::to_string(n));
        auto bytes = std::make_shared<Bytes>(base);
        auto control = std::make_shared<cf::FaultControl>();
        std::shared_ptr<CompoundFile> doc = OpenFaulty(bytes, control);
        Arm(control.get(), reads, n);
        Status s = sc.op(*doc);
        Disarm(control.get());
        if (!Hit(*control, reads)) {  // every write (read) of the change went through
          EXPECT_EQ(s, Status::kOk);
          EXPECT_EQ(DumpBytes(*bytes), after);
          break;
        }
        if (s == Status::kOk) {
          // Only the clearing of freed sectors after the switch failed: the change is there.
          EXPECT_EQ(DumpBytes(*bytes), after);
          EXPECT_EQ(Dump(*doc), after);
          continue;
        }
        EXPECT_EQ(s, reads ? Status::kReadFault : Status::kWriteFault);
        EXPECT_EQ(DumpBytes(*bytes), before) << "the file lost its earlier content";
        EXPECT_TRUE(AllTreesValid(*bytes));
        EXPECT_EQ(Dump(*doc), before) << "memory no longer matches the file";
        ASSERT_EQ(sc.op(*doc), Status::kOk) << "the document is not usable after the failure";
        EXPECT_EQ(DumpBytes(*bytes), after);
        ASSERT_LT(n, 200);
      }
    }
  }
}

// Inside a transaction a failed call (a write or a read failing at any point of it) leaves
// the transaction's earlier changes, and the file its committed state; the transaction
// goes on, and Revert needs no read at all.
TEST(Faults, AFailedCallInsideATransactionKeepsTheTransaction) {
  const Bytes base = BaseFile();
  const Content before = DumpBytes(base);
  for (const Scenario& sc : kScenarios) {
    SCOPED_TRACE(sc.name);
    for (bool reads : {false, true}) {
      for (int n = 0;; ++n) {
        SCOPED_TRACE(std::string(reads ? "read " : "write ") + std::to_string(n));
        auto bytes = std::make_shared<Bytes>(base);
        auto control = std::make_shared<cf::FaultControl>();
        std::shared_ptr<CompoundFile> doc = OpenFaulty(bytes, control);
        doc->SetTransacted(true);
        ASSERT_EQ(WriteTo(*doc, 0, u"Mini", 0, "first"), Status::kOk);
        const Content first = Dump(*doc);
        Arm(control.get(), reads, n);
        Status s = sc.op(*doc);
        Disarm(control.get());
        const bool hit = Hit(*control, reads);
        EXPECT_EQ(DumpBytes(*bytes), before) << "a change reached the file before Commit";
        if (hit && s != Status::kOk) {
          EXPECT_EQ(Dump(*doc), first) << "the failed call took the transaction with it";
          if (n % 2 == 1) {
            // Revert with every read failing: it needs none.
            control->reads_before_failure = 0;
            control->read_sticky = true;
            EXPECT_EQ(doc->Revert(), Status::kOk);
            Disarm(control.get());
            EXPECT_EQ(Dump(*doc), before);
            continue;
          }
          ASSERT_EQ(sc.op(*doc), Status::kOk) << "the transaction is not usable after the failure";
        }
        const Content now = Dump(*doc);
        ASSERT_EQ(doc->Commit(), Status::kOk);
        EXPECT_EQ(DumpBytes(*bytes), now);
        if (!hit) break;
        ASSERT_LT(n, 200);
      }
    }
  }
}

// A Commit that fails at any write leaves the file as it was and the transaction whole, so
// it can be committed again.
TEST(Faults, AFailedCommitKeepsTheTransaction) {
  const Bytes base = BaseFile();
  const Content before = DumpBytes(base);
  for (int n = 0;; ++n) {
    SCOPED_TRACE(n);
    auto bytes = std::make_shared<Bytes>(base);
    auto control = std::make_shared<cf::FaultControl>();
    std::shared_ptr<CompoundFile> doc = OpenFaulty(bytes, control);
    doc->SetTransacted(true);
    for (const Scenario& sc : kScenarios) {  // one after the other: some find nothing left
      Status st = sc.op(*doc);
      ASSERT_TRUE(st == Status::kOk || st == Status::kNotFound) << sc.name;
    }
    const Content changed = Dump(*doc);
    Arm(control.get(), false, n);
    Status s = doc->Commit();
    Disarm(control.get());
    if (!control->failed) {
      ASSERT_EQ(s, Status::kOk);
      EXPECT_EQ(DumpBytes(*bytes), changed);
      break;
    }
    if (s == Status::kOk) {  // a failure after the switch
      EXPECT_EQ(DumpBytes(*bytes), changed);
      continue;
    }
    if (doc->broken() != Status::kOk) {
      // The sync after the header: the file holds one of the two states.
      Content now = DumpBytes(*bytes);
      EXPECT_TRUE(now == before || now == changed);
      continue;
    }
    EXPECT_EQ(DumpBytes(*bytes), before);
    EXPECT_EQ(Dump(*doc), changed);
    ASSERT_EQ(doc->Commit(), Status::kOk);
    EXPECT_EQ(DumpBytes(*bytes), changed);
    ASSERT_LT(n, 400);
  }
}

TEST(Faults, FullDiskKeepsTheFileValidAndUsable) {
  const Bytes base = BaseFile();
  const Content before = DumpBytes(base);
  auto bytes = std::make_shared<Bytes>(base);
  auto control = std::make_shared<cf::FaultControl>();
  control->space_limit = base.size();
  std::shared_ptr<CompoundFile> doc;
  ASSERT_EQ(CompoundFile::Open(
                std::make_unique<cf::FaultFile>(std::make_unique<cf::MemoryFile>(bytes), control),
                true, &doc),
            Status::kOk);
  EXPECT_EQ(WriteTo(*doc, 0, u"Regular", 6000, Pattern(200000, 1)), Status::kMediumFull);
  EXPECT_EQ(DumpBytes(*bytes), before);
  EXPECT_EQ(Dump(*doc), before);
  // What fits in the file's free space still works.
  EXPECT_EQ(WriteTo(*doc, 0, u"Mini", 0, "changed"), Status::kOk);
  control->space_limit = ~0ull;
  EXPECT_EQ(WriteTo(*doc, 0, u"Regular", 6000, Pattern(200000, 1)), Status::kOk);
  Content now = DumpBytes(*bytes);
  EXPECT_EQ(now[u"Regular"], Pattern(6000, 2) + Pattern(200000, 1));
}

// A document that defers its metadata has no earlier state on disk to fall back to: after a
// failed write every call reports the failure, and none claims success.
TEST(Faults, DeferredDocumentStaysBrokenAfterAFailure) {
  auto bytes = NewBytes();
  auto control = std::make_shared<cf::FaultControl>();
  std::shared_ptr<CompoundFile> doc;
  ASSERT_EQ(
      CompoundFile::Create(
          std::make_unique<cf::FaultFile>(std::make_unique<cf::MemoryFile>(bytes), control), &doc),
      Status::kOk);
  doc->DeferMetadata();
  control->space_limit = bytes->size() + 64 * 1024;
  Status s = Status::kOk;
  for (int i = 0; i < 100 && s == Status::kOk; ++i) {
    std::uint32_t id = 0;
    s = doc->CreateElement(0,
                           u"S" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                               std::u16string(1, static_cast<char16_t>(u'a' + i / 26)),
                           cf::kTypeStream, false, &id);
    if (s == Status::kOk) s = WriteTo(*doc, 0, doc->entry(id).name, 0, Pattern(3000, i));
  }
  if (s == Status::kOk) s = doc->Commit();
  ASSERT_EQ(s, Status::kMediumFull);
  control->space_limit = ~0ull;
  std::uint32_t id = 0;
  EXPECT_EQ(doc->CreateElement(0, u"Later", cf::kTypeStream, false, &id), Status::kMediumFull);
  EXPECT_EQ(doc->Commit(), Status::kMediumFull);
}

// Small streams are read through a window onto the mini stream. Whatever a change did to
// the file, in full or half-way before a failure, the next read through the same document
// must see the file's bytes, never the window's old copy of them.
TEST(Faults, ReadsAfterChangesSeeTheFileNotAnOldCopy) {
  auto bytes = NewBytes();
  {
    auto doc = CreateDoc(bytes);
    for (int i = 0; i < 26; ++i) {  // MA..MZ, side by side in the mini stream
      std::u16string name = u"M";
      name.push_back(static_cast<char16_t>(u'A' + i));
      PutStream(*doc, 0, name, Pattern(60 + 53 * i, i + 1));
    }
  }
  auto control = std::make_shared<cf::FaultControl>();
  std::shared_ptr<CompoundFile> doc;
  ASSERT_EQ(CompoundFile::Open(
                std::make_unique<cf::FaultFile>(std::make_unique<cf::MemoryFile>(bytes), control),
                true, &doc),
            Status::kOk);
  const Scenario steps[] = {
      {"overwrite inside a stream",
       [](CompoundFile& d) { return WriteTo(d, 0, u"MD", 10, Pattern(50, 100)); }},
      {"append: the stream moves to a new chain",
       [](CompoundFile& d) { return WriteTo(d, 0, u"MF", 400, Pattern(90, 101)); }},
      {"shrink", [](CompoundFile& d) { return ResizeTo(d, u"MH", 20); }},
      {"grow past the cutoff",
       [](CompoundFile& d) { return WriteTo(d, 0, u"MJ", 0, Pattern(5000, 102)); }},
      {"shrink back into the mini stream", [](CompoundFile& d) { return ResizeTo(d, u"MJ", 700); }},
      {"destroy", [](CompoundFile& d) { return d.DestroyElement(0, u"ML"); }},
      {"grow with zeros", [](CompoundFile& d) { return ResizeTo(d, u"MN", 3000); }},
  };
  for (const Scenario& sc : steps) {
    for (int fail_at : {0, 1, 2, -1}) {
      SCOPED_TRACE(sc.name);
      SCOPED_TRACE(fail_at);                     // the write that fails, -1: none
      ASSERT_EQ(Dump(*doc), DumpBytes(*bytes));  // reads every stream: fills the window
      control->writes_before_failure = fail_at;
      (void)sc.op(*doc);
      control->writes_before_failure = -1;
      EXPECT_EQ(Dump(*doc), DumpBytes(*bytes));
    }
  }
  EXPECT_EQ(DumpBytes(*bytes)[u"MD"].substr(10, 50), Pattern(50, 100));
}

}  // namespace
}  // namespace cf_test
