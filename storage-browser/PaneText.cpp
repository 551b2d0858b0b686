/*
 * Lays a text out into lines and wrapped rows over its raw bytes, and turns rows back into
 * characters on demand. SetText just stores the bytes; Advance then opens a line with LineEndFrom
 * and StartLine and lets LayOutUpTo move the cursor along it, adding a row start at each wrap.
 * AddLine does the same for one dump line at once. The queries find a row's line by binary search
 * and decode its bytes again through Decode, which the layout uses too, so that drawing, hit
 * testing and copying agree with the wrapping.
 */
#include "PaneText.h"

#include <langinfo.h>

#include <algorithm>
#include <cstring>
#include <cwchar>

namespace {

constexpr int kTabCells = 8;
constexpr char32_t kReplacement = 0xFFFD;
// How a control character shows: one small square, one cell like any other character.
constexpr char32_t kControlGlyph = 0x25AB;
constexpr char32_t kSoftHyphen = 0xAD;
constexpr char32_t kHyphen = 0x2010;

bool IsControl(char32_t c) {
  return (c < 0x20 && c != U'\t') || (c >= 0x7F && c <= 0x9F);
}

// Characters that a fixed-pitch font draws two cells wide: the wide and full-width ones of
// East Asian scripts.
bool IsWide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
         (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

// One UTF-8 character at `p` (`left` bytes available): its length, or 0 when the bytes there
// are no valid character, which then shows as one U+FFFD for the first byte, as the C
// library's decoder has it (overlong forms, surrogates and codes past U+10FFFF included).
int DecodeUtf8(const unsigned char* p, std::size_t left, char32_t& code) {
  const unsigned char b = p[0];
  int length;
  char32_t c;
  // Narrowing the second byte is enough to reject bad codes: E0 below A0 and F0 below 90 would be
  // overlong, ED above 9F a surrogate, F4 above 8F past U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    c = b & 0x0F;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    c = b & 0x07;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Checked before any further byte is read; a character cut off by the end counts as invalid.
  if (left < static_cast<std::size_t>(length)) return 0;
  if (p[1] < low || p[1] > high) return 0;
  // Each further byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
  c = (c << 6) | (p[1] & 0x3F);
  for (int i = 2; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[i] & 0x3F);
  }
  // Written on success alone, so a caller's preset replacement character survives a failure.
  code = c;
  return length;
}

// A QChar holds 16 bits, so a code from 0x10000 up goes out as a surrogate pair: 0x1F600 becomes
// D83D DE00.
void AppendCode(QString& out, char32_t code) {
  if (code < 0x10000) {
    out += QChar(static_cast<char16_t>(code));
  } else {
    out += QChar(QChar::highSurrogate(code));
    out += QChar(QChar::lowSurrogate(code));
  }
}

// A null QChar means that nothing replaces the character. Code 0 cannot be mistaken for it, since
// it is a control character and gets the square.
QChar Glyph(char32_t code, bool latin1) {
  if (IsControl(code)) return QChar(static_cast<char16_t>(kControlGlyph));
  // Left to itself a soft hyphen takes no room and would shift the dump's character column.
  if (latin1 && code == kSoftHyphen) return QChar(static_cast<char16_t>(kHyphen));
  return QChar();  // the character itself
}

}  // namespace

std::string TPaneText::Line(int index) const {
  const TLine& line = lines_.at(static_cast<std::size_t>(index));
  return std::string(bytes_.data() + line.Begin, line.End - line.Begin);
}

// The width and the encoding flag are kept, so the next text wraps at the same width.
void TPaneText::Clear() {
  // Given back whole: a large text's memory goes with it.
  TBytes().swap(bytes_);
  TTable<TLine>().swap(lines_);
  TTable<std::uint32_t>().swap(row_start_);
  TTable<std::uint32_t>().swap(line_first_row_);
  next_ = 0;
  in_line_ = false;
  cursor_ = TCursor();
  // Positions left from the old text would otherwise pass for line ends in the new one.
  next_cr_ = next_lf_ = kNotSearched;
}

void TPaneText::AddLine(const std::string& line) {
  Finish();
  const auto begin = static_cast<std::uint32_t>(bytes_.size());
  bytes_.insert(bytes_.end(), line.begin(), line.end());
  // Moving the next line's start to the end keeps Finished true, so that Advance does not lay
  // these bytes out a second time.
  next_ = static_cast<std::uint32_t>(bytes_.size());
  lines_.push_back({begin, next_, true});
  StartLine(lines_.back());
  LayOutUpTo(ShownEnd(lines_.back()));
}

void TPaneText::SetText(TBytes text) {
  Clear();
  bytes_ = std::move(text);
  utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}

