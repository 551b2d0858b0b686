#include "StgTreeView.h"

#include <QCollator>
#include <QIcon>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTreeWidgetItemIterator>

#include "LocaleText.h"

// ---------------------------------------------------------------------------------------
// TImageList

int TImageList::Add(const QPixmap& image) {
  images_.append(image);
  return Count() - 1;
}

QPixmap TImageList::Get(int index) const {
  if (index < 0 || index >= Count()) return QPixmap();
  return images_[index];
}

// ---------------------------------------------------------------------------------------
// Names

int NameCollation(const QString& a, const QString& b) {
  // One fixed locale, not the process's: under the C locale a plain comparison would put
  // every capital before every small letter ("Banana" before "apple").
  static const QCollator collator = [] {
    QCollator c{QLocale(QLocale::English, QLocale::UnitedStates)};
    c.setCaseSensitivity(Qt::CaseSensitive);
    c.setNumericMode(false);
    c.setIgnorePunctuation(false);
    return c;
  }();
  const int order = collator.compare(a, b);
  if (order != 0) return order;
  // The collation ignores some characters (controls such as the \x05 of property-set
  // streams); a tie of different names still gets one fixed order.
  return QString::compare(a, b, Qt::CaseSensitive);
}

// ---------------------------------------------------------------------------------------
// TTreeNode

TTreeNode::TTreeNode(const std::string& text) : text_(text) {
  setText(0, Display(text_));
  setFlags(flags() | Qt::ItemIsEditable);
}

void TTreeNode::SetText(const std::string& text) {
  text_ = text;
  setText(0, Display(text_));
}

void TTreeNode::SetImages(int imageIndex, int selectedIndex) {
  image_index_ = imageIndex;
  selected_index_ = selectedIndex;
  UpdateIcon();
}

int TTreeNode::Level() const {
  int level = 0;
  for (const QTreeWidgetItem* p = parent(); p != nullptr; p = p->parent()) ++level;
  return level;
}

void TTreeNode::SetNote(const QString& note) {
  note_ = note;
  emitDataChanged();
}

QVariant TTreeNode::data(int column, int role) const {
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
    const QVariant name = QTreeWidgetItem::data(column, Qt::DisplayRole);
    return note_.isEmpty() ? name : QVariant(name.toString() + note_);
  }
  return QTreeWidgetItem::data(column, role);
}

bool TTreeNode::operator<(const QTreeWidgetItem& other) const {
  return NameCollation(text(0), other.text(0)) < 0;
}

