// Compiled against one library's include path by the layering tests: the
// header it names must be reachable from that library or not, as the test
// says.
#include VASK_PROBE_HEADER
