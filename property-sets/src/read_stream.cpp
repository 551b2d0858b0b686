// Reading a property-set stream through the compound-file service.
#include <vector>

#include "property-sets/property_set.h"

namespace propset {

// A failed HRESULT means the stream could not be read; an oversized or malformed set returns S_OK
// with the reason in its status. `bytes` is written only once decoding has run.
HRESULT ReadPropertySet(IStream* stream, Flavor flavor, PropertySet* set,
                        std::vector<std::uint8_t>* bytes) {
  *set = PropertySet{};
  STATSTG stat;
  HRESULT hr = stream->Stat(&stat, STATFLAG_NONAME);
  if (FAILED(hr)) return hr;
  if (stat.cbSize > kMaxStreamSize) {
    set->status = Status::kTooLarge;
    return S_OK;
  }
  hr = stream->Seek(0, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return hr;
  std::vector<std::uint8_t> data(static_cast<std::size_t>(stat.cbSize));
  std::size_t got = 0;
  while (got < data.size()) {
    std::uint32_t n = 0;
    hr = stream->Read(data.data() + got, static_cast<std::uint32_t>(data.size() - got), &n);
    if (FAILED(hr)) return hr;
    // The stream ended before the size Stat gave; what arrived is still decoded.
    if (n == 0) break;
    got += n;
  }
  data.resize(got);
  *set = DecodePropertySet(data, flavor);
  if (bytes) *bytes = std::move(data);
  return S_OK;
}

}  // namespace propset
