// The message table behind FORMAT_MESSAGE_FROM_SYSTEM.
#pragma once

#include "platform/status.h"

namespace platform_detail {

// The system text of a status, or null when the system has none.
const char* SystemText(HRESULT code);

}  // namespace platform_detail
