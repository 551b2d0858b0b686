// The storage tree: how a file is shown (nodes, levels, pictures, order, expansion), the
// paths of its nodes, the storages the selection opens, and the fill's failures.
#include <clocale>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "NameOrder.h"
#include "browser_test_support.h"
#include "compound-file/storage.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class StorageTreeTest : public BrowserTest {
 protected:
  // The window with `file` opened from the command line.
  std::unique_ptr<TFrmMain> Open(const std::string& file) {
    auto frm = Window({QString::fromStdString(file)});
    EXPECT_NE(frm->RootStorage(), nullptr);
    return frm;
  }
  static std::string RootName(TFrmMain& frm) { return frm.RootStorage()->Info().Name(); }
};

// Depth of a storage object's chain: 0 for a root.
int ChainDepth(const TVNStgStorage& storage) {
  int depth = 0;
  for (const TVNStgStorage* p = storage.ParentStorage(); p != nullptr; p = p->ParentStorage())
    ++depth;
  return depth;
}

TEST_F(StorageTreeTest, WorkedExampleNodesAndPaths) {
  const auto frm = Open(ExampleFile());
  const std::string root = RootName(*frm);
  EXPECT_THAT(TreeRows(*frm->TreeView),
              ElementsAre("0 " + root + " 0/1 +", "1 Docs 0/1 +", "2 Notes 2/2", "2 Report 0/1 +",
                          "3 Body 2/2", "1 Summary 2/2"));
  EXPECT_EQ(frm->TreeView->Selected(), nullptr) << "a refresh selects nothing";

  struct Row {
    std::string node;
    std::string nodePath;
    std::string storagePath;
  };
  const Row rows[] = {
      {"", "", ""},
      {"Docs", "Docs", "Docs"},
      {"Docs\\Notes", "Docs\\Notes", "Docs"},
      {"Docs\\Report", "Docs\\Report", "Docs\\Report"},
      {"Docs\\Report\\Body", "Docs\\Report\\Body", "Docs\\Report"},
      {"Summary", "Summary", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.node);
    const TTreeNode* node = FindNode(*frm->TreeView, row.node);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(TFrmMain::GetNodePath(node), row.nodePath);
    EXPECT_EQ(TFrmMain::GetStoragePath(node), row.storagePath);
    // The whole name (the file's path for the root), for a label the tree cuts short.
    EXPECT_EQ(frm->TreeView->ToolTip(node).toStdString(), row.node.empty() ? root : node->Text());
  }
  EXPECT_EQ(TFrmMain::GetNodePath(nullptr), "");
}

TEST_F(StorageTreeTest, SelectionOpensItsStorages) {
  const auto frm = Open(ExampleFile());
  // What each operation gives: "root" for a clone of the root, else the storage's path.
  struct Row {
    std::optional<std::string> selected;
    std::string parent;
    std::string storage;
  };
  const Row rows[] = {
      {std::nullopt, "root", "root"},
      {"", "root", "root"},
      {"Docs", "root", "Docs"},
      {"Docs\\Notes", "Docs", "Docs"},
      {"Docs\\Report", "Docs", "Docs\\Report"},
      {"Docs\\Report\\Body", "Docs\\Report", "Docs\\Report"},
      {"Summary", "root", "root"},
  };
  const auto check = [&](const std::unique_ptr<TVNStgStorage>& got, const std::string& want) {
    ASSERT_NE(got, nullptr);
    if (want == "root") {
      EXPECT_NE(got.get(), frm->RootStorage()) << "a clone, not the root object itself";
      EXPECT_EQ(got->Internal(), frm->RootStorage()->Internal());
      EXPECT_EQ(ChainDepth(*got), 0);
    } else {
      const std::size_t cut = want.rfind('\\');
      EXPECT_EQ(got->Info().Name(), cut == std::string::npos ? want : want.substr(cut + 1));
      EXPECT_EQ(ChainDepth(*got), static_cast<int>(std::count(want.begin(), want.end(), '\\')) + 1);
    }
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.selected.value_or("(none)"));
    Select(*frm, row.selected);
    check(frm->OpenSelectedParent(), row.parent);
    check(frm->OpenSelectedStorage(), row.storage);
  }
  EXPECT_TRUE(dialogs_.Errors.empty());
}

TEST_F(StorageTreeTest, NoRootOpensNothing) {
  const auto frm = Window();
  frm->RefreshTree();
  EXPECT_EQ(frm->TreeView->TopLevelCount(), 0);
  EXPECT_EQ(frm->OpenSelectedParent(), nullptr);
  EXPECT_EQ(frm->OpenSelectedStorage(), nullptr);
}

