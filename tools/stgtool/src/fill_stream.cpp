#include "fill_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "compound-file/inspect.h"
#include "stop.h"

namespace stgtool {
namespace {

bool AllZero(const unsigned char* data, std::size_t n) {
  return n > 0 && data[0] == 0 && std::memcmp(data, data + 1, n - 1) == 0;
}

HRESULT WriteAll(IStream* stream, std::uint64_t* at, const unsigned char* data, std::size_t n) {
  std::uint32_t written = 0;
  HRESULT hr = stream->Write(data, static_cast<std::uint32_t>(n), &written);
  if (FAILED(hr)) return hr;
  if (written != n) return STG_E_WRITEFAULT;
  *at += n;
  return S_OK;
}

// Zeros are not written: the stream grows over them, which past the file's end leaves a
// hole, so a sparse source (a disk image) stays sparse on disk and costs no writing.
HRESULT SkipZeros(IStream* stream, std::uint64_t* at, std::uint64_t n) {
  HRESULT hr = stream->SetSize(*at + n);
  if (SUCCEEDED(hr))
    hr = stream->Seek(static_cast<std::int64_t>(*at + n), STREAM_SEEK_SET, nullptr);
  if (SUCCEEDED(hr)) *at += n;
  return hr;
}

// The bytes from the current offset of the regular file `fd` to its next data: a hole,
// which reads as zeros, need not be read at all. Moves the offset past it; 0 when there is
// none, or the file system cannot tell.
std::uint64_t SkipHole(int fd) {
  const off_t here = ::lseek(fd, 0, SEEK_CUR);
  if (here < 0) return 0;
  off_t data = ::lseek(fd, here, SEEK_DATA);
  if (data < 0 && errno == ENXIO) data = ::lseek(fd, 0, SEEK_END);  // a hole to the end
  if (data < here) {
    (void)::lseek(fd, here, SEEK_SET);
    return 0;
  }
  return static_cast<std::uint64_t>(data - here);
}

// Compares the stream's next bytes with `data`: true when the stream holds exactly them
// there (its position then moves past them).
HRESULT Holds(IStream* stream, const unsigned char* data, std::size_t n,
              std::vector<unsigned char>* scratch, bool* same) {
  scratch->resize(n);
  std::uint32_t got = 0;
  HRESULT hr = stream->Read(scratch->data(), static_cast<std::uint32_t>(n), &got);
  if (FAILED(hr)) return hr;
  *same = got == n && std::memcmp(scratch->data(), data, n) == 0;
  return S_OK;
}

// Copies everything from `fd` into `stream`, in large writes. A stream that already holds
// `old_size` bytes keeps the start it shares with the source: those bytes are compared,
// not written, so putting a file again after appending to it, or unchanged, writes only
// what differs (a 16 MiB stream one byte longer costs one small write, not 16 MiB and
// their sync). From the first difference on, the stream is cut there and written as a
// new one. *read_error receives errno when the source failed (the status is then S_FALSE).
HRESULT CopyIn(int fd, IStream* stream, std::uint64_t old_size, Progress* progress,
               int* read_error) {
  struct stat st {};
  // Only a pipe, a terminal or a socket can stall: those are waited for with poll, so that a
  // stop signal is seen at once.
  const bool can_stall = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
  std::vector<unsigned char> buffer(kCopyBuffer);
  std::vector<unsigned char> scratch;
  std::size_t held = 0;
  std::uint64_t at = 0;  // bytes of the stream that are final
  bool matching = old_size > 0;
  // Ends the comparing: what follows `at` is written anew, so the old rest goes.
  auto diverge = [&]() -> HRESULT {
    matching = false;
    HRESULT hr = stream->SetSize(at);
    if (SUCCEEDED(hr)) hr = stream->Seek(static_cast<std::int64_t>(at), STREAM_SEEK_SET, nullptr);
    return hr;
  };
  for (bool end = false; !end;) {
    if (StopSignal() != 0) return kStopped;
    if (can_stall) {
      const Wake wake = WaitFor(fd, 250);
      if (wake == Wake::kStopped) return kStopped;
      if (wake == Wake::kTimeout) {
        progress->Tick();
        continue;
      }
    }
    if (!can_stall && held == 0) {
      if (const std::uint64_t hole = SkipHole(fd); hole > 0) {
        HRESULT hr = matching ? diverge() : S_OK;
        if (SUCCEEDED(hr)) hr = SkipZeros(stream, &at, hole);
        if (FAILED(hr)) return hr;
        progress->Add(hole);
        continue;
      }
    }
    const ssize_t n = ::read(fd, buffer.data() + held, buffer.size() - held);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      *read_error = errno;
      return S_FALSE;
    }
    end = n == 0;
    held += static_cast<std::size_t>(n);
    progress->Add(static_cast<std::uint64_t>(n));
    if (held == buffer.size() || (end && held > 0)) {
      std::size_t from = 0;  // bytes of the buffer the stream already holds
      if (matching) {
        const std::size_t m =
            static_cast<std::size_t>(std::min<std::uint64_t>(held, old_size - at));
        bool same = false;
        if (HRESULT hr = Holds(stream, buffer.data(), m, &scratch, &same); FAILED(hr)) return hr;
        if (same) {
          from = m;
          at += m;
          if (from < held) matching = false;  // the source goes on past the old end
        } else if (HRESULT hr = diverge(); FAILED(hr)) {
          return hr;
        }
      }
      if (from < held) {
        const unsigned char* rest = buffer.data() + from;
        const std::size_t k = held - from;
        HRESULT hr = AllZero(rest, k) ? SkipZeros(stream, &at, k) : WriteAll(stream, &at, rest, k);
        if (FAILED(hr)) return hr;
      }
      held = 0;
    }
  }
  // The source ended within the old content: the rest of it goes.
  if (matching && at != old_size) return stream->SetSize(at);
  return S_OK;
}

}  // namespace

