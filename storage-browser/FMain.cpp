#include "FMain.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include "LocaleText.h"
#include "platform/tstream.h"

TFrmMain* FrmMain = nullptr;

namespace {

// The fonts of the design ("MS Sans Serif" and "courier" at a height of 11 pixels), then the
// closest that a Linux desktop has.
QFont WindowFont() {
  QFont font;
  font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                    QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans Narrow"),
                    QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("DejaVu Sans")});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(11);
  return font;
}

QFont PaneFont() {
  QFont font;
  font.setFamilies({QStringLiteral("Courier"), QStringLiteral("Courier New"),
                    QStringLiteral("Liberation Mono"), QStringLiteral("DejaVu Sans Mono")});
  font.setStyleHint(QFont::TypeWriter);
  font.setFixedPitch(true);
  font.setPixelSize(11);
  return font;
}

QPushButton* MakeButton(QWidget* parent, const char* caption, int left, int top) {
  auto* button = new QPushButton(QString::fromUtf8(caption), parent);
  button->setGeometry(left, top, 93, 23);
  // Enter presses the button that has the focus, as on the platform the design comes from.
  button->setAutoDefault(true);
  return button;
}

QLabel* MakeLabel(QWidget* parent, const char* caption, int left, int top, int width) {
  auto* label = new QLabel(QString::fromUtf8(caption), parent);
  label->setFocusPolicy(Qt::NoFocus);
  // The design sizes labels to their text: keep the designed size unless the text needs
  // more in the font at hand.
  label->setGeometry(left, top, std::max(width, label->sizeHint().width()), 13);
  return label;
}

// A picture of the standard set, 16 x 16; an empty one when the style has none, so that the
// indices keep their meaning.
QPixmap SmallIcon(const QStyle* style, QStyle::StandardPixmap which) {
  QPixmap pixmap = style->standardIcon(which).pixmap(16, 16);
  if (pixmap.isNull()) {
    pixmap = QPixmap(16, 16);
    pixmap.fill(Qt::transparent);
  }
  return pixmap;
}

// Ends a rebuild of the tree's model on every path out of a scope.
class TTreeRebuild {
 public:
  explicit TTreeRebuild(TStgTreeModel& model) : model_(model) { model_.BeginRebuild(); }
  ~TTreeRebuild() { model_.EndRebuild(); }
  TTreeRebuild(const TTreeRebuild&) = delete;
  TTreeRebuild& operator=(const TTreeRebuild&) = delete;

 private:
  TStgTreeModel& model_;
};

// Closes the tree's update bracket on every path out of a scope.
class TTreeUpdate {
 public:
  explicit TTreeUpdate(TStgTreeView* tree) : tree_(tree) { tree_->BeginUpdate(); }
  ~TTreeUpdate() { tree_->EndUpdate(); }
  TTreeUpdate(const TTreeUpdate&) = delete;
  TTreeUpdate& operator=(const TTreeUpdate&) = delete;

 private:
  TStgTreeView* tree_;
};

// The hourglass for the life of a scope; the cursor before it comes back on every path.
class THourglass {
 public:
  THourglass() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
  ~THourglass() { QGuiApplication::restoreOverrideCursor(); }
  THourglass(const THourglass&) = delete;
  THourglass& operator=(const THourglass&) = delete;
};

// Ends a listing on every path out of a scope, also when FindFirst raised.
class TListing {
 public:
  TListing() = default;
  ~TListing() { TVNStgStorage::FindClose(rec); }
  TListing(const TListing&) = delete;
  TListing& operator=(const TListing&) = delete;
  TVNStgSearchRec rec;
};

std::string NodePath(const TTreeNode* node, bool skipStreams) {
  std::vector<const TTreeNode*> chain;
  for (const TTreeNode* n = node; n != nullptr && n->Parent() != nullptr; n = n->Parent())
    chain.push_back(n);
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (skipStreams && (*it)->ImageIndex() == kImageStream) continue;
    if (!path.empty()) path += '\\';
    path += (*it)->Text();
  }
  return path;
}

