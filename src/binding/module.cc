// Placeholder module initialiser; replaced by the full binding frame.
#include "binding/quic_functions.h"

namespace {

PyMethodDef kMethods[] = {
    {"parse_datagram_header", vask::binding::py_parse_datagram_header, METH_O, nullptr},
    {"_build_version_negotiation", vask::binding::py_build_version_negotiation, METH_VARARGS, nullptr},
    {"_build_retry", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(vask::binding::py_build_retry)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_vask", "vask: a sans-IO HTTP parser and serializer engine.", -1,
                       kMethods};

}  // namespace

PyMODINIT_FUNC PyInit__vask(void) { return PyModule_Create(&kModule); }
