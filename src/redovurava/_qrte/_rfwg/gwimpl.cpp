// API gateway: the module redovurava._qrte._rfwg.gwimpl.
//
// The public interface package reaches the engine here: it gets the executor from the holder
// _HCAAFH (`_HMAI`) and calls it with one _ApiRequest per framework-level call. The executor
// _HMAIF runs the request in the calling thread: it picks the operation by the request id's
// integer value (the values are distinct, so this is the same row a search in table order
// would find), passes `posArgs` and `kwArgs` on and returns the operation's result. Ids from
// quarvex::kFirstFastApiRequestID up are the fast requests (payload creation, send, broadcast,
// the two run-phase defaults): they need only the first group of bindings of _GII; every other
// request first has _GII bind its second group (one read of its sentinel once bound).
//
// Failures: a public task exception (ITaskException) and the exception of the application's
// signal handler (raised in a wait of the request) reach the caller unchanged; any other
// Exception is reported once with UE_00273 and the request answers what it held so far (None
// unless a later part of a row failed); KeyboardInterrupt, SystemExit and the like pass. An id
// that no row serves answers None without a report.
//
// The first group of bindings is made when the framework setup is finalized
// (_HCAAFH._DepInjection); the executor and the factories bind it themselves when it is still
// unbound, so that a request or a factory call before the start works (the API path holds no
// engine lock, so binding there is safe). Every class is read as a class attribute of _GII (a
// type-cache look-up), so a replaced binding is seen at the next call.
//
// Sends and broadcasts reach the bound manager's member straight from the public call, with the
// call's arguments (no request made; the engine's own member run in C++), reported as execute
// reports.
//
// The two run-phase defaults are answered in C++ when _GII holds the engine's own task
// configuration with its queries unchanged and the request has no arguments; a Python
// subclass, a test double or a replaced query is called by name.
//
// The factories (_HMCM, _HMCP, _HMCTX, _HMCTE, _HMCPTX) make the public object over an engine
// object from the class bound in _GII; they keep nothing.
#include <iterator>

#include "quarvex/_qvxcalls.hpp"
#include "quarvex/apireqids.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwctrl/coreapibase.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwctrl/coreapiconnap.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgchiefimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmt/api/xlogfrontbase.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmt/api/xtaskconfimpl.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretextid.hpp"
#include "redovurava/_qrte/_rfwa/corerteconfig.hpp"
#include "redovurava/_qrte/_rfwg/gwimplaa.hpp"
#include "redovurava/_qrte/_rfwg/gwimplab.hpp"
#include "redovurava/_qrte/_rfwg/gwimplae.hpp"
#include "rv/fastargs.hpp"
#include "rv/toolkit.hpp"

