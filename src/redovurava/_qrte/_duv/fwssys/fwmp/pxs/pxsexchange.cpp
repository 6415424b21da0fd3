// Child exit data and parent-to-child data exchange: the module
// redovurava._qrte._duv.fwssys.fwmp.pxs.pxsexchange.
//
// Both records are plain classes with a fixed set of fields (no clean-up protocol, no
// lock). They pickle as their fields, by reference to their classes, and restore without
// running a constructor; such bytes come only from this process or its children.
#include "redovurava/_qrte/_duv/fwssys/fwmp/pxs/pxsexchange.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwmp/pxs/pxsdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmp/pxs/pxsfault.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/pyinternals.hpp"

namespace rv::pxsexchange {
namespace {

using O = py::object;
constexpr const char* kModule = "redovurava._qrte._duv.fwssys.fwmp.pxs.pxsexchange";

Kept g_exit_data_cls;
Kept g_state_init, g_state_attached;

O reduce_with(py::handle self, O state) {
    return py::make_tuple(host("copyreg", "__newobj__"), py::make_tuple(py::type::handle_of(self)), std::move(state));
}

// ---------------------------------------------------------------------------------------
// _ChildProcExitData

/// Exit code (always an integer), exit data (any value) and error id (always a member).
struct ExitData {
    O xc = py::int_(0);
    O xd = py::none();
    O ei = py::reinterpret_borrow<O>(pxsdecls::error_id(pxsdecls::kDontCare));
};

void set_exit_code(ExitData& d, py::handle v) {
    if (PyLong_Check(v.ptr())) d.xc = py::reinterpret_borrow<O>(v);
}
void set_error_id(ExitData& d, py::handle v) {
    if (py::isinstance(v, pxsdecls::error_id_class())) d.ei = py::reinterpret_borrow<O>(v);
}

void bind_exit_data(py::module_& m) {
    py::class_<ExitData> cls(m, "_ChildProcExitData", neutral_state<ExitData>());
    cls.attr("__doc__") =
        "How a child process ended: exit code, exit data and error id, handed to the parent through\n"
        "the child's token.";
    def_init(cls, [](ExitData& d) { d = ExitData(); });
    cls.def_property(
        "exitCode", [](const ExitData& d) { return d.xc; }, [](ExitData& d, py::handle xc_) { set_exit_code(d, xc_); });
    cls.def_property(
        "exitData", [](const ExitData& d) { return d.xd; },
        [](ExitData& d, py::handle xd_) { d.xd = py::reinterpret_borrow<O>(xd_); });
    cls.def_property(
        "errorID", [](const ExitData& d) { return d.ei; }, [](ExitData& d, py::handle e) { set_error_id(d, e); });
    cls.def_property_readonly("isProcessSucceeded", [](const ExitData& d) { return truth(d.ei.attr("_isSuccess")); });
    cls.def("__str__", [](py::handle) { return py::str(""); });
    cls.def("__reduce_ex__", [](py::handle self, py::handle) {
        const ExitData& d = self.cast<const ExitData&>();
        return reduce_with(self, py::make_tuple(d.xc, d.xd, d.ei));
    });
    cls.attr("__setstate__") = py::cpp_function(
        [](ExitData& d, py::tuple state) {
            if (state.size() != 3) throw py::value_error("bad exit data state");
            d = ExitData();
            set_exit_code(d, state[0]);
            d.xd = state[1];
            set_error_id(d, state[2]);
        },
        py::name("_setstate"), py::is_method(cls));
    g_exit_data_cls.set(cls);
}

// ---------------------------------------------------------------------------------------
// _PxsDataExchange

/// The record's fields; an invalid record holds None in all of them.
struct DataExchange {
    O st = py::none();  // _ERteDataState member, None: invalid
    O bX = py::none();  // exception-tracking flag
    O a = py::none();   // positional start arguments (tuple)
    O k = py::none();   // keyword start arguments (dict)
    O t = py::none();   // token name
    O c = py::none();   // seed (the child's own once attached)
    O p = py::none();   // seed clone made when attached
    O m = py::none();   // maximum supplied-data size

