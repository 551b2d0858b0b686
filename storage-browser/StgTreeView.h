// The storage tree widget of the main window: a QTreeWidget whose nodes hold only an
// element name and two image indices, with an update bracket that suspends repainting,
// sorting by a fixed locale-aware collation, and hooks for the start and the end of an
// in-place label edit.
#pragma once

#include <QList>
#include <QPixmap>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <functional>
#include <string>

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

// One node of the tree. Its text is the element's name as the library gives it (bytes in
// the locale's encoding), kept as it is so that a node path opens exactly the element the
// node shows, and decoded only for display. Nothing else is attached to a node.
class TTreeNode : public QTreeWidgetItem {
 public:
  explicit TTreeNode(const std::string& text);

  const std::string& Text() const { return text_; }
  void SetText(const std::string& text);

  // The picture shown while the node is not selected and while it is selected.
  int ImageIndex() const { return image_index_; }
  int SelectedIndex() const { return selected_index_; }
  void SetImages(int imageIndex, int selectedIndex);

  TTreeNode* Parent() const { return static_cast<TTreeNode*>(parent()); }
  TTreeNode* Child(int i) const { return static_cast<TTreeNode*>(child(i)); }
  // 0 for a top-level node.
  int Level() const;

  // A note shown after the name (" (read-only)" on the root of a file open for reading
  // only); it is not part of the name.
  void SetNote(const QString& note);

  // Ascending by the names' collation (NameCollation below).
  bool operator<(const QTreeWidgetItem& other) const override;
  // The shown text carries the note; the tooltip shows the whole name and the note, for a
  // label that the tree's width cuts short.
  QVariant data(int column, int role) const override;

  // Bytes of a name to display text and back.
  static QString Display(const std::string& text);
  static std::string Bytes(const QString& text);

 private:
  void UpdateIcon();

  std::string text_;
  QString note_;
  int image_index_ = -1;
  int selected_index_ = -1;
};

// Compares two names: locale-aware and case-distinguishing ("apple" before "Banana",
// "apple" before "Apple"), by one fixed collation so that the order does not depend on the
// locale the program runs in. Negative, zero or positive.
int NameCollation(const QString& a, const QString& b);

class TStgTreeView : public QTreeWidget {
  Q_OBJECT

 public:
  explicit TStgTreeView(QWidget* parent = nullptr);

  // The pictures behind the nodes' image indices; set before nodes are added.
  const TImageList* Images = nullptr;

  // Adds a node with `text` as the last child of `parent`, or as the last top-level node
  // when `parent` is null; the tree owns it.
  TTreeNode* AddChild(TTreeNode* parent, const std::string& text);
  TTreeNode* FirstNode() const;
  // The selected node, or null.
  TTreeNode* Selected() const;
  // Every node of the tree.
  int NodeCount() const;
  // Sorts the top level and the children of every node.
  void SortAll();

  // The update bracket: brackets nest; repainting stops when the first opens and resumes
  // (with one repaint) when the last closes.
  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return update_count_; }

  // Called when the user starts editing a node's label; the edit begins only when the hook
  // leaves `allowEdit` true.
  std::function<void(TTreeNode* node, bool& allowEdit)> OnEditing;
  // Called when the user confirms an edited label with the new text. The node takes the
  // text the hook leaves in `text` only when the hook returns true (it returned normally);
  // otherwise the node keeps its old text.
  std::function<bool(TTreeNode* node, QString& text)> OnEdited;

 protected:
  bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
  // Draws the dotted lines that join each node to its parent and its siblings (styles such
  // as Fusion draw only the expand buttons), then the buttons over them.
  void drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const override;

 private:
  friend class TNodeEditDelegate;
  void CommitEdit(const QModelIndex& index, const QString& text);

  int update_count_ = 0;
};
