// ls, tree and cat: the commands that show what a file holds.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "commands.h"
#include "common.h"
#include "name_order.h"
#include "name_view.h"
#include "names.h"
#include "terminal_text.h"

namespace stgtool {
namespace {

// RunLs fills this by position, so the order of the fields must match the order of the flags
// there.
struct LsStyle {
  bool long_form = false;
  bool human = false;     // -h: sizes as 1.5K, 12M
  bool classify = false;  // -p: storages end in '/'
};

// `name` must arrive escaped, since it is printed as it is; it is taken by value so that the slash
// and the line feed can be added to it.
void PrintElement(const STATSTG& s, std::string name, const LsStyle& style) {
  if (style.classify && s.type == STGTY_STORAGE) name += '/';
  if (!style.long_form) {
    name += '\n';
    std::fwrite(name.data(), 1, name.size(), stdout);
    return;
  }
  std::string clsid = ClsidText(s.clsid);
  std::string size = style.human ? HumanSize(s.cbSize) : std::to_string(s.cbSize);
  // Each `*` takes its width from the argument before the text: 5 for the short sizes of -h, 12
  // for byte counts. The name stands last, so its length cannot shift a column.
  std::printf("%-7s %*s %-19s %-36s %s\n", s.type == STGTY_STORAGE ? "storage" : "stream",
              style.human ? 5 : 12, size.c_str(), TimeText(s.mtime).c_str(),
              clsid.empty() ? "-" : clsid.c_str(), name.c_str());
}

struct TreeStyle {
  NameView view = NameView::kStored;
  bool stored_order = false;  // -U
};

// Prints the elements of `storage` (at `path`, its stored names), each storage followed by
// its own. A storage that cannot be opened or listed is reported and skipped; returns false
// when any was.
bool PrintTree(const std::string& file, IStorage* storage, std::vector<std::u16string>* path,
               const TreeStyle& style) {
  std::vector<Stat> elements;
  HRESULT hr = ListElements(storage, &elements);
  if (FAILED(hr)) {
    Fail(file, hr, JoinPath(*path));
    return false;
  }
  // A failure in one storage is remembered here instead of returned, so its siblings are still
  // printed and the exit status still tells of it.
  bool ok = true;
  // Two spaces a level, counting from the root's elements: an empty path gives 2, the path A/B
  // gives 6.
  const std::size_t indent = 2 * (path->size() + 1);
  const std::vector<std::u16string> shown = ShownNames(elements, style.view);
  std::string line;  // a line per element, without printf's parsing of a format for each
  // NameOrder sorts indexes, not names, so `shown[i]` and `elements[i]` stay the same element.
  for (std::size_t i : NameOrder(shown, style.stored_order)) {
    const Stat& e = elements[i];
    bool is_storage = e.type == STGTY_STORAGE;
    line.assign(indent, ' ');
    line += EscapeName(shown[i]);
    line += is_storage ? "/\n" : "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    if (!is_storage) continue;
    // The stored name goes on the path, not the shown one, because OpenStorage below takes it from
    // there. The pop at the end of the loop runs after failures too, so the next sibling starts
    // from the same path.
    path->push_back(e.Name());
    Ref<IStorage> child;
    hr = storage->OpenStorage(path->back().c_str(), nullptr, kReadChild, nullptr, 0, child.Out());
    if (FAILED(hr)) {
      Fail(file, hr, JoinPath(*path));
      ok = false;
    } else if (!PrintTree(file, child.get(), path, style)) {
      ok = false;
    }
    path->pop_back();
  }
  return ok;
}

// One write may take only part of the data, for example into a pipe, so the loop goes on from
// where it stopped. On failure errno is left for the caller.
bool WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int RunLs(const Args& args) {
  const std::string& file = args.positional[0];
  const LsStyle style{args.Has("-l"), args.Has("-h"), args.Has("-p")};
  PathArg path;
  int status = kExitOk;
  if (!CheckNameViewFlags("ls", args, &status) ||
      !ParsePathArgument("ls", args.positional.size() > 1 ? args.positional[1] : "", &path,
                         &status))
    return status;
  Ref<IStorage> root;
  HRESULT hr = OpenRoot(file, false, &root);
  if (FAILED(hr)) return Fail(file, hr);
  const NameView view = ChooseNameView(root.get(), args);
  // A stream is shown by its name as given, as ls shows a file.
  const std::u16string given = path.names.empty() ? std::u16string() : path.names.back();
  // This call gets `path` to write to, which is why `given` was copied before it.
  if (!ResolvePath("ls", root.get(), view, &path, &status)) return status;

  Ref<IStorage> storage;
  std::size_t failed = 0;
  hr = OpenStoragePath(root.get(), path.names, false, &storage, false, &failed);
  // `failed` is the index of the part that did not open, and only the last part may be a stream to
  // list. For A/B/C that is index 2; a stream at B gives 1 and goes to FailPath below.
  if (hr == STG_E_INVALIDFUNCTION && failed + 1 == path.names.size()) {
    // PATH names a stream: show that one element, as ls does for a file.
    std::vector<std::u16string> parent_path(path.names.begin(), path.names.end() - 1);
    Ref<IStorage> parent;
    Ref<IStream> stream;
    Stat s;
    HRESULT shr = OpenStoragePath(root.get(), parent_path, false, &parent);
    // Each step runs only when the one before succeeded, so `shr` keeps the first error.
    if (SUCCEEDED(shr))
      shr = parent->OpenStream(path.names.back().c_str(), nullptr, kReadChild, 0, stream.Out());
    // The name is not asked for, since `given` is printed in its place.
    if (SUCCEEDED(shr)) shr = stream->Stat(&s, STATFLAG_NONAME);
    if (FAILED(shr)) return Fail(file, shr, path.text);
    PrintElement(s, EscapeName(given), style);
    return kExitOk;
  }
  if (FAILED(hr)) return FailPath("ls", file, hr, path, failed);

  std::vector<Stat> elements;
  hr = ListElements(storage.get(), &elements);
  if (FAILED(hr)) return Fail(file, hr, path.text);
  const std::vector<std::u16string> shown = ShownNames(elements, view);
  for (std::size_t i : NameOrder(shown, args.Has("-U")))
    PrintElement(elements[i], EscapeName(shown[i]), style);
  return kExitOk;
}

int RunTree(const Args& args) {
  int status = kExitOk;
  if (!CheckNameViewFlags("tree", args, &status)) return status;
  if (args.Has("--json")) return RunTreeJson(args);
  // Reached only without --json, as the JSON form has returned above.
  if (args.Has("--sha256")) return UsageError("tree", "--sha256 needs --json");
  const std::string& file = args.positional[0];
  Ref<IStorage> root;
  HRESULT hr = OpenRoot(file, false, &root);
  if (FAILED(hr)) return Fail(file, hr);
  std::printf("/\n");
  std::vector<std::u16string> path;
  const TreeStyle style{ChooseNameView(root.get(), args), args.Has("-U")};
  return PrintTree(file, root.get(), &path, style) ? kExitOk : kExitFailure;
}

int RunCat(const Args& args) {
  const std::string& file = args.positional[0];
  Ref<IStorage> root;
  Ref<IStream> stream;
  PathArg path;
  int status = OpenStreamArg("cat", file, args.positional[1], &root, &stream, &path);
  if (status != kExitOk) return status;
  // The content goes straight to the descriptor, past stdio's buffer; text still held there would
  // otherwise come out after it.
  std::fflush(stdout);
  // Binary content would garble a terminal (or reprogram it): there it takes --force.
  const bool guard = !args.Has("--force") && ::isatty(STDOUT_FILENO) == 1;
  bool out_failed = false;
  bool binary = false;
  int out_error = 0;
  // Each piece is checked just before it is written, so pieces that passed may already be on the
  // terminal when a later one is refused. The flags keep the reason for a stop, which the returned
  // status alone would not tell.
  HRESULT hr = CopyStreamOut(stream.get(), [&](const unsigned char* data, std::uint32_t size) {
    if (guard && !IsTerminalText(data, size)) {
      binary = true;
      return false;
    }
    out_failed = !WriteAll(STDOUT_FILENO, data, size);
    // Saved at once, before a later call can change errno; it means something only when
    // `out_failed` is set.
    out_error = errno;
    return !out_failed;
  });
  // The callback's own reasons are tested before `hr`, so a refused or failed write is not
  // reported as a failure to read the stream.
  if (binary)
    return FailWith(file, Quoted(path.text) +
                              ": binary content, not written to the terminal (see it with "
                              "'stgtool hexdump', or write it anyway with --force)");
  if (out_failed) return FailWriteOutput(out_error);
  if (FAILED(hr)) return Fail(file, hr, path.text);
  return kExitOk;
}

}  // namespace stgtool
