// Execution card: the timing card of a task (run-phase frequency, run-phase max processing
// time, cease-cycle timespan, failure-report permission, unique name, start arguments) and
// the processing time per lifecycle-monitor cycle derived from them. The module
// redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskxsheet.hpp"

#include <atomic>

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/gdeadline.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "rv/ec.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

namespace rv::taskxsheet {
namespace {

using basetypes2::AbsSlotsObject;

constexpr const char* kCls = "_TaskXSheet";
constexpr bool kDefaultLcFailureReportPermission = true;
constexpr long long kDefaultCeaseCycleMS = 20;
constexpr long long kDefaultCyclicRunPauseMS = 200;
constexpr long long kDeviationFactor = 10;
constexpr long long kDeviationMinThreshold = 5;
constexpr long long kLcMonitorCyclicMaxProcMS = 20;
constexpr long long kDefaultLcMonitorCyclicRunPauseMS = 50;

/// The class-level lifecycle-monitor cyclic run pause in ms, shared by all cards; 0: none
/// injected (an injected pause is always positive). Written by the injection on the thread
/// that drives the lifecycle scope, read by every thread that builds, copies or renames a
/// card: each access is one atomic load or store, and each operation reads it once.
std::atomic<long long> g_pause{0};

Kept g_cls;  // _TaskXSheet

/// _TaskXSheet. Valid exactly when `bR` is set (True: derived while no pause was injected,
/// a recalculation is pending). The fields are read and written only with the GIL held, each
/// access a single read or write of one object reference, so a card shared between threads
/// shows every field either before or after a write.
struct TaskXSheet : AbsSlotsObject {
    py::object a = py::none();     ///< positional start arguments
    py::object k = py::none();     ///< keyword start arguments
    py::object bR = py::none();    ///< validity and recalculation flag
    py::object un = py::none();    ///< unique name
    py::object cf = py::none();    ///< cyclic cease timespan, ms
    py::object mp = py::none();    ///< run-phase max processing time, ms
    py::object rf = py::none();    ///< run-phase frequency, ms
    py::object bP = py::none();    ///< lifecycle-failure report permission
    py::object rmp2 = py::none();  ///< revised max processing time per monitor cycle, ms

