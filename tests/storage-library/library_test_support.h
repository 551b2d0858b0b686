// Shared by the library's tests: a temporary folder, the COM run time, and a spy on the
// compound-file service.
//
// The spy wraps every handle the library gets from the real engine (the root handles come
// through the library's root-service seam; every other handle is made from those), counts
// the calls per operation, records the order in which handles are finally released, can
// make chosen calls fail, and knows how many handles are still held. Labels are paths: ""
// for a root, "A/B" for storage B in A, and the same for streams; enumerators are labelled
// "enum <storage label>".
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "compound-file/storage.h"
#include "internal_storage.h"
#include "platform/com.h"
#include "platform/text.h"
#include "raised.h"
#include "service.h"
#include "storage-library/storage.h"

namespace stgtest {

struct ServiceLog {
  std::map<std::string, int> calls;   // per operation name ("OpenStorage", "Stat", ...)
  std::vector<std::string> releases;  // "storage A", "stream A/S", "enum A", in order
  int live = 0;                       // wrapped handles not yet released
  // Consulted before each call is forwarded; a nonzero result is returned instead. Unset:
  // every call goes to the engine.
  std::function<HRESULT(const std::string& call, const std::string& label)> fail;
  // Sees every element an enumerator hands out, and may change it.
  std::function<void(STATSTG& element)> on_next;

  HRESULT Injected(const std::string& call, const std::string& label) {
    ++calls[call];
    return fail ? fail(call, label) : S_OK;
  }
};

inline std::string Join(const std::string& parent, const char16_t* name) {
  const std::string leaf = WideToNarrow(name);
  return parent.empty() ? leaf : parent + "/" + leaf;
}

// Reference counting of a wrapper; the wrapped handle is released with the wrapper.
template <class Base, class Real>
class Wrapper : public Base {
 public:
  Wrapper(ServiceLog& log, Real* real, std::string label, std::string kind)
      : log_(log), real_(real), label_(std::move(label)), kind_(std::move(kind)) {
    ++log_.live;
  }
  std::uint32_t AddRef() override { return ++count_; }
  std::uint32_t Release() override {
    const std::uint32_t left = --count_;
    if (left == 0) {
      real_->Release();
      --log_.live;
      log_.releases.push_back(kind_ + " " + label_);
      delete this;
    }
    return left;
  }

