// Fuzz target: open a file image read-only, walk every storage, read every stream, Stat
// everything (through the engine's entry points and through the service's handles), decode
// every stream as a property set, and run the full consistency check on the same bytes.
//
// Beyond "no crash, no leak, no undefined behaviour", the engine and the checker must agree:
// an image the checker passes without a fault must open, and every stream in it must read
// in full. And the read-only open, which reads only what each call reaches, must read every
// stream that the same file loaded whole reads, byte for byte.
#include <cstddef>
#include <cstdint>
#include <map>

#include "fuzz_support.h"
#include "property-sets/property_set.h"

namespace {

// Decodes `data` as a property set and turns every value into text, as a reader would.
// Streams that hold no property set stop at the first two bytes.
void DecodeProperties(const std::vector<std::uint8_t>& data) {
  propset::PropertySet set = propset::DecodePropertySet(data, propset::Flavor::kDocument);
  for (const propset::Section& section : set.sections) {
    for (const propset::Property& p : section.properties) {
      FUZZ_CHECK(p.offset >= section.offset, "a value before its section");
      FUZZ_CHECK(
          p.value.status != propset::Status::kOk || std::size_t{p.offset} + p.size <= data.size(),
          "a value that decoded runs past the stream");
      (void)propset::ValueText(p.value);
      (void)propset::TypeName(p.value.type);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = std::make_shared<cf::Bytes>(data, data + size);
  std::shared_ptr<cf::CompoundFile> doc;
  cf::Status open = fuzz::OpenImage(bytes, false, &doc);
  std::vector<fuzz::Element> elements;
  if (open == cf::Status::kOk) {
    // Facts the service reports from each entry; touch them all so a bad decode shows.
    const cf::Header& h = doc->header();
    FUZZ_CHECK(h.sector_size() == 512 || h.sector_size() == 4096, "sector size %u",
               h.sector_size());
    fuzz::Walk(doc.get(), &elements);
    for (const fuzz::Element& e : elements)
      if (e.read == cf::Status::kOk) DecodeProperties(e.data);
    FUZZ_CHECK(doc->entry_count() >= elements.size(), "more elements than entries");
    // The same file loaded whole at once: every stream it reads, the path-only open above
    // read alike (the path-only open may read more: damage off its path it never met).
    std::shared_ptr<cf::CompoundFile> whole;
    if (fuzz::OpenImage(bytes, false, &whole) == cf::Status::kOk &&
        whole->LoadWhole() == cf::Status::kOk) {
      std::vector<fuzz::Element> all;
      fuzz::Walk(whole.get(), &all);
      std::map<fuzz::Path, int> seen;
      for (const fuzz::Element& e : elements) ++seen[e.path];
      for (const fuzz::Element& w : all) {
        if (w.read != cf::Status::kOk || w.type != cf::kTypeStream || seen[w.path] != 1) continue;
        for (const fuzz::Element& e : elements)
          if (e.path == w.path)
            FUZZ_CHECK(e.read == cf::Status::kOk && e.data == w.data,
                       "the path-only open reads a stream otherwise than the whole load (%d)",
                       int(e.read));
      }
    }
    // A read-only document refuses every change: as read-only, or, when a doubt on the path
    // loaded a whole directory that proved damaged, with that damage's status.
    std::uint32_t id = 0;
    FUZZ_CHECK(doc->CreateElement(cf::kRootId, u"x", cf::kTypeStream, true, &id) != cf::Status::kOk,
               "a read-only document accepted a change");
    doc.reset();
    // The same file through the service's handles: every stream that reads there reads the
    // same bytes as through the engine's entry points.
    if (fuzz::OpenImage(bytes, false, &doc) == cf::Status::kOk) {
      auto seen = fuzz::PublicWalk(std::move(doc));
      for (const fuzz::Element& e : elements) {
        auto it = seen.find(e.path);
        if (it != seen.end() && e.read == cf::Status::kOk)
          FUZZ_CHECK(it->second == e.data, "the service reads other bytes than the engine");
      }
    }
    FUZZ_CHECK(*bytes == cf::Bytes(data, data + size), "reading changed the bytes");
  }

  fuzz::Verdict verdict = fuzz::CheckImage(data, size);
  if (!verdict.fault) {
    FUZZ_CHECK(open == cf::Status::kOk, "the checker passes an image the engine refuses (%d)",
               int(open));
    for (const fuzz::Element& e : elements)
      FUZZ_CHECK(e.read == cf::Status::kOk,
                 "the checker passes an image with an unreadable "
                 "stream (%d)",
                 int(e.read));
  }
  return 0;
}
