// Test-only module: the data mutexes and locks of engine records that the current-task queries
// read without them while nobody holds them, so that a test can hold them from another thread.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/coretaskerror.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegate.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmt/utask/apptaskconn.hpp"
#include "rv/toolkit.hpp"

PYBIND11_MODULE(mutex_probe, m) {
    using namespace rv;
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretaskerror");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmt.utask.apptaskconn");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegate");
    m.def("conn_data_mutex", [](py::handle conn) { return apptaskconn::data_mutex(conn); });
    // Whether a take of `o` would answer at once with nothing to give back (lockresb::mutex_uncontended).
    m.def("mutex_uncontended", [](py::handle o) { return lockresb::mutex_uncontended(o); });
    m.def("error_record_mutex", [](py::handle te) { return coretaskerror::record_mutex(te); });
    // The lifecycle proxy's mode lock, taken and given by the calling thread (false: no such lock).
    m.def("take_mode_lock", [](py::handle pxy) {
        RecursiveLock* l = lcdelegate::mode_lock(pxy);
        if (l) take_lock(*l);
        return l != nullptr;
    });
    m.def("give_mode_lock", [](py::handle pxy) {
        RecursiveLock* l = lcdelegate::mode_lock(pxy);
        if (l && l->owned()) l->unlock();
    });
}
