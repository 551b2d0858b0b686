/*
 * Opens compound files and the storages and streams in them, reports failures on stderr as one
 * line plus an exit status, and converts sizes, class ids and times to and from text. A change
 * runs from OpenForChange, which opens the root in a transaction, to CommitChange, which puts the
 * change into the file. A path argument is first parsed into names, then walked storage by storage
 * from the root, and the index of the name that failed goes to FailPath for the message. Functions
 * returning HRESULT print nothing; those returning int have already reported the failure when the
 * status is not kExitOk.
 */
#include "common.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "name_view.h"
#include "names.h"
#include "platform/com.h"
#include "progress.h"
#include "property-sets/property_set.h"
#include "status_text.h"
#include "stop.h"

namespace stgtool {

// The name is COM task memory handed to the caller by Stat or Next, so it goes back through
// CoTaskMemFree, which accepts the null that a moved-from or nameless Stat holds.
Stat::~Stat() {
  CoTaskMemFree(pwcsName);
}

Stat& Stat::operator=(Stat&& o) noexcept {
  if (this != &o) {
    CoTaskMemFree(pwcsName);
    // This copies the raw name pointer along with the other fields, so for a moment both objects
    // point to one string. The source's pointer must be cleared next, or its destructor would free
    // the name a second time.
    static_cast<STATSTG&>(*this) = o;
    o.pwcsName = nullptr;
  }
  return *this;
}

int Fail(const std::string& file, HRESULT hr, const std::string& element) {
  if (hr == kStopped)
    return FailWith(
        file, std::string("stopped by ") + SignalName(StopSignal()) + "; nothing was changed");
  // StatusText sets this when its text already names the subject. Otherwise the element is put in
  // front of the text, so that it appears once in the line.
  bool used = false;
  const std::string subject = element.empty() ? "the file" : Quoted(element);
  std::string text = StatusText(hr, subject, &used);
  std::string line = "stgtool: " + ShownFile(file) + ": ";
  if (!element.empty() && !used) line += subject + ": ";
  ClearProgressLine();
  std::fprintf(stderr, "%s%s\n", line.c_str(), text.c_str());
  return kExitFailure;
}

int FailNotStream(const std::string& file, const std::string& path) {
  return FailWith(file, Quoted(path) + " is a storage, not a stream");
}

int FailWith(const std::string& file, const std::string& what) {
  ClearProgressLine();
  std::fprintf(stderr, "stgtool: %s: %s\n", ShownFile(file).c_str(), what.c_str());
  return kExitFailure;
}

int FailWriteOutput(int error) {
  ClearProgressLine();
  std::fprintf(stderr, "stgtool: cannot write standard output: %s\n", std::strerror(error));
  return kExitFailure;
}

int UsageError(const std::string& command, const std::string& message) {
  ClearProgressLine();
  std::string help = command.empty() ? "stgtool --help" : "stgtool " + command + " --help";
  std::fprintf(stderr, "stgtool: %s (see '%s')\n", message.c_str(), help.c_str());
  return kExitUsage;
}

bool FileName16(const std::string& file, std::u16string* out) {
  auto name = ToUtf16(file);
  // The name is passed on as a null-terminated string, so one with a null inside would be cut
  // there and open a different file.
  if (!name || name->empty() || name->find(u'\0') != std::u16string::npos) return false;
  *out = std::move(*name);
  return true;
}

HRESULT OpenRoot(const std::string& file, bool write, Ref<IStorage>* out) {
  std::u16string name;
  if (!FileName16(file, &name)) return STG_E_INVALIDNAME;
  return StgOpenStorage(name.c_str(), nullptr, write ? kWrite : kReadRoot, nullptr, 0, out->Out());
}

// Without --wait, *seconds stays 0 and the result is true. *status is written only on failure, so
// the caller must return it only when this gives false.
bool ParseWait(const std::string& command, const Args& args, double* seconds, int* status) {
  *seconds = 0;
  auto given = args.values.find("--wait");
  if (given == args.values.end()) return true;
  const std::string& text = given->second;
  // "0.5" in every locale, so that a script means the same wherever it runs; the locale's
  // own form ("0,5" under a Turkish or German locale) is taken too.
  double value = 0;
  const char* const last = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), last, value);
  // The whole word must be consumed: "5s" stops at the "s" and does not count as read.
  bool read = !text.empty() && error == std::errc{} && stop == last;
  if (!read && !text.empty()) {
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    // For text that is no number at all, strtod leaves end at the first character, which is not
    // the terminator, so the test fails as it should. errno catches values out of range, such as
    // "1e999", and had to be cleared first because strtod does not reset it.
    read = *end == '\0' && errno == 0;
  }
  // Both parsers accept "inf" and "nan" as numbers, hence the separate test for a finite value.
  if (!read || !std::isfinite(value) || value < 0) {
    *status = UsageError(command, "--wait takes a number of seconds, not " + Quoted(text));
    return false;
  }
  *seconds = value;
  return true;
}

