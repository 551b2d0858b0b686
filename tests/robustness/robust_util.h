// What the robustness tests share: a temporary folder, writing an image to disk, and a walk
// over a whole file through the public service, recording what each element gave.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cfb_image.h"
#include "compound-file/storage.h"

namespace robust {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "storage-robust-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::u16string U16(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

inline std::string U8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Recorded when a stream reads back a different number of bytes than its size says.
inline constexpr HRESULT kWrongLength = -2;

// What one element gave: for a stream, the status of opening and reading it and its bytes.
struct Seen {
  std::uint32_t type = 0;
  HRESULT status = S_OK;
  std::string data;
};

// Walks the whole file under `root` without recursion (a file may nest very deeply), by
// path ("A/B"); a storage that does not open or enumerate is recorded with its status.
inline std::map<std::string, Seen> WalkAll(IStorage* root) {
  std::map<std::string, Seen> out;
  struct Todo {
    IStorage* storage;
    std::string path;
  };
  root->AddRef();
  std::vector<Todo> todo{{root, ""}};
  while (!todo.empty()) {
    Todo t = todo.back();
    todo.pop_back();
    IEnumSTATSTG* en = nullptr;
    HRESULT hr = t.storage->EnumElements(0, nullptr, 0, &en);
    if (hr != S_OK) {
      out[t.path].status = hr;
      t.storage->Release();
      continue;
    }
    STATSTG st;
    std::uint32_t got = 0;
    while (en->Next(1, &st, &got) == S_OK && got == 1) {
      std::u16string name = st.pwcsName;
      CoTaskMemFree(st.pwcsName);
      std::string path = t.path.empty() ? U8(name) : t.path + "/" + U8(name);
      Seen& seen = out[path];
      seen.type = st.type;
      if (st.type == STGTY_STORAGE) {
        IStorage* sub = nullptr;
        seen.status = t.storage->OpenStorage(name.c_str(), nullptr,
                                             STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &sub);
        if (seen.status == S_OK) todo.push_back({sub, path});
      } else if (st.type == STGTY_STREAM) {
        IStream* s = nullptr;
        seen.status =
            t.storage->OpenStream(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &s);
        if (seen.status == S_OK) {
          char buf[4096];
          std::uint32_t n = 0;
          while ((seen.status = s->Read(buf, sizeof buf, &n)) == S_OK && n > 0)
            seen.data.append(buf, n);
          if (seen.status == S_OK && seen.data.size() != st.cbSize) seen.status = kWrongLength;
          s->Release();
        }
      }
    }
    en->Release();
    t.storage->Release();
  }
  return out;
}

// Starts `program` with `args` in a child process whose standard output and error come back
// on *out and *err; the caller reads and closes them and waits for the returned pid (-1 when
// the child could not be started).
inline pid_t Spawn(const std::string& program, const std::vector<std::string>& args, int* out,
                   int* err) {
  int o[2], e[2];
  if (::pipe(o) != 0) return -1;
  if (::pipe(e) != 0) {
    ::close(o[0]);
    ::close(o[1]);
    return -1;
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(o[1], 1);
    ::dup2(e[1], 2);
    ::close(o[0]);
    ::close(e[0]);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(o[1]);
  ::close(e[1]);
  *out = o[0];
  *err = e[0];
  return pid;
}

inline HRESULT OpenRead(const std::string& path, IStorage** root) {
  std::u16string name = U16(path);
  return StgOpenStorage(name.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root);
}

}  // namespace robust
