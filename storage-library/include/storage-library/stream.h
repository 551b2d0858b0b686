// TVNStgStream: an open stream of a compound file under the run-time library's TStream
// contract (Position, Size, WriteBuffer, loading text...). Made only by
// TVNStgStorage::CreateStream and OpenStream.
//
// Ownership: the stream owns the service's stream handle and a storage object for the
// storage that contains it, and through that object's chain every ancestor storage. While
// the stream lives, its storages and the file stay open, whatever the caller does with its
// own storage objects. Destroying the stream releases the stream handle first, then frees
// the storage object.
//
// No buffering: each Read, Write and Seek is one service call. Failures of the service raise
// EVNStgException ("STG: " and the status's text); the stream stays usable and must still be
// freed.
#pragma once

#include <cstdint>
#include <memory>

#include "compound-file/storage.h"
#include "platform/tstream.h"
#include "storage-library/storage.h"

// Raised by TVNStgStream::Seek when the new position is 2^31 or more and so cannot be
// returned as a 32-bit position. Not an EVNStgException: the service did not fail, the
// position was moved, and only the 32-bit interface cannot report it.
class EStreamPositionRange : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

class TVNStgStream : public TStream {
 public:
  // Takes over the caller's reference to `stream` and the ownership of `storage`.
  TVNStgStream(std::unique_ptr<TVNStgStorage> storage, IStream* stream);
  ~TVNStgStream() override;
  TVNStgStream(const TVNStgStream&) = delete;
  TVNStgStream& operator=(const TVNStgStream&) = delete;

  // Reads up to `count` bytes at the position; returns the number read (fewer near the
  // end, 0 at the end). A null buffer gives 0 without asking the service, whatever the
  // count; so does a negative count.
  std::int32_t Read(void* buffer, std::int32_t count) override;
  // Writes `count` bytes at the position, growing the stream; returns the number written.
  // A null buffer or a negative count gives 0 without asking the service.
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  // Moves the position by `offset` (sign-extended) from the start (origin 0), the current
  // position (1) or the end (2) and returns the new position. A position before the start
  // is refused by the service (EVNStgException). A new position of 2^31 or more raises
  // EStreamPositionRange; an origin other than 0, 1 or 2 raises EVNStgException with
  // STG_E_INVALIDFUNCTION without asking the service.
  std::int32_t Seek(std::int32_t offset, std::uint16_t origin) override;

  // The service's handle, lent (valid while the stream lives).
  IStream* StreamIntf() const { return mStream; }
  // The object of the storage that contains this stream, owned by the stream.
  const TVNStgStorage& Storage() const { return *mStorage; }

 private:
  std::unique_ptr<TVNStgStorage> mStorage;
  IStream* mStream;
};
