/*
 * Keeps a tree of named nodes under a hidden root and presents it to Qt views as a one-column item
 * model. An index carries the raw node pointer and a node caches its own row, so sorted insertion,
 * removal and sorting must renumber siblings before the views hear that the change is done. Notes
 * and built icons live in maps beside the nodes: removing nodes prunes the notes, and a new image
 * list empties the icons. Structural changes sit between Qt's begin and end signals, which a
 * rebuild replaces with one reset.
 */
#include "StgTreeModel.h"

#include <algorithm>

#include "LocaleText.h"
#include "NameOrder.h"

// ---------------------------------------------------------------------------------------
// TImageList

int TImageList::Add(const QPixmap& image) {
  images_.append(image);
  return Count() - 1;
}

// A node's default index of -1 is out of range here and gives a null pixmap, which Icon skips.
QPixmap TImageList::Get(int index) const {
  if (index < 0 || index >= Count()) return QPixmap();
  return images_[index];
}

// ---------------------------------------------------------------------------------------
// TTreeNode

TTreeNode::TTreeNode(std::string text) : text_(std::move(text)), ascii_(IsPrintableAscii(text_)) {}

int TTreeNode::Level() const {
  int level = 0;
  for (const TTreeNode* p = parent_; p != nullptr; p = p->parent_) ++level;
  return level;
}

QString TTreeNode::Display(const std::string& text) {
  return FromLocaleText(text);
}

std::string TTreeNode::Bytes(const QString& text) {
  return ToLocaleText(text);
}

// ---------------------------------------------------------------------------------------
// TStgTreeModel

namespace {

bool Before(const std::unique_ptr<TTreeNode>& a, const std::unique_ptr<TTreeNode>& b) {
  return NameCollationOfBytes(a->Text(), a->IsAscii(), b->Text(), b->IsAscii()) < 0;
}

}  // namespace

TStgTreeModel::TStgTreeModel(QObject* parent) : QAbstractItemModel(parent) {}

TStgTreeModel::~TStgTreeModel() = default;

// Cached icons are keyed by index numbers alone, so they must go when the list behind those
// numbers changes. The list is not owned.
void TStgTreeModel::SetImages(const TImageList* images) {
  images_ = images;
  icons_.clear();
}

TTreeNode* TStgTreeModel::AddChild(TTreeNode* parent, const std::string& text, int imageIndex,
                                   int selectedIndex) {
  TTreeNode* holder = Holder(parent);
  const int row = holder->ChildCount();
  auto node = std::make_unique<TTreeNode>(text);
  // The caller's pointer is stored, not the holder: null marks a top-level node, on which Level,
  // parent and SortChildren rely.
  node->parent_ = parent;
  node->row_ = row;
  node->image_index_ = static_cast<signed char>(imageIndex);
  node->selected_index_ = static_cast<signed char>(selectedIndex);
  if (!rebuilding_) beginInsertRows(IndexOf(parent), row, row);
  holder->children_.push_back(std::move(node));
  ++node_count_;
  if (!rebuilding_) endInsertRows();
  return holder->children_.back().get();
}

// The binary search finds the first sibling that is not before the new name, so a duplicate lands
// ahead of its equals: among names ordered A, C, C a new C takes row 1 and the old ones move to 2
// and 3.
TTreeNode* TStgTreeModel::InsertSorted(TTreeNode* parent, const std::string& text, int imageIndex,
                                       int selectedIndex) {
  TTreeNode* holder = Holder(parent);
  auto& siblings = holder->children_;
  const bool ascii = IsPrintableAscii(text);
  const auto at =
      std::lower_bound(siblings.begin(), siblings.end(), text,
                       [ascii](const std::unique_ptr<TTreeNode>& n, const std::string& t) {
                         return NameCollationOfBytes(n->Text(), n->IsAscii(), t, ascii) < 0;
                       });
  const int row = static_cast<int>(at - siblings.begin());
  auto node = std::make_unique<TTreeNode>(text);
  node->parent_ = parent;
  node->image_index_ = static_cast<signed char>(imageIndex);
  node->selected_index_ = static_cast<signed char>(selectedIndex);
  if (!rebuilding_) beginInsertRows(IndexOf(parent), row, row);
  TTreeNode* added = siblings.insert(at, std::move(node))->get();
  for (std::size_t i = static_cast<std::size_t>(row); i < siblings.size(); ++i)
    siblings[i]->row_ = static_cast<int>(i);
  ++node_count_;
  if (!rebuilding_) endInsertRows();
  return added;
}

