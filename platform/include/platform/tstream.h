// TStream: the run-time library's abstract byte stream. Descendants implement the three
// primitives; the contract operations below are built on them and on nothing else, so a
// descendant sees exactly the calls listed for each.
#pragma once

#include <cstdint>

#include "platform/exception.h"

// Raised by the contract operations when the stream did less than asked.
class EStreamError : public Exception {
 public:
  using Exception::Exception;
};
class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;  // WriteBuffer uses the message "Stream write error"
};
class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;  // ReadBuffer uses the message "Stream read error"
};

class TStream {
 public:
  virtual ~TStream() = default;

  // The primitives. Read and Write return the number of bytes done; Seek's origin is
  // 0 (from the start), 1 (from the current position) or 2 (from the end) and it returns
  // the new position from the start.
  virtual std::int32_t Read(void* buffer, std::int32_t count) = 0;
  virtual std::int32_t Write(const void* buffer, std::int32_t count) = 0;
  virtual std::int32_t Seek(std::int32_t offset, std::uint16_t origin) = 0;

  // Seek(0, 1).
  std::int32_t Position();
  // Seek(p, 0).
  void SetPosition(std::int32_t p);
  // Seek(0, 1) for the position P, Seek(0, 2) for the size, Seek(P, 0) back.
  std::int32_t Size();
  // Nothing for count 0; otherwise one Write, and EWriteError when it wrote fewer bytes.
  void WriteBuffer(const void* buffer, std::int32_t count);
  // Nothing for count 0; otherwise one Read, and EReadError when it read fewer bytes.
  void ReadBuffer(void* buffer, std::int32_t count);
};
