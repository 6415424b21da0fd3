// The stored text table: every text id with its enciphered text.
#include "coretext_stored.inc"
#include "redovurava/_qrte/_duv/fwtdb/coretextid.hpp"

namespace {

/// A new map from each text id to its stored (enciphered) text; the caller owns it.
py::dict get_core_text_defines() {
    py::dict out;
    const Py_ssize_t n = rv::coretextid::count();
    for (Py_ssize_t v = 0; v < n; ++v) {
        const unsigned begin = kStoredOffsets[v], end = kStoredOffsets[v + 1];
        PyObject* s = PyUnicode_DecodeLatin1(reinterpret_cast<const char*>(kStoredBytes + begin), end - begin, nullptr);
        if (!s) throw py::error_already_set();
        out[rv::coretextid::by_value(v)] = py::reinterpret_steal<py::object>(s);
    }
    return out;
}

void bind_text_defines(py::module_& m) {
    py::module_ ids = py::module_::import("redovurava._qrte._duv.fwtdb.coretextid");
    m.attr("_ECoreTextID") = ids.attr("_ECoreTextID");
    static_assert(sizeof kStoredOffsets / sizeof kStoredOffsets[0] >= 1, "stored table");
    if (static_cast<Py_ssize_t>(sizeof kStoredOffsets / sizeof kStoredOffsets[0]) != rv::coretextid::count() + 1)
        throw std::runtime_error("stored text table and text ids differ in size");
    m.def("_GetCoreTextDefines", &get_core_text_defines, "A new map from each text id to its stored text.");
}

}  // namespace

RV_MODULE(m) { bind_text_defines(m); }
