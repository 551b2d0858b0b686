// The TStream contract operations, built on the three primitives only.
#include "platform/tstream.h"

// The second argument of Seek is the origin: 0 the start, 1 the current position, 2 the end.
std::int32_t TStream::Position() {
  return Seek(0, 1);
}

void TStream::SetPosition(std::int32_t p) {
  Seek(p, 0);
}

// Measures by seeking to the end, then puts the position back.
std::int32_t TStream::Size() {
  const std::int32_t position = Seek(0, 1);
  const std::int32_t size = Seek(0, 2);
  Seek(position, 0);
  return size;
}

void TStream::WriteBuffer(const void* buffer, std::int32_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

// Throws on a short read too.
void TStream::ReadBuffer(void* buffer, std::int32_t count) {
  if (count != 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}
