// SHA-256 of a byte stream, for `tree --sha256`. Our own, small: linking a crypto library
// for one digest cost every stgtool start, whatever its command, some 20,000 relocations
// (about 2 ms).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace stgtool {

class Sha256 {
 public:
  Sha256();
  void Update(const unsigned char* data, std::size_t size);
  // The digest as 64 lowercase hexadecimal digits. Ends the hash: no Update after it.
  std::string HexDigest();

 private:
  void Block(const unsigned char* block);

  std::uint32_t state_[8];
  unsigned char pending_[64];
  std::size_t pending_size_ = 0;
  std::uint64_t total_ = 0;  // bytes hashed
};

}  // namespace stgtool