namespace rv::gwimpl {
namespace {

namespace aa = gwimplaa;
using O = py::object;

Kept g_holder, g_executor, g_task_xcp;

/// The class attribute `name` of _GII after the first group is bound (bound here when not yet).
O first(PyObject* name) {
    PyObject* v = aa::binding(name);
    if (v == Py_None) {
        aa::bind_first();
        v = aa::binding(name);
    }
    return py::reinterpret_borrow<O>(v);
}
#define GII1(n) first(NM(n).ptr())

/// The class attribute `name` of _GII once the second group is bound.
O second(PyObject* name) { return py::reinterpret_borrow<O>(aa::binding(name)); }
#define GII2(n) second(NM(n).ptr())

// ---- the executor ----

PyObject* rv_check(PyObject* p) {
    if (!p) throw py::error_already_set();
    return p;
}
void rv_check_int(int r) {
    if (r < 0) throw py::error_already_set();
}

/// The request's positional arguments as a tuple (a tuple as it is).
O pos_args(py::handle req) {
    O a = req.attr(NM("posArgs"));
    if (PyTuple_Check(a.ptr())) return a;
    return py::reinterpret_steal<O>(rv_check(PySequence_Tuple(a.ptr())));
}

/// The request's keyword arguments as a new dictionary, or null when there are none.
O kw_args(py::handle req) {
    O k = req.attr(NM("kwArgs"));
    if (PyDict_CheckExact(k.ptr())) {
        if (PyDict_GET_SIZE(k.ptr()) == 0) return O();
        return py::reinterpret_steal<O>(rv_check(PyDict_Copy(k.ptr())));
    }
    if (k.is_none()) {
        PyErr_SetString(PyExc_TypeError, "the keyword arguments of an API request must be a mapping, not None");
        throw py::error_already_set();
    }
    return py::reinterpret_steal<O>(rv_check(PyObject_CallOneArg((PyObject*)&PyDict_Type, k.ptr())));
}

O call(py::handle fn, py::handle args, py::handle kwargs) {
    return py::reinterpret_steal<O>(rv_check(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr())));
}

/// Calls `fn` with the request's arguments.
O call_with(py::handle fn, py::handle req) {
    O a = pos_args(req);
    O k = kw_args(req);
    return call(fn, a, k);
}

/// Rows 4 and 5: the join answers a pair (result, the items not joined); the items not joined
/// go, in place, into the request's `unjoinedList` when that is a list.
void join_row(py::handle fn, py::handle req, O& res) {
    O pair = call_with(fn, req);
    O items = py::reinterpret_steal<O>(rv_check(PySequence_Tuple(pair.ptr())));
    if (PyTuple_GET_SIZE(items.ptr()) != 2) {
        PyErr_Format(PyExc_ValueError, "a join answers a pair, not %zd items", PyTuple_GET_SIZE(items.ptr()));
        throw py::error_already_set();
    }
    res = py::reinterpret_borrow<O>(PyTuple_GET_ITEM(items.ptr(), 0));
    O out = req.attr(NM("unjoinedList"));
    if (!PyList_Check(out.ptr())) return;
    rv_check_int(PyList_SetSlice(out.ptr(), 0, PY_SSIZE_T_MAX, nullptr));
    PyObject* left = PyTuple_GET_ITEM(items.ptr(), 1);
    if (PyList_Check(left) && PyList_GET_SIZE(left) > 0) out.attr("extend")(py::handle(left));
}

/// Whether the request carries no arguments (an empty tuple and an empty dict).
bool no_arguments(py::handle req) {
    O a = req.attr(NM("posArgs"));
    if (!PyTuple_CheckExact(a.ptr()) || PyTuple_GET_SIZE(a.ptr()) != 0) return false;
    O k = req.attr(NM("kwArgs"));
    return PyDict_CheckExact(k.ptr()) && PyDict_GET_SIZE(k.ptr()) == 0;
}

/// Rows 51 and 52: with the engine's own _XTaskConfig bound, its query unchanged and no
/// arguments, the engine's default is answered directly; anything else calls the bound
/// class's query by name.
O run_phase_default(bool freq, py::handle req) {
    O cls = GII1("_CXTaskConfig");
    PyObject* name =
        freq ? NM("GetDefaultRunPhaseFrequencyMS").ptr() : NM("GetDefaultRunPhaseMaxProcessingTimeMS").ptr();
    if (gwimplae::own_run_phase_default(cls, freq) && no_arguments(req))
        return py::int_(freq ? xtaskconfimpl::kDefaultRunPhaseFreqMS : xtaskconfimpl::kDefaultRunPhaseMaxProcTimeMS);
    return call_with(cls.attr(name), req);
}

/// The fast rows.
void run_fast(long id, py::handle req, O& res) {
    switch (id) {
        case 48: {  // eCreatePayload: the payload only when it is valid
            O p = call_with(GII1("_CXPayload"), req);
            res = p;
            if (!truth(p.attr(NM("isValidPayload")))) res = py::none();
            return;
        }
        case 49:
            res = call_with(GII1("_CXMsgChiefImpl").attr(NM("_SendXMsg")), req);
            return;
        case 50:
            res = call_with(GII1("_CXMsgChiefImpl").attr(NM("_BroadcastXMsg")), req);
            return;
        case 51:
        case 52:
            res = run_phase_default(id == 51, req);
            return;
        default:
            return;
    }
}

/// The main rows: the bound class or module and the name of its operation, by id (1 to 47).
struct Row {
    const char* binding;
    const char* op;
};
const Row kMain[] = {
    {nullptr, nullptr},
    // framework control
    {"_CCoreApiBase", "FwApiStartQvxFW"},
    {"_CCoreApiBase", "FwApiStopQvxFW"},
    {"_CCoreApiBase", "FwApiJoinQvxFW"},
    {"_CCoreApiBase", "FwApiJoinTasks"},
    {"_CCoreApiBase", "FwApiJoinProcesses"},
    {"_CCoreApiBase", "FwApiTerminateProcesses"},
    // errors of the calling task
    {"_Mxlogfrontbase", "_XIsErrorFree"},
    {"_Mxlogfrontbase", "_XIsFatalErrorFree"},
    {"_Mxlogfrontbase", "_XGetCurrentError"},
    {"_Mxlogfrontbase", "_XClearCurrentError"},
    {"_Mxlogfrontbase", "_XSetError"},
    {"_Mxlogfrontbase", "_XSetErrorEC"},
    {"_Mxlogfrontbase", "_XSetFatalError"},
    {"_Mxlogfrontbase", "_XSetFatalErrorEC"},
    // framework status, versions, platform
    {"_CCoreApiBase", "FwApiIsFwAvailable"},
    {"_CCoreApiBase", "FwApiIsLcErrorFree"},
    {"_CCoreApiBase", "FwApiIsXTaskRunning"},
    {"_CCoreApiBase", "FwApiIsFTPythonVersion"},
    {"_CCoreApiBase", "FwApiGetLcFailure"},
    {"_CCoreApiBase", "FwApiGetQuarvexFeVer"},
    {"_CCoreApiBase", "FwApiGetRedovurAvaVer"},
    {"_CCoreApiBase", "FwApiGetPythonVer"},
    {"_CCoreApiBase", "FwApiGetPlatform"},
    {"_CCoreApiBase", "FwApiAvailableCpuCoresCount"},
    // logging of the calling task
    {"_Mxlogfrontbase", "_XLogTrace"},
    {"_Mxlogfrontbase", "_XLogDebug"},
    {"_Mxlogfrontbase", "_XLogInfo"},
    {"_Mxlogfrontbase", "_XLogWarning"},
    {"_Mxlogfrontbase", "_XLogError"},
    {"_Mxlogfrontbase", "_XLogErrorEC"},
    {"_Mxlogfrontbase", "_XLogFatal"},
    {"_Mxlogfrontbase", "_XLogFatalEC"},
    {"_Mxlogfrontbase", "_XLogFault"},
    {"_Mxlogfrontbase", "_XLogFaultEC"},
    // runtime policies (special rows)
    {"_CRteConfig", nullptr},
    {"_CCoreRteConfig", "_ConfigureRtePolicy"},
    // start methods of child processes
    {"_CXMPKitImpl", "_MPIsCurrentStartMethod"},
    {"_CXMPKitImpl", "_MPGetSystemDefaultStartMethodID"},
    {"_CXMPKitImpl", "_MPIsValidStartMethodName"},
    {"_CXMPKitImpl", "_MPGetDefinedStartMethdsNameList"},
    {"_CXMPKitImpl", "_MPGetCurrentStartMethodID"},
    {"_CXMPKitImpl", "_MPGetCurrentStartMethodName"},
    {"_CXMPKitImpl", "_MPMapStartMethodToID"},
    {"_CXMPKitImpl", "_MPCurrentStartMethodAsString"},
    // task and process objects
    {"_CCoreApiConnectorAP", "_APGetCurRcTask"},
    {nullptr, nullptr},  // eCreateRCTA (special)
    {"_CXProcessAgent", nullptr},
};
static_assert(std::size(kMain) == quarvex::kFirstFastApiRequestID);

/// The interned names of the main rows' bindings and operations, made once.
struct RowNames {
    PyObject* binding = nullptr;
    PyObject* op = nullptr;
};
const RowNames* row_names() {
    static RowNames* names = [] {
        auto* n = new RowNames[std::size(kMain)];
        for (size_t i = 0; i < std::size(kMain); ++i) {
            if (kMain[i].binding) n[i].binding = PyUnicode_InternFromString(kMain[i].binding);
            if (kMain[i].op) n[i].op = PyUnicode_InternFromString(kMain[i].op);
        }
        return n;
    }();
    return names;
}

void run_main(long id, py::handle req, O& res) {
    if (id < 1 || id >= quarvex::kFirstFastApiRequestID) return;
    if (aa::binding(NM("_CCoreApiBase").ptr()) == Py_None) aa::bind_second();
    const RowNames& n = row_names()[id];
    switch (id) {
        case 4:
        case 5:
            join_row(second(n.binding).attr(n.op), req, res);
            return;
        case 35:
            res = second(n.binding)();
            return;
        case 36: {
            call_with(second(n.binding).attr(n.op), req);
            // A request the frozen configuration ignored answers a view whose isValid is false.
            const bool ignored = corerteconfig::take_ignored_request();
            res = GII2("_CRteConfig")();
            if (ignored) gwimplab::mark_ignored_request(res);
            return;
        }
        case 45:
            res = second(n.binding).attr(n.op)();
            return;
        case 46: {
            O args = req.attr(NM("posArgs"));
            O sel;
            try {
                sel = args[py::int_(0)];
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_IndexError)) throw;
                // No positional argument: say which one is missing rather than "index out of range".
                PyErr_SetString(PyExc_TypeError,
                                "the first argument, bMainTask_, is missing; it is given by position only "
                                "(True for the application's main task, False for any other task)");
                throw py::error_already_set();
            }
            O cls = truth(sel) ? GII2("_CRCMTAgent") : GII2("_CRCTAgent");
            // The arguments after the selector may come by keyword too.
            res = call_with(cls, req);
            return;
        }
        default:
            break;
    }
    O target = second(n.binding);
    if (n.op) target = target.attr(n.op);
    res = call_with(target, req);
}

