// Exchange error ids and runtime seed: the module
// redovurava._qrte._duv.fwssys.fwmp.pxs.pxsdecls.
//
// The error ids are a host IntEnum whose values are also the exit codes of child processes.
// The seed's process-wide fields are C++ statics of this process (a forked child starts
// with a copy of its parent's); they are read and written with the GIL held, without a lock,
// so that a forked child never meets a lock that was held at the fork.
#include "redovurava/_qrte/_duv/fwssys/fwmp/pxs/pxsdecls.hpp"

#include <unistd.h>

#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/pyinternals.hpp"

namespace rv::pxsdecls {
namespace {

using O = py::object;
constexpr const char* kModule = "redovurava._qrte._duv.fwssys.fwmp.pxs.pxsdecls";

Kept g_err_cls;
Kept g_members[kOtherXcpByChildProcess + 1];  // by value; only 0 and 40..55 are set
Kept g_seed_cls;
long long g_sigterm = 15;
long long g_sigkill = 9;

bool is_member_value(long long v) { return v == kSuccess || (v >= kDontCare && v <= kOtherXcpByChildProcess); }

// ---------------------------------------------------------------------------------------
// _EPxsTXErrorID

O from_int(py::handle err_id, py::handle dflt) {
    int r = PyObject_IsInstance(err_id.ptr(), g_err_cls.ptr());
    if (r < 0) throw py::error_already_set();
    if (r) return py::reinterpret_borrow<O>(err_id);
    if (!PyLong_Check(err_id.ptr())) return py::reinterpret_borrow<O>(dflt);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(err_id.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || !is_member_value(v)) return py::reinterpret_borrow<O>(dflt);
    return py::reinterpret_borrow<O>(g_members[v].get());
}

O from_int_to_str(py::handle val) {
    if (!PyLong_Check(val.ptr())) return py::str(val);
    // The plain decimal text of the value, also for members and truth values.
    O number = py::reinterpret_steal<O>(PyNumber_Long(val.ptr()));
    if (!number) throw py::error_already_set();
    py::str digits(number);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return digits;
    if (is_member_value(v)) return digits + py::str(":") + py::str(compact_name(g_members[v].get()));
    if (v == -g_sigterm)
        return digits + py::str(":") + py::str(coretdbengine::get_text(tid::eLogMsg_XProcessLink_TID_021));
    if (v == -g_sigkill)
        return digits + py::str(":") + py::str(coretdbengine::get_text(tid::eLogMsg_XProcessLink_TID_022));
    return digits;
}

void bind_error_id(py::module_& m) {
    ClassBuilder b(m, "_EPxsTXErrorID", host("enum", "IntEnum"));
    b.member("eSuccess", kSuccess)
        .member("eDontCare", kDontCare)
        .member("eLowLevelTokenError", kLowLevelTokenError)
        .member("eInvalidXprocessTarget", kInvalidXprocessTarget)
        .member("eInvalidDXParam", kInvalidDXParam)
        .member("eAttchToChildProcess", kAttchToChildProcess)
        .member("eCreateRteToken", kCreateRteToken)
        .member("eOpenRteToken", kOpenRteToken)
        .member("eWriteRteToken", kWriteRteToken)
        .member("eUnlinkRteToken", kUnlinkRteToken)
        .member("eUnexpectedTokenPayload", kUnexpectedTokenPayload)
        .member("eInvalidExitCodeByHostProc", kInvalidExitCodeByHostProc)
        .member("eDetachedFromFW", kDetachedFromFW)
        .member("eDisallowedXcpDataType", kDisallowedXcpDataType)
        .member("eDisallowedSuppliedDataType", kDisallowedSuppliedDataType)
        .member("eSysExitXcpByChildProcess", kSysExitXcpByChildProcess)
        .member("eOtherXcpByChildProcess", kOtherXcpByChildProcess);
    b.def_property_readonly("compactName", [](py::handle self) { return compact_name(self); });
    b.def_is("_isSuccess", kSuccess)
        .def_is("_isDontCare", kDontCare)
        .def_is("_isLowLevelTokenError", kLowLevelTokenError);
    b.def_static("_FromInt", &from_int, py::arg("errID_"), py::arg("default_"));
    b.def_static("_FromInt2Str", &from_int_to_str, py::arg("val_"));
    O cls = b.unique().finish();
    for (long long v = 0; v <= kOtherXcpByChildProcess; ++v)
        if (is_member_value(v)) g_members[v].set(cls(v));
    g_err_cls.set(cls);

    // The signal numbers from the host's own signal module (what the signal module wraps; it
    // loads without the wrapper's enumerations).
    py::handle signal = host_module("_signal");
    g_sigterm = signal.attr("SIGTERM").cast<long long>();
    O kill = getattr_or_none(signal, py::str("SIGKILL"));
    g_sigkill = kill.is_none() ? g_sigterm : kill.cast<long long>();
}

// ---------------------------------------------------------------------------------------
// _PxsSeed

/// The process-wide seed number and master flag (-1 unset, 0 false, 1 true).
bool g_fw_seed_set = false;
long long g_fw_seed = 0;
int g_fw_master = -1;

/// A seed: its master flag and its seed number (a process id).
struct PxsSeed {
    O bM = py::none();
    O s = py::none();
};

PxsSeed& seed_part(py::handle self) { return self.cast<PxsSeed&>(); }

/// Sets the process-wide fields where they are unset.
void init_process_fields() {
    if (!g_fw_seed_set) {
        g_fw_seed = static_cast<long long>(::getpid());
        g_fw_seed_set = true;
    }
    if (g_fw_master < 0) g_fw_master = 0;
}

void seed_init(PxsSeed& s) {
    init_process_fields();
    s.s = py::int_(g_fw_seed);
    s.bM = py::bool_(g_fw_master == 1);
}

O check_create_master_seed() {
    if (g_fw_master < 0) g_fw_master = 1;
    return g_seed_cls.get()();
}

O clone_and_update_child(py::handle self) {
    PxsSeed& s = seed_part(self);
    O seed = s.s, master = s.bM;
    O clone = g_seed_cls.get()();
    PxsSeed& c = seed_part(clone);
    c.s = seed;
    c.bM = master;
    s.s = py::int_(static_cast<long long>(::getpid()));
    s.bM = py::bool_(false);
    return clone;
}

void bind_seed(py::module_& m) {
    py::class_<PxsSeed> cls(m, "_PxsSeed", neutral_state<PxsSeed>());
    cls.attr("__doc__") =
        "The runtime seed: the id of the process where the framework run began, with a master flag.\n\n"
        "A seed pickles with the data-exchange record that carries it into a child. Such bytes\n"
        "come only from this process or its children, never from outside: restoring them runs\n"
        "whatever code they name.";
    def_init(cls, [](PxsSeed& s) { seed_init(s); });
    cls.def_property_readonly("seed", [](const PxsSeed& s) { return s.s; });
    cls.def_static("CheckCreateMasterSeed", &check_create_master_seed);
    cls.def("CloneAndUpdateChild", [](py::handle self) { return clone_and_update_child(self); });
    cls.def_static("_Reset", [] {
        g_fw_seed_set = false;
        g_fw_seed = 0;
        g_fw_master = -1;
    });
    cls.def("__str__", [](py::handle) { return py::str(""); });
    // By reference to the class; restoring sets this process's fields where they are unset
    // and then the two stored fields, without running the constructor.
    cls.def("__reduce_ex__", [](py::handle self, py::handle) {
        const PxsSeed& s = seed_part(self);
        return py::make_tuple(host("copyreg", "__newobj__"), py::make_tuple(py::type::handle_of(self)),
                              py::make_tuple(s.bM, s.s));
    });
    cls.attr("__setstate__") = py::cpp_function(
        [](py::handle self, py::tuple state) {
            if (state.size() != 2) throw py::value_error("bad seed state");
            init_process_fields();
            PxsSeed& s = seed_part(self);
            s.bM = state[0];
            s.s = state[1];
        },
        py::name("_setstate"), py::is_method(cls));
    g_seed_cls.set(cls);
}

}  // namespace

py::handle error_id_class() { return loaded(g_err_cls, kModule); }
py::handle error_id(ErrorId value) {
    loaded(g_err_cls, kModule);
    return g_members[value].get();
}
py::handle seed_class() { return loaded(g_seed_cls, kModule); }

RV_MODULE(m) {
    m.doc() = "Exchange error ids of child processes and the runtime seed.";
    bind_error_id(m);
    bind_seed(m);
}

}  // namespace rv::pxsdecls
