// A document's whole content as a value, for comparing documents with each other and with
// a model: path -> stream bytes, or "<storage ...>" (with its CLSID) for storages.
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "checker.h"
#include "test_util.h"

namespace cf_test {

using Content = std::map<std::u16string, std::string>;

inline void DumpInto(CompoundFile& doc, std::uint32_t storage, const std::u16string& prefix,
                     Content* out) {
  std::vector<std::uint32_t> kids;
  if (doc.Children(storage, &kids) != Status::kOk) {
    (*out)[prefix] = "<unlisted>";
    return;
  }
  for (std::uint32_t id : kids) {
    const cf::DirEntry& e = doc.entry(id);
    std::u16string path = prefix + e.name;
    if (e.type == cf::kTypeStorage) {
      std::string marker = "<storage";
      for (std::uint8_t b : e.clsid) marker += " " + std::to_string(b);
      (*out)[path] = marker + ">";
      DumpInto(doc, id, path + u"/", out);
    } else if (e.type == cf::kTypeStream) {
      bool was_open = doc.IsOpen(id);
      if (!was_open && doc.Acquire(id) != Status::kOk) {
        (*out)[path] = "<unreadable>";
        continue;
      }
      std::string data(static_cast<std::size_t>(e.size), '\0');
      std::uint32_t got = 0;
      if (doc.ReadStream(id, 0, data.data(), static_cast<std::uint32_t>(data.size()), &got) !=
          Status::kOk)
        data = "<unreadable>";
      if (!was_open) doc.Unacquire(id);
      (*out)[path] = data;
    }
  }
}

inline Content Dump(CompoundFile& doc) {
  Content c;
  DumpInto(doc, 0, u"", &c);
  return c;
}

// What a fresh reader finds in the bytes (a copy, opened read-only); empty with a failure
// when they do not open.
inline Content DumpBytes(const Bytes& bytes) {
  std::shared_ptr<CompoundFile> doc;
  Status s = OpenCopy(bytes, false, &doc);
  EXPECT_EQ(s, Status::kOk) << "the file does not open";
  if (s != Status::kOk) return {};
  return Dump(*doc);
}

// The checker finds the bytes sound: no fault and no orphaned sector. *why gets the first
// finding that says otherwise.
inline bool SoundBytes(const Bytes& bytes, std::string* why) {
  TempDir dir;
  const std::string path = dir.File("image.cfb");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  StgCheckReport report;
  if (cf::CheckFile(path, nullptr, &report) != Status::kOk) {
    *why = "the check did not run";
    return false;
  }
  for (const StgCheckFinding& f : report.findings) {
    if (f.severity == StgCheckSeverity::kFault ||
        f.message.find("owned by nothing") != std::string::npos) {
      *why = f.message;
      return false;
    }
  }
  return true;
}

// Every storage's tree on disk is a valid red-black tree.
inline bool AllTreesValid(const Bytes& bytes) {
  std::shared_ptr<CompoundFile> doc;
  if (OpenCopy(bytes, false, &doc) != Status::kOk || doc->LoadWhole() != Status::kOk) return false;
  std::vector<std::uint32_t> todo{0}, kids;
  while (!todo.empty()) {
    std::uint32_t s = todo.back();
    todo.pop_back();
    if (!doc->directory().IsValidRedBlack(s)) return false;
    if (doc->Children(s, &kids) != Status::kOk) return false;
    for (std::uint32_t k : kids)
      if (doc->entry(k).type == cf::kTypeStorage) todo.push_back(k);
  }
  return true;
}

}  // namespace cf_test