void TStgTreeModel::Remove(TTreeNode* node) {
  TTreeNode* parent = node->parent_;
  TTreeNode* holder = Holder(parent);
  const int row = node->row_;
  if (!rebuilding_) beginRemoveRows(IndexOf(parent), row, row);
  // Notes are keyed by node pointer, so those of the whole subtree must go. Each noted node is
  // followed up its parents until the removed node or null turns up; this needs the nodes alive,
  // so it and the count come before the erase.
  for (auto it = notes_.begin(); it != notes_.end();) {
    const TTreeNode* n = it->first;
    while (n != nullptr && n != node) n = n->parent_;
    it = n == node ? notes_.erase(it) : std::next(it);
  }
  node_count_ -= CountNodes(*node);
  auto& siblings = holder->children_;
  siblings.erase(siblings.begin() + row);
  // Later siblings move up by one: removing row 1 of 4 turns rows 2 and 3 into 1 and 2.
  for (std::size_t i = static_cast<std::size_t>(row); i < siblings.size(); ++i)
    siblings[i]->row_ = static_cast<int>(i);
  if (!rebuilding_) endRemoveRows();
}

void TStgTreeModel::Clear() {
  if (!rebuilding_) beginResetModel();
  top_.children_.clear();
  node_count_ = 0;
  notes_.clear();
  if (!rebuilding_) endResetModel();
}

void TStgTreeModel::SetText(TTreeNode* node, const std::string& text) {
  node->text_ = text;
  node->ascii_ = IsPrintableAscii(text);
  const QModelIndex index = IndexOf(node);
  emit dataChanged(index, index);
}

void TStgTreeModel::SetNote(TTreeNode* node, const QString& note) {
  // An empty note drops the entry, so the map holds only nodes with something to show.
  if (note.isEmpty())
    notes_.erase(node);
  else
    notes_[node] = note;
  if (rebuilding_) return;
  const QModelIndex index = IndexOf(node);
  emit dataChanged(index, index);
}

void TStgTreeModel::SortSiblings(TTreeNode* holder, bool recurse) {
  auto& children = holder->children_;
  if (children.size() > 1) {
    // Only the owning pointers move, so node addresses held elsewhere stay good. Names that
    // compare equal keep their earlier order.
    std::stable_sort(children.begin(), children.end(), Before);
    for (std::size_t i = 0; i < children.size(); ++i) children[i]->row_ = static_cast<int>(i);
  }
  if (recurse)
    for (const auto& child : children) SortSiblings(child.get(), true);
}

