#include "StreamView.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <cstring>

#include "platform/text.h"

namespace {

constexpr std::int32_t kBlockSize = 4096;
// The character column stands in column 18 for every line with bytes in it.
constexpr int kHexColumnWidth = 3 * kDumpBytesPerLine - 1;
constexpr char kControlStandIn = '\x01';
constexpr char kLineEnd = '\r';
// How the pane draws a control character: one small square, in the fixed-pitch font like
// any other character, so the dump's columns stay aligned.
constexpr char16_t kControlGlyph = u'\u25AB';

std::string DumpLine(const unsigned char* bytes, int n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string line;
  line.reserve(kHexColumnWidth + 1 + kDumpBytesPerLine + 1);
  for (int i = 0; i < n; ++i) {
    if (i > 0) line += ' ';
    line += kHex[bytes[i] >> 4];
    line += kHex[bytes[i] & 0x0F];
  }
  line.append(static_cast<size_t>(3 * (kDumpBytesPerLine - n)), ' ');
  line += '|';
  for (int i = 0; i < n; ++i) {
    line += bytes[i] >= 32 ? static_cast<char>(bytes[i]) : kControlStandIn;
  }
  line += kLineEnd;
  return line;
}

bool IsControl(char16_t c) {
  return (c < 0x20 && c != u'\t') || (c >= 0x7F && c <= 0x9F);
}

// Bytes read one for one as Latin-1: codes 128 to 255 show as the characters with those codes.
// The carriage return that ends a dump line is the line's end and is not drawn; any other
// control character is drawn as the square. The soft hyphen is drawn as a hyphen: left to
// itself it takes no room and would shift the rest of the character column.
QString DisplayDumpLine(const std::string& line) {
  QString text = QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size()));
  if (text.endsWith(u'\r')) text.chop(1);
  for (QChar& c : text) {
    if (IsControl(c.unicode())) c = QChar(kControlGlyph);
    if (c == QChar(u'\u00AD')) c = QChar(u'\u2010');
  }
  return text;
}

// The lines of a text decoded in one pass from the locale's encoding, as the library decodes
// element names; each invalid byte, one cut off at the very end included, shows as U+FFFD.
QString DisplayText(const std::vector<std::string>& lines) {
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  QString text = QString::fromStdU16String(NarrowToWide(joined));
  for (QChar& c : text) {
    if (c != u'\n' && IsControl(c.unicode())) c = QChar(kControlGlyph);
  }
  return text;
}

}  // namespace

bool IsBinaryStream(TStream& stream) {
  const std::int32_t start = stream.Position();
  bool result = false;
  unsigned char buffer[kBlockSize];
  std::int32_t got;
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

TMemoLines::TMemoLines(QPlainTextEdit* memo) : memo_(memo), stale_(true) {
  watch_ = QObject::connect(memo_, &QPlainTextEdit::textChanged, memo_, [this] {
    if (!writing_) stale_ = true;
  });
}

TMemoLines::~TMemoLines() {
  QObject::disconnect(watch_);
  // A bracket left open must not leave the pane frozen after the adaptor is gone.
  if (UpdateCount() > 0 && memo_ != nullptr) memo_->setUpdatesEnabled(true);
}

void TMemoLines::SyncFromWidget() const {
  if (!stale_) return;
  stale_ = false;
  lines_.clear();
  const QString text = memo_->toPlainText();
  if (text.isEmpty()) return;
  for (const QString& line : text.split(u'\n')) {
    lines_.push_back(WideToNarrow(line.toStdU16String()));
  }
}

int TMemoLines::Count() const {
  SyncFromWidget();
  return static_cast<int>(lines_.size());
}

std::string TMemoLines::Get(int index) const {
  SyncFromWidget();
  return lines_.at(static_cast<size_t>(index));
}

void TMemoLines::Add(const std::string& line) {
  SyncFromWidget();
  lines_.push_back(line);
  Render(DisplayDumpLine(line), /*append=*/true);
}

void TMemoLines::Clear() {
  lines_.clear();
  stale_ = false;
  Render(QString(), /*append=*/false);
}

void TMemoLines::SetLines(const std::vector<std::string>& lines) {
  lines_ = lines;
  stale_ = false;
  Render(DisplayText(lines_), /*append=*/false);
}

void TMemoLines::Render(const QString& text, bool append) {
  writing_ = true;
  if (!append) {
    memo_->setPlainText(text);
  } else {
    // One block per line: a new block unless this is the document's first line. Written
    // through a cursor of its own so the view keeps showing the top of the pane.
    QTextCursor cursor(memo_->document());
    cursor.movePosition(QTextCursor::End);
    if (lines_.size() > 1) cursor.insertBlock();
    cursor.insertText(text);
  }
  writing_ = false;
}

void TMemoLines::SetUpdateState(bool updating) {
  memo_->setUpdatesEnabled(!updating);
  if (!updating) memo_->viewport()->update();
}
