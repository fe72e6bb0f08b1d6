#include "binding/globals.h"

namespace vask::binding {

Globals g;

}  // namespace vask::binding
