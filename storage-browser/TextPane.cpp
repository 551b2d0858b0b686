#include "TextPane.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

#include "LocaleText.h"

namespace {

// The space between the frame and the text.
constexpr int kMargin = 2;
// A new text's first piece, laid out at once: more than a pane of the longest rows.
constexpr std::size_t kFirstPiece = 64 * 1024;
// Then slices of this many milliseconds, between the user's events, in steps of this size.
constexpr qint64 kSliceMs = 8;
constexpr std::size_t kStep = 256 * 1024;

}  // namespace

TTextPane::TTextPane(QWidget* parent) : QAbstractScrollArea(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport()->setCursor(Qt::IBeamCursor);
  connect(verticalScrollBar(), &QScrollBar::valueChanged, viewport(),
          qOverload<>(&QWidget::update));
  layout_timer_ = new QTimer(this);
  layout_timer_->setSingleShot(true);
  connect(layout_timer_, &QTimer::timeout, this, &TTextPane::LayOutSlice);
  Relayout();
}

const TPaneText& TTextPane::Text() {
  FinishLayout();
  return text_;
}

void TTextPane::FinishLayout() {
  if (text_.Finished()) return;
  layout_timer_->stop();
  text_.Finish();
  UpdateScrollBar();
  viewport()->update();
}

void TTextPane::LayOutSlice() {
  QElapsedTimer clock;
  clock.start();
  while (!text_.Advance(kStep) && clock.elapsed() < kSliceMs) {
  }
  UpdateScrollBar();
  // Rows that were still being laid out may be in view.
  viewport()->update();
  if (!text_.Finished()) layout_timer_->start(0);
}

void TTextPane::Clear() {
  layout_timer_->stop();
  text_.Clear();
  Changed();
}

void TTextPane::AddLine(const std::string& line) {
  FinishLayout();
  text_.SetColumns(Columns());
  text_.AddLine(line);
  // The view keeps showing what it showed (the top, as a rule).
  UpdateScrollBar();
  viewport()->update();
  emit TextChanged();
}

void TTextPane::SetText(TPaneText::TBytes text) {
  layout_timer_->stop();
  text_.Clear();
  text_.SetColumns(Columns());
  text_.SetText(std::move(text));
  // The rows that fill the pane at once; the rest between events.
  text_.Advance(kFirstPiece);
  Changed();
  if (!text_.Finished()) layout_timer_->start(0);
}

void TTextPane::SetText(const std::string& text) {
  SetText(TPaneText::TBytes(text.begin(), text.end()));
}

void TTextPane::setPlainText(const QString& text) {
  SetText(ToLocaleText(text));
}

void TTextPane::Changed() {
  anchor_ = cursor_ = TPaneText::TPosition();
  UpdateScrollBar();
  verticalScrollBar()->setValue(0);
  viewport()->update();
  emit TextChanged();
}

double TTextPane::CellWidth() const {
  return std::max(1.0, QFontMetricsF(font()).horizontalAdvance(QLatin1Char('M')));
}

int TTextPane::RowHeight() const {
  return std::max(1, QFontMetrics(font()).lineSpacing());
}

int TTextPane::VisibleRows() const {
  return std::max(1, (contentsRect().height() - 2 * kMargin) / RowHeight());
}

int TTextPane::Columns() const {
  // From the pane's own size, which it has also before it is first shown; the scroll bar is
  // always there.
  const int width = contentsRect().width() - verticalScrollBar()->sizeHint().width() - 2 * kMargin;
  return std::max(1, static_cast<int>(std::floor(width / CellWidth())));
}

int TTextPane::FirstVisibleRow() const {
  return verticalScrollBar()->value();
}

void TTextPane::Relayout() {
  text_.SetColumns(Columns());
  UpdateScrollBar();
  viewport()->update();
}

void TTextPane::UpdateScrollBar() {
  const int visible = VisibleRows();
  QScrollBar* bar = verticalScrollBar();
  bar->setRange(0, std::max(0, text_.RowCount() - visible));
  bar->setPageStep(visible);
  bar->setSingleStep(1);
}

void TTextPane::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  Relayout();
}

void TTextPane::changeEvent(QEvent* event) {
  QAbstractScrollArea::changeEvent(event);
  if (event->type() == QEvent::FontChange) Relayout();
}

