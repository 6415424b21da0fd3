// This unit reads the GIL's hand-overs (rv/hostapi.hpp's last part), which asks for its header first.
#define RV_HOSTAPI_INTERPRETER_STATE
#include "rv/hostapi.hpp"

#include "rv/hostran.hpp"

#include <cstdlib>
#include <cstring>

#include "rv/lockorder.hpp"
#include "rv/toolkit.hpp"

namespace rv::hostran {
namespace detail {

thread_local Count t_ran __attribute__((tls_model("initial-exec"))) = 0;
thread_local Count t_code_starts __attribute__((tls_model("initial-exec"))) = 0;

/// The checked mode, unless RV_CARRIED_CHECK is "0".
bool read_checked() {
    const char* v = std::getenv("RV_CARRIED_CHECK");
    return lockorder::detail::read_enabled() && !(v && std::strcmp(v, "0") == 0);
}
bool g_checked = read_checked();

Count watched() {
    lockorder::assert_gil_held();
    constexpr Count kHalf = 0xffffffffu;
    return (t_code_starts & kHalf) | (Count(hostapi::lock_hand_overs() & kHalf) << 32);
}

Count watched_from_now() {
    lockorder::detail::hook_code_starts();
    return watched();
}

void report_missed_advance(const char* site, Count was, Count now) {
    if ((was ^ now) & 0xffffffffu)
        lockorder::detail::report_carried("carries an answer over Python code that took no road of the host-ran count",
                                          site);
    else
        lockorder::detail::report_carried(
            "carries an answer over a hand-over of the GIL to another thread that took no road of the host-ran count",
            site);
}

void report_stale_read(const char* site) {
    lockorder::detail::report_carried("reads a carried answer after host code may have run", site);
}

}  // namespace detail

namespace {
/// The host's cycle collector calls this at the start and the end of each collection (its
/// `gc.callbacks`): a collection may run any `__del__`, so it advances the collecting thread's count.
PyObject* collection_seen(PyObject*, PyObject* const*, Py_ssize_t) {
    advance();
    Py_RETURN_NONE;
}
PyMethodDef g_collection_def = {"_host_ran_collection",
                                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&collection_seen)),
                                METH_FASTCALL, nullptr};
}  // namespace

void detail::watch_collections() {
    py::object gc = py::module_::import("gc");
    py::object fn = py::reinterpret_steal<py::object>(PyCFunction_New(&g_collection_def, nullptr));
    if (!fn) throw py::error_already_set();
    gc.attr("callbacks").attr("append")(fn);
}

}  // namespace rv::hostran
