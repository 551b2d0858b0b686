// The storage tree's nodes and the item model that shows them.
//
// A node holds only what the tree shows: the element's name (the library's bytes, kept as
// they are so that a node path opens exactly the element the node shows, and decoded only
// for display) and two image indices, which also tell a storage from a stream. No storage
// object or other data is attached to a node. Nodes are small plain objects, so that a file
// of a hundred thousand elements makes a tree of a few megabytes; what Qt shows of them (the
// decoded name, the picture) is made only for the rows on the screen.
//
// The model announces every change to its views (Qt's model signals), except while it is
// rebuilt: between BeginRebuild and EndRebuild nodes are added and sorted silently and the
// views see one reset at the end.
#pragma once

#include <QAbstractItemModel>
#include <QIcon>
#include <QList>
#include <QPixmap>
#include <QString>
#include <map>
#include <memory>
#include <string>
#include <vector>

// ImageList: the tree's pictures, addressed by index. Empty when made; the window adds its
// pictures once.
class TImageList {
 public:
  int Add(const QPixmap& image);
  int Count() const { return static_cast<int>(images_.size()); }
  // The picture at `index`, or a null pixmap when there is none.
  QPixmap Get(int index) const;

 private:
  QList<QPixmap> images_;
};

class TTreeNode {
 public:
  explicit TTreeNode(std::string text);
  TTreeNode(const TTreeNode&) = delete;
  TTreeNode& operator=(const TTreeNode&) = delete;

  // The element's name as the library gives it.
  const std::string& Text() const { return text_; }
  // The name is printable ASCII alone, which orders without decoding (NameOrder.h).
  bool IsAscii() const { return ascii_; }
  // The picture shown while the node is not selected and while it is selected.
  int ImageIndex() const { return image_index_; }
  int SelectedIndex() const { return selected_index_; }

  // Null for a top-level node.
  TTreeNode* Parent() const { return parent_; }
  int ChildCount() const { return static_cast<int>(children_.size()); }
  TTreeNode* Child(int i) const { return children_.at(static_cast<std::size_t>(i)).get(); }
  // The node's place among its parent's children (or among the top-level nodes).
  int Row() const { return row_; }
  // 0 for a top-level node.
  int Level() const;

  // Bytes of a name to display text and back, in the locale's encoding.
  static QString Display(const std::string& text);
  static std::string Bytes(const QString& text);

 private:
  friend class TStgTreeModel;

  std::string text_;
  TTreeNode* parent_ = nullptr;
  std::vector<std::unique_ptr<TTreeNode>> children_;
  int row_ = 0;
  signed char image_index_ = -1;
  signed char selected_index_ = -1;
  bool ascii_ = false;
};

class TStgTreeModel : public QAbstractItemModel {
  Q_OBJECT

 public:
  explicit TStgTreeModel(QObject* parent = nullptr);
  ~TStgTreeModel() override;

  // The pictures behind the nodes' image indices; set before nodes are shown.
  void SetImages(const TImageList* images);

  // --- Structure. Every node belongs to the model; a node pointer stays valid until the
  // node is removed or the model cleared.

  // Adds a node as the last child of `parent`, or as the last top-level node.
  TTreeNode* AddChild(TTreeNode* parent, const std::string& text, int imageIndex,
                      int selectedIndex);
  // Adds a node among the children of `parent` where the names' order puts it, the
  // children being in that order.
  TTreeNode* InsertSorted(TTreeNode* parent, const std::string& text, int imageIndex,
                          int selectedIndex);
  // Removes the node with everything below it.
  void Remove(TTreeNode* node);
  void Clear();
  // A new name for the node, which keeps its place.
  void SetText(TTreeNode* node, const std::string& text);
  // A note shown after the node's name (" (read-only)"); not part of the name.
  void SetNote(TTreeNode* node, const QString& note);

  // Puts the children of every node, and the top level, in the names' order.
  void SortAll();
  // Puts the children of `parent` (the top level for null) in the names' order.
  void SortChildren(TTreeNode* parent);

  // Between these the model only builds: Clear, AddChild and sorting announce nothing, and
  // EndRebuild announces one reset. Brackets do not nest.
  void BeginRebuild();
  void EndRebuild();
  bool Rebuilding() const { return rebuilding_; }

  int NodeCount() const { return node_count_; }
  int TopLevelCount() const { return top_.ChildCount(); }
  TTreeNode* TopLevel(int i) const { return top_.Child(i); }

  QModelIndex IndexOf(const TTreeNode* node) const;
  static TTreeNode* NodeAt(const QModelIndex& index);

  // QAbstractItemModel. The shown text is the decoded name and its note; the tooltip the
  // same, for a label the tree's width cuts short; the edit text the decoded name alone.
  QModelIndex index(int row, int column, const QModelIndex& parent) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent) const override;
  int columnCount(const QModelIndex& parent) const override;
  bool hasChildren(const QModelIndex& parent) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  TTreeNode* Holder(TTreeNode* parent) { return parent != nullptr ? parent : &top_; }
  static void SortSiblings(TTreeNode* holder, bool recurse);
  static int CountNodes(const TTreeNode& node);
  QIcon Icon(const TTreeNode& node) const;

  TTreeNode top_{std::string()};  // holds the top-level nodes; never shown
  int node_count_ = 0;
  bool rebuilding_ = false;
  const TImageList* images_ = nullptr;
  std::map<TTreeNode*, QString> notes_;
  mutable std::map<std::pair<int, int>, QIcon> icons_;
};
