// The stream content view: the zero-byte test, the hex dump and the adaptor that lets both
// write into the main window's text pane through the TStrings contract.
#pragma once

#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QString>
#include <string>
#include <vector>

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

// What the tree's change handler does with an opened stream: a dump of at most
// kDumpLineLimit lines when it holds a zero byte, otherwise its bytes from the position to
// the end as the whole text (CR LF, CR and LF each end a line). `pane` is not cleared first.
void ShowStreamContents(TStream& stream, TStrings& pane);

// TMemoLines: the TStrings contract over a QPlainTextEdit (the window's Memo1).
//
// The adaptor keeps the lines as the bytes it was given (Get returns them unchanged) and
// shows them in the widget; the widget is not owned and must outlive the adaptor. How bytes
// are shown:
// - lines added one by one (the dump) are read byte for byte as Latin-1, so codes 128 to
//   255 show as the characters with those codes;
// - a whole text set at once (a text stream) is decoded from the locale's encoding, each
//   invalid byte shown as U+FFFD, nothing dropped;
// - a carriage return that ends a line is the line's end and is not drawn; every other
//   control character but tab is drawn as one small square, so the columns stay aligned.
// The update bracket suspends the widget's repainting; closing the last bracket repaints it
// once. If something else changes the widget's text (say a clear() on the widget itself),
// the adaptor takes the widget's text as its lines again.
class TMemoLines : public TStrings {
 public:
  explicit TMemoLines(QPlainTextEdit* memo);
  ~TMemoLines() override;
  TMemoLines(const TMemoLines&) = delete;
  TMemoLines& operator=(const TMemoLines&) = delete;

  int Count() const override;
  std::string Get(int index) const override;
  void Add(const std::string& line) override;
  void Clear() override;

 protected:
  void SetLines(const std::vector<std::string>& lines) override;
  void SetUpdateState(bool updating) override;

 private:
  void SyncFromWidget() const;
  void Render(const QString& text, bool append);

  QPointer<QPlainTextEdit> memo_;
  QMetaObject::Connection watch_;
  mutable std::vector<std::string> lines_;
  mutable bool stale_ = false;  // the widget changed behind the adaptor's back
  bool writing_ = false;        // the adaptor itself is changing the widget
};