void TPaneText::SetText(const std::string& text) {
  SetText(TBytes(text.begin(), text.end()));
}

// Returns the nearer of the next CR and LF, or the size. `from` must not go back between calls. In
// "a\rb\nc" the call from 0 finds CR at 1 and LF at 3; from 2 only CR is searched again, giving 5
// for none, and the line ends at 3.
std::uint32_t TPaneText::LineEndFrom(std::uint32_t from) {
  const auto size = static_cast<std::uint32_t>(bytes_.size());
  // Each is searched for again only once the layout has passed it, so that a text without
  // any is searched once, not once a line.
  const auto find = [&](char c, std::uint32_t& next) {
    if (next != kNotSearched && next >= from) return;
    const void* hit = std::memchr(bytes_.data() + from, c, size - from);
    next = hit == nullptr
               ? size
               : static_cast<std::uint32_t>(static_cast<const char*>(hit) - bytes_.data());
  };
  find('\r', next_cr_);
  find('\n', next_lf_);
  return std::min(next_cr_, next_lf_);
}

bool TPaneText::Advance(std::size_t bytes) {
  const auto size = static_cast<std::uint32_t>(bytes_.size());
  std::size_t done = 0;
  while (done < bytes) {
    if (!in_line_) {
      if (next_ >= size) break;
      lines_.push_back({next_, LineEndFrom(next_), false});
      StartLine(lines_.back());
      in_line_ = true;
    }
    const TLine line = lines_.back();
    const std::size_t room = bytes - done;
    // Compared by subtraction, since Finish passes the largest size_t and adding that to the
    // cursor would wrap around.
    const std::uint32_t to =
        line.End - cursor_.At <= room ? line.End : cursor_.At + static_cast<std::uint32_t>(room);
    const std::uint32_t from = cursor_.At;
    LayOutUpTo(to);
    // The extra one also makes each round count, so a long run of empty lines still uses up the
    // budget.
    done += cursor_.At - from + 1;  // an empty line counts too
    if (cursor_.At >= line.End) {
      in_line_ = false;
      next_ = line.End;
      if (next_ < size) {
        // In "a\r\nb" the line ends at 1 and the next starts at 3; taking CR alone would leave LF
        // to make an empty line.
        const bool crlf = bytes_[next_] == '\r' && next_ + 1 < size && bytes_[next_ + 1] == '\n';
        next_ += crlf ? 2 : 1;
      }
    }
  }
  return Finished();
}

double TPaneText::Progress() const {
  if (bytes_.empty()) return 1;
  // Until a line is done next_ still holds its start, so the cursor tells how far the layout is.
  const std::uint32_t at = in_line_ ? cursor_.At : next_;
  return std::min(1.0, static_cast<double>(at) / static_cast<double>(bytes_.size()));
}

// Line ends do not depend on the width, so the lines stay and only the rows are built again.
void TPaneText::SetColumns(int columns) {
  columns = std::max(1, columns);
  if (columns == columns_) return;
  columns_ = columns;
  row_start_.clear();
  line_first_row_.clear();
  // The line under way is left out: laying it out whole here could take long, and Advance will go
  // on with it. Until then there may be fewer rows than before.
  const std::size_t whole = in_line_ ? lines_.size() - 1 : lines_.size();
  for (std::size_t i = 0; i < whole; ++i) {
    StartLine(lines_[i]);
    LayOutUpTo(ShownEnd(lines_[i]));
  }
  // The line under way starts again from its beginning.
  if (in_line_) StartLine(lines_.back());
}

std::uint32_t TPaneText::ShownEnd(const TLine& line) const {
  if (line.Latin1 && line.End > line.Begin && bytes_[line.End - 1] == '\r') return line.End - 1;
  return line.End;
}

// `cell` is counted from the row's start and matters for a tab alone: at cell 3 it takes 5 cells,
// at cell 8 it takes 8.
TPaneText::TChar TPaneText::Decode(const TLine& line, std::uint32_t at, int cell) const {
  const auto b = static_cast<unsigned char>(bytes_[at]);
  if (b < 0x80 || line.Latin1) {
    if (b == '\t') return {U'\t', 1, kTabCells - cell % kTabCells, true};
    return {b, 1, 1, b == ' '};
  }
  char32_t code = kReplacement;
  int length = 1;
  const std::size_t left = ShownEnd(line) - at;
  if (utf8_) {
    const int n =
        DecodeUtf8(reinterpret_cast<const unsigned char*>(bytes_.data()) + at, left, code);
    if (n > 0) length = n;
  } else {
    // A fresh state each time, because decoding may start at any character. Invalid and incomplete
    // sequences keep the replacement and a length of one byte.
    std::mbstate_t state{};
    wchar_t wc = 0;
    const std::size_t n = std::mbrtowc(&wc, bytes_.data() + at, left, &state);
    if (n != static_cast<std::size_t>(-1) && n != static_cast<std::size_t>(-2)) {
      code = static_cast<char32_t>(wc);
      // A length of 0 would leave the callers' loops standing still.
      length = n == 0 ? 1 : static_cast<int>(n);
    }
  }
  return {code, length, IsWide(code) ? 2 : 1, false};
}

