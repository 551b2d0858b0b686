// hexdump: a stream's bytes as offset, 16 bytes in hex and their printable characters, the
// layout of `hexdump -C`.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "common.h"
#include "names.h"

namespace stgtool {
namespace {

// A decimal number, or a hexadecimal one after "0x".
bool ParseCount(const std::string& text, std::uint64_t* out) {
  // strtoull itself would skip a leading space and accept a sign, turning "-1" into
  // 18446744073709551615, so such text is refused before it gets there.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  // The size test leaves a bare "0x" as decimal; strtoull then stops at the 'x' and the text is
  // refused below.
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* digits = text.c_str() + (hex ? 2 : 0);
  if (!std::isxdigit(static_cast<unsigned char>(*digits))) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(digits, &end, hex ? 16 : 10);
  // errno catches a value past 64 bits, and the end pointer catches trailing text: "12k" stops at
  // 'k' and fails.
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// Gathers bytes into lines of 16 whatever the sizes of the pieces given to Add, so a line may span
// two reads. Finish must come once, after the last Add.
class Dumper {
 public:
  explicit Dumper(std::uint64_t offset) : offset_(offset) {}

  void Add(const unsigned char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      line_[fill_++] = data[i];
      if (fill_ == 16) Flush();
    }
  }

  // The last, partial line and the offset of the end. Nothing at all for no bytes.
  void Finish() {
    if (fill_ > 0) Flush();
    if (any_) std::printf("%08" PRIx64 "\n", offset_);
  }

 private:
  void Flush() {
    // A full line equal to the one before shows as one '*' for the whole run.
    if (fill_ == 16 && had_full_ && std::memcmp(line_, previous_, 16) == 0) {
      // For 64 equal bytes the line at 00000000 is printed, the second gives '*', the next two
      // give nothing, and Finish prints 00000040.
      if (!squeezing_) std::printf("*\n");
      squeezing_ = true;
    } else {
      squeezing_ = false;
      char text[80];
      int n = std::snprintf(text, sizeof text, "%08" PRIx64 " ", offset_);
      for (size_t i = 0; i < 16; ++i) {
        if (i == 8) text[n++] = ' ';
        // Places without a byte are filled with three spaces, so the text column of a short last
        // line stays aligned.
        if (i < fill_)
          n += std::snprintf(text + n, sizeof text - n, " %02x", line_[i]);
        else
          n += std::snprintf(text + n, sizeof text - n, "   ");
      }
      n += std::snprintf(text + n, sizeof text - n, "  |");
      for (size_t i = 0; i < fill_; ++i)
        text[n++] = line_[i] >= 0x20 && line_[i] < 0x7F ? static_cast<char>(line_[i]) : '.';
      text[n++] = '|';
      text[n] = '\0';
      std::printf("%s\n", text);
    }
    if (fill_ == 16) {
      std::memcpy(previous_, line_, 16);
      had_full_ = true;
    }
    // The offset moves on for squeezed lines too, so the next printed line shows its true
    // position.
    offset_ += fill_;
    any_ = true;
    fill_ = 0;
  }

  std::uint64_t offset_;
  unsigned char line_[16] = {};
  unsigned char previous_[16] = {};
  size_t fill_ = 0;
  // Without this, 16 leading zero bytes would equal the zeros previous_ starts with and be
  // squeezed away.
  bool had_full_ = false;
  bool squeezing_ = false;
  bool any_ = false;
};

}  // namespace

int RunHexdump(const Args& args) {
  const std::string& file = args.positional[0];
  std::uint64_t count = UINT64_MAX;
  std::uint64_t offset = 0;
  auto n = args.values.find("-n");
  if (n != args.values.end() && !ParseCount(n->second, &count))
    return UsageError("hexdump", "bad count " + Quoted(n->second));
  auto s = args.values.find("-s");
  if (s != args.values.end() && !ParseCount(s->second, &offset))
    return UsageError("hexdump", "bad offset " + Quoted(s->second));
  Ref<IStorage> root;
  Ref<IStream> stream;
  PathArg path;
  int status = OpenStreamArg("hexdump", file, args.positional[1], &root, &stream, &path);
  if (status != kExitOk) return status;
  // Seek takes a signed distance, so a larger offset is capped instead of turning negative.
  HRESULT hr = stream->Seek(static_cast<std::int64_t>(std::min<std::uint64_t>(offset, INT64_MAX)),
                            STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return Fail(file, hr, path.text);

  Dumper dumper(offset);
  std::vector<unsigned char> buffer(64 * 1024);
  while (count > 0) {
    // With -n 70000 the reads ask for 65536 and then 4464 bytes; without -n, count starts so high
    // that the end of the stream stops the loop.
    std::uint32_t want = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, buffer.size()));
    std::uint32_t got = 0;
    hr = stream->Read(buffer.data(), want, &got);
    if (FAILED(hr)) return Fail(file, hr, path.text);
    if (got == 0) break;
    dumper.Add(buffer.data(), got);
    count -= got;
  }
  dumper.Finish();
  return kExitOk;
}

}  // namespace stgtool