 protected:
  ServiceLog& log_;
  Real* real_;
  std::string label_;
  std::string kind_;
  std::uint32_t count_ = 1;
};

class SpyStream : public Wrapper<IStream, IStream> {
 public:
  using Wrapper::Wrapper;
  HRESULT Read(void* pv, std::uint32_t cb, std::uint32_t* done) override {
    if (HRESULT hr = log_.Injected("Read", label_)) return hr;
    return real_->Read(pv, cb, done);
  }
  HRESULT Write(const void* pv, std::uint32_t cb, std::uint32_t* done) override {
    if (HRESULT hr = log_.Injected("Write", label_)) return hr;
    return real_->Write(pv, cb, done);
  }
  HRESULT Seek(std::int64_t move, std::uint32_t origin, std::uint64_t* pos) override {
    if (HRESULT hr = log_.Injected("Seek", label_)) return hr;
    return real_->Seek(move, origin, pos);
  }
  HRESULT SetSize(std::uint64_t size) override { return real_->SetSize(size); }
  HRESULT Commit(std::uint32_t flags) override { return real_->Commit(flags); }
  HRESULT Stat(STATSTG* st, std::uint32_t flag) override { return real_->Stat(st, flag); }
};

class SpyEnum : public Wrapper<IEnumSTATSTG, IEnumSTATSTG> {
 public:
  using Wrapper::Wrapper;
  HRESULT Next(std::uint32_t celt, STATSTG* rgelt, std::uint32_t* fetched) override {
    if (HRESULT hr = log_.Injected("Next", label_)) return hr;
    const HRESULT hr = real_->Next(celt, rgelt, fetched);
    if (hr == S_OK && log_.on_next) log_.on_next(*rgelt);
    return hr;
  }
  HRESULT Skip(std::uint32_t celt) override { return real_->Skip(celt); }
  HRESULT Reset() override { return real_->Reset(); }
};

class SpyStorage : public Wrapper<IStorage, IStorage> {
 public:
  using Wrapper::Wrapper;
  HRESULT CreateStream(const char16_t* name, std::uint32_t mode, std::uint32_t r1, std::uint32_t r2,
                       IStream** out) override {
    if (HRESULT hr = log_.Injected("CreateStream", Join(label_, name))) return *out = nullptr, hr;
    HRESULT hr = real_->CreateStream(name, mode, r1, r2, out);
    if (hr == S_OK) *out = new SpyStream(log_, *out, Join(label_, name), "stream");
    return hr;
  }
  HRESULT OpenStream(const char16_t* name, void* r1, std::uint32_t mode, std::uint32_t r2,
                     IStream** out) override {
    if (HRESULT hr = log_.Injected("OpenStream", Join(label_, name))) return *out = nullptr, hr;
    HRESULT hr = real_->OpenStream(name, r1, mode, r2, out);
    if (hr == S_OK) *out = new SpyStream(log_, *out, Join(label_, name), "stream");
    return hr;
  }
  HRESULT CreateStorage(const char16_t* name, std::uint32_t mode, std::uint32_t r1,
                        std::uint32_t r2, IStorage** out) override {
    if (HRESULT hr = log_.Injected("CreateStorage", Join(label_, name))) return *out = nullptr, hr;
    HRESULT hr = real_->CreateStorage(name, mode, r1, r2, out);
    if (hr == S_OK) *out = new SpyStorage(log_, *out, Join(label_, name), "storage");
    return hr;
  }
  HRESULT OpenStorage(const char16_t* name, IStorage* priority, std::uint32_t mode,
                      char16_t** exclude, std::uint32_t reserved, IStorage** out) override {
    if (HRESULT hr = log_.Injected("OpenStorage", Join(label_, name))) return *out = nullptr, hr;
    HRESULT hr = real_->OpenStorage(name, priority, mode, exclude, reserved, out);
    if (hr == S_OK) *out = new SpyStorage(log_, *out, Join(label_, name), "storage");
    return hr;
  }
  HRESULT EnumElements(std::uint32_t r1, void* r2, std::uint32_t r3, IEnumSTATSTG** out) override {
    ++log_.calls["EnumElements"];
    HRESULT hr = real_->EnumElements(r1, r2, r3, out);
    if (hr == S_OK) *out = new SpyEnum(log_, *out, label_, "enum");
    // A failure injected here still hands out the enumerator, as a service may.
    if (hr == S_OK && log_.fail) {
      if (HRESULT injected = log_.fail("EnumElements", label_)) return injected;
    }
    return hr;
  }
  HRESULT DestroyElement(const char16_t* name) override {
    if (HRESULT hr = log_.Injected("DestroyElement", Join(label_, name))) return hr;
    return real_->DestroyElement(name);
  }
  HRESULT RenameElement(const char16_t* old_name, const char16_t* new_name) override {
    if (HRESULT hr = log_.Injected("RenameElement", Join(label_, old_name))) return hr;
    return real_->RenameElement(old_name, new_name);
  }
  HRESULT Commit(std::uint32_t flags) override { return real_->Commit(flags); }
  HRESULT Revert() override { return real_->Revert(); }
  HRESULT Stat(STATSTG* st, std::uint32_t flag) override {
    if (HRESULT hr = log_.Injected("Stat", label_)) return hr;
    return real_->Stat(st, flag);
  }
  HRESULT SetClass(const CLSID& clsid) override { return real_->SetClass(clsid); }
  HRESULT SetStateBits(std::uint32_t bits, std::uint32_t mask) override {
    return real_->SetStateBits(bits, mask);
  }
  HRESULT SetElementTimes(const char16_t* name, const FILETIME* c, const FILETIME* a,
                          const FILETIME* m) override {
    return real_->SetElementTimes(name, c, a, m);
  }
  HRESULT SetElementClass(const char16_t* name, const CLSID& clsid) override {
    return real_->SetElementClass(name, clsid);
  }
  HRESULT SetElementStateBits(const char16_t* name, std::uint32_t bits,
                              std::uint32_t mask) override {
    return real_->SetElementStateBits(name, bits, mask);
  }
};

// Installs itself as the library's root service for its lifetime.
class ServiceSpy {
 public:
  ServiceSpy() : saved_(RootService()) {
    current() = this;
    RootService() = StgRootService{&Create, &Open};
  }
  ~ServiceSpy() {
    RootService() = saved_;
    current() = nullptr;
  }
  ServiceSpy(const ServiceSpy&) = delete;
  ServiceSpy& operator=(const ServiceSpy&) = delete;

