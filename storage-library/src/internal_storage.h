// TInternalStorage: the registry node of one open storage.
//
// The open storages of one compound file form a tree of nodes under the node of its root
// storage. A node owns exactly one reference to the service's handle of its storage and
// counts the storage objects (TVNStgStorage) that stand for it. It holds no count on its
// parent: a child node is kept alive by objects whose chains also hold the parent, so a
// child always dies first. When its count reaches 0 the node leaves its parent's list and
// releases its handle.
//
// Internal to the library; tests look at the fields to check the counts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compound-file/storage.h"

class TVNStgStorage;

class TInternalStorage {
 public:
  // Takes over the caller's reference to `storage` (no AddRef) and registers the node with
  // `parent` (which may be null, for a root). Count 1, which belongs to the caller. A child
  // of a read-only node is read-only. If the registration fails (out of memory) nothing is
  // taken over: the caller still owns the handle.
  TInternalStorage(TInternalStorage* parent, IStorage* storage);
  // Leaves the parent's list, destroys the children still registered (last first), releases
  // the handle.
  virtual ~TInternalStorage();
  TInternalStorage(const TInternalStorage&) = delete;
  TInternalStorage& operator=(const TInternalStorage&) = delete;

  // Appends `child`; the list is made on the first registration and stays until the node
  // dies.
  void ChildAdded(TInternalStorage* child);
  // Removes the first occurrence of `child`; nothing happens if it is not there.
  void ChildRemoved(TInternalStorage* child);
  void AddRef() { ++mRefCount; }
  // Subtracts 1 and destroys the node when the count reaches 0.
  void Release();
  // A new storage object over this node (one more count) that owns `parent`.
  std::unique_ptr<TVNStgStorage> CreateNewProxy(std::unique_ptr<TVNStgStorage> parent);
  // The storage's name as the service reports it; empty when the service cannot tell.
  std::u16string GetName() const;
  // The open child that the service would give for `name`, or null. Names compare as the
  // service compares them (StgCompareElementNames: ignoring case by the format's rule, never
  // the locale's). A child named exactly `name` comes first. One whose name differs in case
  // is the one meant only when no other element of the storage answers to `name` (a file
  // by a writer with another case table may hold both), which a listing of the storage
  // tells. Asks the service for the name of every child it passes: names are never cached,
  // so a renamed storage is found under its new name.
  TInternalStorage* FindOpenChildStorage(const std::u16string& name) const;

  TInternalStorage* mParent;
  IStorage* mIStorage;
  std::unique_ptr<std::vector<TInternalStorage*>> mChildren;
  std::int32_t mRefCount;
  // The file is open for reading only: set on a root opened without write access, and
  // inherited by every node below it. Storages and streams under it are opened for reading.
  bool mReadOnly;
};
