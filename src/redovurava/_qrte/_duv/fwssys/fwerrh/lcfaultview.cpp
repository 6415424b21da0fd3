// Failure views: the module redovurava._qrte._duv.fwssys.fwerrh.lcfaultview.
// Today's part: _LcFaultView, the view of one failure-cause record of the lifecycle (its own
// clone of the fatal entry, the component id, the reporting thread and how it reported).
#include "redovurava/_qrte/_duv/fwssys/fwerrh/lcfaultview.hpp"

#include <climits>

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"

namespace rv::lcfaultview {
namespace {

Kept g_type;

LcFaultView& view(py::handle o) { return o.cast<LcFaultView&>(); }

bool anonymous(py::handle c) {
    if (!PyLong_Check(c.ptr())) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(c.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0 && v == LLONG_MIN;
}

void bind_view(py::module_& m) {
    auto cls = basetypes2::object_class<LcFaultView, basetypes2::AbsSlotsObject>(m, "_LcFaultView");
    def_init(
        cls,
        [](py::handle self, py::object cid_, py::object ferr_, py::object bFFE_, py::object bRTT_, py::object thrdName_,
           py::object thrdID_) {
            basetypes2::init_root(self);
            LcFaultView& v = view(self);
            // A view without an entry stays invalid (there is nothing to clone).
            v.fe = ferr_.is_none() ? py::none() : ferr_.attr("Clone")();
            v.tname = thrdName_;
            v.ffe = bFFE_;
            v.rtt = bRTT_;
            v.tid = thrdID_;
            v.cid = cid_;
        },
        py::kw_only(), py::arg("cid_") = py::none(), py::arg("ferr_") = py::none(), py::arg("bFFE_") = py::none(),
        py::arg("bRTT_") = py::none(), py::arg("thrdName_") = py::none(), py::arg("thrdID_") = py::none());
    cls.def_property_readonly("lcCompID", [](LcFaultView& v) { return v.cid; })
        .def_property_readonly("hostThreadID", [](LcFaultView& v) { return v.tid; })
        .def_property_readonly("hostThreadName", [](LcFaultView& v) { return v.tname; })
        .def_property_readonly("isReportedByPyThread", [](LcFaultView& v) { return v.rtt.is_none(); })
        .def_property_readonly("isReportedByCoreTask", [](LcFaultView& v) { return !v.rtt.is_none() && truth(v.rtt); })
        .def_property_readonly("_isFFE", [](LcFaultView& v) { return !v.ffe.is_none() && truth(v.ffe); })
        .def_property_readonly("_feClone", [](LcFaultView& v) { return v.fe; })
        .def_property_readonly("_isInvalid", [](LcFaultView& v) { return v.fe.is_none(); })
        .def_property_readonly("isValid", [](LcFaultView& v) { return !v.fe.is_none(); })
        .def_property_readonly("errorCode",
                               [](LcFaultView& v) -> py::object {
                                   if (v.fe.is_none()) return py::none();
                                   py::object c = v.fe.attr("errorCode");
                                   return anonymous(c) ? py::none() : c;
                               })
        .def_property_readonly("errorMessage",
                               [](LcFaultView& v) -> py::object {
                                   if (v.fe.is_none()) return py::none();
                                   return v.fe.attr("message");
                               })
        .def(
            "_UpdateTaskInfo",
            [](LcFaultView& v, py::object bRTT_, py::object atask_) {
                if (v.fe.is_none()) return;
                v.rtt = bRTT_;
                if (!atask_.is_none())
                    v.fe.attr("_Adapt")(py::arg("taskID_") = atask_.attr("dtaskUID"),
                                        py::arg("taskName_") = atask_.attr("dtaskName"));
            },
            py::arg("bRTT_"), py::arg("atask_") = py::none())
        .def("_ToString",
             [](LcFaultView& v) -> py::object {
                 if (v.fe.is_none()) return basetypes::common_defines().attr("_STR_EMPTY");
                 return py::str(v.fe.attr("ToString")());
             })
        .def("_CleanUp", [](LcFaultView& v) {
            if (v.fe.is_none()) return;
            py::object fe = v.fe;
            v.fe = v.tname = v.ffe = v.rtt = v.tid = v.cid = py::none();
            fe.attr("CleanUp")();
        });
    g_type.set(cls);
}

}  // namespace

py::handle fault_view_type() { return loaded(g_type, "lcfaultview"); }

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    bind_view(m);
}

}  // namespace rv::lcfaultview
