/*
 * Reads a whole property set out of a stream, which closes on return, and answers lookups by name
 * from the parsed copy.
 */
#include "storage-library/property_set.h"

#include "storage-library/storage.h"

// Sections are searched in order, so the first match wins; the pointer leads into mSet and must
// not outlive it.
const propset::Property* TVNStgPropertySet::Find(const std::string& name) const {
  for (const propset::Section& section : mSet.sections)
    for (const propset::Property& p : section.properties)
      if (p.name == name) return &p;
  return nullptr;
}

// A missing name gives an empty string, not an error.
std::string TVNStgPropertySet::Text(const std::string& name) const {
  const propset::Property* p = Find(name);
  return p ? propset::ValueText(p->value) : std::string();
}

std::unique_ptr<TVNStgPropertySet> TVNStgStorage::OpenPropertySet(const std::string& path) const {
  std::unique_ptr<TVNStgStream> stream = OpenStream(path);
  // Installer packages name some summary properties their own way; the root's class says
  // whether this file is one.
  const TVNStgStorage* root = this;
  while (root->ParentStorage() != nullptr) root = root->ParentStorage();
  propset::Flavor flavor = propset::IsInstallerClass(root->ReadInfo()->mStatStg.clsid)
                               ? propset::Flavor::kInstaller
                               : propset::Flavor::kDocument;
  propset::PropertySet set;
  // A failed read raises here, before any property set object exists.
  StgCheck(propset::ReadPropertySet(stream->StreamIntf(), flavor, &set), path);
  return std::make_unique<TVNStgPropertySet>(std::move(set));
}
