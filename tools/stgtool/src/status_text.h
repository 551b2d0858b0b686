// The text of a status code for messages, from the system's message table.
#pragma once

#include <string>

#include "platform/status.h"

namespace stgtool {

// The system text of `hr` with `subject` for its %1 (e.g. "A/B could not be found."), the
// first letter raised; "Unknown status 0x........" when the table has none. *used_subject
// (if given) tells whether the text took the subject.
std::string StatusText(HRESULT hr, const std::string& subject, bool* used_subject = nullptr);

}  // namespace stgtool
