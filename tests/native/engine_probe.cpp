// Test-only module: calls into the engine's C++ interface the way other source units do,
// for the tests and benchmarks that must start from C++.
#include <time.h>

#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/toolkit.hpp"

namespace {

long long now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

PYBIND11_MODULE(engine_probe, m) {
    py::module_::import("redovurava._qrte._duv.fwtdb.coretdbengine");  // what it calls; loads the engine
    // `n` fetches of the same text from C++; the nanoseconds they took in all.
    m.def("fetch_texts", [](long long n) {
        const long long t0 = now_ns();
        for (long long i = 0; i < n; ++i) {
            py::object text = rv::coretdbengine::get_text(rv::tid::eMisc_Name);
            (void)text;
        }
        return now_ns() - t0;
    });
    m.def("get_text", [](int value) { return rv::coretdbengine::get_text(static_cast<rv::tid::Id>(value)); });
}
