// TTextPane: the main window's read-only text pane for the selected stream (Memo1). It shows
// a TPaneText in the window's fixed-pitch font, wrapping long lines at its width, with a
// vertical scroll bar only. It lays out the rows of a new text that fill the pane at once
// and the rest in slices of a few milliseconds between the user's events (the scroll bar
// grows meanwhile), and draws only the rows in view, so that no stream, however large or
// long its lines, makes the window wait. The user selects text with the mouse (a double
// click takes a word, Shift extends), selects all with Ctrl+A and copies with Ctrl+C or the
// context menu; the keys that move through a text scroll it.
#pragma once

#include <QAbstractScrollArea>
#include <QString>
#include <QTimer>

#include "PaneText.h"

class TTextPane : public QAbstractScrollArea {
  Q_OBJECT

 public:
  explicit TTextPane(QWidget* parent = nullptr);

  // The text, laid out whole first.
  const TPaneText& Text();
  void Clear();
  void AddLine(const std::string& line);
  void SetText(TPaneText::TBytes text);
  void SetText(const std::string& text);
  // As QPlainTextEdit has them: the shown text, lines joined by "\n", and a text to show
  // (in the locale's encoding, as a whole text).
  QString toPlainText() { return Text().ShownAll(); }
  void setPlainText(const QString& text);
  bool isReadOnly() const { return true; }
  // The rows of the whole text in the pane's width, and the first one in view.
  int RowCount() { return Text().RowCount(); }
  int FirstVisibleRow() const;
  // The text is still being laid out between events.
  bool LayingOut() const { return !text_.Finished(); }
  // What is selected, as copying would give it.
  QString SelectedText() const;
  void SelectAll();
  void Copy() const;

 signals:
  // The text changed (set, cleared or added to).
  void TextChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  double CellWidth() const;
  int RowHeight() const;
  int VisibleRows() const;
  // The cells of a row at the pane's width.
  int Columns() const;
  void Relayout();
  void UpdateScrollBar();
  TPaneText::TPosition PositionAt(const QPoint& point) const;
  void Changed();
  // Lays out a slice of the text and, while some is left, asks for the next.
  void LayOutSlice();
  void FinishLayout();

  TPaneText text_;
  QTimer* layout_timer_;
  TPaneText::TPosition anchor_;  // the selection runs from the anchor to the cursor
  TPaneText::TPosition cursor_;
};