// The file is tried at least once, even with a wait of 0. Only a sharing violation is tried again;
// any other result, success included, is returned at once.
HRESULT OpenWaiting(const std::string& file, std::uint32_t mode, double wait, Ref<IStorage>* out) {
  std::u16string name;
  if (!FileName16(file, &name)) return STG_E_INVALIDNAME;
  using Clock = std::chrono::steady_clock;
  // Longer than any wait anyone means (a century), and short enough that the deadline
  // stays within the clock's range: a larger count of seconds would not convert.
  constexpr double kLongestWait = 100.0 * 365 * 24 * 3600;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(std::min(wait, kLongestWait)));
  for (;;) {
    HRESULT hr = StgOpenStorage(name.c_str(), nullptr, mode, nullptr, 0, out->Out());
    const Clock::time_point now = Clock::now();
    if (hr != STG_E_SHAREVIOLATION || now >= deadline) return hr;
    // Writers hold a file only while they change it; look again a few times a second.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The cast to milliseconds drops the fraction, so 1 is added to make the last pause reach the
    // deadline: with 0.4 ms left it pauses 1 ms instead of spinning on 0. With 250 ms left it
    // pauses 100.
    const int pause = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 100));
    if (WaitFor(-1, pause) == Wake::kStopped) return kStopped;
  }
}

int FailOpen(const std::string& file, HRESULT hr, double wait) {
  if (hr != STG_E_SHAREVIOLATION) return Fail(file, hr);
  if (wait > 0) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", wait);
    return FailWith(file, std::string("the file was still in use by another program after ") +
                              seconds + (wait == 1 ? " second" : " seconds"));
  }
  return FailWith(file,
                  "the file is in use by another program that changes it (use --wait SECONDS "
                  "to wait for it)");
}

int OpenForChange(const std::string& file, double wait, Ref<IStorage>* out) {
  HRESULT hr = OpenWaiting(file, kWrite | STGM_TRANSACTED, wait, out);
  return FAILED(hr) ? FailOpen(file, hr, wait) : kExitOk;
}

int CommitChange(const std::string& file, IStorage* root) {
  // The last moment to give the change up: after this it goes in whole.
  if (StopSignal() != 0) return Fail(file, kStopped);
  HRESULT hr = root->Commit(STGC_DEFAULT);
  return FAILED(hr) ? Fail(file, hr) : kExitOk;
}

bool ParsePathArgument(const std::string& command, const std::string& text, PathArg* out,
                       int* status) {
  out->text = text;
  // ParsePath fills texts with each name as typed, next to the decoded names it returns. The two
  // lists run in parallel, and CheckPathNames relies on that when it quotes texts[i] for names[i].
  auto names = ParsePath(text, &out->texts);
  if (!names) {
    *status = UsageError(command, "bad escape in path " + Quoted(text));
    return false;
  }
  out->names = std::move(*names);
  return CheckPathNames(command, *out, kMaxShownNameLength, status);
}

bool CheckPathNames(const std::string& command, const PathArg& path, std::size_t max_length,
                    int* status) {
  for (std::size_t i = 0; i < path.names.size(); ++i) {
    if (path.names[i].size() <= max_length) continue;
    *status =
        UsageError(command, "name " + Quoted(path.texts[i]) + " " + NameProblem(path.names[i]));
    return false;
  }
  return true;
}

// Walks down one name at a time, holding only the storage reached so far. *out is set only when
// the whole path has opened, so a failure leaves it as it was. With no names it receives the root
// itself, under a reference of its own.
HRESULT OpenStoragePath(IStorage* root, const std::vector<std::u16string>& names, bool write,
                        Ref<IStorage>* out, bool create_missing, std::size_t* failed) {
  // Ref takes over a reference without adding one, and the caller keeps its own, so the walk needs
  // an extra one to release.
  root->AddRef();
  Ref<IStorage> current(root);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::u16string& name = names[i];
    Ref<IStorage> next;
    HRESULT hr = current->OpenStorage(name.c_str(), nullptr, write ? kWrite : kReadChild, nullptr,
                                      0, next.Out());
    if (hr == STG_E_FILENOTFOUND && write && create_missing) {
      // Storages made on the way are new names, typed by the user.
      hr = NewNameProblem(name).empty()
               ? current->CreateStorage(name.c_str(), kWrite, 0, 0, next.Out())
               : STG_E_INVALIDNAME;
    }
    if (FAILED(hr)) {
      if (failed != nullptr) *failed = i;
      // A stream where a storage was asked for is there, but is no storage.
      std::uint32_t type = 0;
      // OpenStorage reports a stream under this name as not found, so the name is looked up again
      // as either kind. FailPath turns the changed code into "is a stream, not a storage".
      if (hr == STG_E_FILENOTFOUND && SUCCEEDED(ElementType(current.get(), name, &type)))
        hr = STG_E_INVALIDFUNCTION;
      return hr;
    }
    // The parent is released here, after its child has been opened.
    current = std::move(next);
  }
  *out = std::move(current);
  return S_OK;
}