FILETIME Now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // FILETIME counts 100 ns from 1601; Unix time from 1970, 11644473600 seconds later.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(ts.tv_sec) + 11644473600u) * 10000000u +
                              static_cast<std::uint64_t>(ts.tv_nsec) / 100;
  FILETIME t;
  t.dwLowDateTime = static_cast<std::uint32_t>(ticks);
  t.dwHighDateTime = static_cast<std::uint32_t>(ticks >> 32);
  return t;
}

HRESULT FillStream(IStorage* parent, const std::u16string& name, bool exists, int fd,
                   Progress* progress, int* read_error) {
  Ref<IStream> stream;
  HRESULT hr;
  std::uint64_t old_size = 0;
  if (exists) {
    // Rewritten in place: the entry, with its name and facts, stays the same.
    hr = parent->OpenStream(name.c_str(), nullptr, kWrite, 0, stream.Out());
    STATSTG stat{};
    if (SUCCEEDED(hr)) hr = stream->Stat(&stat, STATFLAG_NONAME);
    if (SUCCEEDED(hr)) old_size = stat.cbSize;
  } else {
    hr = parent->CreateStream(name.c_str(), kWrite, 0, 0, stream.Out());
  }
  if (FAILED(hr)) return hr;
  return CopyIn(fd, stream.get(), old_size, progress, read_error);
}

HRESULT CheckRoomFor(const std::string& file, std::uint64_t bytes) {
  // Far from the limit there is nothing to tell, and reading the file's layout (every FAT
  // sector) would cost more than a small change does. The margin covers the new table
  // sectors the bytes need.
  struct stat st {};
  if (bytes == 0 ||
      (::stat(file.c_str(), &st) == 0 &&
       static_cast<std::uint64_t>(st.st_size) + bytes + bytes / 64 + (1u << 20) < kVersion3Limit))
    return S_OK;
  std::u16string name;
  StgFileInfo info;
  if (!FileName16(file, &name) || FAILED(StgReadFileInfo(name.c_str(), &info)) ||
      info.major_version != 3 || info.sector_size == 0)
    return S_OK;  // nothing to tell in advance: the engine decides as it writes
  const std::uint64_t limit = kVersion3Limit / info.sector_size - 1;  // sectors after the header
  const std::uint64_t room =
      info.free_sectors + (limit > info.sector_count ? limit - info.sector_count : 0);
  return bytes / info.sector_size > room ? STG_E_DOCFILETOOLARGE : S_OK;
}

int FailTooLarge(const std::string& file, const std::string& path) {
  return FailWith(file,
                  Quoted(path) + ": a version-3 file cannot grow past 2 GiB; nothing was changed");
}

}  // namespace stgtool
