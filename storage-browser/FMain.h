// The browser's main window: the tree of the open compound file, a read-only pane for the
// selected stream, and a column of command buttons.
//
// Ownership: the window owns at most one long-lived storage object, its root
// (FRootStorage). Every other storage or stream object lives for one event and is freed on
// every path out of it. Tree nodes carry no objects: to act on a node the window rebuilds
// the node's path from the tree and opens it again from the root.
//
// Failures: every handler that Qt calls runs through one guard (Guarded); an exception that
// leaves a handler ends that handler, is shown in an error box titled with the
// application's title, and the program goes on in whatever state the failure left. No
// exception crosses Qt's event loop.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "Application.h"
#include "Dialogs.h"
#include "FileDialog.h"
#include "StgTreeView.h"
#include "StreamView.h"
#include "storage-library/storage.h"

class QLabel;
class QPushButton;

// The main window's caption.
inline constexpr char kMainWindowCaption[] = "Vintrel Structured Storage Demo";
// What the About box shows.
inline constexpr char kLibraryVersion[] = "1.2e";
inline constexpr char kLibraryNotice[] =
    "Object access to compound files for Vintrel applications.";

// The indices of the tree's pictures; kImageStream also tells a stream node.
inline constexpr int kImageStorage = 0;
inline constexpr int kImageStorageSelected = 1;
inline constexpr int kImageStream = 2;
// From this number of nodes on, a refreshed tree shows only the root's own elements.
inline constexpr int kExpandAllBelow = 20;
// The deepest nesting of storages the tree shows; a deeper file is reported as damaged. Far
// beyond what any program makes, and shallow enough that the walk cannot exhaust the stack.
inline constexpr int kMaxStorageDepth = 256;

class TFrmMain : public QWidget {
  Q_OBJECT

 public:
  // Builds the window from its design and runs FormCreate with `arguments`, the command
  // line without the program's own path. `dialogs` must outlive the window. A failure of
  // FormCreate is shown and the window is made all the same.
  TFrmMain(TDialogs& dialogs, const QStringList& arguments, QWidget* parent = nullptr);
  // Runs FormDestroy: the root is freed with the window.
  ~TFrmMain() override;

  // The components, as the window declares them.
  TStgTreeView* TreeView;
  QLabel* Label1;
  QPushButton* CloseBtn;
  QPushButton* OpenBtn;
  QPushButton* CreateBtn;
  TImageList ImageList;
  TFileDlg OpenDlg;
  QPushButton* AddStorageBtn;
  QPushButton* AddStreamBtn;
  QPushButton* CloseRootBtn;
  QPushButton* AboutBtn;
  QPushButton* DestroyBtn;
  TFileDlg SaveDlg;
  TTextPane* Memo1;
  QLabel* Label2;

  // The event handlers. Each may throw; Qt reaches them only through Guarded.
  void CloseBtnClick();
  void CreateBtnClick();
  void FormDestroy();
  void OpenBtnClick();
  void AddStreamBtnClick();
  void FormCreate(const QStringList& arguments);
  void CloseRootBtnClick();
  void AddStorageBtnClick();
  // Renames the element of `Node` to `S`; `S` is what the node shows after a normal return.
  void TreeViewEdited(TTreeNode* Node, QString& S);
  void AboutBtnClick();
  void TreeViewEditing(TTreeNode* Node, bool& AllowEdit);
  void DestroyBtnClick();
  void TreeViewChange(TTreeNode* Node);

  // The open root, or null.
  TVNStgStorage* RootStorage() const { return FRootStorage.get(); }

  // Runs `handler`; an exception that leaves it is shown (ShowException) and swallowed.
  // Returns true when the handler returned normally.
  bool Guarded(const std::function<void()>& handler);
  // The error box for an exception that left a handler: its message with a full stop
  // appended, unless it ends in one already; below it `detail`, if any.
  void ShowException(const QString& message, const QString& detail = QString());
  // For a failure of the library whose message cannot name the file (a damaged file, a
  // read fault): "File: " and the path of the file being opened or open, unless the
  // message names it already. Empty otherwise.
  QString FileOfFailure(HRESULT code, const QString& message) const;

  // Tree and node paths.
  void UpdateButtons();
  // Rebuilds the tree from the root; with no root open it does nothing. The hourglass and
  // the tree's update bracket are released on every path; a failure part-way leaves the
  // nodes added so far, unsorted and collapsed.
  void RefreshTree();
  // The names of the node's ancestors below the top level and of the node, joined by "\";
  // empty for no node and for a top-level node.
  static std::string GetNodePath(const TTreeNode* node);
  // As GetNodePath, but a stream node adds nothing: the path of the storage it is in.
  static std::string GetStoragePath(const TTreeNode* node);
  std::string SelectedParentPath() const;
  std::string SelectedStoragePath() const;
  // A new storage object, owned by the caller, for the storage that contains the selected
  // node (OpenSelectedParent), or for the selected storage or the storage of the selected
  // stream (OpenSelectedStorage); the root (a clone) for the root node, a node directly in
  // the root, or no selection; null when no root is open. Failures of the library pass on.
  std::unique_ptr<TVNStgStorage> OpenSelectedParent();
  std::unique_ptr<TVNStgStorage> OpenSelectedStorage();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void BuildComponents();
  void AddChildNodes(TTreeNode* node, const TVNStgStorage& storage, int depth);
  // What a rebuild leaves besides the nodes: the expansion of the 20-node rule, no
  // selection, the top of the tree in view.
  void ApplyRefreshRules();
  // The node of the storage that OpenSelectedStorage opens for `node` (the root for none).
  TTreeNode* StorageNodeOf(TTreeNode* node) const;
  // Shows a change an element command made, as a rebuild would show the file: the node of
  // the new element `added` under `parent` (when not null; a storage or a stream) or
  // without `removed` (when not null), every node in the names' order, and the rules of
  // ApplyRefreshRules. Only the nodes that changed are touched; renamed nodes take their
  // places. A tree that its last rebuild could not fill is rebuilt instead.
  void ShowChange(TTreeNode* parent, const std::string& added, bool storage, TTreeNode* removed);
  std::unique_ptr<TVNStgStorage> OpenStoragePath(const std::string& path);
  // Connects a button's click to a handler through the guard.
  void Wire(QPushButton* button, void (TFrmMain::*handler)());

  TDialogs& dialogs_;
  std::unique_ptr<TVNStgStorage> FRootStorage;
  // The path of the file opened or created last, as the user gave it; empty once the root
  // is closed.
  QString file_in_use_;
  std::unique_ptr<TMemoLines> memo_lines_;  // the pane's lines, over Memo1
  // The last rebuild filled the tree with the whole file (it did not fail part-way).
  bool tree_whole_ = false;
  // The nodes whose children hold a renamed node, out of the names' order until the tree
  // next changes (null: the top level).
  std::set<TTreeNode*> renamed_in_;
};

// Opens the compound file at `path` as a root, for reading and writing; when the file
// cannot be opened for writing (STG_E_ACCESSDENIED: its permissions, a read-only mount,
// another user's file), for reading only (TVNStgStorage::ReadOnly). A file that cannot be
// read either raises the failure of the read-only open.
std::unique_ptr<TVNStgStorage> OpenRootForBrowsing(const std::string& path);

// The program's main window while the program runs (set by the program entry).
extern TFrmMain* FrmMain;
