/*
 * Shows a stream as text or as a hex dump, taking a zero byte as the mark of binary content. For a
 * general line list the stream is scanned to its end, rewound and read again; for the text pane
 * one pass gathers the text and turns to the dump at the first piece holding a zero byte. Both
 * start at the stream's current position. The pane adaptor passes line operations and the
 * switching of repaints on to its widget.
 */
#include "StreamView.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::int32_t kBlockSize = 4096;
constexpr std::size_t kReadPiece = std::size_t{1} << 20;
// The character column stands in column 18 for every line with bytes in it.
constexpr int kHexColumnWidth = 3 * kDumpBytesPerLine - 1;
constexpr char kControlStandIn = '\x01';
constexpr char kLineEnd = '\r';

std::string DumpLine(const unsigned char* bytes, int n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string line;
  line.reserve(kHexColumnWidth + 1 + kDumpBytesPerLine + 1);
  for (int i = 0; i < n; ++i) {
    if (i > 0) line += ' ';
    line += kHex[bytes[i] >> 4];
    line += kHex[bytes[i] & 0x0F];
  }
  // Padding brings the bar to one column for every line that holds a byte: with N bytes to a line,
  // N-1 bytes take 3N-4 characters and 3 spaces make it 3N-1. With no bytes the bar stands one
  // column further right.
  line.append(static_cast<size_t>(3 * (kDumpBytesPerLine - n)), ' ');
  line += '|';
  for (int i = 0; i < n; ++i) {
    // Bytes below 32 are replaced, so a line break in the data cannot split the dump line.
    line += bytes[i] >= 32 ? static_cast<char>(bytes[i]) : kControlStandIn;
  }
  line += kLineEnd;
  return line;
}

}  // namespace

bool IsBinaryStream(TStream& stream) {
  const std::int32_t start = stream.Position();
  bool result = false;
  unsigned char buffer[kBlockSize];
  std::int32_t got;
  // Reading goes on after a zero byte is found; only a read that is not a full block ends it, so
  // 8192 bytes take three reads, the last returning 0.
  do {
    got = stream.Read(buffer, kBlockSize);
    if (!result && got > 0 && std::memchr(buffer, 0, static_cast<size_t>(got)) != nullptr) {
      result = true;
    }
  } while (got == kBlockSize);
  stream.SetPosition(start);
  return result;
}

void HexDumpStream(TStream& stream, TStrings& lines, int lineLimit) {
  // A read that throws in the middle of a dump must not leave the pane without repainting.
  TStringsUpdate update(lines);
  lines.Add("Stream Size = " + std::to_string(stream.Size()));
  int count = 0;
  std::int32_t got = kDumpBytesPerLine;
  while (count < lineLimit && got == kDumpBytesPerLine) {
    unsigned char bytes[kDumpBytesPerLine];
    got = stream.Read(bytes, kDumpBytesPerLine);
    // A negative or oversized result is clamped to the buffer and, not being a full line, also
    // ends the loop.
    const int n = got < 0 ? 0 : (got > kDumpBytesPerLine ? kDumpBytesPerLine : got);
    lines.Add(DumpLine(bytes, n));
    ++count;
  }
  if (stream.Position() < stream.Size()) lines.Add("...");
}

void ShowStreamContents(TStream& stream, TStrings& pane) {
  if (IsBinaryStream(stream)) {
    HexDumpStream(stream, pane, kDumpLineLimit);
  } else {
    pane.LoadFromStream(stream);
  }
}

void ShowStreamContents(TStream& stream, TMemoLines& pane) {
  const std::int32_t start = stream.Position();
  const std::int32_t size = stream.Size();
  TPaneText::TBytes text;
  if (size > start) {
    // Room for the whole text at once (table memory is taken only as it is filled).
    text.reserve(static_cast<std::size_t>(size - start));
    for (;;) {
      const std::size_t at = text.size();
      const std::size_t piece = std::min<std::size_t>(kReadPiece, text.capacity() - at);
      if (piece == 0) break;
      // Space is made before the read, within the reserved capacity, and cut back afterwards to
      // the bytes that arrived.
      text.resize(at + piece);
      const std::int32_t got = stream.Read(text.data() + at, static_cast<std::int32_t>(piece));
      text.resize(at + static_cast<std::size_t>(std::max(0, got)));
      if (std::memchr(text.data() + at, 0, text.size() - at) != nullptr) {
        text = TPaneText::TBytes();
        stream.SetPosition(start);
        HexDumpStream(stream, pane, kDumpLineLimit);
        return;
      }
      if (got < static_cast<std::int32_t>(piece)) break;
    }
  } else {
    stream.Read(nullptr, 0);
  }
  TStringsUpdate update(pane);
  pane.SetWholeText(std::move(text));
}

TMemoLines::TMemoLines(TTextPane* pane) : pane_(pane) {}

TMemoLines::~TMemoLines() {
  // A bracket left open must not leave the pane frozen after the adaptor is gone.
  if (UpdateCount() > 0 && pane_ != nullptr) pane_->setUpdatesEnabled(true);
}

int TMemoLines::Count() const {
  return pane_->Text().LineCount();
}

std::string TMemoLines::Get(int index) const {
  return pane_->Text().Line(index);
}

void TMemoLines::Add(const std::string& line) {
  pane_->AddLine(line);
}

void TMemoLines::Clear() {
  pane_->Clear();
}

void TMemoLines::SetLines(const std::vector<std::string>& lines) {
  TPaneText::TBytes text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Breaks go between lines only, so an empty list and a single empty line give the same empty
    // text.
    if (i > 0) text.push_back('\n');
    text.insert(text.end(), lines[i].begin(), lines[i].end());
  }
  pane_->SetText(std::move(text));
}

void TMemoLines::SetWholeText(TPaneText::TBytes text) {
  pane_->SetText(std::move(text));
}

void TMemoLines::SetUpdateState(bool updating) {
  pane_->setUpdatesEnabled(!updating);
  // The repaint is requested after updates are enabled, since Qt ignores update() while they are
  // off.
  if (!updating) pane_->viewport()->update();
}
