// Names: of the well-known sets' properties, of types and of statuses.
#pragma once

#include <cstdint>
#include <string>

#include "property-sets/property_set.h"

namespace propset {

// The name of property `id` in a set of `fmtid` ("title", "company", "code page"), or empty.
std::string WellKnownName(const GUID& fmtid, std::uint32_t id, Flavor flavor);

}  // namespace propset