QString TTreeNode::Display(const std::string& text) {
  return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

std::string TTreeNode::Bytes(const QString& text) {
  return text.toLocal8Bit().toStdString();
}

void TTreeNode::UpdateIcon() {
  auto* view = static_cast<TStgTreeView*>(treeWidget());
  if (view == nullptr || view->Images == nullptr) return;
  // The delegate draws a selected node with the icon's Selected picture, so one icon
  // carries both indices. It asks for the On state for an expanded node: both states get
  // the same pictures, or Qt would pick one of another mode for it.
  QIcon icon;
  const QPixmap normal = view->Images->Get(image_index_);
  const QPixmap selected = view->Images->Get(selected_index_);
  for (const QIcon::State state : {QIcon::Off, QIcon::On}) {
    if (!normal.isNull()) {
      icon.addPixmap(normal, QIcon::Normal, state);
      icon.addPixmap(normal, QIcon::Active, state);
    }
    if (!selected.isNull()) icon.addPixmap(selected, QIcon::Selected, state);
  }
  setIcon(0, icon);
}

// ---------------------------------------------------------------------------------------
// Label editing

// Hands a confirmed label edit to the view instead of writing it into the model, so that
// the view decides whether the node takes the new text.
class TNodeEditDelegate : public QStyledItemDelegate {
 public:
  explicit TNodeEditDelegate(TStgTreeView* view) : QStyledItemDelegate(view), view_(view) {}

  void setModelData(QWidget* editor, QAbstractItemModel* model,
                    const QModelIndex& index) const override {
    (void)model;
    auto* line = qobject_cast<QLineEdit*>(editor);
    // A message box shown while the edit is committed takes the focus from the editor,
    // which asks for a second commit of the same edit: one is enough.
    if (line == nullptr || committing_) return;
    committing_ = true;
    view_->CommitEdit(index, line->text());
    committing_ = false;
  }

 private:
  TStgTreeView* view_;
  mutable bool committing_ = false;
};

// ---------------------------------------------------------------------------------------
// TStgTreeView

TStgTreeView::TStgTreeView(QWidget* parent) : QTreeWidget(parent) {
  setColumnCount(1);
  setHeaderHidden(true);
  setRootIsDecorated(true);
  setSortingEnabled(false);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
  setItemDelegate(new TNodeEditDelegate(this));
}

TTreeNode* TStgTreeView::AddChild(TTreeNode* parent, const std::string& text) {
  auto* node = new TTreeNode(text);
  if (parent != nullptr)
    parent->addChild(node);
  else
    addTopLevelItem(node);
  return node;
}

TTreeNode* TStgTreeView::FirstNode() const {
  return static_cast<TTreeNode*>(topLevelItem(0));
}

TTreeNode* TStgTreeView::Selected() const {
  const QList<QTreeWidgetItem*> selected = selectedItems();
  return selected.isEmpty() ? nullptr : static_cast<TTreeNode*>(selected.first());
}

int TStgTreeView::NodeCount() const {
  int count = 0;
  for (QTreeWidgetItemIterator it(const_cast<TStgTreeView*>(this)); *it != nullptr; ++it) ++count;
  return count;
}

void TStgTreeView::SortAll() {
  sortItems(0, Qt::AscendingOrder);
}

void TStgTreeView::BeginUpdate() {
  if (update_count_++ == 0) setUpdatesEnabled(false);
}

void TStgTreeView::EndUpdate() {
  if (update_count_ == 0) return;
  if (--update_count_ == 0) setUpdatesEnabled(true);  // repaints once
}

bool TStgTreeView::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
  // Qt calls edit() for every click and key press; only these calls open an editor now:
  // the program's own (and the delayed one that follows a click on the selected node), and
  // F2. Only they count as the start of an edit.
  const bool opensNow = trigger == QAbstractItemView::AllEditTriggers ||
                        (trigger == QAbstractItemView::EditKeyPressed &&
                         (editTriggers() & QAbstractItemView::EditKeyPressed));
  if (opensNow && OnEditing && index.isValid() && state() != QAbstractItemView::EditingState) {
    auto* node = static_cast<TTreeNode*>(itemFromIndex(index));
    if (node != nullptr && (node->flags() & Qt::ItemIsEditable)) {
      bool allowEdit = true;
      OnEditing(node, allowEdit);
      if (!allowEdit) return false;
    }
  }
  return QTreeWidget::edit(index, trigger, event);
}

void TStgTreeView::CommitEdit(const QModelIndex& index, const QString& text) {
  auto* node = static_cast<TTreeNode*>(itemFromIndex(index));
  if (node == nullptr) return;
  // A label confirmed unchanged is no rename.
  if (text == node->text(0)) return;
  QString newText = text;
  if (OnEdited && !OnEdited(node, newText)) return;
  node->SetText(TTreeNode::Bytes(newText));
}

void TStgTreeView::drawBranches(QPainter* painter, const QRect& rect,
                                const QModelIndex& index) const {
  const auto hasNextSibling = [](const QModelIndex& i) {
    return i.sibling(i.row() + 1, 0).isValid();
  };
  const int step = indentation();
  const int right = rect.right() + 1;  // where the node's picture begins
  const int middle = rect.top() + rect.height() / 2;
  painter->save();
  QPen pen(QColor(128, 128, 128));
  pen.setStyle(Qt::DotLine);
  painter->setPen(pen);
  // The node's own column: up to its parent (or from its middle for the first top-level
  // node), across to its picture, and on down when a sibling follows.
  int x = right - step / 2 - 1;
  const bool first = !index.parent().isValid() && index.row() == 0;
  painter->drawLine(x, first ? middle : rect.top(), x,
                    hasNextSibling(index) ? rect.bottom() : middle);
  painter->drawLine(x, middle, right - 2, middle);
  // The columns of the ancestors that still have siblings below.
  for (QModelIndex a = index.parent(); a.isValid(); a = a.parent()) {
    x -= step;
    if (hasNextSibling(a)) painter->drawLine(x, rect.top(), x, rect.bottom());
  }
  painter->restore();
  QTreeWidget::drawBranches(painter, rect, index);
}
