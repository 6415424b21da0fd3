// Test-only module: the data mutexes of engine records that the current-task queries read
// without the mutex while nobody holds it, so that a test can hold them from another thread.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/coretaskerror.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmt/utask/apptaskconn.hpp"
#include "rv/toolkit.hpp"

PYBIND11_MODULE(mutex_probe, m) {
    using namespace rv;
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretaskerror");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmt.utask.apptaskconn");
    m.def("conn_data_mutex", [](py::handle conn) { return apptaskconn::data_mutex(conn); });
    m.def("error_record_mutex", [](py::handle te) { return coretaskerror::record_mutex(te); });
}