/// Whether a request's failure reaches the caller unreported: a public task exception, an
/// exception that is no Exception (KeyboardInterrupt, SystemExit), and the exception that the
/// application's signal handler raised while the request waited.
bool passes_on(const py::error_already_set& e) {
    return e.matches(g_task_xcp.get()) || !e.matches(PyExc_Exception) || raised_by_signal_handler(e);
}

/// Reports a failed request once with UE_00273.
void report(const py::error_already_set& e, py::handle id) {
    py::handle xcp = e.value();
    O name = py::reinterpret_borrow<O>(reinterpret_cast<PyObject*>(Py_TYPE(xcp.ptr()))).attr("__name__");
    O shown = getattr_or_none(id, NM("apiDisplayName"));
    if (shown.is_none()) shown = py::str(id);
    O msg = coretdbengine::get_text(tid::eLogMsg_ApiSigDecl_TID_005).attr("format")(name, shown, xcp);
    O code = py::reinterpret_borrow<O>(coreerrorcodes::code(ec::UE_00273));
    O lf;
    try {
        lf = GII1("_Mlogfront");
    } catch (py::error_already_set& bind_error) {
        // The first group cannot be bound: the report still goes out, straight to the logging
        // interface, together with the failure of the binding.
        if (!bind_error.matches(PyExc_Exception)) throw;
        logfront::log_error_ec(code, msg);
        O why =
            coretdbengine::get_text(tid::eLogMsg_ApiSigDecl_TID_005)
                .attr("format")(py::type::handle_of(bind_error.value()).attr("__name__"), shown, bind_error.value());
        logfront::log_error_ec(code, why);
        return;
    }
    lf.attr(NM("_LogErrorEC"))(py::arg("errCode_") = code, py::arg("msg_") = msg);
}