void TTextPane::paintEvent(QPaintEvent*) {
  QPainter painter(viewport());
  painter.setFont(font());
  const double cell = CellWidth();
  const int height = RowHeight();
  const int ascent = QFontMetrics(font()).ascent();
  const int first = FirstVisibleRow();
  const int last = std::min(text_.RowCount(), first + VisibleRows() + 1);
  const TPaneText::TPosition from = std::min(anchor_, cursor_);
  const TPaneText::TPosition to = std::max(anchor_, cursor_);
  const QPalette& colours = palette();
  for (int row = first; row < last; ++row) {
    const int top = kMargin + (row - first) * height;
    const QString shown = text_.RowText(row);
    const QPointF origin(kMargin, top + ascent);
    // The part of the row that is selected, in cells; a selection that goes on past the
    // row's line takes the rest of the row too.
    QRect selected;
    const TPaneText::TPosition begin = text_.RowBegin(row);
    const TPaneText::TPosition end = text_.RowEnd(row);
    const bool lastOfLine = row + 1 >= text_.RowCount() || text_.LineOfRow(row + 1) != begin.Line;
    if (from < to && from <= end && begin <= to && !(from == end && !lastOfLine)) {
      const int left = from <= begin ? 0 : text_.CellInRow(row, from);
      const int right = to >= end ? text_.CellInRow(row, end) : text_.CellInRow(row, to);
      const int x0 = kMargin + static_cast<int>(std::lround(left * cell));
      int x1 = kMargin + static_cast<int>(std::lround(right * cell));
      if (to.Line > begin.Line && lastOfLine) x1 = viewport()->width();
      selected = QRect(x0, top, std::max(0, x1 - x0), height);
    }
    painter.setPen(colours.color(QPalette::Text));
    if (selected.isEmpty()) {
      painter.drawText(origin, shown);
      continue;
    }
    painter.save();
    painter.setClipRegion(QRegion(0, top, viewport()->width(), height) - QRegion(selected));
    painter.drawText(origin, shown);
    painter.restore();
    painter.fillRect(selected, colours.color(QPalette::Highlight));
    painter.save();
    painter.setClipRect(selected);
    painter.setPen(colours.color(QPalette::HighlightedText));
    painter.drawText(origin, shown);
    painter.restore();
  }
}

TPaneText::TPosition TTextPane::PositionAt(const QPoint& point) const {
  if (text_.RowCount() == 0) return {};
  const int offset = point.y() < kMargin ? -1 : (point.y() - kMargin) / RowHeight();
  const int row = std::clamp(FirstVisibleRow() + offset, 0, text_.RowCount() - 1);
  const int cell = static_cast<int>(std::lround(std::max(0, point.x() - kMargin) / CellWidth()));
  return text_.PositionInRow(row, cell);
}

QString TTextPane::SelectedText() const {
  return text_.Shown(std::min(anchor_, cursor_), std::max(anchor_, cursor_));
}

void TTextPane::SelectAll() {
  FinishLayout();
  anchor_ = {};
  cursor_ = text_.End();
  viewport()->update();
}

void TTextPane::Copy() const {
  const QString selected = SelectedText();
  if (!selected.isEmpty()) QGuiApplication::clipboard()->setText(selected);
}

void TTextPane::keyPressEvent(QKeyEvent* event) {
  QScrollBar* bar = verticalScrollBar();
  if (event->matches(QKeySequence::SelectAll)) {
    SelectAll();
  } else if (event->matches(QKeySequence::Copy)) {
    Copy();
  } else if (event->matches(QKeySequence::MoveToStartOfDocument)) {
    bar->setValue(bar->minimum());
  } else if (event->matches(QKeySequence::MoveToEndOfDocument)) {
    bar->setValue(bar->maximum());
  } else {
    // The arrows and the page keys scroll; any other key (Escape, an accelerator) is the
    // window's.
    QAbstractScrollArea::keyPressEvent(event);
    return;
  }
  event->accept();
}

void TTextPane::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  cursor_ = PositionAt(event->position().toPoint());
  if (!(event->modifiers() & Qt::ShiftModifier)) anchor_ = cursor_;
  viewport()->update();
}

void TTextPane::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton)) return;
  const QPoint at = event->position().toPoint();
  // Dragging past the top or the bottom scrolls the text on.
  QScrollBar* bar = verticalScrollBar();
  if (at.y() < 0) bar->setValue(bar->value() - 1);
  if (at.y() > viewport()->height()) bar->setValue(bar->value() + 1);
  cursor_ = PositionAt(at);
  viewport()->update();
}

void TTextPane::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // What is selected with the mouse is the desktop's primary selection, where it has one.
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard->supportsSelection() && anchor_ != cursor_)
    clipboard->setText(SelectedText(), QClipboard::Selection);
  event->accept();
}

void TTextPane::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  text_.WordAt(PositionAt(event->position().toPoint()), anchor_, cursor_);
  viewport()->update();
}

void TTextPane::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  QAction* copy = menu.addAction(tr("&Copy"), this, &TTextPane::Copy);
  copy->setEnabled(anchor_ != cursor_);
  menu.addAction(tr("Select &All"), this, &TTextPane::SelectAll);
  menu.exec(event->globalPos());
}
