#include "StgTreeView.h"

#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPainter>
#include <QStyledItemDelegate>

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

TStgTreeView::TStgTreeView(QWidget* parent) : QTreeView(parent), model_(new TStgTreeModel(this)) {
  setModel(model_);
  setHeaderHidden(true);
  setRootIsDecorated(true);
  setSortingEnabled(false);
  // Every row is one line of the same font: the view lays out only what it shows.
  setUniformRowHeights(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
  setItemDelegate(new TNodeEditDelegate(this));
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &TStgTreeView::SelectionMoved);
}

TTreeNode* TStgTreeView::AddChild(TTreeNode* parent, const std::string& text, int imageIndex,
                                  int selectedIndex) {
  return model_->AddChild(parent, text, imageIndex, selectedIndex);
}

TTreeNode* TStgTreeView::FirstNode() const {
  return model_->TopLevelCount() > 0 ? model_->TopLevel(0) : nullptr;
}

std::vector<TTreeNode*> TStgTreeView::Nodes() const {
  std::vector<TTreeNode*> out;
  out.reserve(static_cast<std::size_t>(NodeCount()));
  std::vector<TTreeNode*> pending;
  for (int i = model_->TopLevelCount() - 1; i >= 0; --i) pending.push_back(model_->TopLevel(i));
  while (!pending.empty()) {
    TTreeNode* node = pending.back();
    pending.pop_back();
    out.push_back(node);
    for (int i = node->ChildCount() - 1; i >= 0; --i) pending.push_back(node->Child(i));
  }
  return out;
}

TTreeNode* TStgTreeView::Selected() const {
  const QModelIndexList selected = selectionModel()->selectedIndexes();
  return selected.isEmpty() ? nullptr : TStgTreeModel::NodeAt(selected.first());
}

void TStgTreeView::Select(TTreeNode* node) {
  selectionModel()->setCurrentIndex(model_->IndexOf(node), QItemSelectionModel::ClearAndSelect);
}

bool TStgTreeView::IsSelected(const TTreeNode* node) const {
  return node != nullptr && selectionModel()->isSelected(model_->IndexOf(node));
}

bool TStgTreeView::IsExpanded(const TTreeNode* node) const {
  return isExpanded(model_->IndexOf(node));
}

void TStgTreeView::SetExpanded(const TTreeNode* node, bool expanded) {
  setExpanded(model_->IndexOf(node), expanded);
}

QString TStgTreeView::ShownText(const TTreeNode* node) const {
  return model_->data(model_->IndexOf(node), Qt::DisplayRole).toString();
}

QString TStgTreeView::ToolTip(const TTreeNode* node) const {
  return model_->data(model_->IndexOf(node), Qt::ToolTipRole).toString();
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
    bool allowEdit = true;
    OnEditing(TStgTreeModel::NodeAt(index), allowEdit);
    if (!allowEdit) return false;
  }
  return QTreeView::edit(index, trigger, event);
}

void TStgTreeView::CommitEdit(const QModelIndex& index, const QString& text) {
  if (!index.isValid()) return;
  TTreeNode* node = TStgTreeModel::NodeAt(index);
  // A label confirmed unchanged is no rename.
  if (text == TTreeNode::Display(node->Text())) return;
  QString newText = text;
  if (OnEdited && !OnEdited(node, newText)) return;
  model_->SetText(node, TTreeNode::Bytes(newText));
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
  QTreeView::drawBranches(painter, rect, index);
}
