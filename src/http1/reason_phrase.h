// Reason phrases sent on HTTP/1.1 status lines.
#pragma once

#include "common/slice.h"

namespace vask {

// The phrase for a status code: the registered phrase for known codes, else
// the class name ("Informational", "Success", "Redirection", "Client Error",
// "Server Error"), and "Unknown" outside 100..599. The bytes are static.
ByteSlice reason_phrase(long status);

}  // namespace vask