O execute(py::handle req) {
    O res = py::none();
    O id = py::none();
    try {
        id = req.attr(NM("apiReqID"));
        const long v = py::cast<long>(py::int_(id));
        if (v >= quarvex::kFirstFastApiRequestID)
            run_fast(v, req, res);
        else
            run_main(v, req, res);
    } catch (py::error_already_set& e) {
        if (passes_on(e)) throw;
        report(e, id);
    }
    return res;
}

/// Whether _GII binds the engine's _CoreApiBase and that class keeps its own FwApiIsFwAvailable
/// (its member table's answer). While the second group is unbound (coreapibase may not be loaded
/// yet) it does not: the row binds it.
bool own_available() {
    PyObject* b = aa::binding(NM("_CCoreApiBase").ptr());
    if (b == Py_None) return false;
    return b == coreapibase::api_base_class().ptr() && coreapibase::own_fw_available_query(b);
}

/// IsFwAvailable: while _GII binds the engine's _CoreApiBase with its own FwApiIsFwAvailable,
/// its answer in C++ (false: the row answers).
bool fast_available(O& res) {
    if (!own_available()) return false;
    res = coreapibase::fw_available();
    return true;
}

/// GetCTask: while _GII binds the engine's access point with its own _APGetCurRcTask, its
/// answer in C++ (false: the row answers).
bool fast_cur_rc_task(O& res) {
    PyObject* b = aa::binding(NM("_CCoreApiConnectorAP").ptr());
    return b && b != Py_None && coreapiconnap::own_cur_rc_task(b, res);
}

