// TVNStgPropertySet: a property-set stream of a compound file (a document's title, author,
// dates and counts; an installer package's summary) read and decoded, for reading only.
// Made by TVNStgStorage::OpenPropertySet.
//
//   std::unique_ptr<TVNStgStorage> root = OpenRoot("report.doc");
//   std::unique_ptr<TVNStgPropertySet> summary =
//       root->OpenPropertySet("\x05SummaryInformation");
//   std::printf("title: %s\n", summary->Text("title").c_str());
//   for (const propset::Section& section : summary->Sections())
//     for (const propset::Property& p : section.properties)
//       std::printf("%s: %s\n", propset::PropertyLabel(p).c_str(),
//                   propset::ValueText(p.value).c_str());
//
// The object holds the decoded set, not the stream: the stream is read whole and closed
// before OpenPropertySet returns, so the object keeps nothing of the file open and may live
// on after every storage object. What the set holds is described in
// property-sets/property_set.h.
//
// Damage is not an exception. A stream that is no property set, or a set, section or value
// that is damaged, gives an object whose statuses say what is wrong (Status(), and each
// section's and value's own status); every part that is whole is decoded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "property-sets/property_set.h"

class TVNStgPropertySet {
 public:
  explicit TVNStgPropertySet(propset::PropertySet set) : mSet(std::move(set)) {}

  // The set's own status: kOk, or what is wrong with its header or its list of sections
  // (kNotPropertySet for a stream that holds no property set).
  propset::Status Status() const { return mSet.status; }
  const std::vector<propset::Section>& Sections() const { return mSet.sections; }
  const propset::PropertySet& Set() const { return mSet; }

  // The first property of that name (as in Property::name: "title", "company", or a name
  // from a section's dictionary) in the order of the sections; null when there is none.
  const propset::Property* Find(const std::string& name) const;
  // The value of Find(name) as text (propset::ValueText); empty when there is no such
  // property or its value is damaged.
  std::string Text(const std::string& name) const;

 private:
  propset::PropertySet mSet;
};
