// Helpers shared by the engine's tests: documents over in-memory bytes, temporary folders,
// and short ways to make and read elements.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "allocation_table.h"
#include "byte_order.h"
#include "compound-file/storage.h"
#include "compound_file.h"
#include "format.h"
#include "memory_file.h"

namespace cf_test {

using cf::Bytes;
using cf::CompoundFile;
using cf::Status;

inline std::shared_ptr<Bytes> NewBytes() {
  return std::make_shared<Bytes>();
}

// A new empty document over `bytes`.
inline std::shared_ptr<CompoundFile> CreateDoc(const std::shared_ptr<Bytes>& bytes) {
  std::shared_ptr<CompoundFile> doc;
  EXPECT_EQ(CompoundFile::Create(std::make_unique<cf::MemoryFile>(bytes), &doc), Status::kOk);
  return doc;
}

// Opens a copy of the bytes (so the original is left alone).
inline Status OpenCopy(const Bytes& bytes, bool writable, std::shared_ptr<CompoundFile>* doc) {
  return CompoundFile::Open(std::make_unique<cf::MemoryFile>(std::make_shared<Bytes>(bytes)),
                            writable, doc);
}

inline Status OpenShared(const std::shared_ptr<Bytes>& bytes, bool writable,
                         std::shared_ptr<CompoundFile>* doc) {
  return CompoundFile::Open(std::make_unique<cf::MemoryFile>(bytes), writable, doc);
}

// Creates (or replaces) stream `name` in `storage` holding `data`; returns its id.
inline std::uint32_t PutStream(CompoundFile& doc, std::uint32_t storage, const std::u16string& name,
                               const std::string& data) {
  std::uint32_t id = 0;
  EXPECT_EQ(doc.CreateElement(storage, name, cf::kTypeStream, true, &id), Status::kOk);
  EXPECT_EQ(doc.Acquire(id), Status::kOk);
  if (!data.empty()) {
    EXPECT_EQ(doc.WriteStream(id, 0, data.data(), static_cast<std::uint32_t>(data.size())),
              Status::kOk);
  }
  doc.Unacquire(id);
  return id;
}

inline std::uint32_t MakeStorage(CompoundFile& doc, std::uint32_t storage,
                                 const std::u16string& name) {
  std::uint32_t id = 0;
  EXPECT_EQ(doc.CreateElement(storage, name, cf::kTypeStorage, false, &id), Status::kOk);
  return id;
}

// The whole content of stream `name` in `storage`; fails the test when it cannot be read.
inline std::string GetStream(CompoundFile& doc, std::uint32_t storage, const std::u16string& name) {
  std::uint32_t id = 0;
  if (doc.Lookup(storage, name, &id) != Status::kOk) {
    ADD_FAILURE() << "no such stream";
    return {};
  }
  EXPECT_EQ(doc.Acquire(id), Status::kOk);
  std::string out(static_cast<std::size_t>(doc.StreamSize(id)), '\0');
  std::uint32_t got = 0;
  EXPECT_EQ(doc.ReadStream(id, 0, out.data(), static_cast<std::uint32_t>(out.size()), &got),
            Status::kOk);
  EXPECT_EQ(got, out.size());
  doc.Unacquire(id);
  return out;
}

// The offset of FAT entry `s` in the bytes of a version-3 file whose FAT fits in the
// header's list.
inline std::size_t FatEntryOffset(const Bytes& bytes, std::uint32_t s) {
  const std::uint32_t fat_sector = cf::Load32(bytes.data() + cf::kHdrDifat + 4 * (s / 128));
  return (std::size_t{fat_sector} + 1) * 512 + 4 * (s % 128);
}

// The offset of directory entry `id` in the bytes of a sound version-3 file whose FAT fits
// in the header's list, following the directory's chain (copy-on-write scatters it).
inline std::size_t EntryOffset(const Bytes& bytes, std::uint32_t id) {
  std::uint32_t s = cf::Load32(bytes.data() + cf::kHdrFirstDirSector);
  for (std::uint32_t k = 0; k < id / 4; ++k)
    s = cf::Load32(bytes.data() + FatEntryOffset(bytes, s));
  return (std::size_t{s} + 1) * 512 + (id % 4) * 128;
}

// A sector table of chains: runs of consecutive links up to `longest` long, joined by
// jumps, ended by ENDOFCHAIN or by a FREESECT, an id past the table or a link back into a
// run (a loop); some entries between them stay free.
inline std::vector<std::uint32_t> RandomTable(std::mt19937& random, std::uint32_t size,
                                              std::uint32_t longest) {
  std::vector<std::uint32_t> t(size, cf::kFreeSect);
  for (std::uint32_t s = 0; s < size;) {
    const std::uint32_t run = 1 + random() % longest;
    const std::uint32_t end = std::min(size, s + run);
    for (std::uint32_t i = s; i + 1 < end; ++i) t[i] = i + 1;
    const std::uint32_t ends[] = {cf::kEndOfChain, cf::kFreeSect,
                                  static_cast<std::uint32_t>(size + random() % 5),
                                  static_cast<std::uint32_t>(random() % size)};
    t[end - 1] = ends[random() % 4];
    s = end + random() % 3;  // some entries stay free
  }
  return t;
}

// Loads `entries` into *table (`per` entries a table sector) as a document loads its FAT.
inline void LoadTable(const std::vector<std::uint32_t>& entries, std::uint32_t per,
                      cf::SectorTable* table) {
  table->Reset(per);
  std::uint8_t* bytes = table->PrepareLoad(static_cast<std::uint32_t>(entries.size() / per));
  for (std::size_t i = 0; i < entries.size(); ++i) cf::Store32(bytes + 4 * i, entries[i]);
  table->DecodeLoaded();
}

inline std::string Pattern(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// A fresh folder under the temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/cftestXXXXXX";
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::u16string File16(const std::string& name) const {
    std::string p = File(name);
    return std::u16string(p.begin(), p.end());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace cf_test
