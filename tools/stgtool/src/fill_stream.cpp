#include "fill_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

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

// Copies everything from `fd` to the end of `stream`, in large writes. *read_error receives
// errno when the source failed (the status is then S_FALSE).
HRESULT CopyIn(int fd, IStream* stream, Progress* progress, int* read_error,
               const std::uint64_t* scanned_size) {
  // Only a pipe, a terminal or a socket can stall: those are waited for with poll, so that a
  // stop signal is seen at once.
  bool can_stall = false;
  std::uint64_t expected = 0;
  if (scanned_size != nullptr) {
    expected = *scanned_size;
  } else {
    struct stat st {};
    can_stall = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
    expected = static_cast<std::uint64_t>(st.st_size);
  }
  // Sized to a regular source (one byte more, so that its first read can reach the end) and
  // not zeroed: an import copies thousands of small files, and zeroing a 1 MiB buffer for
  // each cost more than the rest of the import together.
  const std::size_t size =
      can_stall
          ? kCopyBuffer
          : static_cast<std::size_t>(std::clamp<std::uint64_t>(expected + 1, 4096, kCopyBuffer));
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
  // A source that fits the buffer is read whole and its zeros are skipped anyway (AllZero):
  // looking for holes would only cost it two more system calls.
  const bool find_holes = !can_stall && size == kCopyBuffer;
  std::size_t held = 0;
  std::uint64_t at = 0;  // the stream's end: it starts empty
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
    if (find_holes && !can_stall && held == 0) {
      if (const std::uint64_t hole = SkipHole(fd); hole > 0) {
        if (HRESULT hr = SkipZeros(stream, &at, hole); FAILED(hr)) return hr;
        progress->Add(hole);
        continue;
      }
    }
    const ssize_t n = ::read(fd, buffer.get() + held, size - held);
    if (n < 0) {
      // A source taken for a regular file that was replaced by one that stalls since (it was
      // opened without blocking) is waited for from now on.
      if (errno == EAGAIN) can_stall = true;
      if (errno == EINTR || errno == EAGAIN) continue;
      *read_error = errno;
      return S_FALSE;
    }
    end = n == 0;
    held += static_cast<std::size_t>(n);
    progress->Add(static_cast<std::uint64_t>(n));
    if (held == size || (end && held > 0)) {
      HRESULT hr = AllZero(buffer.get(), held) ? SkipZeros(stream, &at, held)
                                               : WriteAll(stream, &at, buffer.get(), held);
      if (FAILED(hr)) return hr;
      held = 0;
    }
  }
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
                   Progress* progress, int* read_error, const std::uint64_t* scanned_size) {
  Ref<IStream> stream;
  HRESULT hr;
  if (exists) {
    // Rewritten in place: the entry, with its name and facts, stays the same.
    hr = parent->OpenStream(name.c_str(), nullptr, kWrite, 0, stream.Out());
    if (SUCCEEDED(hr)) hr = stream->SetSize(0);
  } else {
    hr = parent->CreateStream(name.c_str(), kWrite, 0, 0, stream.Out());
  }
  if (FAILED(hr)) return hr;
  return CopyIn(fd, stream.get(), progress, read_error, scanned_size);
}

HRESULT CheckRoomFor(const std::string& file, std::uint64_t bytes) {
  std::u16string name;
  StgFileInfo info;
  if (bytes == 0 || !FileName16(file, &name) || FAILED(StgReadFileInfo(name.c_str(), &info)) ||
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