// The line's first row is recorded before that row is added, so the table's size is its index.
// Even an empty line gets one row, which LineOfRow relies on.
void TPaneText::StartLine(const TLine& line) {
  line_first_row_.push_back(static_cast<std::uint32_t>(row_start_.size()));
  row_start_.push_back(line.Begin);
  cursor_ = {line.Begin, line.Begin, line.Begin, 0, 0};
}

// Resumes at the saved cursor and stores it back, so a line can be laid out in pieces. With 5
// columns, "ab cdef" reaches "e" with the row full; the row breaks at offset 3, "cd" moves down as
// 2 cells, and the rows are "ab " and "cdef".
void TPaneText::LayOutUpTo(std::uint32_t to) {
  const TLine& line = lines_.back();
  const auto* data = reinterpret_cast<const unsigned char*>(bytes_.data());
  TCursor c = cursor_;
  while (c.At < to) {
    // Plain ASCII, the bulk of most texts, without the general decoding.
    TChar ch;
    const unsigned char b = data[c.At];
    if (b > ' ' && b < 0x7F) {
      ch = {b, 1, 1, false};
    } else {
      ch = Decode(line, c.At, c.Cell);
    }
    if (ch.Space) {
      // Spaces hang past the row's edge; the row may break after them.
      c.Cell += ch.Cells;
      c.At += static_cast<std::uint32_t>(ch.Bytes);
      c.BreakAt = c.At;
      c.CellAtBreak = c.Cell;
      continue;
    }
    // One break may not do: with 5 columns, a space, "abcd" and a wide character first break after
    // the space, then again before the wide one. The test for Cell > 0 lets a character wider than
    // the row have a row of its own instead of looping forever.
    while (c.Cell > 0 && c.Cell + ch.Cells > columns_) {
      if (c.BreakAt > c.RowBegin) {
        c.RowBegin = c.BreakAt;
        // No tab can lie after the break, as a tab is a break itself, so the moved characters keep
        // their widths.
        c.Cell -= c.CellAtBreak;
      } else {
        c.RowBegin = c.At;
        c.Cell = 0;
      }
      row_start_.push_back(c.RowBegin);
      c.BreakAt = c.RowBegin;
    }
    c.Cell += ch.Cells;
    c.At += static_cast<std::uint32_t>(ch.Bytes);
  }
  cursor_ = c;
}

int TPaneText::LineOfRow(int row) const {
  const auto it = std::upper_bound(line_first_row_.begin(), line_first_row_.end(),
                                   static_cast<std::uint32_t>(row));
  return static_cast<int>(it - line_first_row_.begin()) - 1;
}

TPaneText::TPosition TPaneText::RowBegin(int row) const {
  const int line = LineOfRow(row);
  return {line, static_cast<int>(row_start_[static_cast<std::size_t>(row)] -
                                 lines_[static_cast<std::size_t>(line)].Begin)};
}

TPaneText::TPosition TPaneText::RowEnd(int row) const {
  const int line = LineOfRow(row);
  const TLine& l = lines_[static_cast<std::size_t>(line)];
  std::uint32_t end;
  // A wrapped row ends where the next one begins, so spaces hanging past the edge belong to it.
  if (row + 1 < RowCount() && LineOfRow(row + 1) == line)
    end = row_start_[static_cast<std::size_t>(row) + 1];
  else if (in_line_ && line == LineCount() - 1)
    end = cursor_.At;  // the row under way: as far as it is laid out
  else
    end = ShownEnd(l);
  return {line, static_cast<int>(end - l.Begin)};
}

void TPaneText::AppendShown(QString& out, const TLine& line, std::uint32_t from, std::uint32_t to,
                            bool forRow) const {
  // Tabs are expanded as if `from` were at cell 0, so for a row it must be the row's start.
  int cell = 0;
  for (std::uint32_t p = from; p < to;) {
    const TChar ch = Decode(line, p, cell);
    if (ch.Code == U'\t' && forRow) {
      out.append(QString(ch.Cells, u' '));
    } else {
      const QChar glyph = Glyph(ch.Code, line.Latin1);
      if (!glyph.isNull())
        out += glyph;
      else
        AppendCode(out, ch.Code);
    }
    cell += ch.Cells;
    p += static_cast<std::uint32_t>(ch.Bytes);
  }
}