    bool valid() const { return !st.is_none(); }
    void clear() { *this = DataExchange(); }
};

DataExchange& dx(py::handle self) { return self.cast<DataExchange&>(); }

O dx_str(py::handle self) {
    const DataExchange& d = dx(self);
    if (!d.valid()) return py::str("");
    O name = py::type::handle_of(self).attr("__name__");
    O short_name = py::reinterpret_steal<O>(PySequence_GetSlice(name.ptr(), 1, PY_SSIZE_T_MAX));
    if (!short_name) throw py::error_already_set();
    O head = coretdbengine::get_text(tid::eLogMsg_PxsDataExchange_TID_003)
                 .attr("format")(short_name, d.st.attr("compactName"));
    if (d.st.is(g_state_init.get())) {
        // Before the start arguments are stored both counts are 0.
        size_t na = d.a.is_none() ? 0 : py::len(d.a), nk = d.k.is_none() ? 0 : py::len(d.k);
        return coretdbengine::get_text(tid::eLogMsg_PxsDataExchange_TID_004).attr("format")(head, d.c, na, nk);
    }
    return coretdbengine::get_text(tid::eLogMsg_PxsDataExchange_TID_005).attr("format")(head, d.c, d.p);
}

bool set_start_args(py::handle self, py::args args, py::kwargs kwargs) {
    DataExchange& d = dx(self);
    if (!d.valid() || !d.st.is(g_state_init.get())) return false;
    d.a = py::none();
    d.k = py::none();
    d.a = py::tuple(args);
    d.k = py::dict(kwargs);  // a new dict with the same values
    return true;
}

void attach_to_child(py::handle self) {
    static const Kept kClone = Kept::interned("CloneAndUpdateChild");
    DataExchange& d = dx(self);
    if (!d.valid()) return;
    if (!d.st.is(g_state_init.get())) {
        O msg = coretdbengine::get_text(tid::eLogMsg_PxsDataExchange_TID_001).attr("format")(dx_str(self));
        pxsfault::raise_with(pxsfault::pxs_exception(), msg, pxsdecls::kAttchToChildProcess);
    }
    O seed = d.c;
    O clone = seed.attr(kClone.get())();
    if (clone.is_none()) {
        O msg = coretdbengine::get_text(tid::eLogMsg_PxsDataExchange_TID_002).attr("format")(dx_str(self));
        pxsfault::raise_with(pxsfault::pxs_exception(), msg, pxsdecls::kAttchToChildProcess);
    }
    DataExchange& after = dx(self);  // the seed's call may have run any code
    after.st = py::reinterpret_borrow<O>(g_state_attached.get());
    after.p = std::move(clone);
}

void bind_data_exchange(py::module_& m) {
    py::class_<DataExchange> cls(m, "_PxsDataExchange", neutral_state<DataExchange>());
    cls.attr("__doc__") =
        "What a parent gives a child process at its start: seed, token name, maximum supplied-data\n"
        "size, exception tracking and start arguments.\n\n"
        "It pickles into the child. Such bytes come only from this process or its children, never\n"
        "from outside: restoring them runs whatever code they name.";

    py::object state = ClassBuilder(cls, "_ERteDataState", host("enum", "IntEnum"))
                           .member("eInit", 20)
                           .member("eAttachedToChild", 21)
                           .def_property_readonly("compactName", [](py::handle s) { return compact_name(s); })
                           .unique()
                           .finish();
    g_state_init.set(state.attr("eInit"));
    g_state_attached.set(state.attr("eAttachedToChild"));

    def_init(
        cls,
        [](DataExchange& d, py::handle seed, py::handle name, py::handle size, py::handle tracking) {
            d.clear();
            if (!py::isinstance(seed, pxsdecls::seed_class())) return;
            d.c = py::reinterpret_borrow<O>(seed);
            d.m = py::reinterpret_borrow<O>(size);
            d.t = py::reinterpret_borrow<O>(name);
            d.bX = py::reinterpret_borrow<O>(tracking);
            d.st = py::reinterpret_borrow<O>(g_state_init.get());
        },
        py::arg("rteSeed_"), py::arg("rteTokenName_"), py::arg("maxSDSize_"), py::arg("bXcpTracking_"));
    cls.def("_SetPStartArgs", &set_start_args);
    cls.def("AttchToChildProcess", &attach_to_child);
    cls.def("_CleanUp", [](DataExchange& d) { d.clear(); });
    cls.def("__str__", &dx_str);
    cls.def_property_readonly("isValid", [](const DataExchange& d) { return d.valid(); });
    cls.def_property_readonly("isXcpTrackingEnabled",
                              [](const DataExchange& d) { return d.valid() ? d.bX : O(py::bool_(false)); });
    cls.def_property_readonly("childRteSeed", [](const DataExchange& d) { return d.c; });
    cls.def_property_readonly("rteTokenName", [](const DataExchange& d) { return d.t; });
    cls.def_property_readonly("childProcessStartArgs", [](const DataExchange& d) { return d.a; });
    cls.def_property_readonly("childProcessStartKwargs", [](const DataExchange& d) { return d.k; });
    cls.def_property_readonly("childProcessMaxSDSize", [](const DataExchange& d) { return d.m; });
    cls.def("__reduce_ex__", [](py::handle self, py::handle) {
        const DataExchange& d = dx(self);
        return reduce_with(self, py::make_tuple(d.st, d.bX, d.a, d.k, d.t, d.c, d.p, d.m));
    });
    cls.attr("__setstate__") = py::cpp_function(
        [](DataExchange& d, py::tuple s) {
            if (s.size() != 8) throw py::value_error("bad data-exchange state");
            d = DataExchange{s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]};
        },
        py::name("_setstate"), py::is_method(cls));
}

}  // namespace

py::handle exit_data_class() { return loaded(g_exit_data_cls, kModule); }

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwmp.pxs.pxsdecls");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmp.pxs.pxsfault");
    m.doc() = "The child's exit data and the parent-to-child data-exchange record.";
    bind_exit_data(m);
    bind_data_exchange(m);
}

}  // namespace rv::pxsexchange
