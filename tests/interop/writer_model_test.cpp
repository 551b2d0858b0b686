// The writer against a model: long random sequences of changes applied both to a compound
// file through the service and to a plain in-memory tree. After every step the file must
// read back exactly as the model says and pass the consistency check; now and then olefile
// and gsf must read it the same way. In a transaction (the root opened with
// STGM_TRANSACTED) the service shows the transaction's content while the file keeps the
// last committed one, and olefile and gsf read the file after every Commit. A failure names
// its seed and step; rerun one with STG_MODEL_SEED=<seed> (and STG_MODEL_STEPS=<n>).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "compound-file/inspect.h"
#include "compound-file/storage.h"
#include "platform/com.h"

namespace {

// Elements below the root are opened and created with these flags too, without STGM_TRANSACTED, so
// in a transacted run their changes go straight into the root's transaction. Exclusive sharing
// means an element has to be released before it is opened again.
constexpr std::uint32_t kOpen = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

template <typename T>
struct Releaser {
  void operator()(T* p) const {
    if (p) p->Release();
  }
};
// Owns one COM reference. It takes over the reference an out-parameter brings back, so no AddRef
// goes with reset(raw) or Handle(raw).
template <typename T>
using Handle = std::unique_ptr<T, Releaser<T>>;

// ---- the model ----

// Names in these tests are ASCII (and control characters), so plain ASCII uppercasing is the
// format's order for them.
std::u16string Key(const std::u16string& name) {
  // "Data" and "dATA" both become "DATA" and so share one slot in a storage's map, which is how
  // the model treats names that differ by case as the same. Control characters such as \x05 pass
  // unchanged.
  std::u16string k = name;
  for (char16_t& c : k)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return k;
}

// The format's order over keys: a shorter name first, then code unit by code unit.
struct FormatOrder {
  bool operator()(const std::u16string& a, const std::u16string& b) const {
    // Length decides before the letters do: "ZED" comes before "DATA" because 3 < 4, while "ITEM1"
    // and "ITEM2" are told apart by their last unit. CompareStorage depends on this order, since
    // it walks the map in step with the service's enumeration.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  }
};

// One element of the model: a stream uses data, a storage uses kids. Nodes hold their children by
// value, so copying a root copies the whole tree, and that copy serves as the snapshot for Commit
// and Revert.
struct Node {
  std::u16string name;
  bool storage = false;
  std::string data;
  std::map<std::u16string, Node, FormatOrder> kids;  // by Key(name), in the format's order
};

std::string Utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += static_cast<char>(c);  // ASCII only
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned loop variable matters: a plain char of 0x80 or more could be negative and index
  // before kDigits.
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string Sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return Hex(std::string(reinterpret_cast<char*>(digest), length));
}

// "KIND SIZE SHA256 PATH" lines, as olefile_tree.py --lines prints them.
void ModelLines(const Node& node, const std::string& path, std::vector<std::string>* out) {
  // Names are written in hex so that a space, slash or control character in one cannot break the
  // line format: stream "a" in storage "B" gets the path 42/61. The root has no name and appears
  // as "-". The caller sorts the lines, so their order here does not matter.
  std::ostringstream line;
  if (node.storage)
    line << "storage 0 - " << (path.empty() ? "-" : path);
  else
    line << "stream " << node.data.size() << " " << Sha256(node.data) << " " << path;
  out->push_back(line.str());
  for (const auto& [key, kid] : node.kids)
    ModelLines(kid, (path.empty() ? "" : path + "/") + Hex(Utf8(kid.name)), out);
}

// ---- running the independent readers ----

std::string RunCapture(const std::string& command, int* status) {
  // Returns what the command wrote to standard output, byte for byte including NULs, which
  // CatWithGsf needs for stream content. *status is -1 when the pipe cannot be opened, otherwise
  // the value of pclose, where 0 means the command exited with 0. Standard error is captured only
  // if the command redirects it.
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// ---- the test ----

class WriterModel {
 public:
  // wpath_ is built from path_, not from the parameter, which has been moved from by then; path_
  // must therefore stay declared before wpath_. Widening char by char suits ASCII paths.
  WriterModel(std::uint32_t seed, std::string path, bool transacted)
      : seed_(seed),
        random_(seed),
        path_(std::move(path)),
        wpath_(path_.begin(), path_.end()),
        transacted_(transacted),
        mode_(kOpen | (transacted ? STGM_TRANSACTED : 0)) {
    root_model_.storage = true;
    committed_model_.storage = true;
  }

  // Creates the file, then repeats: change file and model together, compare them through the
  // service, check the file on disk. The run ends by closing the root and having the other readers
  // go through the complete content.
  void Run(int steps) {
    IStorage* root = nullptr;
    ASSERT_EQ(StgCreateDocfile(wpath_.c_str(), mode_ | STGM_CREATE, 0, &root), S_OK);
    root_.reset(root);
    for (step_ = 0; step_ < steps; ++step_) {
      Step();
      // An ASSERT inside a step returns from that helper alone, so the failure has to be looked up
      // here. Going on would compare a file and a model that no longer had the same changes
      // applied.
      if (::testing::Test::HasFailure()) return;
      Compare();
      Check();
      if (::testing::Test::HasFailure()) return;
      // In a run of 400 steps this happens five times, after steps 75, 150, 225, 300 and 375. A
      // transacted run leaves it to Commit, because between commits the file does not hold
      // root_model_.
      if (!transacted_ && (step_ + 1) % 75 == 0) CompareWithOthers(root_model_, false);
      if (::testing::Test::HasFailure()) return;
    }
    if (transacted_) {
      // Without this last Commit, releasing the root would drop the pending changes and the final
      // comparison with root_model_ would fail.
      ASSERT_EQ(root_->Commit(STGC_DEFAULT), S_OK) << Where();
      committed_model_ = root_model_;
    }
    root_.reset();
    Check();
    CompareWithOthers(root_model_, true);
  }

 private:
  std::string Where() const {
    return "seed " + std::to_string(seed_) + ", step " + std::to_string(step_) + " (" + op_ + ")";
  }

  // Gives 0 to n - 1; n must be at least 1, since 0 - 1 would wrap around. Each call advances the
  // one generator behind the whole run, so adding, removing or reordering calls changes what a
  // given seed replays.
  std::uint32_t Pick(std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random_);
  }

  // The pool has just ten names, so clashes with existing elements come up often. A letter changes
  // case with a chance of one in four (XOR 0x20 turns 'a' into 'A'), which exercises lookups that
  // ignore case. The 31-character name is the longest the format allows.
  std::u16string RandomName() {
    static const char* const kNames[] = {
        "a",           "B",   "cc",    "Data",  "WordDocument",
        "\x05Summary", "Zed", "item1", "item2", "longer_name_of_thirty_one_chars"};
    std::u16string name;
    for (const char* c = kNames[Pick(std::size(kNames))]; *c; ++c)
      name += static_cast<char16_t>(Pick(4) == 0 && std::isalpha(*c) ? (*c ^ 0x20) : *c);
    return name;
  }

  // A random storage of the model (with its path of names).
  std::vector<std::u16string> RandomStoragePath() {
    std::vector<std::u16string> path;
    Node* node = &root_model_;
    // Goes one level deeper with a chance of two in three and stops early where there is no
    // storage to enter. An empty path stands for the root.
    while (Pick(3) != 0) {
      std::vector<Node*> storages;
      for (auto& [k, kid] : node->kids)
        if (kid.storage) storages.push_back(&kid);
      if (storages.empty()) break;
      node = storages[Pick(static_cast<std::uint32_t>(storages.size()))];
      path.push_back(node->name);
    }
    return path;
  }

  // The path must come from the current model, because at() throws on a missing name. The pointer
  // survives insertions of other elements but not the erasing of this node or the assignment of a
  // whole model.
  Node* ModelAt(const std::vector<std::u16string>& path) {
    Node* node = &root_model_;
    for (const auto& name : path) node = &node->kids.at(Key(name));
    return node;
  }

  Handle<IStorage> Open(const std::vector<std::u16string>& path) {
    // The handle below will release the root when it goes, so it needs a reference of its own
    // besides the one root_ keeps. An empty path returns this second reference to the root.
    root_->AddRef();
    Handle<IStorage> current(root_.get());
    for (const auto& name : path) {
      IStorage* next = nullptr;
      HRESULT hr = current->OpenStorage(name.c_str(), nullptr, kOpen, nullptr, 0, &next);
      EXPECT_EQ(hr, S_OK) << Where() << ": opening storage " << Utf8(name);
      if (hr != S_OK) return nullptr;
      current.reset(next);
    }
    return current;
  }

  // Picks an element of a storage that has one; false when there is none.
  bool RandomElement(std::vector<std::u16string>* parent, Node** element) {
    // The storage drawn may be empty, hence several attempts. False means that ten draws in a row
    // found no element, which can also happen when elements exist elsewhere; *parent has been
    // overwritten even then.
    for (int attempt = 0; attempt < 10; ++attempt) {
      *parent = RandomStoragePath();
      Node* p = ModelAt(*parent);
      if (p->kids.empty()) continue;
      auto it = p->kids.begin();
      std::advance(it, Pick(static_cast<std::uint32_t>(p->kids.size())));
      *element = &it->second;
      return true;
    }
    return false;
  }

  // Gives up after 20 picks without a stream. Write and Resize then create a stream instead, so a
  // young tree fills up.
  bool RandomStream(std::vector<std::u16string>* parent, Node** element) {
    for (int attempt = 0; attempt < 20; ++attempt)
      if (RandomElement(parent, element) && !(*element)->storage) return true;
    return false;
  }

  std::string RandomBytes(std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(Pick(256));
    return s;
  }

  // A size that lands near the interesting boundaries more often than chance would.
  std::uint32_t RandomSize(std::uint32_t current) {
    // The cases give 4095 to 4097, a small size, growth by up to 599 bytes, a shrink, one byte
    // around a multiple of 512, or anything below 40000. Streams shorter than 4096 bytes live in
    // the mini stream, so crossing that size moves the content between the two kinds of storage.
    switch (Pick(6)) {
      case 0:
        return 4096 - 1 + Pick(3);  // the mini-stream cutoff
      case 1:
        return Pick(200);
      case 2:
        return current + Pick(600);
      case 3:
        // Pick(0) is not allowed, so an empty stream stays at size 0.
        return current > 0 ? Pick(current) : 0;
      case 4:
        // With Pick(20) = 2 the base is 512 * 3 = 1536 and the result is 1535, 1536 or 1537. The
        // whole range runs from 511 to 10241.
        return 512 * (1 + Pick(20)) - 1 + Pick(3);  // sector boundaries
      default:
        return Pick(40000);
    }
  }

  void Step() {
    // Chances are in twelfths: three for creating a stream or storage outright plus one for either
    // kind, three for writing, two for resizing, one each for renaming and destroying. The
    // remaining one reopens the file, or in a transaction splits into Commit (half), Revert and
    // Reopen (a quarter each).
    switch (Pick(12)) {
      case 0:
      case 1:
        return Create(false);
      case 2:
        return Create(true);
      case 3:
      case 4:
      case 5:
        return Write();
      case 6:
      case 7:
        return Resize();
      case 8:
        return Rename();
      case 9:
        return Destroy();
      case 10:
        if (!transacted_) return Reopen();
        switch (Pick(4)) {
          case 0:
            return Revert();
          case 1:
            return Reopen();
          default:
            return Commit();
        }
      default:
        return Create(Pick(2) == 0);
    }
  }

  void Create(bool storage) {
    auto parent_path = RandomStoragePath();
    Node* parent = ModelAt(parent_path);
    std::u16string name = RandomName();
    bool replace = Pick(3) == 0;
    op_ = std::string(replace ? "replace with " : "create ") + (storage ? "storage " : "stream ") +
          Utf8(name);
    auto existing = parent->kids.find(Key(name));
    // A replacement uses the spelling already in the file: if "dATA" was drawn and "Data" exists,
    // "Data" is passed on. The expected name is then the same whichever spelling a replacement
    // would keep.
    if (replace && existing != parent->kids.end()) name = existing->second.name;
    Handle<IStorage> p = Open(parent_path);
    if (!p) return;
    std::uint32_t mode = kOpen | (replace ? STGM_CREATE : 0);
    HRESULT hr;
    if (storage) {
      IStorage* s = nullptr;
      hr = p->CreateStorage(name.c_str(), mode, 0, 0, &s);
      if (s) s->Release();
    } else {
      IStream* s = nullptr;
      hr = p->CreateStream(name.c_str(), mode, 0, 0, &s);
      if (s) s->Release();
    }
    // A taken name is refused whatever the kind of the existing element and whatever the case of
    // its letters, and the model stays as it was.
    if (existing != parent->kids.end() && !replace) {
      EXPECT_EQ(hr, STG_E_FILEALREADYEXISTS) << Where();
      return;
    }
    ASSERT_EQ(hr, S_OK) << Where();
    // A fresh node also covers replacement: assigning it over the old one drops the old data and
    // the whole subtree, and lets a stream take the place of a storage or the reverse.
    Node node;
    node.name = name;
    node.storage = storage;
    parent->kids[Key(name)] = std::move(node);
  }

  void Write() {
    std::vector<std::u16string> parent_path;
    Node* node = nullptr;
    if (!RandomStream(&parent_path, &node)) return Create(false);
    // The offset may lie up to 4999 bytes past the end, so some writes leave a gap. The length is
    // 1 to 300 or 1 to 9000 bytes, with equal chances for the two ranges.
    std::uint32_t at = Pick(static_cast<std::uint32_t>(node->data.size()) + 5000);
    std::string data = RandomBytes(1 + Pick(Pick(2) ? 300 : 9000));
    op_ = "write " + std::to_string(data.size()) + " bytes at " + std::to_string(at) + " of " +
          Utf8(node->name) + " (size " + std::to_string(node->data.size()) + ")";
    Handle<IStorage> p = Open(parent_path);
    if (!p) return;
    IStream* raw = nullptr;
    ASSERT_EQ(p->OpenStream(node->name.c_str(), nullptr, kOpen, 0, &raw), S_OK) << Where();
    Handle<IStream> s(raw);
    ASSERT_EQ(s->Seek(at, STREAM_SEEK_SET, nullptr), S_OK) << Where();
    std::uint32_t written = 0;
    ASSERT_EQ(s->Write(data.data(), static_cast<std::uint32_t>(data.size()), &written), S_OK)
        << Where();
    ASSERT_EQ(written, data.size()) << Where();
    // The gap before a write past the end must read as zeros. With 100 bytes of data and 50
    // written at 4000, the model grows to 4050 bytes, and 100 to 3999 stay zero.
    if (node->data.size() < at + data.size()) node->data.resize(at + data.size(), '\0');
    node->data.replace(at, data.size(), data);
    Check();  // valid on disk while the stream is still open
  }

  void Resize() {
    std::vector<std::u16string> parent_path;
    Node* node = nullptr;
    if (!RandomStream(&parent_path, &node)) return Create(false);
    std::uint32_t size = RandomSize(static_cast<std::uint32_t>(node->data.size()));
    op_ = "resize " + Utf8(node->name) + " from " + std::to_string(node->data.size()) + " to " +
          std::to_string(size);
    Handle<IStorage> p = Open(parent_path);
    if (!p) return;
    IStream* raw = nullptr;
    ASSERT_EQ(p->OpenStream(node->name.c_str(), nullptr, kOpen, 0, &raw), S_OK) << Where();
    Handle<IStream> s(raw);
    ASSERT_EQ(s->SetSize(size), S_OK) << Where();
    // Shrinking cuts the tail and growing adds zeros, so a stream that is cut and later enlarged
    // must not show its former bytes again.
    node->data.resize(size, '\0');
    Check();
  }

  void Rename() {
    std::vector<std::u16string> parent_path;
    Node* node = nullptr;
    if (!RandomElement(&parent_path, &node)) return Create(true);
    std::u16string to = RandomName();
    if (Key(to) == Key(node->name)) return;  // a change of case only: not modelled
    op_ = "rename " + Utf8(node->name) + " to " + Utf8(to);
    Handle<IStorage> p = Open(parent_path);
    if (!p) return;
    Node* parent = ModelAt(parent_path);
    HRESULT hr = p->RenameElement(node->name.c_str(), to.c_str());
    // The target name belongs to another element: the rename must fail and leave both in place.
    if (parent->kids.count(Key(to))) {
      EXPECT_EQ(hr, STG_E_FILEALREADYEXISTS) << Where();
      return;
    }
    ASSERT_EQ(hr, S_OK) << Where();
    // A map key cannot be changed in place, so the node is moved out, erased under its old key and
    // inserted under the new one. The move has to come first because erase destroys what `node`
    // points to. A renamed storage takes its kids along.
    Node moved = std::move(*node);
    parent->kids.erase(Key(moved.name));
    moved.name = to;
    parent->kids[Key(to)] = std::move(moved);
  }

  void Destroy() {
    std::vector<std::u16string> parent_path;
    Node* node = nullptr;
    if (!RandomElement(&parent_path, &node)) return;
    op_ = "destroy " + Utf8(node->name);
    Handle<IStorage> p = Open(parent_path);
    if (!p) return;
    ASSERT_EQ(p->DestroyElement(node->name.c_str()), S_OK) << Where();
    // Erasing the node removes its whole subtree from the model, as destroying a storage must do
    // in the file.
    ModelAt(parent_path)->kids.erase(Key(node->name));
  }

  // In a transaction, releasing the root without Commit drops the changes.
  void Reopen() {
    op_ = "reopen";
    // The old root has to be released before the file is opened again, because it holds the file
    // exclusively. mode_ lacks STGM_CREATE, so the content is kept.
    root_.reset();
    if (transacted_) root_model_ = committed_model_;
    IStorage* root = nullptr;
    ASSERT_EQ(StgOpenStorage(wpath_.c_str(), nullptr, mode_, nullptr, 0, &root), S_OK) << Where();
    root_.reset(root);
  }

  // Takes the snapshot that Revert and Reopen go back to, then has the other readers open the file
  // while the root is still open: the commit must leave a complete file without waiting for the
  // close.
  void Commit() {
    op_ = "commit";
    ASSERT_EQ(root_->Commit(STGC_DEFAULT), S_OK) << Where();
    committed_model_ = root_model_;
    CompareWithOthers(committed_model_, false);
  }

  // The same root object stays in use afterwards. No child handles are open at this point, since
  // each step releases its own before returning.
  void Revert() {
    op_ = "revert";
    ASSERT_EQ(root_->Revert(), S_OK) << Where();
    root_model_ = committed_model_;
  }

  // The service's view of everything against the model: names (exact), kinds, sizes,
  // content, in the format's order.
  void Compare() { CompareStorage(root_.get(), root_model_, "/"); }

  void CompareStorage(IStorage* storage, const Node& model, const std::string& where) {
    IEnumSTATSTG* raw = nullptr;
    ASSERT_EQ(storage->EnumElements(0, nullptr, 0, &raw), S_OK) << Where();
    Handle<IEnumSTATSTG> walk(raw);
    // Moves in lockstep with the enumeration, so an element that is extra, missing or out of order
    // shows up as a mismatch at its position.
    auto expected = model.kids.begin();
    for (;;) {
      STATSTG st;
      std::uint32_t got = 0;
      // At the end Next returns S_FALSE, which SUCCEEDED accepts; the count of 0 is what ends the
      // loop.
      ASSERT_TRUE(SUCCEEDED(walk->Next(1, &st, &got))) << Where();
      if (got == 0) break;
      // The caller owns pwcsName. It is copied and freed before the assertions below, which may
      // return early.
      std::u16string name = st.pwcsName;
      CoTaskMemFree(st.pwcsName);
      ASSERT_NE(expected, model.kids.end())
          << Where() << ": extra element " << Utf8(name) << " in " << where;
      const Node& node = expected->second;
      ++expected;
      ASSERT_EQ(Utf8(name), Utf8(node.name)) << Where() << " in " << where;
      ASSERT_EQ(st.type, node.storage ? STGTY_STORAGE : STGTY_STREAM)
          << Where() << " " << Utf8(name);
      if (node.storage) {
        IStorage* child = nullptr;
        ASSERT_EQ(storage->OpenStorage(name.c_str(), nullptr, kOpen, nullptr, 0, &child), S_OK)
            << Where();
        Handle<IStorage> c(child);
        CompareStorage(c.get(), node, where + Utf8(name) + "/");
      } else {
        ASSERT_EQ(st.cbSize, node.data.size()) << Where() << ": size of " << where << Utf8(name);
        IStream* s = nullptr;
        ASSERT_EQ(storage->OpenStream(name.c_str(), nullptr, kOpen, 0, &s), S_OK) << Where();
        Handle<IStream> stream(s);
        // Asks for one byte more than the model holds: for 10 expected bytes it requests 11 and
        // must get 10, so surplus content is noticed. It also keeps the buffer from being empty
        // for an empty stream.
        std::string data(node.data.size() + 1, '\0');
        std::uint32_t got_bytes = 0;
        ASSERT_EQ(stream->Read(data.data(), static_cast<std::uint32_t>(data.size()), &got_bytes),
                  S_OK)
            << Where();
        data.resize(got_bytes);
        ASSERT_TRUE(data == node.data) << Where() << ": content of " << where << Utf8(name);
      }
      // A failed ASSERT in the recursive call returns from that call only, so it is picked up
      // here.
      if (::testing::Test::HasFailure()) return;
    }
    ASSERT_EQ(expected, model.kids.end())
        << Where() << ": missing " << Utf8(expected->second.name) << " in " << where;
  }

  // Reads the file by its path, often while the root or a stream is still open, so the file on
  // disk must be consistent between changes and not just after closing. In a transaction this is
  // the committed state. Findings below kFault are tolerated.
  void Check() {
    StgCheckReport report;
    ASSERT_EQ(StgCheckFile(wpath_.c_str(), &report), S_OK) << Where();
    for (const auto& f : report.findings)
      EXPECT_NE(f.severity, StgCheckSeverity::kFault) << Where() << ": " << f.message;
  }

  // olefile and gsf read the file as `model` says (the committed content).
  void CompareWithOthers(const Node& model, bool all_content) {
    std::vector<std::string> expected;
    ModelLines(model, "", &expected);
    std::sort(expected.begin(), expected.end());
    int status = 0;
    // Standard error is merged in so that a failure message can show it; a warning from the reader
    // would therefore count as an extra line and fail the comparison.
    std::string out = RunCapture(
        std::string(STG_PYTHON) + " '" + OLEFILE_TREE + "' --lines '" + path_ + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << Where() << ": olefile: " << out;
    EXPECT_EQ(SortedLines(out), expected) << Where() << ": olefile reads something else";

    // gsf: the listing (kinds and sizes), and the content of every stream at the end.
    out = RunCapture("gsf list '" + path_ + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << Where() << ": gsf: " << out;
    std::vector<std::string> listed;
    std::istringstream in(out);
    std::string line;
    std::getline(in, line);  // the file name
    while (std::getline(in, line)) {
      // "f  YYYY-MM-DD HH:MM:SS   SIZE PATH", the date blank for some elements.
      std::size_t at = line.find_first_not_of(' ', 1);
      // A hyphen four characters on marks a year, and the date and time take 19 characters, so the
      // search for the size resumes after them. A size of two digits followed by a name like "a-b"
      // would look the same, so the names in kNames must stay free of hyphens.
      if (at + 4 < line.size() && line[at + 4] == '-') at = line.find_first_not_of(' ', at + 19);
      std::size_t space = line.find(' ', at);
      std::string name = line.substr(space + 1);
      if (name == "*root*") continue;
      // With the date blank, a line for 120 bytes at B/a gives size "120" and name "B/a", and is
      // stored as "f 120 B/a". The name is the rest of the line after the size.
      std::string size = line.substr(at, space - at);
      // gsf lists an empty storage as an empty file: an empty element's kind is left out.
      listed.push_back((size == "0" ? "- " : line.substr(0, 2)) + size + " " + name);
    }
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> model_listing;
    ListForGsf(model, "", &model_listing);
    std::sort(model_listing.begin(), model_listing.end());
    EXPECT_EQ(listed, model_listing) << Where() << ": gsf lists something else";
    if (all_content) CatWithGsf(model, "");
  }

  // Builds the same "KIND SIZE PATH" entries from the model, with plain names joined by "/".
  // Storages count as size 0 and so get "- ", just like empty streams. The root is not listed,
  // which is why *root* is skipped on the other side.
  void ListForGsf(const Node& node, const std::string& path, std::vector<std::string>* out) {
    for (const auto& [key, kid] : node.kids) {
      std::string p = path + Utf8(kid.name);
      std::string size = kid.storage ? "0" : std::to_string(kid.data.size());
      out->push_back((size == "0" ? "- " : kid.storage ? "d " : "f ") + size + " " + p);
      if (kid.storage) ListForGsf(kid, p + "/", out);
    }
  }

  // The \x05 test looks at the whole path, so streams inside a storage with such a name are left
  // out as well; the SHA-256 lines from olefile still cover their content.
  void CatWithGsf(const Node& node, const std::string& path) {
    for (const auto& [key, kid] : node.kids) {
      std::string p = path + Utf8(kid.name);
      if (kid.storage) {
        CatWithGsf(kid, p + "/");
      } else if (p.find('\x05') == std::string::npos) {  // keep the shell command plain
        int status = 0;
        // Standard error is not merged here, because the output is compared byte for byte with the
        // stream's data.
        std::string out = RunCapture("gsf cat '" + path_ + "' '" + p + "'", &status);
        EXPECT_EQ(status, 0) << Where() << ": gsf cat " << p;
        EXPECT_TRUE(out == kid.data) << Where() << ": gsf reads other content for " << p;
      }
    }
  }

  std::uint32_t seed_;
  std::mt19937 random_;
  std::string path_;
  std::u16string wpath_;
  bool transacted_;
  std::uint32_t mode_;  // how the root is opened
  // The one handle kept from step to step; the others are released within the step that opened
  // them.
  Handle<IStorage> root_;
  Node root_model_;       // what the service shows
  Node committed_model_;  // in a transaction: what the file holds
  int step_ = 0;
  std::string op_ = "create the file";
};

TEST(WriterModel, RandomChangesMatchTheModel) {
  std::vector<std::uint32_t> seeds = {1, 2, 3};
  // The variable replaces the whole list and is read by both tests, so a seed reported by one of
  // them also runs in the other.
  if (const char* s = std::getenv("STG_MODEL_SEED"))
    seeds = {static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10))};
  int steps = 400;
  // A value of 0 or one that is not a number gives no steps: the empty file is then just created,
  // closed and compared.
  if (const char* s = std::getenv("STG_MODEL_STEPS")) steps = std::atoi(s);
  const char* tmp = std::getenv("TMPDIR");
  for (std::uint32_t seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The process id and the seed keep runs that share a temporary folder apart.
    std::string path = std::string(tmp ? tmp : "/tmp") + "/stgtool-model-" +
                       std::to_string(::getpid()) + "-" + std::to_string(seed) + ".cfb";
    WriterModel(seed, path, false).Run(steps);
    ::unlink(path.c_str());
    // HasFailure stays true for the rest of the test, so a further seed would stop at its first
    // step. The file has been removed by now, so a failure is studied by running its seed again.
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(WriterModel, TransactedChangesMatchTheModelAndOthersReadEachCommit) {
  std::vector<std::uint32_t> seeds = {11, 12};
  if (const char* s = std::getenv("STG_MODEL_SEED"))
    seeds = {static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10))};
  int steps = 300;
  if (const char* s = std::getenv("STG_MODEL_STEPS")) steps = std::atoi(s);
  const char* tmp = std::getenv("TMPDIR");
  for (std::uint32_t seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The "-t-" keeps this file apart from the direct test's when STG_MODEL_SEED gives both the
    // same seed in one process.
    std::string path = std::string(tmp ? tmp : "/tmp") + "/stgtool-model-t-" +
                       std::to_string(::getpid()) + "-" + std::to_string(seed) + ".cfb";
    WriterModel(seed, path, true).Run(steps);
    ::unlink(path.c_str());
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