int FailPath(const std::string& command, const std::string& file, HRESULT hr, const PathArg& path,
             std::size_t failed) {
  // failed is an index and Prefix takes a count, hence the 1: a failure at index 1 shows the first
  // two names. failed must be a valid index into path.names, since the invalid-name case reads
  // that name.
  const std::string shown = path.Prefix(failed + 1);
  if (hr == STG_E_INVALIDFUNCTION)
    return FailWith(file, Quoted(shown) + " is a stream, not a storage");
  if (hr == STG_E_INVALIDNAME)
    return UsageError(command, Quoted(shown) + " " + NewNameProblem(path.names[failed]));
  return Fail(file, hr, shown);
}

int OpenStreamArg(const std::string& command, const std::string& file, const std::string& path_text,
                  Ref<IStorage>* root, Ref<IStream>* stream, PathArg* path) {
  int status = kExitOk;
  if (!ParsePathArgument(command, path_text, path, &status)) return status;
  // An empty path means the root. It has to be turned away before the last name is split off
  // below, which needs at least one name.
  if (path->names.empty()) return FailWith(file, "the root is a storage, not a stream");
  HRESULT hr = OpenRoot(file, false, root);
  if (FAILED(hr)) return Fail(file, hr);
  // The names typed are matched to the names in the file, which is possible only once the root is
  // open. From here on path->names holds what is opened, while path->text stays as typed for
  // messages.
  if (!ResolvePath(command, root->get(), ChooseNameView(root->get()), path, &status)) return status;
  std::vector<std::u16string> parent_path(path->names.begin(), path->names.end() - 1);
  Ref<IStorage> parent;
  std::size_t failed = 0;
  hr = OpenStoragePath(root->get(), parent_path, false, &parent, false, &failed);
  if (FAILED(hr)) return FailPath(command, file, hr, *path, failed);
  hr = parent->OpenStream(path->names.back().c_str(), nullptr, kReadChild, 0, stream->Out());
  std::uint32_t type = 0;
  if (hr == STG_E_FILENOTFOUND && SUCCEEDED(ElementType(parent.get(), path->names.back(), &type)))
    return FailNotStream(file, path->text);
  if (FAILED(hr)) return Fail(file, hr, path->text);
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
  Ref<IStorage> storage;
  HRESULT as_storage =
      parent->OpenStorage(name.c_str(), nullptr, kReadChild, nullptr, 0, storage.Out());
  if (SUCCEEDED(as_storage)) {
    *type = STGTY_STORAGE;
    return S_OK;
  }
  // A stream that is there but does not open (its chain is damaged) is still a stream, so
  // that it can be destroyed or replaced.
  if (hr == STG_E_DOCFILECORRUPT && as_storage == STG_E_FILENOTFOUND) {
    *type = STGTY_STREAM;
    return S_OK;
  }
  // If the stream attempt found nothing, the storage attempt decides, and its own error or "not
  // found" is the answer. Any other stream error is the more telling one and is kept.
  return hr == STG_E_FILENOTFOUND ? as_storage : hr;
}

// Appends to *out without clearing it. If the enumeration fails midway, the elements read so far
// stay there.
HRESULT ListElements(IStorage* storage, std::vector<Stat>* out) {
  Ref<IEnumSTATSTG> walk;
  HRESULT hr = storage->EnumElements(0, nullptr, 0, walk.Out());
  if (FAILED(hr)) return hr;
  for (;;) {
    // A new Stat for each pass: Next overwrites the name pointer without freeing the old one.
    Stat s;
    std::uint32_t fetched = 0;
    hr = walk->Next(1, &s, &fetched);
    if (FAILED(hr)) return hr;
    // The end of the list is S_FALSE, which counts as success, so the fetched count is what ends
    // the loop.
    if (fetched == 0) return S_OK;
    out->push_back(std::move(s));
  }
}

// Facts left at zero are skipped, as a new stream needs no call for them, and the first failure
// ends the sequence. If either time is set both are passed on; the null in between leaves the
// access time alone.
HRESULT SetStreamFacts(IStorage* parent, const char16_t* name, const STATSTG& facts) {
  HRESULT hr = S_OK;
  if (!(facts.clsid == CLSID{})) hr = parent->SetElementClass(name, facts.clsid);
  if (SUCCEEDED(hr) && facts.grfStateBits != 0)
    hr = parent->SetElementStateBits(name, facts.grfStateBits, ~0u);
  if (SUCCEEDED(hr) && (Ticks(facts.ctime) != 0 || Ticks(facts.mtime) != 0))
    hr = parent->SetElementTimes(name, &facts.ctime, nullptr, &facts.mtime);
  return hr;
}