// Storages and streams mixed, by a locale-aware, case-distinguishing order that does not
// follow the process's locale (the runner repeats this under LC_ALL=C).
TEST_F(StorageTreeTest, OrderIsAlphabeticAndCaseDistinguishing) {
  const std::string file = PathOf("order.doc");
  // (Names of one storage differ in more than case: the format compares them ignoring it.)
  BuildFile(file, {Storage("Zulu"), Stream("cherry"), Storage("Banana"), Stream("apple"),
                   Stream("Banana\\b2"), Stream("Banana\\B1"), Storage("Banana\\a")});
  const auto frm = Open(file);
  const std::string root = RootName(*frm);
  EXPECT_THAT(TreeRows(*frm->TreeView),
              ElementsAre("0 " + root + " 0/1 +", "1 apple 2/2", "1 Banana 0/1 +", "2 a 0/1",
                          "2 B1 2/2", "2 b2 2/2", "1 cherry 2/2", "1 Zulu 0/1"));
}

TEST_F(StorageTreeTest, OrderOfNamesTable) {
  const char* const old = std::setlocale(LC_COLLATE, nullptr);
  const std::string saved = old ? old : "C";
  std::setlocale(LC_COLLATE, "C");
  const std::pair<const char*, const char*> ascending[] = {
      {"apple", "Banana"}, {"apple", "Apple"}, {"Apple", "banana"},
      {"a", "ab"},         {"Zeta", "zz"},     {"File1", "File2"},
  };
  for (const auto& [a, b] : ascending) {
    EXPECT_LT(NameCollation(QString(a), QString(b)), 0) << a << " before " << b;
    EXPECT_GT(NameCollation(QString(b), QString(a)), 0) << b << " after " << a;
    EXPECT_LT(NameCollationOfBytes(a, b), 0) << a << " before " << b;
    EXPECT_GT(NameCollationOfBytes(b, a), 0) << b << " after " << a;
  }
  EXPECT_EQ(NameCollation(QString("same"), QString("same")), 0);
  EXPECT_EQ(NameCollationOfBytes("same", "same"), 0);
  std::setlocale(LC_COLLATE, saved.c_str());
}

// Names compared as bytes (printable ASCII from a table, the rest decoded) come in the very
// order of the collation: random names of the characters where orders differ most (both
// cases, digits, spaces, punctuation, a letter outside ASCII, a control character).
TEST_F(StorageTreeTest, OrderOfBytesIsTheCollationsOrder) {
  const std::vector<std::string> alphabet = {"a", "A", "b", "B",        "z",   "Z", "0",
                                             "1", "9", " ", "-",        "_",   ".", "!",
                                             "~", "'", "(", "\xC3\xA9", "\x05"};
  std::mt19937 random(17);
  const auto name = [&] {
    std::string s;
    const int length = static_cast<int>(random() % 6);
    for (int i = 0; i < length; ++i) s += alphabet[random() % (i == 0 ? 17 : alphabet.size())];
    return s;
  };
  const auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (int i = 0; i < 20000; ++i) {
    const std::string a = name(), b = name();
    ASSERT_EQ(sign(NameCollationOfBytes(a, b)),
              sign(NameCollation(TTreeNode::Display(a), TTreeNode::Display(b))))
        << "\"" << a << "\" against \"" << b << "\"";
  }
}

// The whole tree is expanded only while it has fewer than 20 nodes, the root's counted.
TEST_F(StorageTreeTest, ExpansionStopsAtTwentyNodes) {
  for (const int nodes : {19, 20}) {
    SCOPED_TRACE(nodes);
    const std::string file = PathOf(nodes == 19 ? "n19.doc" : "n20.doc");
    std::vector<TElement> elements = {Storage("S")};
    for (int i = 0; i < nodes - 2; ++i) elements.push_back(Stream("S\\s" + std::to_string(10 + i)));
    BuildFile(file, elements);
    const auto frm = Open(file);
    ASSERT_EQ(frm->TreeView->NodeCount(), nodes);
    EXPECT_TRUE(frm->TreeView->IsExpanded(frm->TreeView->FirstNode()));
    EXPECT_EQ(frm->TreeView->IsExpanded(FindNode(*frm->TreeView, "S")), nodes < 20);
  }
}

TEST_F(StorageTreeTest, EmptyFileShowsTheRootAlone) {
  const std::string file = PathOf("empty.doc");
  BuildFile(file, {});
  const auto frm = Open(file);
  EXPECT_THAT(TreeRows(*frm->TreeView), ElementsAre("0 " + RootName(*frm) + " 0/1"));
}