// The note the root node carries when the file is open for reading only.
constexpr char kReadOnlyNote[] = " (read-only)";

}  // namespace

std::unique_ptr<TVNStgStorage> OpenRootForBrowsing(const std::string& path) {
  try {
    return OpenRoot(path);
  } catch (const EVNStgException& e) {
    if (e.ErrorCode != STG_E_ACCESSDENIED) throw;
  }
  // The file cannot be written (its permissions, a read-only mount, another user's file):
  // browse it. A failure here is the one shown, since it tells why it cannot be read either.
  auto root = std::make_unique<TVNStgStorage>();
  root->OpenFileEx(path, stgModeOpenRead);
  return root;
}

// ---------------------------------------------------------------------------------------
// Window

TFrmMain::TFrmMain(TDialogs& dialogs, const QStringList& arguments, QWidget* parent)
    : QWidget(parent),
      OpenDlg(TFileDlg::dkOpen, QStringLiteral("Select a structured storage file."),
              QStringLiteral("Word documents (*.doc)|*.doc|Excel spreadsheets (*.xls)|*.xls|"
                             "All Files (*.*)|*"),
              true),
      SaveDlg(TFileDlg::dkSave, QStringLiteral("Enter a pathname for the new root storage."),
              QStringLiteral("All Files (*.*)|*|Word documents (*.doc)|*.doc|"
                             "Excel spreadsheets (*.xls)|*.xls"),
              true),
      dialogs_(dialogs) {
  BuildComponents();
  Guarded([&] { FormCreate(arguments); });
}

TFrmMain::~TFrmMain() {
  // The tree's signals must not reach a window that is half gone.
  TreeView->disconnect(this);
  TreeView->blockSignals(true);
  TreeView->OnEditing = nullptr;
  TreeView->OnEdited = nullptr;
  FormDestroy();
}

void TFrmMain::BuildComponents() {
  setWindowTitle(QString::fromUtf8(kMainWindowCaption));
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(592, 271);
  setFont(WindowFont());
  QPalette face = palette();
  face.setColor(QPalette::Window, face.color(QPalette::Button));
  setPalette(face);
  setAutoFillBackground(true);

  TreeView = new TStgTreeView(this);
  TreeView->setGeometry(8, 24, 241, 237);
  TreeView->SetImages(&ImageList);
  TreeView->setIndentation(19);
  {
    // The selection stays highlighted when the tree loses the focus.
    QPalette p = TreeView->palette();
    p.setColor(QPalette::Inactive, QPalette::Highlight,
               p.color(QPalette::Active, QPalette::Highlight));
    p.setColor(QPalette::Inactive, QPalette::HighlightedText,
               p.color(QPalette::Active, QPalette::HighlightedText));
    TreeView->setPalette(p);
  }

  Label1 = MakeLabel(this, "&Storage contents:", 8, 8, 84);
  Label1->setBuddy(TreeView);

  CloseBtn = MakeButton(this, "Close", 492, 12);
  CreateBtn = MakeButton(this, "&Create Root...", 492, 48);
  OpenBtn = MakeButton(this, "&Open Root...", 492, 76);
  CloseRootBtn = MakeButton(this, "Cl&ose Root", 492, 104);
  AddStorageBtn = MakeButton(this, "Add S&torage", 492, 140);
  AddStreamBtn = MakeButton(this, "Add St&ream", 492, 168);
  DestroyBtn = MakeButton(this, "&Destroy Element", 492, 196);
  AboutBtn = MakeButton(this, "&About...", 492, 240);

  // Read-only, a vertical scroll bar only, long lines wrapped at its width.
  Memo1 = new TTextPane(this);
  Memo1->setGeometry(256, 24, 225, 237);
  Memo1->setFont(PaneFont());
  {
    QPalette p = Memo1->palette();
    p.setColor(QPalette::Base, p.color(QPalette::Button));
    Memo1->setPalette(p);
  }
  memo_lines_ = std::make_unique<TMemoLines>(Memo1);

  Label2 = MakeLabel(this, "Se&lected Stream Contents:", 260, 8, 126);
  Label2->setBuddy(Memo1);

  // Tab order: the tree, the buttons from the top down (About last), the pane.
  QWidget* order[] = {TreeView,      CloseBtn,     CreateBtn,  OpenBtn,  CloseRootBtn,
                      AddStorageBtn, AddStreamBtn, DestroyBtn, AboutBtn, Memo1};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);

  Wire(CloseBtn, &TFrmMain::CloseBtnClick);
  Wire(CreateBtn, &TFrmMain::CreateBtnClick);
  Wire(OpenBtn, &TFrmMain::OpenBtnClick);
  Wire(CloseRootBtn, &TFrmMain::CloseRootBtnClick);
  Wire(AddStorageBtn, &TFrmMain::AddStorageBtnClick);
  Wire(AddStreamBtn, &TFrmMain::AddStreamBtnClick);
  Wire(DestroyBtn, &TFrmMain::DestroyBtnClick);
  Wire(AboutBtn, &TFrmMain::AboutBtnClick);

  connect(TreeView, &TStgTreeView::SelectionMoved, this,
          [this] { Guarded([this] { TreeViewChange(TreeView->Selected()); }); });
  TreeView->OnEditing = [this](TTreeNode* node, bool& allowEdit) {
    if (!Guarded([&] { TreeViewEditing(node, allowEdit); })) allowEdit = false;
  };
  TreeView->OnEdited = [this](TTreeNode* node, QString& text) {
    return Guarded([&] { TreeViewEdited(node, text); });
  };

  // Centred on the screen when first shown.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
}

