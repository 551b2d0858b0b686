// list-storage FILE [STREAM]: lists every storage and stream of a compound file, then
// writes the content of the stream STREAM (a path such as "Docs\Note") to standard output.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "storage-library/storage.h"

namespace {

struct Element {
  std::string name;
  TVNStgElementKind kind;
  std::uint64_t size;
};

// The elements directly inside `storage`, sorted by name.
std::vector<Element> List(const TVNStgStorage& storage) {
  std::vector<Element> elements;
  TVNStgSearchRec rec;
  try {
    for (bool found = storage.FindFirst(ffStorages | ffStreams, rec); found;
         found = TVNStgStorage::FindNext(rec))
      elements.push_back({rec.Info->Name(), rec.Info->Kind(), rec.Info->mStatStg.cbSize});
  } catch (...) {
    TVNStgStorage::FindClose(rec);
    throw;
  }
  TVNStgStorage::FindClose(rec);
  std::sort(elements.begin(), elements.end(),
            [](const Element& a, const Element& b) { return a.name < b.name; });
  return elements;
}

// Prints the tree below `storage`, one element per line: storages end in '\', streams are
// followed by their size in bytes.
void PrintTree(const TVNStgStorage& storage, const std::string& prefix) {
  for (const Element& e : List(storage)) {
    if (e.kind == ekStorage) {
      std::printf("%s%s\\\n", prefix.c_str(), e.name.c_str());
      PrintTree(*storage.OpenStorage(e.name), prefix + e.name + "\\");
    } else {
      std::printf("%s%s %llu\n", prefix.c_str(), e.name.c_str(),
                  static_cast<unsigned long long>(e.size));
    }
  }
}

void PrintStream(const TVNStgStorage& root, const std::string& path) {
  std::unique_ptr<TVNStgStream> stream = root.OpenStream(path);
  char buffer[4096];
  for (std::int32_t n; (n = stream->Read(buffer, sizeof buffer)) > 0;)
    std::fwrite(buffer, 1, static_cast<size_t>(n), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: list-storage FILE [STREAM]\n");
    return 2;
  }
  StgLibrary library;  // starts the COM run time before the first storage, stops it last
  try {
    std::unique_ptr<TVNStgStorage> root = OpenRoot(argv[1]);
    PrintTree(*root, "");
    if (argc == 3) PrintStream(*root, argv[2]);
  } catch (const EVNStgException& e) {
    std::fprintf(stderr, "list-storage: %s\n", e.what());
    return 1;
  }
  return 0;
}
