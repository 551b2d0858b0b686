// The stream content view: the zero-byte test, the hex dump and the adaptor that lets both
// write into the main window's text pane through the TStrings contract.
#pragma once

#include <QPointer>
#include <string>
#include <vector>

#include "TextPane.h"
#include "platform/tstream.h"
#include "platform/tstrings.h"

// Bytes per line of the dump and the line limit the tree's change handler asks for.
inline constexpr int kDumpBytesPerLine = 6;
inline constexpr int kDumpLineLimit = 99;

// True when the bytes from the stream's position to its end hold a zero byte. Reads to the
// end in blocks of 4096 bytes through one fixed buffer (no allocation) and seeks back to the
// position it started from. A read that throws leaves the routine at once, the position
// wherever the failure left it.
bool IsBinaryStream(TStream& stream);

// Appends to `lines` the line "Stream Size = N", then one line per read of up to 6 bytes,
// at most `lineLimit` of them (hex column, fill to column 18, "|", character column with the
// character of code 1 for bytes below 32, a carriage return), and "..." when bytes remain
// after the last line. The lines' update bracket is opened for the whole dump and closed on
// every path, also when a read throws; the lines added before the failure stay.
void HexDumpStream(TStream& stream, TStrings& lines, int lineLimit);

class TMemoLines;

// What the tree's change handler does with an opened stream: a dump of at most
// kDumpLineLimit lines when it holds a zero byte, otherwise its bytes from the position to
// the end as the whole text (CR LF, CR and LF each end a line). `pane` is not cleared first.
void ShowStreamContents(TStream& stream, TStrings& pane);
// The same into the window's pane, reading the stream once: its bytes from the position on
// are read into the pane's memory in pieces of a megabyte and tested there, and become the
// pane's text unless a zero byte turns up, which stops the reading at its piece and gives
// the dump instead. What the pane shows is what the two passes above show; a text is read
// once instead of twice and never copied, and a stream with a zero byte is not read to its
// end.
void ShowStreamContents(TStream& stream, TMemoLines& pane);

// TMemoLines: the TStrings contract over the window's text pane (Memo1, a TTextPane).
//
// The pane keeps the lines as the bytes it was given (Get returns them unchanged): lines
// added one by one (the dump) are shown byte for byte as Latin-1, a whole text (a text
// stream) is decoded from the locale's encoding and taken whole, without a copy per line
// (PaneText.h says how each shows). The update bracket suspends the pane's repainting;
// closing the last bracket repaints it once. The pane is not owned and must outlive the
// adaptor.
class TMemoLines : public TStrings {
 public:
  explicit TMemoLines(TTextPane* pane);
  ~TMemoLines() override;
  TMemoLines(const TMemoLines&) = delete;
  TMemoLines& operator=(const TMemoLines&) = delete;

  int Count() const override;
  std::string Get(int index) const override;
  void Add(const std::string& line) override;
  void Clear() override;

  // Makes `text` the whole text at once, taken over as it is.
  void SetWholeText(TPaneText::TBytes text);

 protected:
  void SetLines(const std::vector<std::string>& lines) override;
  void SetUpdateState(bool updating) override;

 private:
  QPointer<TTextPane> pane_;
};