void TFrmMain::Wire(QPushButton* button, void (TFrmMain::*handler)()) {
  connect(button, &QPushButton::clicked, this,
          [this, handler] { Guarded([&] { (this->*handler)(); }); });
}

void TFrmMain::keyPressEvent(QKeyEvent* event) {
  // CloseBtn is the window's cancel button: Escape presses it unless the control that has
  // the focus used the key (a label editor cancels its edit with it).
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    CloseBtn->click();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

// ---------------------------------------------------------------------------------------
// Failures

bool TFrmMain::Guarded(const std::function<void()>& handler) {
  QString message;
  QString detail;
  try {
    handler();
    return true;
  } catch (const EVNStgException& e) {
    message = FromLocaleText(e.what());
    detail = FileOfFailure(e.ErrorCode, message);
  } catch (const std::exception& e) {
    message = FromLocaleText(e.what());
  } catch (...) {
    message = QStringLiteral("Unknown exception");
  }
  // Shown outside the catch block: the box runs a nested event loop.
  ShowException(message, detail);
  return false;
}

void TFrmMain::ShowException(const QString& message, const QString& detail) {
  QString text = message;
  if (!text.isEmpty() && !text.endsWith(QLatin1Char('.'))) text += QLatin1Char('.');
  dialogs_.ShowError(this, text, detail);
}

QString TFrmMain::FileOfFailure(HRESULT code, const QString& message) const {
  // The texts of these statuses have no place for a name: they speak of "the" file.
  if (code != STG_E_DOCFILECORRUPT && code != STG_E_READFAULT) return QString();
  if (file_in_use_.isEmpty() || message.contains(file_in_use_)) return QString();
  return QStringLiteral("File: %1").arg(file_in_use_);
}

// ---------------------------------------------------------------------------------------
// Root commands

void TFrmMain::FormCreate(const QStringList& arguments) {
  const QStyle* s = style();
  ImageList.Add(SmallIcon(s, QStyle::SP_DirClosedIcon));  // kImageStorage
  ImageList.Add(SmallIcon(s, QStyle::SP_DirOpenIcon));    // kImageStorageSelected
  ImageList.Add(SmallIcon(s, QStyle::SP_FileIcon));       // kImageStream

  try {
    // Exactly one argument naming an existing file; anything else passes in silence.
    if (arguments.size() == 1) {
      file_in_use_ = arguments.first();
      const std::string path = ToLocaleText(file_in_use_);
      std::error_code error;
      const auto status = std::filesystem::status(path, error);
      if (!error && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
        FRootStorage = OpenRootForBrowsing(path);
        RefreshTree();
      }
    }
  } catch (...) {
    UpdateButtons();
    throw;
  }
  UpdateButtons();
}

void TFrmMain::FormDestroy() {
  FRootStorage.reset();
}

void TFrmMain::CloseBtnClick() {
  close();
}

void TFrmMain::CreateBtnClick() {
  if (SaveDlg.Execute(this, dialogs_)) {
    FRootStorage.reset();
    file_in_use_ = SaveDlg.FileName;
    FRootStorage = CreateRoot(ToLocaleText(SaveDlg.FileName));
    RefreshTree();
  }
  UpdateButtons();
}

void TFrmMain::OpenBtnClick() {
  if (OpenDlg.Execute(this, dialogs_)) {
    FRootStorage.reset();
    file_in_use_ = OpenDlg.FileName;
    FRootStorage = OpenRootForBrowsing(ToLocaleText(OpenDlg.FileName));
    RefreshTree();
  }
  UpdateButtons();
}

void TFrmMain::CloseRootBtnClick() {
  FRootStorage.reset();
  file_in_use_.clear();
  TreeView->Clear();
  renamed_in_.clear();
  memo_lines_->Clear();
  UpdateButtons();
}

void TFrmMain::UpdateButtons() {
  const bool open = FRootStorage != nullptr;
  // The element commands change the file: not while it is open for reading only.
  const bool writable = open && !FRootStorage->ReadOnly();
  AddStorageBtn->setEnabled(writable);
  AddStreamBtn->setEnabled(writable);
  DestroyBtn->setEnabled(writable);
  CreateBtn->setEnabled(!open);
  OpenBtn->setEnabled(!open);
  CloseRootBtn->setEnabled(open);
}

void TFrmMain::AboutBtnClick() {
  dialogs_.ShowAbout(this, QString::fromUtf8(kLibraryVersion), QString::fromUtf8(kLibraryNotice));
}

// ---------------------------------------------------------------------------------------
// The tree

void TFrmMain::RefreshTree() {
  THourglass hourglass;
  if (!FRootStorage) return;
  TTreeUpdate update(TreeView);
  tree_whole_ = false;
  renamed_in_.clear();
  {
    // The nodes are made and sorted out of the view's sight; it sees the new tree once,
    // also when the fill fails part-way (then unsorted and collapsed).
    TTreeRebuild rebuild(*TreeView->Model());
    TreeView->Clear();
    TTreeNode* root = TreeView->AddChild(nullptr, FRootStorage->Info().Name(), kImageStorage,
                                         kImageStorageSelected);
    if (FRootStorage->ReadOnly())
      TreeView->Model()->SetNote(root, QString::fromLatin1(kReadOnlyNote));
    AddChildNodes(root, *FRootStorage, 1);
    TreeView->SortAll();
  }
  tree_whole_ = true;
  ApplyRefreshRules();
}

void TFrmMain::ApplyRefreshRules() {
  // Fewer than 20 nodes: everything shown; otherwise the root's own elements.
  if (TreeView->NodeCount() < kExpandAllBelow) {
    TreeView->expandAll();
  } else {
    TreeView->collapseAll();
    TreeView->SetExpanded(TreeView->FirstNode(), true);
  }
  // The program selects nothing.
  TreeView->selectionModel()->clear();
  TreeView->scrollToTop();
}

TTreeNode* TFrmMain::StorageNodeOf(TTreeNode* node) const {
  if (node == nullptr) return TreeView->FirstNode();
  if (node->ImageIndex() == kImageStream) return node->Parent();
  return node;
}

void TFrmMain::ShowChange(TTreeNode* parent, const std::string& added, bool storage,
                          TTreeNode* removed) {
  // A tree that the last rebuild could not fill whole is no picture of the file to change.
  if (!tree_whole_) {
    RefreshTree();
    return;
  }
  THourglass hourglass;
  TTreeUpdate update(TreeView);
  // Renamed nodes stand where they stood until a rebuild would sort them: now.
  for (TTreeNode* holder : renamed_in_) TreeView->Model()->SortChildren(holder);
  renamed_in_.clear();
  if (removed != nullptr) TreeView->Model()->Remove(removed);
  if (parent != nullptr) {
    TreeView->Model()->InsertSorted(parent, added, storage ? kImageStorage : kImageStream,
                                    storage ? kImageStorageSelected : kImageStream);
  }
  ApplyRefreshRules();
}

void TFrmMain::AddChildNodes(TTreeNode* node, const TVNStgStorage& storage, int depth) {
  TListing listing;
  for (bool found = storage.FindFirst(ffStorages | ffStreams, listing.rec); found;
       found = TVNStgStorage::FindNext(listing.rec)) {
    // A nesting this deep is no file that a program made: a damaged (or looping) directory.
    if (depth > kMaxStorageDepth) StgCheckCode(STG_E_DOCFILECORRUPT);
    const std::string name = listing.rec.Info->Name();
    if (listing.rec.Info->Kind() == ekStorage) {
      TTreeNode* child = TreeView->AddChild(node, name, kImageStorage, kImageStorageSelected);
      const std::unique_ptr<TVNStgStorage> sub = storage.OpenStorage(name);
      AddChildNodes(child, *sub, depth + 1);
    } else {
      TreeView->AddChild(node, name, kImageStream, kImageStream);
    }
  }
}

std::string TFrmMain::GetNodePath(const TTreeNode* node) {
  return NodePath(node, false);
}

std::string TFrmMain::GetStoragePath(const TTreeNode* node) {
  return NodePath(node, true);
}

std::string TFrmMain::SelectedParentPath() const {
  const TTreeNode* node = TreeView->Selected();
  return node == nullptr ? std::string() : GetNodePath(node->Parent());
}

std::string TFrmMain::SelectedStoragePath() const {
  return GetStoragePath(TreeView->Selected());
}

std::unique_ptr<TVNStgStorage> TFrmMain::OpenStoragePath(const std::string& path) {
  if (!FRootStorage) return nullptr;
  // A clone, so that the caller may free what it gets without touching the root.
  if (path.empty()) return FRootStorage->Clone();
  return FRootStorage->OpenStorage(path);
}

std::unique_ptr<TVNStgStorage> TFrmMain::OpenSelectedParent() {
  return OpenStoragePath(SelectedParentPath());
}

std::unique_ptr<TVNStgStorage> TFrmMain::OpenSelectedStorage() {
  return OpenStoragePath(SelectedStoragePath());
}

void TFrmMain::TreeViewChange(TTreeNode* Node) {
  if (Node == nullptr || !TreeView->IsSelected(Node) || !FRootStorage) return;
  const std::unique_ptr<TVNStgStorage> storage = OpenSelectedParent();
  memo_lines_->Clear();
  // Only a stream node has content to show. (Asking for a storage's name as a stream would
  // fail anyway, but the root node's name is not a name inside the root: a stream that
  // happened to share it must not show up as the root's content.)
  if (Node->ImageIndex() != kImageStream) return;
  try {
    const std::unique_ptr<TVNStgStream> stream = storage->OpenStream(Node->Text());
    ShowStreamContents(*stream, *memo_lines_);
  } catch (const EVNStgException&) {
    // A stream that cannot be read shows what was read so far, without a message.
  }
}

// ---------------------------------------------------------------------------------------
// Element commands

void TFrmMain::AddStorageBtnClick() {
  QString name = QStringLiteral("New Storage");
  if (!dialogs_.InputQuery(this, QStringLiteral("Add Storage"), QStringLiteral("Name:"), name))
    return;
  TTreeNode* target = StorageNodeOf(TreeView->Selected());
  const std::unique_ptr<TVNStgStorage> storage = OpenSelectedStorage();
  if (!storage) return;
  const std::string bytes = TTreeNode::Bytes(name);
  storage->CreateStorage(bytes, false);  // the new object is freed at once
  ShowChange(target, bytes, true, nullptr);
}

void TFrmMain::AddStreamBtnClick() {
  QString name = QStringLiteral("New Stream");
  if (!dialogs_.InputQuery(this, QStringLiteral("Add Stream"), QStringLiteral("Name:"), name))
    return;
  TTreeNode* target = StorageNodeOf(TreeView->Selected());
  const std::unique_ptr<TVNStgStorage> storage = OpenSelectedStorage();
  if (!storage) return;
  const std::string bytes = TTreeNode::Bytes(name);
  {
    const std::unique_ptr<TVNStgStream> stream = storage->CreateStream(bytes, false);
    // A refused prompt leaves the example text, which is written all the same.
    QString content = QStringLiteral("This is example text...");
    dialogs_.InputQuery(this, QStringLiteral("New Stream"),
                        QStringLiteral("Enter the stream contents here:"), content);
    const std::string text = TTreeNode::Bytes(content);
    stream->WriteBuffer(text.data(), static_cast<std::int32_t>(text.size()));
  }
  ShowChange(target, bytes, false, nullptr);
}

void TFrmMain::TreeViewEditing(TTreeNode* Node, bool& AllowEdit) {
  AllowEdit = Node->Parent() != nullptr;
  if (!AllowEdit) {
    dialogs_.ShowMessage(this, QStringLiteral("You cannot rename the root node while it is open."));
    return;
  }
  // Nothing can be renamed in a file open for reading only; the root node says so.
  if (FRootStorage && FRootStorage->ReadOnly()) AllowEdit = false;
}

void TFrmMain::TreeViewEdited(TTreeNode* Node, QString& S) {
  // The storage that holds the node being edited (the selected node, as a rule).
  const std::unique_ptr<TVNStgStorage> storage = OpenStoragePath(GetNodePath(Node->Parent()));
  if (!storage) {
    // No root is open, so nothing was renamed: the node keeps showing its name.
    S = TTreeNode::Display(Node->Text());
    return;
  }
  storage->RenameElement(Node->Text(), TTreeNode::Bytes(S));
  // The node keeps its place until the tree is next changed or rebuilt.
  renamed_in_.insert(Node->Parent());
}

void TFrmMain::DestroyBtnClick() {
  TTreeNode* node = TreeView->Selected();
  if (node == nullptr) return;
  if (node->Parent() == nullptr) {
    dialogs_.ShowMessage(this, QStringLiteral("You cannot delete the root node."));
    return;
  }
  const QString message = QStringLiteral("Are you sure you want to delete \"") +
                          TTreeNode::Display(node->Text()) +
                          QStringLiteral("\"? (If this is a file generated by ") +
                          QStringLiteral(
                              "another application - like Word - you might destroy this "
                              "document!)");
  if (!dialogs_.ConfirmWarning(this, message)) return;
  const std::unique_ptr<TVNStgStorage> storage = OpenSelectedParent();
  if (!storage) return;
  storage->DestroyElement(node->Text());
  // Renamed nodes in what goes are no longer waiting to be sorted.
  for (auto it = renamed_in_.begin(); it != renamed_in_.end();) {
    const TTreeNode* n = *it;
    while (n != nullptr && n != node) n = n->Parent();
    it = n == node ? renamed_in_.erase(it) : std::next(it);
  }
  ShowChange(nullptr, std::string(), false, node);
}