/// IsCurTaskErrorFree: while _GII binds the engine's task-API logging module with its own
/// _XIsErrorFree, its answer in C++ (false: the row answers; also while the second group is not
/// bound yet, which the row binds).
bool fast_error_free(O& res, bool answer = true) {
    if (aa::binding(NM("_CCoreApiBase").ptr()) == Py_None) return false;
    PyObject* b = aa::binding(NM("_Mxlogfrontbase").ptr());
    if (!b || !xlogfrontbase::keeps_is_error_free(b)) return false;
    if (answer) res = py::bool_(xlogfrontbase::is_error_free());
    return true;
}

/// Whether fast_error_free would answer in C++.
bool own_error_free() {
    O probe;
    return fast_error_free(probe, false);
}

PyObject* direct_row(int id, PyObject* req_);

/// IsCurTaskErrorFree without arguments, handed over directly: the answer in C++ while the
/// engine's own logging function answers it, else what execute answers for the request.
PyObject* direct_error_free(int id, PyObject* req_) {
    return c_entry([&]() -> PyObject* {
        bool free = false;
        try {
            if (!own_error_free()) return direct_row(id, req_);
            free = xlogfrontbase::is_error_free();
        } catch (py::error_already_set& e) {
            if (passes_on(e)) throw;
            report(e, py::handle(req_).attr(NM("apiReqID")));
            Py_RETURN_NONE;
        }
        PyObject* r = free ? Py_True : Py_False;
        Py_INCREF(r);
        return r;
    });
}

/// A public call without arguments handed over directly with its request: what execute answers
/// for the request, without reading the id from it first.
PyObject* direct_row(int id, PyObject* req_) {
    return c_entry([&]() -> PyObject* {
        py::handle req(req_);
        O res = py::none();
        try {
            if (!(id == 15 && fast_available(res)) && !(id == 45 && fast_cur_rc_task(res)) &&
                !(id == 7 && fast_error_free(res)))
                run_main(id, req, res);
        } catch (py::error_already_set& e) {
            if (passes_on(e)) throw;
            report(e, req.attr(NM("apiReqID")));
        }
        return res.release().ptr();
    });
}

/// IsFwAvailable without arguments, handed over directly: the access point's answer in C++ while
/// the engine's own classes answer it, else what execute answers for the request.
PyObject* direct_available(int id, PyObject* req) {
    return c_entry([&]() -> PyObject* {
        const int r = own_available() ? coreapibase::fw_available_untaken() : -1;
        if (r < 0) return direct_row(id, req);
        PyObject* b = r ? Py_True : Py_False;
        Py_INCREF(b);
        return b;
    });
}

/// SendMessage and BroadcastMessage handed over directly with the call's arguments: what execute
/// answers for their request (the bound manager's member called with the same arguments, a
/// failure reported once), without the request. The engine's own member is run in C++.
template <bool kBcast>
PyObject* direct_send(PyObject* id, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return c_entry([&]() -> PyObject* {
        O res = py::none();
        try {
            res = xmsgchiefimpl::call_send(GII1("_CXMsgChiefImpl"), kBcast, args, nargs, kwnames);
        } catch (py::error_already_set& e) {
            if (passes_on(e)) throw;
            report(e, id);
            res = py::none();
        }
        return res.release().ptr();
    });
}

// ---- the holder ----

