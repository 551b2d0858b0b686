// The storage tree widget of the main window: a tree view over a TStgTreeModel, with an
// update bracket that suspends repainting, hooks for the start and the end of an in-place
// label edit, and the dotted lines of the platform's tree.
#pragma once

#include <QString>
#include <QTreeView>
#include <functional>
#include <string>
#include <vector>

#include "StgTreeModel.h"

class TStgTreeView : public QTreeView {
  Q_OBJECT

 public:
  explicit TStgTreeView(QWidget* parent = nullptr);

  TStgTreeModel* Model() const { return model_; }
  // The pictures behind the nodes' image indices; set before nodes are added.
  void SetImages(const TImageList* images) { model_->SetImages(images); }

  // Adds a node with `text` as the last child of `parent`, or as the last top-level node
  // when `parent` is null.
  TTreeNode* AddChild(TTreeNode* parent, const std::string& text, int imageIndex,
                      int selectedIndex);
  // Deletes every node.
  void Clear() { model_->Clear(); }
  TTreeNode* FirstNode() const;
  int TopLevelCount() const { return model_->TopLevelCount(); }
  // Every node of the tree.
  int NodeCount() const { return model_->NodeCount(); }
  // Every node, from the top down as the tree lists them, collapsed ones included.
  std::vector<TTreeNode*> Nodes() const;
  // Sorts the top level and the children of every node.
  void SortAll() { model_->SortAll(); }

  // The selected node, or null; selecting a node makes it the current one too.
  TTreeNode* Selected() const;
  void Select(TTreeNode* node);
  bool IsSelected(const TTreeNode* node) const;
  bool IsExpanded(const TTreeNode* node) const;
  void SetExpanded(const TTreeNode* node, bool expanded);
  // Starts an in-place edit of a label, as F2 does.
  using QTreeView::edit;

  // What the tree shows for the node (its name and any note), and its tooltip.
  QString ShownText(const TTreeNode* node) const;
  QString ToolTip(const TTreeNode* node) const;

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

 signals:
  // The selection moved (to a node, or to none).
  void SelectionMoved();

 protected:
  bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
  // Draws the dotted lines that join each node to its parent and its siblings (styles such
  // as Fusion draw only the expand buttons), then the buttons over them.
  void drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const override;

 private:
  friend class TNodeEditDelegate;
  void CommitEdit(const QModelIndex& index, const QString& text);

  TStgTreeModel* model_;
  int update_count_ = 0;
};
