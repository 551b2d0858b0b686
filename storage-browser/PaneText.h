// The text of the stream pane and its layout: lines of bytes, the rows they wrap into at
// the pane's width, and what each row shows.
//
// The pane's font has a fixed pitch, so laying out needs no font: every character takes one
// cell (two for a wide East Asian one), a tab runs to the next multiple of 8 cells, and a
// line wraps after the last space that fits in the row, or, in a word longer than the row,
// at the row's last cell; spaces at the end of a row hang past its edge rather than wrap.
// So the lines and rows of a text are found in one pass over its bytes, without decoding
// them into a second copy, and a row's characters are decoded only when it is drawn.
//
// A whole text is laid out a piece at a time (Advance): the pane lays out the first rows at
// once and the rest between the user's events, so that no text, however large or long its
// lines, holds up the window. The lines and rows found so far are usable meanwhile; Finish
// completes the layout at once for whoever needs all of it.
//
// Two kinds of line: those of a whole text (SetText), decoded from the locale's encoding as
// the library decodes names (each invalid byte shows as U+FFFD), and those added one by one
// (AddLine, the dump's), read byte for byte as Latin-1, so that bytes 128 to 255 show as
// the characters with those codes, and whose final carriage return ends the line unseen.
// Every other control character but the tab shows as one small square, in one cell, so that
// the dump's columns stay aligned.
//
// The bytes and the tables of lines and rows live in table memory (platform/table_memory.h):
// a text of megabytes costs a few page faults, not thousands.
#pragma once

#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/table_memory.h"

class TPaneText {
 public:
  // The bytes of a text, not zeroed when sized: a read fills them.
  using TBytes = std::vector<char, TableAllocator<char>>;

  // A place in the text: a line and a byte offset into it (at a character's start).
  struct TPosition {
    int Line = 0;
    int Offset = 0;
    friend bool operator==(const TPosition&, const TPosition&) = default;
    friend auto operator<=>(const TPosition&, const TPosition&) = default;
  };

  // --- The lines (those laid out so far).
  int LineCount() const { return static_cast<int>(lines_.size()); }
  // The bytes of a line as they were given (a dump line's carriage return included).
  std::string Line(int index) const;
  void Clear();
  // Appends a line read as Latin-1; it is laid out at once. The text must be laid out whole.
  void AddLine(const std::string& line);
  // Makes `text` the whole text: each of CR LF, a lone CR and a lone LF ends a line, and an
  // end at the very end starts no further line. Decoded from the locale's encoding. Nothing
  // is laid out yet.
  void SetText(TBytes text);
  void SetText(const std::string& text);

  // --- The layout.

  // Lays out at most about `bytes` more bytes of the text; true once all of it is laid out.
  bool Advance(std::size_t bytes);
  void Finish() { Advance(static_cast<std::size_t>(-1)); }
  bool Finished() const { return next_ >= bytes_.size() && !in_line_; }
  // The share of the text laid out, from 0 to 1.
  double Progress() const;

  // The width of a row in cells (at least 1). Lays the rows out again when it changes.
  void SetColumns(int columns);
  int Columns() const { return columns_; }
  int RowCount() const { return static_cast<int>(row_start_.size()); }
  // The line that a row belongs to.
  int LineOfRow(int row) const;
  // What a row shows, one character a cell (a tab as the spaces it spans, a wide character
  // once for its two cells), and where the row starts and ends.
  QString RowText(int row) const;
  TPosition RowBegin(int row) const;
  TPosition RowEnd(int row) const;
  // The place in a row nearest to cell boundary `cell` (0 = before the first character).
  TPosition PositionInRow(int row, int cell) const;
  // The cell boundary where `position`, which lies in `row`, stands.
  int CellInRow(int row, const TPosition& position) const;

  // --- The shown text (of the lines laid out).

  // The characters between two places, lines joined by "\n", as the pane shows them (a tab
  // as a tab).
  QString Shown(const TPosition& from, const TPosition& to) const;
  QString ShownAll() const;
  TPosition End() const;
  // The run of characters other than spaces and tabs around `position` in its line.
  void WordAt(const TPosition& position, TPosition& from, TPosition& to) const;

 private:
  struct TLine {
    std::uint32_t Begin;  // into bytes_
    std::uint32_t End;    // the line's bytes end here (a dump line's CR included)
    bool Latin1;
  };
  // One character: its code point, bytes and cells.
  struct TChar {
    char32_t Code;
    int Bytes;
    int Cells;
    bool Space;  // a space or a tab: a place to wrap after
  };
  // Where the layout of the current line stands.
  struct TCursor {
    std::uint32_t At = 0;        // the next byte to lay out
    std::uint32_t RowBegin = 0;  // where the current row began
    std::uint32_t BreakAt = 0;   // after the row's last space; none while RowBegin
    int Cell = 0;                // cells used in the current row
    int CellAtBreak = 0;
  };
  template <typename T>
  using TTable = std::vector<T, TableAllocator<T>>;

  TChar Decode(const TLine& line, std::uint32_t at, int cell) const;
  // The bytes of a line that are shown: a dump line's final CR is not.
  std::uint32_t ShownEnd(const TLine& line) const;
  void StartLine(const TLine& line);
  // Lays out the current line up to `to` (a whole character past it at most).
  void LayOutUpTo(std::uint32_t to);
  std::uint32_t LineEndFrom(std::uint32_t from);
  void AppendShown(QString& out, const TLine& line, std::uint32_t from, std::uint32_t to,
                   bool forRow) const;

  TBytes bytes_;
  TTable<TLine> lines_;
  TTable<std::uint32_t> row_start_;       // per row: where it begins in bytes_
  TTable<std::uint32_t> line_first_row_;  // per line: its first row
  int columns_ = 1;
  bool utf8_ = true;  // the locale's encoding was UTF-8 when the text was set
  // The layout of a whole text: where the next line starts, and the line under way.
  std::uint32_t next_ = 0;
  bool in_line_ = false;
  TCursor cursor_;
  // The next CR and LF at or after the layout's place (the size when none).
  static constexpr std::uint32_t kNotSearched = 0xFFFFFFFF;
  std::uint32_t next_cr_ = kNotSearched;
  std::uint32_t next_lf_ = kNotSearched;
};
