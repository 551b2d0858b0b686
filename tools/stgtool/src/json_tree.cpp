// tree --json: the whole hierarchy as one JSON document, in the shape scripts and the
// interop tests compare against other readers.
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "commands.h"
#include "common.h"
#include "compound-file/inspect.h"
#include "json_text.h"
#include "name_view.h"
#include "names.h"
#include "sha256.h"

namespace stgtool {
namespace {

// Feeds the stream to the hash piece by piece, so its content is never held whole here. *hex is
// set only on success.
HRESULT Sha256Of(IStream* stream, std::string* hex) {
  Sha256 hash;
  HRESULT hr = CopyStreamOut(stream, [&](const unsigned char* data, std::uint32_t size) {
    hash.Update(data, size);
    return true;
  });
  if (FAILED(hr)) return hr;
  *hex = hash.HexDigest();
  return S_OK;
}

// Prints the document while it walks the file, instead of building it in memory first. Run writes
// the head and the root, Walk calls Element for everything below, and first_ carries the comma
// state across them all. An object serves one Run, since first_ is not reset.
class JsonTree {
 public:
  explicit JsonTree(const Args& args) : args_(args), file_(args.positional[0]) {}

  int Run() {
    std::u16string name;
    if (!FileName16(file_, &name)) return Fail(file_, STG_E_INVALIDNAME);
    StgFileInfo info;
    HRESULT hr = StgReadFileInfo(name.c_str(), &info);
    if (FAILED(hr)) return Fail(file_, hr);
    Ref<IStorage> root;
    hr = OpenRoot(file_, false, &root);
    if (FAILED(hr)) return Fail(file_, hr);
    Stat root_stat;
    hr = root->Stat(&root_stat, STATFLAG_NONAME);
    if (FAILED(hr)) return Fail(file_, hr);
    // Element tells storages from streams by this field alone, so the root is marked as a storage
    // whatever type Stat gave.
    root_stat.type = STGTY_STORAGE;
    // The view must be chosen before the first Element call, which reads view_ to decide on
    // "msi_path".
    view_ = ChooseNameView(root.get(), args_);

    std::printf("{\"version\": %u, \"sector_size\": %u, \"elements\": [\n",
                unsigned{info.major_version}, info.sector_size);
    std::vector<std::u16string> path;
    std::vector<std::u16string> shown_path;
    // The root goes out with an empty path, shown as "path": [].
    Element(path, shown_path, root_stat, "");
    hr = Walk(root.get(), &path, &shown_path);
    // Walk has already printed the error with the path where it happened, so only the exit status
    // is left to give. The closing brackets are left out, so the cut output does not parse as a
    // complete document.
    if (FAILED(hr)) return kExitFailure;
    std::printf("\n]}\n");
    return kExitOk;  // whether standard output took it all, the tool's exit tells
  }

 private:
  static std::string JsonNames(const std::vector<std::u16string>& names) {
    std::string text = "[";
    for (size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + JsonString(names[i]);
    return text + "]";
  }

  // One element at `path` (its stored names), shown in the view as `shown_path`.
  void Element(const std::vector<std::u16string>& path,
               const std::vector<std::u16string>& shown_path, const STATSTG& s,
               const std::string& sha) {
    // The comma goes before each element but the first, because when one is printed it is not yet
    // known whether another follows.
    std::string text = first_ ? "" : ",\n";
    first_ = false;
    text += "{\"path\": " + JsonNames(path);
    if (view_ == NameView::kInstaller) text += ", \"msi_path\": " + JsonNames(shown_path);
    bool storage = s.type == STGTY_STORAGE;
    char numbers[200];
    std::snprintf(numbers, sizeof numbers,
                  ", \"kind\": \"%s\", \"size\": %" PRIu64
                  ", \"clsid\": \"%s\", "
                  "\"state_bits\": %" PRIu32 ", \"ctime\": %" PRIu64 ", \"mtime\": %" PRIu64,
                  storage ? "storage" : "stream", storage ? 0 : s.cbSize,
                  ClsidText(s.clsid).c_str(), s.grfStateBits, Ticks(s.ctime), Ticks(s.mtime));
    text += numbers;
    // An empty digest means none was asked for, or that the element is a storage; the key is then
    // left out.
    if (!sha.empty()) text += ", \"sha256\": \"" + sha + "\"";
    text += "}";
    std::fputs(text.c_str(), stdout);
  }

  // Pre-order, each storage's elements in the storage's order. Stops at the first failure,
  // since a document with holes would compare as a different file.
  HRESULT Walk(IStorage* storage, std::vector<std::u16string>* path,
               std::vector<std::u16string>* shown_path) {
    std::vector<Stat> elements;
    HRESULT hr = ListElements(storage, &elements);
    if (FAILED(hr)) {
      Fail(file_, hr, JoinPath(*path));
      return hr;
    }
    // The shown names run parallel to elements: shown[i] belongs to elements[i].
    const std::vector<std::u16string> shown = ShownNames(elements, view_);
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const Stat& e = elements[i];
      // The name is pushed before anything is opened, so an error message names the element that
      // failed and not its parent.
      path->push_back(e.Name());
      shown_path->push_back(shown[i]);
      if (e.type == STGTY_STORAGE) {
        Element(*path, *shown_path, e, "");
        Ref<IStorage> child;
        // Children are opened by the stored name; the shown one is only for output.
        hr = storage->OpenStorage(e.pwcsName, nullptr, kReadChild, nullptr, 0, child.Out());
        if (FAILED(hr)) {
          Fail(file_, hr, JoinPath(*path));
          return hr;
        }
        hr = Walk(child.get(), path, shown_path);
        if (FAILED(hr)) return hr;
      } else {
        std::string sha;
        if (sha256_) {
          Ref<IStream> stream;
          hr = storage->OpenStream(e.pwcsName, nullptr, kReadChild, 0, stream.Out());
          // The digest is taken before the element is printed, so a stream that cannot be read
          // leaves no entry behind.
          if (SUCCEEDED(hr)) hr = Sha256Of(stream.get(), &sha);
          if (FAILED(hr)) {
            Fail(file_, hr, JoinPath(*path));
            return hr;
          }
        }
        Element(*path, *shown_path, e, sha);
      }
      // The pops undo the pushes above, so the next sibling starts from the parent's path again.
      // The error returns skip them, which does no harm since the whole walk ends there.
      path->pop_back();
      shown_path->pop_back();
    }
    return S_OK;
  }

  const Args& args_;
  std::string file_;
  // This initialiser reads args_, so args_ must stay declared above it: members are initialised in
  // the order of their declaration.
  bool sha256_ = args_.Has("--sha256");
  NameView view_ = NameView::kStored;
  bool first_ = true;
};

}  // namespace

int RunTreeJson(const Args& args) {
  return JsonTree(args).Run();
}

}  // namespace stgtool