  ServiceLog log;

 private:
  static ServiceSpy*& current() {
    static ServiceSpy* spy = nullptr;
    return spy;
  }
  static HRESULT Create(const char16_t* name, std::uint32_t mode, std::uint32_t reserved,
                        IStorage** out) {
    ServiceLog& log = current()->log;
    if (HRESULT hr = log.Injected("StgCreateDocfile", "")) return *out = nullptr, hr;
    HRESULT hr = StgCreateDocfile(name, mode, reserved, out);
    if (hr == S_OK) *out = new SpyStorage(log, *out, "", "storage");
    return hr;
  }
  static HRESULT Open(const char16_t* name, IStorage* priority, std::uint32_t mode,
                      char16_t** exclude, std::uint32_t reserved, IStorage** out) {
    ServiceLog& log = current()->log;
    if (HRESULT hr = log.Injected("StgOpenStorage", "")) return *out = nullptr, hr;
    HRESULT hr = StgOpenStorage(name, priority, mode, exclude, reserved, out);
    if (hr == S_OK) *out = new SpyStorage(log, *out, "", "storage");
    return hr;
  }

  StgRootService saved_;
};

// A fresh folder, the run time started, and the spy installed, for each test.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitialize(nullptr);
    char pattern[] = "/tmp/stglib-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    EXPECT_EQ(spy_.log.live, 0) << "a service handle was never released";
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    CoUninitialize();
  }

  std::string PathOf(const std::string& file) const { return dir_ + "/" + file; }
  ServiceLog& log() { return spy_.log; }
  int Calls(const std::string& call) { return spy_.log.calls[call]; }

  static TInternalStorage* Node(const TVNStgStorage& s) { return s.Internal(); }
  static int Count(const TVNStgStorage& s) { return s.Internal()->mRefCount; }
  static std::size_t ChildCount(const TInternalStorage* node) {
    return node->mChildren ? node->mChildren->size() : 0;
  }

  // Writes `text` as a new stream `name` of `storage`.
  static void PutStream(const TVNStgStorage& storage, const std::string& name,
                        const std::string& text) {
    auto stream = storage.CreateStream(name, true);
    stream->WriteBuffer(text.data(), static_cast<std::int32_t>(text.size()));
  }
  // The whole content of the stream at `path`.
  static std::string GetStream(const TVNStgStorage& storage, const std::string& path) {
    auto stream = storage.OpenStream(path);
    std::string text(static_cast<std::size_t>(stream->Size()), '\0');
    if (!text.empty()) stream->ReadBuffer(text.data(), static_cast<std::int32_t>(text.size()));
    return text;
  }

  ServiceSpy spy_;
  std::string dir_;
};

// A LibraryTest over one compound file made afresh for each test: SetUp creates it as
// `file_name` in the test's folder and has Populate fill it; `root_` stays open until
// TearDown, which closes it before the base checks that no service handle is left.
class RootFileTest : public LibraryTest {
 protected:
  explicit RootFileTest(std::string file_name) : file_name_(std::move(file_name)) {}

  void SetUp() override {
    LibraryTest::SetUp();
    root_ = CreateRoot(PathOf(file_name_));
    Populate(*root_);
  }
  void TearDown() override {
    root_.reset();
    LibraryTest::TearDown();
  }
  // Makes the elements the tests expect below the new file's `root`.
  virtual void Populate(TVNStgStorage& root) = 0;

  const std::string file_name_;
  std::unique_ptr<TVNStgStorage> root_;
};

}  // namespace stgtest
