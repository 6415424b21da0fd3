// Test-only module: the task utilities as C++ callers use them (id allocation, thread
// identities, the auto-enclosed threads bag), with loops that show the cost per C++ call.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "rv/sync.hpp"
#include "rv/toolkit.hpp"

namespace tk = rv::taskkit;

PYBIND11_MODULE(taskkit_probe, m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit");

    // n allocations in C++; answers the last (id, index), index 0 for none.
    m.def(
        "allocate",
        [](long long n, bool app, bool encl_sthrd, bool aencl) {
            tk::TaskUID r{tk::kInvalidTaskID, 0};
            for (long long i = 0; i < n; ++i) r = tk::next_task_id(app, encl_sthrd, aencl);
            return py::make_tuple(r.id, r.index);
        },
        py::arg("n"), py::arg("app") = false, py::arg("encl_sthrd") = false, py::arg("aencl") = false);
    m.def("next_process_id", [] {
        tk::TaskUID r = tk::next_process_id();
        return py::make_tuple(r.id, r.index);
    });

    m.def("cur_uid", [] { return tk::cur_thread_uid(); });
    m.def("thread_alive", [](py::handle t) { return tk::thread_alive(t); });
    m.def("runtime_id", [] { return tk::cur_thread_runtime_id(); });
    m.def("is_processing", [] { return tk::is_processing_cur_thread(); });
    m.def("sleep_ms", [](long long ms) { tk::sleep_ms(ms); });
    // The pause record (sleep_ms and the timed state waits): on (emptied) or off, and the pauses
    // since the last take as (file, line, ms, t0_ns, t1_ns, native thread id).
    m.def("record_pauses", [](bool on) { rv::record_pauses(on); });
    // A timed state wait of `ms` whose predicate answers `holds` (the toolkit's wait_state).
    m.def("state_wait", [](double ms, bool holds) {
        return rv::wait_state(rv::Deadline::in(ms / 1000.0), [holds] { return holds; });
    });
    m.def("take_pauses", [] {
        py::list out;
        for (const rv::PauseRecord& r : rv::take_pauses())
            out.append(py::make_tuple(r.file, r.line, r.ms, r.t0_ns, r.t1_ns, r.thread));
        return out;
    });

    // The same queries n times in C++ (for the benchmark: the cost per C++ call).
    m.def("cur_uid_n", [](long long n) {
        long long s = 0;
        for (long long i = 0; i < n; ++i) s += tk::cur_thread_uid();
        return s;
    });
    m.def("runtime_id_n", [](long long n) {
        long long s = 0;
        for (long long i = 0; i < n; ++i) s += tk::cur_thread_runtime_id();
        return s;
    });
    m.def("is_processing_n", [](long long n) {
        long long s = 0;
        for (long long i = 0; i < n; ++i) s += tk::is_processing_cur_thread();
        return s;
    });

    // The calling thread's task slot: the core task while the engine runs its body, else None.
    m.def("cur_task_slot", [] {
        PyObject* t = tk::cur_task_slot();
        return t ? py::reinterpret_borrow<py::object>(t) : py::object(py::none());
    });
}
