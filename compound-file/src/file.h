// The engine's view of the bytes under a compound file: positioned reads and writes, size,
// sync and locking. The document owns exactly one File and calls it from one thread.
//
// Implementations: a POSIX file (posix_file.cpp), an in-memory file and a fault-injecting
// wrapper (memory_file.h, fault_file.h) for tests, fuzzing and crash drivers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "status.h"

namespace cf {

class File {
 public:
  virtual ~File() = default;

  // Reads up to n bytes at offset into buf; *got receives the count (short only at the end
  // of the file). kReadFault on an I/O error.
  virtual Status ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::size_t* got) = 0;
  // Writes all n bytes at offset, extending the file if needed. kMediumFull when the
  // device is full, kWriteFault on another I/O error; the bytes written before the failure
  // may or may not have reached the file.
  virtual Status WriteAt(std::uint64_t offset, const void* buf, std::size_t n) = 0;
  // Makes the bytes of [offset, offset+n) read as zeros without changing the size (punches
  // a hole where the file system can, writes zeros otherwise).
  virtual Status Zero(std::uint64_t offset, std::size_t n);
  virtual Status Size(std::uint64_t* size) = 0;
  // Cuts or extends (with zeros) the file to `size` bytes.
  virtual Status SetSize(std::uint64_t size) = 0;
  // Makes everything written so far durable.
  virtual Status Sync() = 0;
  // Asks for [offset, offset+n) (n == 0: to the end of the file) to start going to the device
  // now, without waiting, so that a later Sync has less left to wait for. Only a hint:
  // nothing to report, nothing promised.
  virtual void StartWriteback(std::uint64_t /*offset*/, std::size_t /*n*/) {}
  // The absolute path, or empty for files without one.
  virtual std::string Path() const { return std::string(); }
};

// Opens (or creates) a file on disk. `writable` opens it for writing (kAccessDenied when
// the file or its folder does not allow that). A writable open takes an exclusive lock for
// the File's lifetime (an open file description lock, fcntl F_OFD_SETLK: per open, across
// threads and processes) and gives kShareViolation at once while another writable open
// holds it. A read-only open takes no lock: it never keeps a writer out, and a writer never
// keeps it out; the bytes may then change under it, which the document notices by the
// header's commit counter (see compound_file.h). kCreateOrOpen opens the file as it is
// (or makes it): the caller cuts it once it holds the lock (CompoundFile::Create does, after
// reading the commit counter to go on from).
enum class CreateMode { kOpenExisting, kCreateNew, kCreateOrOpen };
Status OpenPosixFile(const std::string& path, bool writable, CreateMode mode,
                     std::unique_ptr<File>* out);
// Creates a new, unnamed-by-the-caller temporary file in TMPDIR (or /tmp), locked
// exclusively; the file is removed from disk when the File is destroyed.
Status CreateTempPosixFile(std::unique_ptr<File>* out);

}  // namespace cf
