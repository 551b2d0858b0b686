// The crash test's writer: applies the script of crash_script.h to a compound file through
// the engine and reports each change whose call returned, as its number on a line of
// stdout. It dies on purpose at the Nth write to the file (before it, or in the middle of
// it: a torn write), with _exit, so nothing is flushed or closed on the way out;
// or it is killed from outside with SIGKILL.
//
//   crash_driver FILE SEED COUNT MODE N [UNIT]
//     MODE: "none" (no planned death), "before" (die before write N), "torn" (write N up to
//     its first page boundary, then die). Writes are counted from 1 from the open on.
//     UNIT > 0: the file is opened transacted and committed after every UNIT changes; the
//     changes of a unit are reported once its Commit has returned.
//   crash_driver --create FILE    makes the empty file the runs start from
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "compound_file.h"
#include "crash_script.h"
#include "file.h"

namespace {

using cf::Status;

enum class Death { kNone, kBefore, kTorn };

constexpr std::uint64_t kPage = 4096;

// A File that dies at the planned write.
class DyingFile final : public cf::File {
 public:
  DyingFile(std::unique_ptr<cf::File> base, Death death, std::uint64_t at)
      : base_(std::move(base)), death_(death), at_(at) {}

  Status ReadAt(std::uint64_t off, void* buf, std::size_t n, std::size_t* got) override {
    return base_->ReadAt(off, buf, n, got);
  }
  Status WriteAt(std::uint64_t off, const void* buf, std::size_t n) override {
    if (Due()) {
      // A killed process can leave a write short only at a page boundary: the kernel copies
      // whole pages. A write within one page lands whole, and the process dies right after.
      if (death_ == Death::kTorn) {
        std::uint64_t cut = (off / kPage + 1) * kPage;
        (void)base_->WriteAt(off, buf, cut < off + n ? static_cast<std::size_t>(cut - off) : n);
      }
      ::_exit(0);
    }
    return base_->WriteAt(off, buf, n);
  }
  Status Zero(std::uint64_t off, std::size_t n) override {
    if (Due()) ::_exit(0);
    return base_->Zero(off, n);
  }
  Status Size(std::uint64_t* size) override { return base_->Size(size); }
  Status SetSize(std::uint64_t size) override {
    if (Due()) ::_exit(0);
    return base_->SetSize(size);
  }
  Status Sync() override { return base_->Sync(); }
  std::string Path() const override { return base_->Path(); }

 private:
  bool Due() { return ++writes == at_ && death_ != Death::kNone; }

  std::unique_ptr<cf::File> base_;
  Death death_;
  std::uint64_t at_;

 public:
  static inline std::uint64_t writes = 0;  // counted over the file's whole life, close included
};

std::u16string U16(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

// The id of the element at `path` ("" is the root).
std::uint32_t Find(cf::CompoundFile& doc, const std::string& path) {
  std::uint32_t id = cf::kRootId;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (doc.Lookup(id, U16(path.substr(start, slash - start)), &id) != Status::kOk) {
      std::fprintf(stderr, "crash_driver: %s is missing\n", path.c_str());
      std::exit(3);
    }
    start = slash + 1;
  }
  return id;
}

Status Run(cf::CompoundFile& doc, const robust::Op& op) {
  std::uint32_t parent = Find(doc, op.parent);
  std::uint32_t id = 0;
  switch (op.kind) {
    case robust::Op::kCreateStream:
      return doc.CreateElement(parent, U16(op.name), cf::kTypeStream, false, &id);
    case robust::Op::kCreateStorage:
      return doc.CreateElement(parent, U16(op.name), cf::kTypeStorage, false, &id);
    case robust::Op::kRename:
      return doc.RenameElement(parent, U16(op.name), U16(op.new_name));
    case robust::Op::kDestroy:
      return doc.DestroyElement(parent, U16(op.name));
    case robust::Op::kWrite:
    case robust::Op::kResize: {
      id = Find(doc, robust::Join(op.parent, op.name));
      Status s = doc.Acquire(id);
      if (s != Status::kOk) return s;
      s = op.kind == robust::Op::kWrite
              ? doc.WriteStream(id, op.pos, op.data.data(),
                                static_cast<std::uint32_t>(op.data.size()))
              : doc.ResizeStream(id, op.size);
      doc.Unacquire(id);
      return s;
    }
  }
  return Status::kInvalidArgument;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--create") == 0) {
    std::unique_ptr<cf::File> file;
    std::shared_ptr<cf::CompoundFile> doc;
    if (cf::OpenPosixFile(argv[2], true, cf::CreateMode::kCreateOrOpen, &file) != Status::kOk ||
        cf::CompoundFile::Create(std::move(file), &doc) != Status::kOk)
      return 1;
    return 0;
  }
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: crash_driver FILE SEED COUNT none|before|torn N [UNIT]\n");
    return 2;
  }
  const std::size_t unit = argc == 7 ? std::strtoull(argv[6], nullptr, 10) : 0;
  const std::string mode = argv[4];
  Death death = mode == "before" ? Death::kBefore : mode == "torn" ? Death::kTorn : Death::kNone;
  std::unique_ptr<cf::File> file;
  if (cf::OpenPosixFile(argv[1], true, cf::CreateMode::kOpenExisting, &file) != Status::kOk)
    return 1;
  auto dying =
      std::make_unique<DyingFile>(std::move(file), death, std::strtoull(argv[5], nullptr, 10));
  std::shared_ptr<cf::CompoundFile> doc;
  if (cf::CompoundFile::Open(std::move(dying), true, &doc) != Status::kOk) return 1;
  doc->SetTransacted(unit > 0);
  // The changes start now: a killer can time its signal from here.
  if (::write(1, "open\n", 5) != 5) return 5;
  const std::vector<robust::Op> ops =
      robust::MakeScript(static_cast<std::uint32_t>(std::atoi(argv[2])), std::atoi(argv[3]));
  std::size_t reported = 0;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    Status s = Run(*doc, ops[k]);
    if (s == Status::kOk && unit > 0 && ((k + 1) % unit == 0 || k + 1 == ops.size()))
      s = doc->Commit();
    if (s != Status::kOk) {
      std::fprintf(stderr, "crash_driver: change %zu failed (%d)\n", k, static_cast<int>(s));
      return 4;
    }
    // Reported only once the call (in a transaction: the commit) has returned.
    if (unit > 0 && (k + 1) % unit != 0 && k + 1 != ops.size()) continue;
    for (; reported <= k; ++reported) {
      std::string line = std::to_string(reported) + "\n";
      if (::write(1, line.data(), line.size()) < 0) return 5;
    }
  }
  // Closing writes too (the cut of free sectors at the end): those are crash points as well.
  doc.reset();
  std::fprintf(stderr, "writes %llu\n", static_cast<unsigned long long>(DyingFile::writes));
  return 0;
}
