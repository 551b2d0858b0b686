// TVNStgStream: a compound-file stream under the TStream contract.
#include "storage-library/stream.h"

#include <limits>
#include <string>

TVNStgStream::TVNStgStream(std::unique_ptr<TVNStgStorage> storage, IStream* stream)
    : mStorage(std::move(storage)), mStream(stream) {}

TVNStgStream::~TVNStgStream() {
  // The stream's handle goes before any storage on its path.
  if (mStream != nullptr) {
    mStream->Release();
    mStream = nullptr;
  }
  mStorage.reset();
}

std::int32_t TVNStgStream::Read(void* buffer, std::int32_t count) {
  // A negative count would reach the service as a count of about 4 GiB.
  if (buffer == nullptr || count < 0) return 0;
  std::uint32_t done = 0;
  StgCheckCode(mStream->Read(buffer, static_cast<std::uint32_t>(count), &done));
  return static_cast<std::int32_t>(done);
}

std::int32_t TVNStgStream::Write(const void* buffer, std::int32_t count) {
  if (buffer == nullptr || count < 0) return 0;
  std::uint32_t done = 0;
  StgCheckCode(mStream->Write(buffer, static_cast<std::uint32_t>(count), &done));
  return static_cast<std::int32_t>(done);
}

std::int32_t TVNStgStream::Seek(std::int32_t offset, std::uint16_t origin) {
  if (origin > STREAM_SEEK_END) StgCheckCode(STG_E_INVALIDFUNCTION);
  std::uint64_t position = 0;
  StgCheckCode(mStream->Seek(static_cast<std::int64_t>(offset), origin, &position));
  if (position > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    throw EStreamPositionRange("Stream position " + std::to_string(position) +
                               " is beyond the 32-bit range of Seek");
  return static_cast<std::int32_t>(position);
}
