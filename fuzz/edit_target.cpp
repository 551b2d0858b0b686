// Fuzz target: open a file image for writing (or create a new file), apply a short script of
// changes decoded from the input (create, write, resize, rename, destroy, hold an element
// open, fail the Nth write, reopen; in a transaction also commit and revert), then close,
// reopen and walk it.
//
// Input: two bytes (little-endian) giving the script's length, the script, then the image;
// an empty image means "start from a new file". A script whose first byte is 0xF0 or more
// runs in a transaction (the document opened transacted; that byte is not an operation):
// the file must then hold the last committed content all along, and a failed Commit leaves
// the transaction, or (at the switch) a file holding the old or the new content.
//
// When the starting image is sound (it opens, every stream reads, the checker finds no
// fault), the engine is held to its promises against a model of the expected content:
// every status is one the rules allow; after every change the bytes pass the checker (a
// reader in another process would see a valid file); a failed write leaves the earlier
// content; after a reopen everything reads back exactly as the model says. From a damaged
// image that opens, in direct mode and with no write failing, what read whole at open (and
// what the script made or changed since) must still read the same after every reopen: a
// change may leave the damaged parts as they were, but never take from the rest.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fault_file.h"
#include "fuzz_support.h"

namespace {

using cf::Status;

// FUZZ_TRACE=1 in the environment prints each step, for working out what a finding did.
const bool kTrace = std::getenv("FUZZ_TRACE") != nullptr;

std::string Shown(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

void Trace(const char* op, const std::u16string& a, const std::u16string& b, Status s) {
  if (kTrace)
    std::fprintf(stderr, "step: %s '%s' '%s' -> %d\n", op, Shown(a).c_str(), Shown(b).c_str(),
                 int(s));
}

// The script's bytes; reads past the end give zeros.
class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  std::uint8_t Peek() const { return pos_ < size_ ? data_[pos_] : 0; }
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint32_t U16() {
    std::uint32_t lo = Byte();
    return lo | (std::uint32_t{Byte()} << 8);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Names the script chooses from: case variants, the longest allowed, one too long, empty,
// forbidden characters, a control character, letters that uppercase outside ASCII.
const std::u16string kNames[] = {
    u"A",
    u"a",
    u"Stream",
    u"STREAM",
    u"\x05SummaryInformation",
    u"\u00d6",
    u"\u00f6",
    u"Data",
    u"dir",
    u"1234567890123456789012345678901",
    u"12345678901234567890123456789012",
    u"",
    u"a/b",
    u"a\\b",
    u"a:b",
    u"a!b",
    u"\u0416",
    u"\u0436",
};

std::u16string PickName(Script* in) {
  std::uint8_t k = in->Byte();
  if (k < 200) return kNames[k % std::size(kNames)];
  // A name made of script bytes: any length up to 33, any code units but U+0000 (names
  // reach the engine zero-terminated, so they cannot hold one).
  std::u16string name(in->Byte() % 34, u'x');
  for (char16_t& c : name) {
    c = static_cast<char16_t>(in->Byte() | (in->Byte() & 1) << 8);
    if (c == 0) c = u'0';
  }
  return name;
}

// Any name the format can store; '/', '\\', ':' and '!' are kept from people by the tools, not
// by the engine, which must copy the names other writers used.
bool ValidNewName(const std::u16string& n) {
  return !n.empty() && n.size() <= 31 && n.find(u'\0') == std::u16string::npos;
}

struct NameLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const {
    return cf::CompareNames(a, b) < 0;
  }
};

// The model: what the file should hold.
struct Node {
  std::u16string name;
  bool storage = false;
  std::vector<std::uint8_t> data;
  std::map<std::u16string, std::unique_ptr<Node>, NameLess> kids;
  Node* parent = nullptr;
  std::uint32_t held_id = cf::kNoStream;  // open through a handle: its entry id
  // Its content is known: it read whole at open (a storage: it listed), or the script made
  // it. An element of a damaged file that did not read, or a name two elements hold, is not.
  bool known = true;

  bool InUse() const {
    if (held_id != cf::kNoStream) return true;
    for (const auto& [n, k] : kids)
      if (k->InUse()) return true;
    return false;
  }
  // As fuzz::Joined writes a walked element's path: names below the root joined by '/'. A
  // damaged file may hold a storage with an empty name, whose elements' paths must still
  // differ from the root's own.
  std::u16string Path() const {
    if (parent == nullptr) return u"";
    if (parent->parent == nullptr) return name;
    return parent->Path() + u"/" + name;
  }
};

void Flatten(Node* n, std::vector<Node*>* all) {
  all->push_back(n);
  for (auto& [k, kid] : n->kids) Flatten(kid.get(), all);
}

// A copy of the model without the handles (a committed or reverted state holds none).
std::unique_ptr<Node> Clone(const Node& n, Node* parent) {
  auto copy = std::make_unique<Node>();
  copy->name = n.name;
  copy->storage = n.storage;
  copy->data = n.data;
  copy->known = n.known;
  copy->parent = parent;
  for (const auto& [k, kid] : n.kids) copy->kids.emplace(k, Clone(*kid, copy.get()));
  return copy;
}

class Run {
 public:
  Run(const std::uint8_t* script, std::size_t script_size, const std::uint8_t* image,
      std::size_t image_size)
      : in_(script, script_size),
        bytes_(std::make_shared<cf::Bytes>(image, image + image_size)),
        control_(std::make_shared<cf::FaultControl>()) {
    // Room for every script (streams stay below 80 KB) while bounding memory.
    control_->space_limit = std::max<std::uint64_t>(4u << 20, image_size + (1u << 20));
    transacted_ = in_.Peek() >= 0xF0;
    if (transacted_) (void)in_.Byte();
  }

  void Go() {
    if (bytes_->empty()) {
      auto file =
          std::make_unique<cf::FaultFile>(std::make_unique<cf::MemoryFile>(bytes_), control_);
      Status s = cf::CompoundFile::Create(std::move(file), &doc_);
      FUZZ_CHECK(s == Status::kOk, "creating in memory failed (%d)", int(s));
      doc_->SetTransacted(transacted_);
      strict_ = true;
    } else {
      fuzz::Verdict v = fuzz::CheckImage(bytes_->data(), bytes_->size());
      if (!Open()) return;
      strict_ = !v.fault;
    }
    if (!LoadModel()) strict_ = false;
    committed_ = Clone(*root_, nullptr);
    int steps = 0;
    while (!in_.done() && steps++ < 64 && doc_ != nullptr) Step();
    Reopen();
  }

  // The node and every storage above it are known.
  static bool Known(const Node* n) {
    for (; n != nullptr; n = n->parent)
      if (!n->known) return false;
    return true;
  }

 private:
  bool Open() {
    auto file = std::make_unique<cf::FaultFile>(std::make_unique<cf::MemoryFile>(bytes_), control_);
    Status s = cf::CompoundFile::Open(std::move(file), true, &doc_);
    if (strict_) FUZZ_CHECK(s == Status::kOk, "a sound file does not reopen (%d)", int(s));
    if (s == Status::kOk) doc_->SetTransacted(transacted_);
    return s == Status::kOk;
  }

  // Builds the model from what the engine shows; false when some of it cannot be read.
  bool LoadModel() {
    root_ = std::make_unique<Node>();
    root_->storage = true;
    bool ok = true;
    std::vector<std::pair<std::uint32_t, Node*>> todo{{cf::kRootId, root_.get()}};
    std::vector<std::uint32_t> kids;
    while (!todo.empty()) {
      auto [id, node] = todo.back();
      todo.pop_back();
      if (doc_->Children(id, &kids) != cf::Status::kOk) {
        node->known = false;
        ok = false;
        continue;
      }
      for (std::uint32_t k : kids) {
        const cf::DirEntry& e = doc_->entry(k);
        if (e.type != cf::kTypeStream && e.type != cf::kTypeStorage) {
          ok = false;
          continue;
        }
        auto n = std::make_unique<Node>();
        n->name = e.name;
        n->storage = e.is_storage();
        n->parent = node;
        if (!n->storage) {
          if (doc_->Acquire(k) != Status::kOk) {
            n->known = ok = false;
          } else {
            if (fuzz::ReadAll(doc_.get(), k, 4096, &n->data) != Status::kOk) n->known = ok = false;
            doc_->Unacquire(k);
          }
        } else {
          todo.push_back({k, n.get()});
        }
        Node* raw = n.get();
        if (auto [it, added] = node->kids.emplace(raw->name, std::move(n)); !added) {
          it->second->known = ok = false;  // a duplicate
        }
      }
    }
    return ok;
  }

  // The engine's id of a model node, by looking its path up from the root.
  std::uint32_t IdOf(const Node* n) {
    if (n->parent == nullptr) return cf::kRootId;
    std::uint32_t parent = IdOf(n->parent);
    if (parent == cf::kNoStream) return cf::kNoStream;
    std::uint32_t id = cf::kNoStream;
    Status s = doc_->Lookup(parent, n->name, &id);
    if (strict_) FUZZ_CHECK(s == Status::kOk, "an element the model holds is missing (%d)", int(s));
    return s == Status::kOk ? id : cf::kNoStream;
  }

  Node* PickNode(bool want_storage, bool allow_root) {
    std::vector<Node*> all, fit;
    Flatten(root_.get(), &all);
    for (Node* n : all)
      if (n->storage == want_storage && (allow_root || n->parent != nullptr)) fit.push_back(n);
    std::uint8_t k = in_.Byte();
    return fit.empty() ? nullptr : fit[k % fit.size()];
  }
  Node* PickAny() {
    std::vector<Node*> all;
    Flatten(root_.get(), &all);
    all.erase(all.begin());  // not the root
    std::uint8_t k = in_.Byte();
    return all.empty() ? nullptr : all[k % all.size()];
  }

  // True when the call's failure is one a fault or a full disk explains.
  bool Injected(Status s, std::uint64_t writes_before) {
    return (s == Status::kWriteFault && control_->failed && control_->writes > writes_before) ||
           s == Status::kMediumFull;
  }

  void Expect(Status got, const std::set<Status>& allowed, std::uint64_t writes_before,
              const char* what) {
    if (!strict_) return;
    if (Injected(got, writes_before)) return;
    if (allowed.empty()) {
      FUZZ_CHECK(got == Status::kOk, "%s failed (%d) where nothing forbids it", what, int(got));
    } else {
      FUZZ_CHECK(allowed.count(got) != 0, "%s gave %d, not one of the statuses its rules allow",
                 what, int(got));
    }
  }

  // After a change: the document stays usable and the bytes are a sound file.
  void AfterChange(Status s) {
    if (!strict_) return;
    FUZZ_CHECK(doc_->broken() == Status::kOk, "the document broke after a failure (%d)",
               int(doc_->broken()));
    (void)s;
    fuzz::Verdict v = fuzz::CheckImage(bytes_->data(), bytes_->size());
    FUZZ_CHECK(!v.fault, "the file on disk is not sound after a call returned: %s",
               v.first_fault.c_str());
  }

  void Step() {
    faulted_ = faulted_ || control_->failed || control_->full;
    control_->failed = false;
    control_->full = false;
    control_->writes_before_failure = -1;
    const std::uint64_t writes_before = control_->writes;
    switch (in_.Byte() % (transacted_ ? 11 : 9)) {
      case 0:
      case 1:
        Create(writes_before);
        break;
      case 9:
        // The Nth write of the Commit fails once (none fails for N from 24 on).
        if (const std::uint8_t n = in_.Byte(); n < 24) control_->writes_before_failure = n;
        Commit(writes_before);
        break;
      case 10:
        Revert();
        break;
      case 2:
        Write(writes_before);
        break;
      case 3:
        Resize(writes_before);
        break;
      case 4:
        Rename(writes_before);
        break;
      case 5:
        Destroy(writes_before);
        break;
      case 6:
        Reopen();
        break;
      case 7:
        Hold();
        break;
      case 8:
        // The next operation's Nth write fails once.
        if (!in_.done()) {
          std::int64_t n = in_.Byte() % 24;
          const std::uint64_t before = control_->writes;
          switch (in_.Byte() % 3) {
            case 0:
              control_->writes_before_failure = n;
              Write(before);
              break;
            case 1:
              control_->writes_before_failure = n;
              Create(before);
              break;
            default:
              control_->writes_before_failure = n;
              Destroy(before);
              break;
          }
          control_->writes_before_failure = -1;
        }
        break;
    }
  }

  void Create(std::uint64_t writes_before) {
    const bool storage = in_.Byte() & 1;
    const bool replace = in_.Byte() & 1;
    Node* parent = PickNode(true, true);
    std::u16string name = PickName(&in_);
    std::uint32_t pid = IdOf(parent);
    if (pid == cf::kNoStream) return;
    std::set<Status> allowed;
    auto existing = parent->kids.find(name);
    if (!ValidNewName(name)) allowed.insert(Status::kInvalidName);
    if (existing != parent->kids.end()) {
      if (!replace)
        allowed.insert(Status::kExists);
      else if (existing->second->InUse())
        allowed.insert(Status::kAccessDenied);
    }
    std::uint32_t id = cf::kNoStream;
    Status s =
        doc_->CreateElement(pid, name, storage ? cf::kTypeStorage : cf::kTypeStream, replace, &id);
    Trace(storage ? "create storage" : "create stream", parent->Path(), name, s);
    Expect(s, allowed, writes_before, "create");
    if (s == Status::kOk) {
      if (existing != parent->kids.end()) parent->kids.erase(existing);
      auto n = std::make_unique<Node>();
      n->name = name;
      n->storage = storage;
      n->parent = parent;
      parent->kids.emplace(name, std::move(n));
    }
    AfterChange(s);
  }

  // Runs `op` on the stream's id, opening it for the call unless a hold has it open.
  template <typename Op>
  Status WithStream(Node* n, Op op) {
    if (n->held_id != cf::kNoStream) return op(n->held_id);
    std::uint32_t id = IdOf(n);
    if (id == cf::kNoStream) return Status::kNotFound;
    Status s = doc_->Acquire(id);
    if (strict_) FUZZ_CHECK(s == Status::kOk, "opening a sound stream failed (%d)", int(s));
    if (s != Status::kOk) return s;
    s = op(id);
    doc_->Unacquire(id);
    return s;
  }

  void Write(std::uint64_t writes_before) {
    Node* n = PickNode(false, false);
    std::uint64_t pos = in_.U16();
    std::uint32_t len = in_.U16() % 9000;
    std::uint8_t seed = in_.Byte();
    if (n == nullptr) return;
    std::vector<std::uint8_t> buf(len);
    for (std::uint32_t i = 0; i < len; ++i) buf[i] = static_cast<std::uint8_t>(seed + i * 7);
    const std::vector<std::uint8_t> old = n->data;
    Status s = WithStream(
        n, [&](std::uint32_t id) { return doc_->WriteStream(id, pos, buf.data(), len); });
    Trace("write", n->Path(), std::u16string(u"@") + char16_t(pos % 60000) + char16_t(len), s);
    Expect(s, {}, writes_before, "write");
    if (s == Status::kOk) {
      if (len > 0) {
        if (n->data.size() < pos + len) n->data.resize(pos + len);
        std::copy(buf.begin(), buf.end(), n->data.begin() + pos);
      }
    } else if (strict_) {
      // A failed write takes nothing with it, not even part of its own bytes.
      std::vector<std::uint8_t> now;
      Status r = WithStream(
          n, [&](std::uint32_t id) { return fuzz::ReadAll(doc_.get(), id, 4096, &now); });
      FUZZ_CHECK(r == Status::kOk, "a stream is unreadable after a failed write (%d)", int(r));
      FUZZ_CHECK(now == old, "a failed write changed the stream (%zu -> %zu bytes)", old.size(),
                 now.size());
    }
    if (strict_ && s == Status::kOk) CheckStream(n);
    AfterChange(s);
  }

  void Resize(std::uint64_t writes_before) {
    Node* n = PickNode(false, false);
    std::uint64_t size = in_.U16() + (in_.Byte() & 1 ? 4096 : 0);
    if (n == nullptr) return;
    Status s = WithStream(n, [&](std::uint32_t id) { return doc_->ResizeStream(id, size); });
    Trace("resize", n->Path(), std::u16string(1, char16_t(size % 60000)), s);
    Expect(s, {}, writes_before, "resize");
    if (s == Status::kOk) n->data.resize(size);
    if (strict_) CheckStream(n);
    AfterChange(s);
  }

  void CheckStream(Node* n) {
    std::vector<std::uint8_t> now;
    Status r =
        WithStream(n, [&](std::uint32_t id) { return fuzz::ReadAll(doc_.get(), id, 1000, &now); });
    FUZZ_CHECK(r == Status::kOk && now == n->data,
               "stream '%s' does not read back as written (%d, %zu vs %zu bytes)",
               std::string(n->name.begin(), n->name.end()).c_str(), int(r), now.size(),
               n->data.size());
  }

  void Rename(std::uint64_t writes_before) {
    Node* n = PickAny();
    std::u16string name = PickName(&in_);
    if (n == nullptr) return;
    Node* parent = n->parent;
    std::uint32_t pid = IdOf(parent);
    if (pid == cf::kNoStream) return;
    std::set<Status> allowed;
    if (!ValidNewName(name)) allowed.insert(Status::kInvalidName);
    auto other = parent->kids.find(name);
    if (other != parent->kids.end() && other->second.get() != n) allowed.insert(Status::kExists);
    if (n->InUse()) allowed.insert(Status::kAccessDenied);
    Status s = doc_->RenameElement(pid, n->name, name);
    Trace("rename", n->Path(), name, s);
    Expect(s, allowed, writes_before, "rename");
    if (s == Status::kOk) {
      auto it = parent->kids.find(n->name);
      std::unique_ptr<Node> keep = std::move(it->second);
      parent->kids.erase(it);
      keep->name = name;
      parent->kids.emplace(name, std::move(keep));
    }
    AfterChange(s);
  }

  void Destroy(std::uint64_t writes_before) {
    Node* parent = PickNode(true, true);
    std::u16string name;
    if (in_.Byte() & 1) {
      name = PickName(&in_);
    } else if (parent != nullptr && !parent->kids.empty()) {
      auto it = parent->kids.begin();
      std::advance(it, in_.Byte() % parent->kids.size());
      name = it->first;
    }
    if (parent == nullptr) return;
    std::uint32_t pid = IdOf(parent);
    if (pid == cf::kNoStream) return;
    std::set<Status> allowed;
    auto it = parent->kids.find(name);
    if (it == parent->kids.end())
      allowed.insert(Status::kNotFound);
    else if (it->second->InUse())
      allowed.insert(Status::kAccessDenied);
    Status s = doc_->DestroyElement(pid, name);
    Trace("destroy", parent->Path(), name, s);
    Expect(s, allowed, writes_before, "destroy");
    if (s == Status::kOk && it != parent->kids.end()) parent->kids.erase(it);
    AfterChange(s);
  }

  // Opens or closes a handle on an element; the rules then refuse changes to it.
  void Hold() {
    Node* n = PickAny();
    if (n == nullptr) return;
    if (n->held_id != cf::kNoStream) {
      doc_->Unacquire(n->held_id);
      n->held_id = cf::kNoStream;
      return;
    }
    std::uint32_t id = IdOf(n);
    if (id == cf::kNoStream) return;
    Status s = doc_->Acquire(id);
    if (strict_) FUZZ_CHECK(s == Status::kOk, "opening a sound element failed (%d)", int(s));
    if (s == Status::kOk) n->held_id = id;
  }

  void ReleaseHolds(Node* n) {
    if (n->held_id != cf::kNoStream) doc_->Unacquire(n->held_id);
    n->held_id = cf::kNoStream;
    for (auto& [k, kid] : n->kids) ReleaseHolds(kid.get());
  }

  // Everything the model holds, as (path, kind, bytes), sorted by path.
  using Listing = std::vector<std::pair<std::u16string, std::vector<std::uint8_t>>>;
  Listing ModelListing(Node* model = nullptr) {
    std::vector<Node*> all;
    Flatten(model != nullptr ? model : root_.get(), &all);
    Listing out;
    for (Node* n : all) {
      if (n->parent == nullptr) continue;
      std::vector<std::uint8_t> d = n->data;
      d.push_back(n->storage ? 1 : 2);
      out.emplace_back(n->Path(), std::move(d));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static Listing EngineListing(cf::CompoundFile* doc) {
    std::vector<fuzz::Element> els;
    fuzz::Walk(doc, &els);
    Listing out;
    for (fuzz::Element& e : els) {
      FUZZ_CHECK(e.read == Status::kOk, "a stream of a sound file is unreadable (%d)", int(e.read));
      e.data.push_back(e.type == cf::kTypeStream ? 2 : 1);
      out.emplace_back(fuzz::Joined(e.path), std::move(e.data));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // What a fresh reader of the bytes finds, against the model (in a transaction: the
  // committed one).
  void CheckFile(const char* what) {
    std::shared_ptr<cf::CompoundFile> reader;
    auto copy = std::make_shared<cf::Bytes>(*bytes_);
    Status s = fuzz::OpenImage(copy, false, &reader);
    FUZZ_CHECK(s == Status::kOk, "%s: a second reader cannot open the file (%d)", what, int(s));
    FUZZ_CHECK(
        EngineListing(reader.get()) == ModelListing(transacted_ ? committed_.get() : nullptr),
        "%s: a second reader does not see what the model holds", what);
  }

  void Commit(std::uint64_t writes_before) {
    Status s = doc_->Commit();
    control_->writes_before_failure = -1;
    Trace("commit", u"", u"", s);
    if (!strict_) return;
    if (s == Status::kOk) {
      if (transacted_) committed_ = Clone(*root_, nullptr);
      CheckFile("after a commit");
      return;
    }
    FUZZ_CHECK(Injected(s, writes_before), "a commit failed (%d) with no fault to explain it",
               int(s));
    if (doc_->broken() == Status::kOk) {
      CheckFile("after a failed commit");  // the old state, and the transaction kept
      return;
    }
    // The switch itself failed: the file holds the old or the new state.
    ReleaseHolds(root_.get());
    auto copy = std::make_shared<cf::Bytes>(*bytes_);
    std::shared_ptr<cf::CompoundFile> reader;
    FUZZ_CHECK(fuzz::OpenImage(copy, false, &reader) == Status::kOk,
               "after a failed switch the file does not open");
    Listing now = EngineListing(reader.get());
    if (now == ModelListing()) committed_ = Clone(*root_, nullptr);
    FUZZ_CHECK(now == ModelListing(committed_.get()),
               "after a failed switch the file holds neither the old state nor the new");
    root_ = Clone(*committed_, nullptr);
    doc_.reset();
    if (!Open()) return;
  }

  void Revert() {
    Status s = doc_->Revert();
    Trace("revert", u"", u"", s);
    if (!strict_) return;
    FUZZ_CHECK(s == Status::kOk, "revert failed (%d)", int(s));
    root_ = Clone(*committed_, nullptr);  // the handles are gone with the changes
    FUZZ_CHECK(EngineListing(doc_.get()) == ModelListing(),
               "after a revert the document does not hold the committed content");
  }

  // A second reader sees the changes while the writer is still open (in a transaction, the
  // committed ones); then the writer closes (in a transaction dropping what is not
  // committed) and the file reopens with that content.
  void Reopen() {
    if (doc_ == nullptr) return;
    ReleaseHolds(root_.get());
    if (strict_) CheckFile("before closing");
    control_->writes_before_failure = -1;
    doc_.reset();  // closing cuts free sectors off the end and syncs
    if (transacted_) root_ = Clone(*committed_, nullptr);
    faulted_ = faulted_ || control_->failed || control_->full;
    const bool kept = !strict_ && !transacted_ && !faulted_;
    if (!Open()) {
      FUZZ_CHECK(!kept || !root_->known,
                 "a damaged file that opened no longer opens after changes");
      return;
    }
    if (kept) CheckKept();
    if (strict_) {
      FUZZ_CHECK(EngineListing(doc_.get()) == ModelListing(),
                 "after reopening, the file does not hold what the model holds");
      fuzz::Verdict v = fuzz::CheckImage(bytes_->data(), bytes_->size());
      FUZZ_CHECK(!v.fault, "the closed file is not sound: %s", v.first_fault.c_str());
    } else {
      std::vector<fuzz::Element> els;
      fuzz::Walk(doc_.get(), &els);
      LoadModel();
      committed_ = Clone(*root_, nullptr);
    }
  }

  // A damaged file, reopened: every known element the model holds reads as the model says.
  void CheckKept() {
    std::vector<fuzz::Element> els;
    fuzz::Walk(doc_.get(), &els);
    std::map<std::u16string, const fuzz::Element*> found;
    for (const fuzz::Element& e : els) found[fuzz::Joined(e.path)] = &e;
    std::vector<Node*> all;
    Flatten(root_.get(), &all);
    for (const Node* n : all) {
      if (n->parent == nullptr || !Known(n)) continue;
      const std::u16string path = n->Path();
      auto it = found.find(path);
      FUZZ_CHECK(it != found.end(), "a change took '%s' from a damaged file", Shown(path).c_str());
      const fuzz::Element& e = *it->second;
      FUZZ_CHECK((e.type == cf::kTypeStream) == !n->storage, "'%s' changed its kind",
                 Shown(path).c_str());
      FUZZ_CHECK(n->storage || (e.read == Status::kOk && e.data == n->data),
                 "'%s' of a damaged file no longer reads as it did (%d, %zu vs %zu bytes)",
                 Shown(path).c_str(), int(e.read), e.data.size(), n->data.size());
    }
  }

  Script in_;
  std::shared_ptr<cf::Bytes> bytes_;
  std::shared_ptr<cf::FaultControl> control_;
  std::shared_ptr<cf::CompoundFile> doc_;
  std::unique_ptr<Node> root_;       // what the document holds
  std::unique_ptr<Node> committed_;  // in a transaction: what the file holds
  bool transacted_ = false;
  bool strict_ = false;
  bool faulted_ = false;  // a write failed, injected or for want of space
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t script = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
  Run run(data + 2, script, data + 2 + script, size - 2 - script);
  run.Go();
  return 0;
}
