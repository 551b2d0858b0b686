// INTERNAL: the root storage handle over a document that is already open, for the engine's
// tests, fuzz targets and crash drivers that want the public interfaces over an in-memory
// or fault-injecting file (see CompoundFile::Open / Create in compound_file.h). The handle
// shares the document; `mode` is what Stat reports and whether the handle may change
// anything (STGM_READ: no).
#pragma once

#include <cstdint>
#include <memory>

#include "compound-file/storage.h"
#include "compound_file.h"

namespace cf {

IStorage* NewRootStorage(std::shared_ptr<CompoundFile> doc, std::uint32_t mode);

}  // namespace cf
