// Failure views: the module redovurava._qrte._duv.fwssys.fwerrh.lcfaultview.
// _LcFaultView, the read-only view of one cause of a lifecycle failure: its own copy of the
// fatal entry (the entry as it was when the view was made; only _UpdateTaskInfo adapts the
// copy), the component id, the reporting host thread and whether a framework task, a
// framework thread or a plain host thread reported it, with a compact and a verbose text.
// The failure-cause record of the lifecycle state derives from it in C++. The view takes no
// lock; its users serialise access.
#include "redovurava/_qrte/_duv/fwssys/fwerrh/lcfaultview.hpp"

#include <climits>

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"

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

py::object text(tid::Id id) { return coretdbengine::get_text(id); }

py::object fe_attr(LcFaultView& v, const Kept& name) {
    py::object fe = v.fe;
    return fe.is_none() ? py::none() : py::object(fe.attr(name.get()));
}

/// errorCode: the copy's code, none for an invalid view or the anonymous code.
py::object error_code(LcFaultView& v) {
    static const Kept kCode = Kept::interned("errorCode");
    py::object c = fe_attr(v, kCode);
    return anonymous(c) ? py::none() : c;
}

/// __ToString: head (task, component, the application's alias of the task where it gave one,
/// error code, task name and id) and tail (the copy's short message, or its whole text in the
/// verbose form); none for an invalid view.
py::object to_text(LcFaultView& v, bool verbose) {
    if (v.fe.is_none()) return py::none();
    static const Kept kUid = Kept::interned("dtaskUID"), kName = Kept::interned("dtaskName"),
                      kCompact = Kept::interned("compactName"), kShort = Kept::interned("shortMessage"),
                      kToString = Kept::interned("ToString");
    py::object fe = v.fe;
    py::object uid = fe.attr(kUid.get()), name = fe.attr(kName.get());
    py::object tid = uid.is_none() ? v.tid : uid, tname = name.is_none() ? v.tname : name;
    py::object code = error_code(v);
    py::object code_text = (!code.is_none() && PyLong_Check(code.ptr()))
                               ? code
                               : py::object(basetypes::common_defines().attr("_CHAR_SIGN_DASH"));
    py::object middle = text(tid::eMisc_Shared_FmtStr_011).attr("format")(tname, tid);
    py::object comp = v.cid.is_none() ? py::none() : getattr_or_none(v.cid, kCompact);
    py::object head = v.alias.is_none()
                          ? text(tid::eLcFaultView_ToString_01).attr("format")(uid, comp, code_text, middle)
                          : text(tid::eLcFaultView_ToString_02).attr("format")(uid, comp, v.alias, code_text, middle);
    py::object tail = verbose ? text(tid::eMisc_Shared_FmtStr_012).attr("format")(fe.attr(kToString.get())())
                              : text(tid::eMisc_Shared_FmtStr_016).attr("format")(fe.attr(kShort.get()));
    return head + tail;
}

void bind_view(py::module_& m) {
    auto cls = basetypes2::object_class<LcFaultView, basetypes2::AbsSlotsObject>(m, "_LcFaultView");
    def_init(
        cls,
        [](py::handle self, py::object cid_, py::object ferr_, py::object bFFE_, py::object bRTT_, py::object thrdName_,
           py::object thrdID_) {
            basetypes2::init_root(self);
            LcFaultView& v = view(self);
            static const Kept kClone = Kept::interned("Clone");
            v.fe = ferr_.is_none() ? py::none() : ferr_.attr(kClone.get())();
            v.tname = thrdName_;
            v.ffe = bFFE_;
            v.rtt = bRTT_;
            v.tid = thrdID_;
            v.cid = cid_;
        },
        py::kw_only(), py::arg("cid_"), py::arg("ferr_"), py::arg("bFFE_"), py::arg("bRTT_"), py::arg("thrdName_"),
        py::arg("thrdID_"));
    static const Kept kUid = Kept::interned("dtaskUID"), kName = Kept::interned("dtaskName"),
                      kMsg = Kept::interned("message"), kImpact = Kept::interned("errorImpact");
    cls.def("__str__",
            [](LcFaultView& v) -> py::object {
                py::object t = to_text(v, true);
                return t.is_none() ? py::object(py::str("")) : t;
            })
        .def_property_readonly("isValid", [](LcFaultView& v) { return !v.fe.is_none(); })
        .def_property_readonly("isReportedByPyThread", [](LcFaultView& v) { return v.rtt.is_none(); })
        .def_property_readonly("isReportedByCoreTask", [](LcFaultView& v) { return !v.rtt.is_none() && truth(v.rtt); })
        .def_property_readonly("isReportedByCoreThread",
                               [](LcFaultView& v) { return !v.rtt.is_none() && !truth(v.rtt); })
        .def_property_readonly("dtaskUID", [](LcFaultView& v) { return fe_attr(v, kUid); })
        .def_property_readonly("dtaskName", [](LcFaultView& v) { return fe_attr(v, kName); })
        .def_property_readonly("errorMessage", [](LcFaultView& v) { return fe_attr(v, kMsg); })
        .def_property_readonly("errorCode", &error_code)
        .def_property_readonly("errorImpact", [](LcFaultView& v) { return fe_attr(v, kImpact); })
        .def_property_readonly("lcCompID", [](LcFaultView& v) { return v.cid; })
        .def_property_readonly("hostThreadID", [](LcFaultView& v) { return v.tid; })
        .def_property_readonly("hostThreadName", [](LcFaultView& v) { return v.tname; })
        .def_property_readonly("asCompactString", [](LcFaultView& v) { return to_text(v, false); })
        .def_property_readonly("asVerboseString", [](LcFaultView& v) { return to_text(v, true); })
        .def_property_readonly("_isInvalid", [](LcFaultView& v) { return v.fe.is_none(); })
        .def_property_readonly("_isFFE", [](LcFaultView& v) { return !v.ffe.is_none() && truth(v.ffe); })
        .def_property_readonly("_feClone", [](LcFaultView& v) { return v.fe; })
        .def(
            "_UpdateTaskInfo",
            [](LcFaultView& v, py::object bRTT_, py::object atsk_) {
                if (v.fe.is_none()) return;
                v.rtt = bRTT_;
                if (atsk_.is_none()) return;
                static const Kept kAdapt = Kept::interned("_Adapt"), kTn = Kept::interned("taskName_"),
                                  kTid = Kept::interned("taskID_");
                py::dict kw;
                kw[kTn.get()] = getattr_or_none(atsk_, kName);
                kw[kTid.get()] = getattr_or_none(atsk_, kUid);
                v.fe.attr(kAdapt.get())(**kw);
            },
            py::arg("bRTT_"), py::arg("atsk_") = py::none())
        .def(
            mangle("_LcFaultView", "__ToString").c_str(),
            [](LcFaultView& v, py::handle bVerbose_) { return to_text(v, truth(bVerbose_)); },
            py::arg("bVerbose_") = true)
        .def("_ToString", [](LcFaultView& v) { return to_text(v, true); })
        .def("_CleanUp", [](LcFaultView& v) {
            if (v.fe.is_none()) return;
            py::object fe = v.fe;
            v.fe = v.tname = v.ffe = v.rtt = v.tid = v.cid = v.alias = py::none();
            static const Kept kCleanUp = Kept::interned("CleanUp");
            fe.attr(kCleanUp.get())();
        });
    // ToString gives none for an invalid view (the root's gives the empty text).
    basetypes2::def_override(cls, "ToString", [](LcFaultView& v) { return to_text(v, true); });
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