const std::string& xtor_name() {
    static const std::string n = mangle("_HCAAFH", "__ApiXtor");
    return n;
}

/// __HMAI2: installs _HMAIF as the executor.
void install_executor() { g_holder.get().attr(xtor_name().c_str()) = g_executor.get(); }

void bind_executor(py::module_& m) {
    // Executes the API request `apir_` in the calling thread and answers its result.
    fastargs::def(m, "_HMAIF", {{"apir_"}}, [](PyObject* const* a) { return execute(a[0]); });
    g_executor.set(m.attr("_HMAIF"));
    py::object cls = ClassBuilder(m, "_HCAAFH", host("builtins", "object"))
                         .slots({})
                         .attr(xtor_name().c_str(), py::none())
                         .def_init([](py::handle) {})
                         .def_static("_HMAI",
                                     []() -> py::object {
                                         if (g_holder.get().attr(xtor_name().c_str()).is_none()) install_executor();
                                         return g_holder.get().attr(xtor_name().c_str());
                                     })
                         // Only the finalize command binds the first group and installs the executor.
                         .def_static(
                             "_DepInjection",
                             [](py::handle dinjCmd_) {
                                 if (!truth(dinjCmd_.attr(NM("isFinalize")))) return false;
                                 aa::bind_first();
                                 install_executor();
                                 return true;
                             },
                             py::arg("dinjCmd_"))
                         .def_static(mangle("_HCAAFH", "__HMAI2").c_str(), &install_executor)
                         .finish();
    g_holder.set(cls);
}

// ---- the factories ----

void bind_factories(py::module_& m) {
    m.def(
        "_HMCM", [](py::handle msg_) { return GII1("_CXMessage")(msg_); }, py::arg("msg_"),
        "A new public message over the engine message `msg_` (a received message for its callback).");
    m.def(
        "_HMCP",
        [](py::handle cont_, py::handle bSkipSerDes_) {
            return GII1("_CXPayload")(py::arg("cont_") = cont_, py::arg("bSkipSerDes_") = bSkipSerDes_);
        },
        py::arg("cont_") = py::none(), py::arg("bSkipSerDes_") = false,
        "A new public payload (an _XPayload) over the dictionary of parameters `cont_`; `bSkipSerDes_`: "
        "whether it skips serialisation.");
    m.def(
        "_HMCTX", [](py::handle txcp_) { return GII1("_CXTskXcp")(txcp_); }, py::arg("txcp_"),
        "A new public task exception over the engine task exception `txcp_` (an _XTaskXcpImpl).");
    m.def(
        "_HMCTE", [](py::handle terr_) { return GII1("_CXTaskError")(terr_); }, py::arg("terr_"),
        "A new public task error over the engine task-error record `terr_` (an _XTaskErrorImpl).");
    m.def(
        "_HMCPTX",
        [](py::handle xcp_) {
            const bool wrapped = PyUnicode_Check(py::object(xcp_.attr("reason")).ptr());
            return (wrapped ? GII1("_CPTWrappedException") : GII1("_CPTException"))(xcp_);
        },
        py::arg("xcp_"),
        "A new public process exception over the process exception `xcp_`: the wrapped kind when its "
        "reason is a text.");
}

}  // namespace

RV_MODULE(m) {
    g_task_xcp.set(py::module_::import("quarvex").attr("ITaskException"));
    m.attr("_GII") = py::module_::import("redovurava._qrte._rfwg.gwimplaa").attr("_GImpDpy");
    bind_factories(m);
    bind_executor(m);
    // The queries applications ask most, without arguments, skip the executor's call.
    qvxcalls::set_direct_call(7, g_executor.get(), &direct_error_free);  // eIsCurTaskErrorFree
    qvxcalls::set_direct_call(45, g_executor.get(), &direct_row);        // eGetCTask
    qvxcalls::set_direct_call(15, g_executor.get(), &direct_available);  // eIsFwAvailable
    // Sends and broadcasts skip the request.
    qvxcalls::set_direct_args_call(49, g_executor.get(), &direct_send<false>);  // eSendMessage
    qvxcalls::set_direct_args_call(50, g_executor.get(), &direct_send<true>);   // eBroadcastMessage
}

}  // namespace rv::gwimpl
