// The one place where the engine's internal results become the service's status codes.
#pragma once

#include "platform/status.h"
#include "status.h"

namespace cf {

HRESULT ToHresult(Status s);

}  // namespace cf
