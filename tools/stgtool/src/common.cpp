#include "common.h"

#include <cstdio>
#include <ctime>

#include "names.h"
#include "platform/com.h"
#include "property-sets/property_set.h"
#include "status_text.h"

namespace stgtool {

Stat::~Stat() {
  CoTaskMemFree(pwcsName);
}

int Fail(const std::string& file, HRESULT hr, const std::string& element) {
  bool used = false;
  std::string text = StatusText(hr, element.empty() ? "the file" : element, &used);
  std::string line = "stgtool: " + file + ": ";
  if (!element.empty() && !used) line += element + ": ";
  std::fprintf(stderr, "%s%s\n", line.c_str(), text.c_str());
  return kExitFailure;
}

int FailWith(const std::string& file, const std::string& what) {
  std::fprintf(stderr, "stgtool: %s: %s\n", file.c_str(), what.c_str());
  return kExitFailure;
}

int UsageError(const std::string& command, const std::string& message) {
  std::string help = command.empty() ? "stgtool --help" : "stgtool " + command + " --help";
  std::fprintf(stderr, "stgtool: %s (see '%s')\n", message.c_str(), help.c_str());
  return kExitUsage;
}

bool FileName16(const std::string& file, std::u16string* out) {
  auto name = ToUtf16(file);
  if (!name || name->empty() || name->find(u'\0') != std::u16string::npos) return false;
  *out = std::move(*name);
  return true;
}

HRESULT OpenRoot(const std::string& file, bool write, Ref<IStorage>* out) {
  std::u16string name;
  if (!FileName16(file, &name)) return STG_E_INVALIDNAME;
  return StgOpenStorage(name.c_str(), nullptr, write ? kWrite : kReadRoot, nullptr, 0, out->Out());
}

HRESULT OpenStoragePath(IStorage* root, const std::vector<std::u16string>& names, bool write,
                        Ref<IStorage>* out, bool create_missing) {
  root->AddRef();
  Ref<IStorage> current(root);
  for (const std::u16string& name : names) {
    Ref<IStorage> next;
    HRESULT hr = current->OpenStorage(name.c_str(), nullptr, write ? kWrite : kReadChild, nullptr,
                                      0, next.Out());
    if (hr == STG_E_FILENOTFOUND && write && create_missing)
      hr = current->CreateStorage(name.c_str(), kWrite, 0, 0, next.Out());
    if (FAILED(hr)) return hr;
    current = std::move(next);
  }
  *out = std::move(current);
  return S_OK;
}

int OpenStreamArg(const std::string& command, const std::string& file, const std::string& path_text,
                  Ref<IStorage>* root, Ref<IStream>* stream, std::vector<std::u16string>* path) {
  auto names = ParsePath(path_text);
  if (!names) return UsageError(command, "bad name in path '" + path_text + "'");
  if (names->empty()) return FailWith(file, "the root is a storage, not a stream");
  *path = std::move(*names);
  HRESULT hr = OpenRoot(file, false, root);
  if (FAILED(hr)) return Fail(file, hr);
  std::vector<std::u16string> parent_path(path->begin(), path->end() - 1);
  Ref<IStorage> parent;
  hr = OpenStoragePath(root->get(), parent_path, false, &parent);
  if (FAILED(hr)) return Fail(file, hr, JoinPath(parent_path));
  hr = parent->OpenStream(path->back().c_str(), nullptr, kReadChild, 0, stream->Out());
  if (FAILED(hr)) return Fail(file, hr, JoinPath(*path));
  return kExitOk;
}

HRESULT ElementType(IStorage* parent, const std::u16string& name, std::uint32_t* type) {
  // Opening tells the kind without a scan of the storage; read-only so that it works in any
  // open mode, and released at once.
  Ref<IStream> stream;
  HRESULT hr = parent->OpenStream(name.c_str(), nullptr, kReadChild, 0, stream.Out());
  if (SUCCEEDED(hr)) {
    *type = STGTY_STREAM;
    return S_OK;
  }
  if (hr != STG_E_FILENOTFOUND) return hr;
  Ref<IStorage> storage;
  hr = parent->OpenStorage(name.c_str(), nullptr, kReadChild, nullptr, 0, storage.Out());
  if (SUCCEEDED(hr)) *type = STGTY_STORAGE;
  return hr;
}

HRESULT ListElements(IStorage* storage, std::vector<Stat>* out) {
  Ref<IEnumSTATSTG> walk;
  HRESULT hr = storage->EnumElements(0, nullptr, 0, walk.Out());
  if (FAILED(hr)) return hr;
  for (;;) {
    Stat s;
    std::uint32_t fetched = 0;
    hr = walk->Next(1, &s, &fetched);
    if (FAILED(hr)) return hr;
    if (fetched == 0) return S_OK;
    out->push_back(std::move(s));
  }
}

std::string ClsidText(const CLSID& c) {
  return c == CLSID{} ? "" : propset::GuidText(c);
}

std::string TimeText(const FILETIME& t) {
  std::uint64_t ticks = Ticks(t);
  if (ticks == 0) return "-";
  // FILETIME counts from 1601; Unix time from 1970, 11644473600 seconds later.
  constexpr std::int64_t kEpochDelta = 11644473600;
  std::int64_t seconds = static_cast<std::int64_t>(ticks / 10000000) - kEpochDelta;
  std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!gmtime_r(&tt, &tm)) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

}  // namespace stgtool