QString TPaneText::RowText(int row) const {
  const TPosition begin = RowBegin(row);
  const TPosition end = RowEnd(row);
  const TLine& line = lines_[static_cast<std::size_t>(begin.Line)];
  QString out;
  AppendShown(out, line, line.Begin + static_cast<std::uint32_t>(begin.Offset),
              line.Begin + static_cast<std::uint32_t>(end.Offset), true);
  return out;
}

// Both sides are doubled to compare with a character's middle without fractions. For a wide
// character at cells 4 to 6, cell 4 gives the place before it and cell 5 the place after.
TPaneText::TPosition TPaneText::PositionInRow(int row, int cell) const {
  const TPosition begin = RowBegin(row);
  const TPosition end = RowEnd(row);
  const TLine& line = lines_[static_cast<std::size_t>(begin.Line)];
  int at = 0;
  for (std::uint32_t p = line.Begin + static_cast<std::uint32_t>(begin.Offset);
       p < line.Begin + static_cast<std::uint32_t>(end.Offset);) {
    const TChar ch = Decode(line, p, at);
    // Nearer the character's left edge than its right one: before it.
    if (2 * cell < 2 * at + ch.Cells) return {begin.Line, static_cast<int>(p - line.Begin)};
    at += ch.Cells;
    p += static_cast<std::uint32_t>(ch.Bytes);
  }
  // Past the last character; in a wrapped row this is also the next row's beginning.
  return end;
}

// The result can exceed the column count when `position` lies among spaces that hang past the
// edge.
int TPaneText::CellInRow(int row, const TPosition& position) const {
  const TPosition begin = RowBegin(row);
  const TLine& line = lines_[static_cast<std::size_t>(begin.Line)];
  const std::uint32_t to = line.Begin + static_cast<std::uint32_t>(position.Offset);
  int cell = 0;
  for (std::uint32_t p = line.Begin + static_cast<std::uint32_t>(begin.Offset); p < to;) {
    const TChar ch = Decode(line, p, cell);
    cell += ch.Cells;
    p += static_cast<std::uint32_t>(ch.Bytes);
  }
  return cell;
}

// The last line counts whole even while its rows are being laid out, as its end is known once it
// is opened.
TPaneText::TPosition TPaneText::End() const {
  if (lines_.empty()) return {};
  const TLine& last = lines_.back();
  return {LineCount() - 1, static_cast<int>(ShownEnd(last) - last.Begin)};
}

QString TPaneText::Shown(const TPosition& from, const TPosition& to) const {
  QString out;
  if (lines_.empty() || !(from < to)) return out;
  for (int i = from.Line; i <= to.Line && i < LineCount(); ++i) {
    const TLine& line = lines_[static_cast<std::size_t>(i)];
    const std::uint32_t begin =
        i == from.Line ? line.Begin + static_cast<std::uint32_t>(from.Offset) : line.Begin;
    const std::uint32_t end =
        i == to.Line ? line.Begin + static_cast<std::uint32_t>(to.Offset) : ShownEnd(line);
    if (i > from.Line) out += u'\n';
    // The end is held between the line's start of copying and its shown end, so a dump line's CR
    // is never copied.
    AppendShown(out, line, begin, std::max(begin, std::min(end, ShownEnd(line))), false);
  }
  return out;
}

QString TPaneText::ShownAll() const {
  return Shown({}, End());
}

// Just after a word the word is still found: in "ab  cd" offset 2 gives 0 to 2, while offset 3,
// between two spaces, gives an empty run. A line out of range gives `position` twice.
void TPaneText::WordAt(const TPosition& position, TPosition& from, TPosition& to) const {
  from = to = position;
  if (position.Line < 0 || position.Line >= LineCount()) return;
  const TLine& line = lines_[static_cast<std::size_t>(position.Line)];
  // Testing single bytes works in UTF-8, where a space or tab byte is never part of a longer
  // character.
  const auto blank = [&](std::uint32_t p) { return bytes_[p] == ' ' || bytes_[p] == '\t'; };
  std::uint32_t begin = line.Begin + static_cast<std::uint32_t>(position.Offset);
  std::uint32_t end = begin;
  const std::uint32_t shownEnd = ShownEnd(line);
  while (begin > line.Begin && !blank(begin - 1)) --begin;
  while (end < shownEnd && !blank(end)) ++end;
  from.Offset = static_cast<int>(begin - line.Begin);
  to.Offset = static_cast<int>(end - line.Begin);
}