HRESULT FindElement(IStorage* storage, const std::u16string& name, Stat* out) {
  std::vector<Stat> elements;
  HRESULT hr = ListElements(storage, &elements);
  if (FAILED(hr)) return hr;
  for (Stat& e : elements) {
    // Names are matched by the service's own comparison, not by ==, and the caller gets the name
    // as stored.
    if (StgCompareElementNames(e.Name(), name) == 0) {
      *out = std::move(e);
      return S_OK;
    }
  }
  return STG_E_FILENOTFOUND;
}

// Adds to *total and never resets it, which lets the recursion share one sum; the caller must
// start it at 0. After a failure it holds only part of the sum.
HRESULT StreamBytes(IStorage* storage, std::uint64_t* total) {
  std::vector<Stat> elements;
  HRESULT hr = ListElements(storage, &elements);
  for (const Stat& e : elements) {
    // This one test covers a failed listing, which may have left some elements in the vector, as
    // well as a failure in the previous pass.
    if (FAILED(hr)) break;
    if (e.type != STGTY_STORAGE) {
      *total += e.cbSize;
      continue;
    }
    Ref<IStorage> child;
    hr = storage->OpenStorage(e.pwcsName, nullptr, kReadChild, nullptr, 0, child.Out());
    if (SUCCEEDED(hr)) hr = StreamBytes(child.get(), total);
  }
  return hr;
}

// Tries each unit in turn, rounding up in whole-number arithmetic: 1025 bytes give 11 tenths,
// "1.1K". The 128-bit type keeps size * 10 and the rounding term from overflowing for sizes near
// the 64-bit limit.
std::string HumanSize(std::uint64_t size) {
  if (size < 1024) return std::to_string(size);
  static constexpr char kUnits[] = "KMGTPE";
  unsigned __int128 unit = 1;
  for (const char* u = kUnits; *u; ++u) {
    unit *= 1024;
    auto tenths =
        static_cast<std::uint64_t>((static_cast<unsigned __int128>(size) * 10 + unit - 1) / unit);
    if (tenths < 100) return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + *u;
    // Reached from 10 units up, where the decimal is dropped. Rounding up can reach 1024, which
    // belongs to the next unit: 1047553 bytes are 1023K and one byte, so they come out as "1.0M".
    // The last unit takes whatever is left.
    auto whole = static_cast<std::uint64_t>((size + unit - 1) / unit);
    if (whole < 1024 || u[1] == '\0') return std::to_string(whole) + *u;
  }
  return std::to_string(size);
}

std::string ClsidText(const CLSID& c) {
  return c == CLSID{} ? std::string() : GuidText(c);
}

bool ParseClsid(const std::string& text, CLSID* out) {
  std::string t = text;
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  // With the length fixed at 36 and dashes at four fixed places, the digit groups are 8, 4, 4, 4
  // and 12 long. All are even, so reading t[i + 1] never runs past the end and exactly 16 bytes
  // are filled.
  if (t.size() != 36) return false;
  std::uint8_t bytes[16];
  std::size_t n = 0;
  for (std::size_t i = 0; i < t.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i++] != '-') return false;
      continue;
    }
    auto hex = [](char ch) {
      if (ch >= '0' && ch <= '9') return ch - '0';
      if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
      if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
      return -1;
    };
    const int hi = hex(t[i]), lo = hex(t[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  // The text shows Data1..Data3 as numbers, most significant byte first.
  out->Data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
               (std::uint32_t{bytes[2]} << 8) | bytes[3];
  out->Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  out->Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  // The last eight bytes are an array, not a number, and keep the order of the text. *out is
  // written only after the whole text has been accepted.
  for (int k = 0; k < 8; ++k) out->Data4[k] = bytes[8 + k];
  return true;
}

std::string GuidText(const CLSID& c) {
  return propset::GuidText(c);
}

std::string TimeText(const FILETIME& t) {
  std::uint64_t ticks = Ticks(t);
  if (ticks == 0) return "-";
  // FILETIME counts from 1601; Unix time from 1970, 11644473600 seconds later.
  constexpr std::int64_t kEpochDelta = 11644473600;
  // Ticks are 100 ns long, so 10000000 make a second and any fraction is dropped. The subtraction
  // is signed because times before 1970 come out negative: 116444736000000000 ticks give 0, which
  // is 1970-01-01 00:00:00.
  std::int64_t seconds = static_cast<std::int64_t>(ticks / 10000000) - kEpochDelta;
  std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!gmtime_r(&tt, &tm)) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

}  // namespace stgtool
