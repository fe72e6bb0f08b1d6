#include "common/field.h"

namespace vask {

bool is_trailer_field_allowed(ByteSlice name) {
  static constexpr std::string_view kRefused[] = {
      "content-length", "transfer-encoding", "trailer", "host",          "connection",
      "upgrade",        "te",                "content-encoding", "content-type", "content-range",
  };
  for (std::string_view r : kRefused)
    if (equals_ignore_case(name, r)) return false;
  return true;
}

}  // namespace vask
