/*
 * Chooses between stored and decoded installer names, and turns a path given in decoded names into
 * stored ones. ChooseNameView settles the view first; ShownNames and ResolvePath then work from
 * it. ShownNames serves both display and lookup, so a path is matched against the same names that
 * are shown.
 */
#include "name_view.h"

#include "property-sets/installer_package.h"

namespace stgtool {
namespace {

// Replaces each name of `names` that is the installer name of an element by that element's
// stored name, until a name reaches nothing (or no storage to go on in).
void ResolveInstallerNames(IStorage* root, std::vector<std::u16string>* names) {
  root->AddRef();
  Ref<IStorage> current(root);
  for (std::size_t i = 0; i < names->size(); ++i) {
    std::u16string& name = (*names)[i];
    std::uint32_t type = 0;
    // A decoded name can be longer than a stored one may be, so an overlong name skips the lookup
    // and goes straight to the search among shown names.
    HRESULT hr = name.size() <= STG_MAX_NAME_LENGTH ? ElementType(current.get(), name, &type)
                                                    : STG_E_FILENOTFOUND;
    // The list is searched only when no element has the name as stored, so a stored name wins over
    // an equal shown name.
    if (hr == STG_E_FILENOTFOUND) {
      std::vector<Stat> elements;
      if (FAILED(ListElements(current.get(), &elements))) return;
      const std::vector<std::u16string> shown = ShownNames(elements, NameView::kInstaller);
      std::size_t k = 0;
      while (k < shown.size() && StgCompareElementNames(shown[k], name) != 0) ++k;
      if (k == shown.size()) return;
      name = elements[k].Name();
      type = elements[k].type;
    } else if (FAILED(hr)) {
      return;
    }
    // After the last name there is nothing to open, and a stream has nothing below it.
    if (i + 1 == names->size() || type != STGTY_STORAGE) return;
    Ref<IStorage> next;
    hr = current->OpenStorage(name.c_str(), nullptr, kReadChild, nullptr, 0, next.Out());
    if (FAILED(hr)) return;
    current = std::move(next);
  }
}

}  // namespace

bool CheckNameViewFlags(const std::string& command, const Args& args, int* status) {
  if (args.Has("--msi-names") && args.Has("--raw-names")) {
    *status = UsageError(command, "--msi-names and --raw-names exclude each other");
    return false;
  }
  return true;
}

// A flag decides before the root is looked at. If the root's class cannot be read, the stored
// names are used.
NameView ChooseNameView(IStorage* root, const Args& args) {
  if (args.Has("--raw-names")) return NameView::kStored;
  if (args.Has("--msi-names")) return NameView::kInstaller;
  Stat s;
  if (FAILED(root->Stat(&s, STATFLAG_NONAME))) return NameView::kStored;
  return propset::IsInstallerClass(s.clsid) ? NameView::kInstaller : NameView::kStored;
}

std::vector<std::u16string> ShownNames(const std::vector<Stat>& elements, NameView view) {
  std::vector<std::u16string> names;
  names.reserve(elements.size());
  for (const Stat& e : elements) names.push_back(e.Name());
  if (view == NameView::kInstaller) return propset::InstallerDisplayNames(names);
  return names;
}

bool ResolvePath(const std::string& command, IStorage* root, NameView view, PathArg* path,
                 int* status) {
  // Names are resolved before their length is checked: a decoded name over the limit is fine once
  // it has been replaced by its shorter stored name.
  if (view == NameView::kInstaller) ResolveInstallerNames(root, &path->names);
  return CheckPathNames(command, *path, STG_MAX_NAME_LENGTH, status);
}

}  // namespace stgtool