// A storage that cannot be opened during the fill: a damaged file holds two storages of
// exactly one name, which therefore names neither.
TEST_F(StorageTreeTest, StorageFailingDuringTheFillLeavesAPartialTree) {
  const std::string file = PathOf("bad.doc");
  {
    IStorage* root = nullptr;
    const std::u16string path = QString::fromStdString(file).toStdU16String();
    ASSERT_EQ(StgCreateDocfile(path.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0,
                               &root),
              S_OK);
    for (const char16_t* name : {u"Twin", u"Twix"}) {
      IStorage* storage = nullptr;
      ASSERT_EQ(root->CreateStorage(name, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                    &storage),
                S_OK);
      IStream* inner = nullptr;
      ASSERT_EQ(storage->CreateStream(u"Inner", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                      0, 0, &inner),
                S_OK);
      inner->Release();
      storage->Release();
    }
    root->Release();
  }
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::string twix("T\0w\0i\0x\0\0\0", 10);
    std::size_t at = data.find(twix);
    while (at != std::string::npos && at % 128 != 0) at = data.find(twix, at + 1);
    ASSERT_NE(at, std::string::npos);
    f.seekp(static_cast<std::streamoff>(at + 6));
    f.put('n');
  }
  const auto frm = Window({QString::fromStdString(file)});
  ASSERT_EQ(dialogs_.Errors.size(), 1u);
  EXPECT_TRUE(dialogs_.Errors[0].startsWith("STG: ")) << dialogs_.Errors[0].toStdString();
  // The root stays open with what was added before the failure, not expanded.
  ASSERT_NE(frm->RootStorage(), nullptr);
  EXPECT_EQ(EnabledButtons(*frm), kRootOpenButtons);
  const std::vector<std::string> rows = TreeRows(*frm->TreeView);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], "0 " + RootName(*frm) + " 0/1 -");
  EXPECT_TRUE(rows[1].starts_with("1 ") && rows[1].ends_with(" 0/1")) << rows[1];
  // The redrawing resumed (the cursor is checked after every test).
  EXPECT_EQ(frm->TreeView->UpdateCount(), 0);
  EXPECT_TRUE(frm->TreeView->updatesEnabled());

  // Through Open Root the buttons keep the states they had, so another file can be opened,
  // which frees the half-shown root first.
  frm->CloseRootBtn->click();  // the file is locked while a window holds it
  const auto other = Window();
  dialogs_.FileAnswers = {QString::fromStdString(file), QString::fromStdString(ExampleFile())};
  other->OpenBtn->click();
  EXPECT_EQ(dialogs_.Errors.size(), 2u);
  EXPECT_NE(other->RootStorage(), nullptr);
  EXPECT_EQ(EnabledButtons(*other), kNoRootButtons);
  other->OpenBtn->click();
  EXPECT_EQ(other->TreeView->NodeCount(), 6);
  EXPECT_EQ(EnabledButtons(*other), kRootOpenButtons);
}

// A file nested deeper than any program makes (or whose directory loops) is reported as
// damaged instead of exhausting the stack; the depth limit itself is still shown whole.
TEST_F(StorageTreeTest, DeepNestingIsReportedAsDamage) {
  for (const int depth : {kMaxStorageDepth, kMaxStorageDepth + 1}) {
    SCOPED_TRACE(depth);
    const std::string file = PathOf(depth > kMaxStorageDepth ? "too-deep.doc" : "deep.doc");
    {
      std::unique_ptr<TVNStgStorage> storage = CreateRoot(file);
      for (int i = 0; i < depth; ++i) storage = storage->CreateStorage("d", false);
    }
    dialogs_.Errors.clear();
    const auto frm = Open(file);
    EXPECT_EQ(dialogs_.Errors.size(), depth > kMaxStorageDepth ? 1u : 0u);
    EXPECT_EQ(frm->TreeView->NodeCount(), std::min(depth, kMaxStorageDepth) + 1);
    EXPECT_EQ(frm->TreeView->UpdateCount(), 0);
  }
}

// The status texts of a damaged file have no place for its name: the error box says which
// file below the message. A message that names the file already gets nothing more.
TEST_F(StorageTreeTest, DamageMessagesSayWhichFile) {
  const std::string truncated = PathOf("truncated.doc");
  BuildFile(truncated, {Stream("Summary", std::string(5000, 's'))});
  std::filesystem::resize_file(truncated, 512);
  const std::string deep = PathOf("too-deep.doc");
  {
    std::unique_ptr<TVNStgStorage> storage = CreateRoot(deep);
    for (int i = 0; i <= kMaxStorageDepth; ++i) storage = storage->CreateStorage("d", false);
  }
  const std::string text = PathOf("plain.txt");
  std::ofstream(text) << "not a compound file, but long enough to be read as one\n";

  for (const std::string& file : {truncated, deep, text}) {
    SCOPED_TRACE(file);
    dialogs_.Errors.clear();
    dialogs_.ErrorDetails.clear();
    const auto frm = Window({QString::fromStdString(file)});
    ASSERT_EQ(dialogs_.Errors.size(), 1u);
    if (file == text) {
      EXPECT_TRUE(dialogs_.Errors[0].contains(QString::fromStdString(file)));
      EXPECT_EQ(dialogs_.ErrorDetails[0], "");
    } else {
      EXPECT_EQ(dialogs_.ErrorDetails[0], QString::fromStdString("File: " + file));
    }
  }
}

TEST_F(StorageTreeTest, RefreshKeepsThePaneAndDropsTheSelection) {
  const auto frm = Open(ExampleFile());
  Select(*frm, "Summary");
  ASSERT_EQ(frm->Memo1->toPlainText(), "text");
  frm->RefreshTree();
  EXPECT_EQ(frm->TreeView->Selected(), nullptr);
  EXPECT_EQ(frm->Memo1->toPlainText(), "text");
}

}  // namespace