    bool valid() const { return !bR.is_none(); }
    void clear() { a = k = bR = un = cf = mp = rf = bP = rmp2 = py::none(); }
};

void report(ec::Code code) { vlogfront::log_oec(true, coreerrorcodes::code(code)); }

/// The card's members that the run loops and the thread's construction answer or run in C++, and
/// the construction that a connection's card runs in C++ (`__init__`). The clone makes a card of
/// the engine class itself: the exact class only.
enum Member { kRunPhaseFreq, kMonCycleSpan, kClone, kUpdateUniqueName, kSetStartArgs, kArgs, kKwargs, kInit, kValid };
NativeMembers g_members("_TaskXSheet",
                        {"runPhaseFreqMS", "_revisedPerLcMonCycleTotalProcTimespanMS", "_Clone", "_UpdateUniqueName",
                         "_SetStartArgs", "args", "kwargs", "__init__", "isValid"},
                        NativeMembers::Classes::exact);
constexpr uint64_t bit(Member m) { return NativeMembers::bit(m); }

/// The C++ part of a card that keeps the members `need`; null otherwise (ask it by name).
TaskXSheet* own(py::handle card, uint64_t need) { return g_members.native<TaskXSheet>(card, need); }

/// The card's C++ part: an exact card's directly, any other through the generic cast.
TaskXSheet& part(py::handle self) { return pyinternals::part_of_class<TaskXSheet>(self, g_cls); }

long long effective_pause() {
    const long long p = g_pause.load(std::memory_order_acquire);
    return p > 0 ? p : kDefaultLcMonitorCyclicRunPauseMS;
}

py::object injected_pause() {
    const long long p = g_pause.load(std::memory_order_acquire);
    return p > 0 ? py::object(py::int_(p)) : py::object(py::none());
}

/// The deviated timespan; a result past the native range holds as its maximum.
long long deviated(long long t) {
    if (t <= 0) return 0;
    long long d = t / 100 * kDeviationFactor + t % 100 * kDeviationFactor / 100;  // t * factor / 100, no overflow
    if (d < kDeviationMinThreshold) d = kDeviationMinThreshold;
    return t > LLONG_MAX - d ? LLONG_MAX : t + d;
}

void recalculate(TaskXSheet& x) {
    long long m = int_value(x.mp);
    if (m <= 0) {
        x.rmp2 = py::int_(0);
        return;
    }
    const long long p = effective_pause();
    if (!(m - kDeviationMinThreshold > p)) m = m * (p / m);
    x.rmp2 = py::int_(deviated(m));
}

void check_recalculation(TaskXSheet& x) {
    if (!x.valid() || !truth(x.bR)) return;
    const long long p = g_pause.load(std::memory_order_acquire);
    if (p <= 0) return;
    x.bR = py::bool_(false);
    if (p == kDefaultLcMonitorCyclicRunPauseMS) return;
    recalculate(x);
}

bool is_timespan_kind(py::handle v) {
    if (v.is_none() || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return true;
    int r = PyObject_IsInstance(v.ptr(), gdeadline::timeout_class().ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

/// A timespan in whole ms, or None when it does not convert (or is infinite and
/// `infinite_ok` is false). The temporary timeout is released.
py::object to_ms(py::handle span, bool infinite_ok) {
    py::object t = gdeadline::timespan_to_timeout(span);
    if (t.is_none()) return py::none();
    // the engine's own timeout read in C++, any other by name
    py::object ms = gdeadline::own_ms(t, infinite_ok);
    if (!ms)
        ms = (infinite_ok || !truth(t.attr(NM("isInfiniteTimeout")))) ? py::object(t.attr(NM("toMSec"))) : py::none();
    basetypes2::clean_up(t);
    return ms;
}

void init_card(py::handle self, py::handle uniqueName_, py::handle runPhaseFreqMS_, py::handle runPhaseMPTMS_,
               py::handle cceaseFreqMS_, py::handle bStrictTiming_, py::handle bFRPermission_, py::handle bLcMonitor_,
               py::handle xtPrfExt_, py::handle cloneBy_) {
    auto& x = part(self);
    x.clear();
    basetypes2::init_root(self);

    py::object name = (PyUnicode_Check(uniqueName_.ptr()) && PyUnicode_GET_LENGTH(uniqueName_.ptr()) > 0)
                          ? py::reinterpret_borrow<py::object>(uniqueName_)
                          : py::object(py::str(kCls));
    if (!cloneBy_.is_none()) {
        int r = PyObject_IsInstance(cloneBy_.ptr(), g_cls.ptr());
        if (r < 0) throw py::error_already_set();
        if (r == 0) return report(ec::VFE_00187);
        auto& src = part(cloneBy_);
        if (!src.valid()) return report(ec::VFE_00188);
        check_recalculation(src);
        // The start arguments are shared with the source, not copied.
        x.a = src.a;
        x.k = src.k;
        x.bP = src.bP;
        x.bR = src.bR;
        x.cf = src.cf;
        x.rf = src.rf;
        x.mp = src.mp;
        x.un = py::str(src.un);
        x.rmp2 = src.rmp2;
        return;
    }

    py::object F = py::reinterpret_borrow<py::object>(runPhaseFreqMS_);
    py::object M = py::reinterpret_borrow<py::object>(runPhaseMPTMS_);
    py::object C = py::reinterpret_borrow<py::object>(cceaseFreqMS_);
    if (truth(bLcMonitor_)) {
        if (g_pause.load(std::memory_order_acquire) <= 0) return report(ec::VFE_00189);
        if (F.is_none()) F = py::int_(effective_pause());
        if (M.is_none()) M = py::int_(kLcMonitorCyclicMaxProcMS);
        if (C.is_none()) C = py::int_(kDefaultCeaseCycleMS);
    } else if (!xtPrfExt_.is_none()) {
        if (F.is_none()) F = xtPrfExt_.attr(NM("runPhaseFrequencyMS"));
        if (M.is_none()) M = xtPrfExt_.attr(NM("runPhaseMaxProcessingTimeMS"));
    }
    for (py::handle flag : {bStrictTiming_, bFRPermission_})
        if (!flag.is_none() && !PyBool_Check(flag.ptr())) return report(ec::VFE_00190);
    for (py::handle span : {F, M, C})
        if (!is_timespan_kind(span)) return report(ec::VFE_00191);

    x.un = name;
    if (F.is_none()) {
        x.rf = py::int_(kDefaultCyclicRunPauseMS);
    } else {
        py::object ms = to_ms(F, true);
        if (ms.is_none()) return report(ec::VFE_00192);
        x.rf = ms;
    }
    if (M.is_none()) {
        x.mp = x.rf;
    } else {
        py::object ms = to_ms(M, false);
        if (ms.is_none()) return report(ec::VFE_00193);
        x.mp = ms;
    }
    if (C.is_none()) {
        x.cf = py::int_(kDefaultCeaseCycleMS);
    } else {
        py::object ms = to_ms(C, false);
        if (ms.is_none()) return report(ec::VFE_00194);
        x.cf = ms;
    }
    x.bP = bFRPermission_.is_none() ? py::object(py::bool_(kDefaultLcFailureReportPermission))
                                    : py::reinterpret_borrow<py::object>(bFRPermission_);
    recalculate(x);
    x.bR = py::bool_(g_pause.load(std::memory_order_acquire) <= 0);
}

/// The setter of one timing field: ignored on an invalid card and for a value that does not
/// convert (the conversion reports it); 0 is stored as 0.
auto timing_setter(py::object TaskXSheet::*field) {
    return [field](TaskXSheet& x, py::handle timespanMS_) {
        if (!x.valid()) return;
        py::object ms = to_ms(timespanMS_, true);
        if (!ms.is_none()) x.*field = ms;
    };
}

void update_unique_name(TaskXSheet& x, py::handle uniqueName_) {
    if (!x.valid()) return;
    if (PyUnicode_Check(uniqueName_.ptr()) && PyUnicode_GET_LENGTH(uniqueName_.ptr()) > 0)
        x.un = py::reinterpret_borrow<py::object>(uniqueName_);
    if (truth(x.bR)) check_recalculation(x);
}

void card_clean_up(py::handle self) {
    TaskXSheet& x = part(self);
    if (x.valid()) x.clear();
}

/// A copy of the card: the class's own instance, allocated and initialised from the card
/// directly (what `_TaskXSheet(cloneBy_=card)` makes), none for an invalid card.
py::object clone(py::handle self) {
    if (!part(self).valid()) return py::none();
    py::object copy = pyinternals::allocate(g_cls);
    const py::handle N = py::none();
    init_card(copy, N, N, N, N, N, N, N, N, self);
    if (!part(copy).valid()) {
        basetypes2::clean_up(copy);
        return py::none();
    }
    return copy;
}

bool dep_injection(py::handle dinjCmd_, py::handle runPauseTimespanMS_) {
    bool result = true;
    long long fresh = 0;
    if (truth(dinjCmd_.attr("isDeInject"))) {
        // result true, no pause
    } else if (g_pause.load(std::memory_order_acquire) > 0) {
        result = false;  // a second injection is refused and clears the pause
    } else if (PyLong_Check(runPauseTimespanMS_.ptr()) && saturated_int(runPauseTimespanMS_) > 0) {
        fresh = saturated_int(runPauseTimespanMS_);  // a pause past the native range holds as its maximum
    } else {
        result = false;
    }
    g_pause.store(fresh, std::memory_order_release);
    return result;
}

void bind_task_xsheet(py::module_& m) {
    auto cls = basetypes2::object_class<TaskXSheet, AbsSlotsObject>(
        m, kCls,
        "Timing card of a task. Shared between threads without a lock: every access to a card's fields "
        "happens with the GIL held and reads or writes one reference at a time, and the class-level "
        "lifecycle-monitor run pause is one atomic value, read once per operation.");
    cls.attr(mangle(kCls, "__bDEFAULT_LC_FAILURE_REPORT_PERMISSION").c_str()) =
        py::bool_(kDefaultLcFailureReportPermission);
    cls.attr(mangle(kCls, "__DEFAULT_CEASE_CYCLE_TIMESPAN_MS").c_str()) = kDefaultCeaseCycleMS;
    cls.attr(mangle(kCls, "__DEFAULT_CYCLIC_RUN_PAUSE_TIMESPAN_MS").c_str()) = kDefaultCyclicRunPauseMS;
    cls.attr(mangle(kCls, "__PROC_TIMESPAN_DEVIATION_FACTOR").c_str()) = kDeviationFactor;
    cls.attr(mangle(kCls, "__PROC_TIMESPAN_DEVIATION_MIN_THRESHOLD").c_str()) = kDeviationMinThreshold;
    cls.attr(mangle(kCls, "__LC_MONITOR_CYCLIC_MAX_PROC_TIMESPAN_MS").c_str()) = kLcMonitorCyclicMaxProcMS;
    cls.attr(mangle(kCls, "__DEFAULT_LC_MONITOR_CYCLIC_RUN_PAUSE_TIMESPAN_MS").c_str()) =
        kDefaultLcMonitorCyclicRunPauseMS;

    def_init(cls, &init_card, py::arg("uniqueName_") = py::none(), py::arg("runPhaseFreqMS_") = py::none(),
             py::arg("runPhaseMPTMS_") = py::none(), py::arg("cceaseFreqMS_") = py::none(),
             py::arg("bStrictTiming_") = py::none(), py::arg("bFRPermission_") = py::none(),
             py::arg("bLcMonitor_") = py::none(), py::arg("xtPrfExt_") = py::none(), py::arg("cloneBy_") = py::none());

    cls.def_property_readonly("isValid", [](const TaskXSheet& x) { return x.valid(); })
        .def_property_readonly(mangle(kCls, "__isInvalid").c_str(), [](const TaskXSheet& x) { return !x.valid(); })
        .def_property(
            "isLcFailureReportPermissionEnabled", [](const TaskXSheet& x) { return x.bP; },
            [](TaskXSheet& x, py::handle bEnabled_) {
                if (x.valid() && PyBool_Check(bEnabled_.ptr())) x.bP = py::reinterpret_borrow<py::object>(bEnabled_);
            })
        .def_property_readonly("args",
                               [](TaskXSheet& x) {
                                   if (x.a.is_none()) x.a = py::tuple();
                                   return x.a;
                               })
        .def_property_readonly("kwargs",
                               [](TaskXSheet& x) {
                                   if (x.k.is_none()) x.k = py::dict();
                                   return x.k;
                               })
        .def_property_readonly("uniqueName", [](const TaskXSheet& x) { return x.un; })
        .def_property(
            "runPhaseFreqMS", [](const TaskXSheet& x) { return x.rf; }, timing_setter(&TaskXSheet::rf))
        .def_property(
            "runPhaseMaxProcTimeMS", [](const TaskXSheet& x) { return x.mp; }, timing_setter(&TaskXSheet::mp))
        .def_property(
            "cyclicCeaseTimespanMS", [](const TaskXSheet& x) { return x.cf; }, timing_setter(&TaskXSheet::cf))
        .def_property_readonly("_revisedPerLcMonCycleTotalProcTimespanMS",
                               [](const TaskXSheet& x) -> py::object {
                                   if (!x.valid()) return py::none();
                                   return py::int_(int_value(x.rmp2) + int_value(x.rf));
                               })
        .def("_SetStartArgs",
             [](TaskXSheet& x, py::args args_, py::kwargs kwargs_) {
                 x.a = args_;
                 x.k = py::dict(kwargs_);
             })
        .def("_UpdateUniqueName", &update_unique_name, py::arg("uniqueName_"))
        .def(
            "_Clone", [](py::handle self, py::handle) { return clone(self); }, py::arg("bPrint_") = false)
        .def("_ToString",
             [](py::handle, py::args, py::kwargs) { return basetypes::common_defines().attr("_STR_EMPTY"); })
        .def(mangle(kCls, "__CheckForReCalculation").c_str(), &check_recalculation)
        .def(mangle(kCls, "__RecalculateRevisedAttributes").c_str(), [](TaskXSheet& x) {
            if (x.valid()) recalculate(x);
        });
    def_noargs<&card_clean_up>(cls, "_CleanUp");
    basetypes2::register_clean_up(cls, &card_clean_up);
    cls.def_static("_GetLcMonitorCyclicRunPauseTimespanMS", &injected_pause)
        .def_static("_ClsDepInjection", &dep_injection, py::arg("dinjCmd_"),
                    py::arg("runPauseTimespanMS_") = py::none())
        .def_static(mangle(kCls, "__GetLcMonCyclicRunPauseTimespanMS").c_str(), &effective_pause)
        .def_static(
            mangle(kCls, "__GetDeviatedTimespan").c_str(),
            [](py::handle timespan_) { return deviated(saturated_int(timespan_)); }, py::arg("timespan_"));
    g_cls.set(cls);
    g_members.bind(cls);
}

}  // namespace

int exact_valid(py::handle card) {
    const TaskXSheet* x = own(card, bit(kValid));
    if (!x) return -1;
    return x->valid() ? 1 : 0;
}

py::object exact_run_phase_freq(py::handle card) {
    if (const TaskXSheet* x = own(card, bit(kRunPhaseFreq))) return x->rf;
    return py::object();
}

int exact_mon_cycle_span_ms(py::handle card, long long& ms) {
    const TaskXSheet* x = own(card, bit(kMonCycleSpan));
    if (!x) return -1;
    if (!x->valid()) return 0;
    ms = int_value(x->rmp2) + int_value(x->rf);
    return 1;
}

void mon_cycle_span_addresses(py::handle card, std::vector<const void*>& out) {
    const TaskXSheet* own_part = own(card, bit(kMonCycleSpan));
    if (!own_part) return;
    const TaskXSheet& x = *own_part;
    out.push_back(&x);
    out.push_back(reinterpret_cast<const char*>(&x) + sizeof(x) - 1);
    out.push_back(x.rmp2.ptr());
    out.push_back(x.rf.ptr());
}

bool exact_update_unique_name(py::handle card, py::handle name) {
    TaskXSheet* x = own(card, bit(kUpdateUniqueName));
    if (!x) return false;
    update_unique_name(*x, name);
    return true;
}

bool exact_set_start_args(py::handle card, py::handle args, py::handle kwargs) {
    TaskXSheet* own_part = own(card, bit(kSetStartArgs));
    if (!own_part || !PyTuple_CheckExact(args.ptr()) || !PyDict_CheckExact(kwargs.ptr())) return false;
    // keyword arguments are names: any other key takes the call, which refuses it
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value))
        if (!PyUnicode_Check(key)) return false;
    TaskXSheet& x = *own_part;
    x.a = py::reinterpret_steal<py::object>(PyTuple_GetSlice(args.ptr(), 0, PyTuple_GET_SIZE(args.ptr())));
    if (!x.a) throw py::error_already_set();
    x.k = py::reinterpret_steal<py::object>(PyDict_Copy(kwargs.ptr()));
    if (!x.k) throw py::error_already_set();
    return true;
}

py::object make_for_config(py::handle xtPrfExt) {
    rv::assert_gil_held();
    if (!g_members.type_keeps(g_cls.get(), bit(kInit))) return g_cls.get()(py::arg("xtPrfExt_") = xtPrfExt);
    py::object card = pyinternals::allocate(g_cls);
    const py::handle N = py::none();
    init_card(card, N, N, N, N, N, N, N, xtPrfExt, N);
    return card;
}

bool read_start_args(py::handle card, py::object& args, py::object& kwargs) {
    TaskXSheet* own_part = own(card, bit(kArgs) | bit(kKwargs));
    if (!own_part) return false;
    TaskXSheet& x = *own_part;
    if (x.a.is_none()) x.a = py::tuple();
    if (x.k.is_none()) x.k = py::dict();
    args = x.a;
    kwargs = x.k;
    return true;
}

bool clones_in_cpp(py::handle card) { return own(card, bit(kClone)) != nullptr; }

py::object exact_clone(py::handle card) {
    if (!own(card, bit(kClone))) return py::object();
    return clone(card);
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.gdeadline");
    bind_task_xsheet(m);
}

}  // namespace rv::taskxsheet
