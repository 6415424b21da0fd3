// Framework main task: the module redovurava._qrte._duv.fwssys.fwcore.ipc.fws.coremain.
// Today's part: _CoreMain as the lifecycle proxy creates and drives it, with the answers of
// a main task that has no main runnable yet (its start, stop, finalization and shutdown
// actions answer false). Python subclasses override by name.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/acoretask.hpp"
#include "rv/pyinternals.hpp"

namespace rv::coremain {
namespace {

/// _CoreMain's C++ part: the lifecycle monitor it was created with.
struct CoreMain : acoretask::AbsCoreTask {
    py::object mon = py::none();
};

void bind_core_main(py::module_& m) {
    using Alias = ifcoretask::PyICoreTaskT<CoreMain>;
    auto cls = basetypes2::object_iface<CoreMain, Alias, acoretask::AbsCoreTask>(m, "_CoreMain");
    def_init(
        cls,
        [](py::handle self, py::object lcMon_) {
            acoretask::abs_core_task_type().attr("__init__")(self);
            self.cast<CoreMain&>().mon = lcMon_;
        },
        py::arg("lcMon_"));
    cls.def(
           "_StartCoreMain", [](py::handle, py::handle) { return false; }, py::arg("semStart_") = py::none())
        .def(
            "_StopCoreMain", [](py::handle, py::handle) { return false; }, py::arg("semStop_") = py::none())
        .def("_FinalizeCustomSetup", [](py::handle) { return false; })
        .def(
            "_ProcShutdownAction", [](py::handle, py::handle, py::handle, py::handle, py::handle) { return false; },
            py::arg("sdAction_"), py::arg("failedCompID_") = py::none(), py::arg("frcError_") = py::none(),
            py::arg("atask_") = py::none())
        .def("_CleanUp", [](py::handle self) {
            self.cast<CoreMain&>().mon = py::none();
            acoretask::abs_clean_up(self);
        });
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.acoretask");
    bind_core_main(m);
}

}  // namespace rv::coremain