void TStgTreeModel::SortAll() {
  if (rebuilding_) {
    SortSiblings(&top_, true);
    return;
  }
  // Persistent indices must be remapped between the two layout signals and after row_ is
  // rewritten; each carries its node pointer, so its new row is read from the node.
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  SortSiblings(&top_, true);
  // The views' persistent indices (selection, expanded nodes) follow their nodes.
  for (const QModelIndex& old : persistentIndexList())
    changePersistentIndex(old, createIndex(NodeAt(old)->row_, old.column(), NodeAt(old)));
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void TStgTreeModel::SortChildren(TTreeNode* parent) {
  if (rebuilding_) {
    SortSiblings(Holder(parent), false);
    return;
  }
  const QList<QPersistentModelIndex> parents = {IndexOf(parent)};
  emit layoutAboutToBeChanged(parents, QAbstractItemModel::VerticalSortHint);
  SortSiblings(Holder(parent), false);
  // Deeper nodes need no new index: theirs hold a row within their own parent, which this sort
  // leaves alone.
  for (const QModelIndex& old : persistentIndexList())
    if (NodeAt(old)->parent_ == parent)
      changePersistentIndex(old, createIndex(NodeAt(old)->row_, old.column(), NodeAt(old)));
  emit layoutChanged(parents, QAbstractItemModel::VerticalSortHint);
}

// A second call before EndRebuild does nothing, so the first EndRebuild closes the reset however
// often this was called.
void TStgTreeModel::BeginRebuild() {
  if (rebuilding_) return;
  beginResetModel();
  rebuilding_ = true;
}

void TStgTreeModel::EndRebuild() {
  if (!rebuilding_) return;
  // The flag drops before the reset is announced, so structural changes made by slots that answer
  // it are signalled again.
  rebuilding_ = false;
  endResetModel();
}

int TStgTreeModel::CountNodes(const TTreeNode& node) {
  int count = 1;
  for (const auto& child : node.children_) count += CountNodes(*child);
  return count;
}

// Null and the hidden root both map to the invalid index, Qt's form for the root. The row is taken
// from row_, so it is right only while the siblings are numbered.
QModelIndex TStgTreeModel::IndexOf(const TTreeNode* node) const {
  if (node == nullptr || node == &top_) return QModelIndex();
  return createIndex(node->row_, 0, const_cast<TTreeNode*>(node));
}

TTreeNode* TStgTreeModel::NodeAt(const QModelIndex& index) {
  return static_cast<TTreeNode*>(index.internalPointer());
}

QModelIndex TStgTreeModel::index(int row, int column, const QModelIndex& parent) const {
  if (column != 0 || row < 0) return QModelIndex();
  const TTreeNode* holder = parent.isValid() ? NodeAt(parent) : &top_;
  if (row >= holder->ChildCount()) return QModelIndex();
  return createIndex(row, 0, holder->children_[static_cast<std::size_t>(row)].get());
}

QModelIndex TStgTreeModel::parent(const QModelIndex& child) const {
  if (!child.isValid()) return QModelIndex();
  return IndexOf(NodeAt(child)->parent_);
}

int TStgTreeModel::rowCount(const QModelIndex& parent) const {
  if (parent.column() > 0) return 0;
  return (parent.isValid() ? NodeAt(parent) : &top_)->ChildCount();
}

int TStgTreeModel::columnCount(const QModelIndex&) const {
  return 1;
}

bool TStgTreeModel::hasChildren(const QModelIndex& parent) const {
  return rowCount(parent) > 0;
}

QVariant TStgTreeModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return QVariant();
  TTreeNode* node = NodeAt(index);
  switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole: {
      QString text = TTreeNode::Display(node->text_);
      const auto note = notes_.find(node);
      if (note != notes_.end()) text += note->second;
      return text;
    }
    // The note is left out, so an editor opened on the label does not carry it into the new name.
    case Qt::EditRole:
      return TTreeNode::Display(node->text_);
    case Qt::DecorationRole:
      return Icon(*node);
    default:
      return QVariant();
  }
}

Qt::ItemFlags TStgTreeModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable;
}

// An icon is built once per pair of indices and reused, even when a picture was missing, so the
// image list must be filled before its indices are first drawn. For the pair (2, 3), picture 2
// serves Normal and Active and picture 3 serves Selected.
QIcon TStgTreeModel::Icon(const TTreeNode& node) const {
  if (images_ == nullptr) return QIcon();
  const std::pair<int, int> key(node.image_index_, node.selected_index_);
  const auto cached = icons_.find(key);
  if (cached != icons_.end()) return cached->second;
  // The view draws a selected node with the icon's Selected picture, so one icon carries
  // both indices. It asks for the On state for an expanded node: both states get the same
  // pictures, or Qt would pick one of another mode for it.
  QIcon icon;
  const QPixmap normal = images_->Get(key.first);
  const QPixmap selected = images_->Get(key.second);
  for (const QIcon::State state : {QIcon::Off, QIcon::On}) {
    if (!normal.isNull()) {
      icon.addPixmap(normal, QIcon::Normal, state);
      icon.addPixmap(normal, QIcon::Active, state);
    }
    if (!selected.isNull()) icon.addPixmap(selected, QIcon::Selected, state);
  }
  icons_[key] = icon;
  return icon;
}
