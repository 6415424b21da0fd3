// Task load blocks: the module redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchtlb.
//
// A task's load block (_LcTLB) ties its static part (copies of the task's emblem and
// execution sheet), its dynamic part (what the task reports while it runs), its cease part
// (its way through a coordinated shutdown, once it has one), a stop watch and its life-sign
// alarm status together. The lifecycle monitor makes a block before it takes its data mutex,
// updates the blocks it reads in C++ under it (the others once it is given back) and cleans up
// those that leave its table after it; the task writes its dynamic part on its own thread and its
// cease part under its own data mutex (which the cease part shares).
//
// Time stamps: every update time is a wall-clock reading (shown as a local date-time) taken
// together with a monotonic reading; elapsed times come from the monotonic one, so a step of
// the system clock never makes them negative or missing.
//
// The monitor is registered with the dynamic and the cease block classes (a class attribute
// of each, `__sgltn`); an instance of the monitor's own class is asked directly, any other
// object (a Python subclass, a test double) by name.
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcmn/lcwatchtlb.hpp"

#include <datetime.h>
#include <time.h>

#include <iterator>

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/timekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskcondition.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskemblem.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskxsheet.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcmn/lcwatchimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/fastargs.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"

namespace rv::lcwatchtlb {
namespace {

namespace bt2 = basetypes2;

Kept g_type, g_gate, g_alarm, g_static, g_dyn, g_cease, g_tlb, g_dummy, g_watch;
Kept g_mask_test, g_mask_add;  // _EBitMask.IsEnumBitFlagSet, AddEnumBitFlag

py::object none() { return py::none(); }
/// `CleanUp` of a block's member: the protocol in C++ while the member keeps the root's own, by
/// name otherwise (any object with that operation may stand in).
void clean_up_part(py::handle o) { bt2::call_clean_up(o); }

/// The C++ part of `self`: read directly for an instance of the exact class `exact`, cast for
/// Python subclasses.
template <class T>
T& part_of(py::handle self, const Kept& exact) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())) == exact.ptr())
        return *pyinternals::simple_part<T>(self.ptr());
    return self.cast<T&>();
}
template <class T>
bool is_exact(py::handle o, const Kept& cls) {
    return reinterpret_cast<PyObject*>(Py_TYPE(o.ptr())) == cls.ptr();
}

/// A new instance of exactly the engine class `cls`, for the class's own `__init__` to run on in
/// C++ (no class call: its argument dispatch and the host's frames stay off the stack), while the
/// class keeps that `__init__` (`init`, its bit in the class's member table `members`); a null
/// object for a class that replaces it (the caller calls the class).
py::object new_for_own_init(const Kept& cls, NativeMembers& members, uint64_t init) {
    return members.type_keeps(cls.get(), init) ? pyinternals::allocate(cls) : py::object();
}

// ---------------------------------------------------------------------------------------
// Time stamps

/// A wall-clock reading with the monotonic reading taken with it, kept as the clocks give them
/// (converted when read: a task's every report takes one).
struct Stamp {
    timespec wall{}, mono{};
    bool set = false;

    void now() {
        clock_gettime(CLOCK_REALTIME, &wall);
        clock_gettime(CLOCK_MONOTONIC, &mono);
        set = true;
    }
    void clear() { set = false; }
    long long wall_us() const { return static_cast<long long>(wall.tv_sec) * 1000000LL + wall.tv_nsec / 1000; }
    long long mono_ns() const { return static_cast<long long>(mono.tv_sec) * 1000000000LL + mono.tv_nsec; }
    /// The local date-time of the wall-clock reading (none when not set).
    py::object datetime() const {
        if (!set) return none();
        const long long wall_us = this->wall_us();
        const time_t sec = static_cast<time_t>(wall_us / 1000000);
        tm lt;
        localtime_r(&sec, &lt);
        PyObject* o = PyDateTime_FromDateAndTime(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
                                                 lt.tm_sec > 59 ? 59 : lt.tm_sec, static_cast<int>(wall_us % 1000000));
        if (!o) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(o);
    }
    /// Whole milliseconds since the reading, on the monotonic clock (none when not set).
    py::object elapsed_ms() const {
        if (!set) return none();
        timespec m;
        clock_gettime(CLOCK_MONOTONIC, &m);
        const long long now = static_cast<long long>(m.tv_sec) * 1000000000LL + m.tv_nsec;
        const long long then = mono_ns();
        return py::int_(now > then ? (now - then) / 1000000 : 0);
    }
};

// ---------------------------------------------------------------------------------------
// The registered monitor

/// The class attributes `__sgltn` of the two block classes, each read as the class's chain holds
/// it (a descriptor as it stands): every update of a task's dynamic block asks, and the value is
/// remembered while the class keeps its version tag (an assignment gives it a new one).
ClassAttribute g_dyn_sgltn_attr(mangle("_LcDynamicTLB", "__sgltn"), ClassAttribute::Scope::entry);
ClassAttribute g_cease_sgltn_attr(mangle("_LcCeaseTLB", "__sgltn"), ClassAttribute::Scope::entry);

/// The monitor registered with `cls` (its class attribute `__sgltn`, read as `attr`), none when
/// none is.
[[gnu::always_inline]] inline py::handle registered(const Kept& cls, ClassAttribute& attr) {
    PyObject* v = attr.read(cls.ptr());
    return v ? py::handle(v) : py::handle(Py_None);
}
[[gnu::always_inline]] inline py::handle dyn_monitor() { return registered(g_dyn, g_dyn_sgltn_attr); }
py::handle cease_monitor() { return registered(g_cease, g_cease_sgltn_attr); }

bool mon_is_dummy(py::handle mon) {
    if (lcwatchimpl::native_valid(mon) >= 0) return false;
    return is(mon, NM("_isDummyMonitor"));
}
/// A query of the monitor: the monitor class's own answer for an instance of it, the
/// attribute `name` for any other object.
bool mon_flag(py::handle mon, int bits, py::handle name) {
    const int r = lcwatchimpl::native_flag(mon, bits);
    if (r >= 0) return r != 0;
    return is(mon, name);
}
/// A monitor counts as usable unless it says it is a dummy or no longer valid.
py::object usable(py::handle mon) {
    if (mon.is_none()) return none();
    const int v = lcwatchimpl::native_valid(mon);
    if (v == 0) return none();
    if (v < 0) {
        if (is(mon, NM("_isDummyMonitor"))) return none();
        py::object valid = getattr_or_none(mon, NM("isValid"));
        if (!valid.is_none() && !truth(valid)) return none();
    }
    return py::reinterpret_borrow<py::object>(mon);
}

// ---------------------------------------------------------------------------------------
// Alarm status

/// _TlbAlarmStatus: the life-sign alarm of one task load block. No lock: the monitor's cycle
/// writes it (the cycles take turns). `valid` false after the clean-up (every field none).
struct AlarmStatus : bt2::AbsSlotsObject {
    bool valid = false, changed = false;
    long long c = 0, cff = 0, d = 0;

    void update(long long ctr, long long diff) {
        bool ch = false;
        c = ctr;
        if (diff != d) {
            ch = d != 0;  // a change counts only when the previous difference was not zero
            d = diff;
        }
        changed = ch;
        cff = ch ? 0 : cff + 1;
    }
};

AlarmStatus& alarm_of(py::handle self) { return part_of<AlarmStatus>(self, g_alarm); }

/// _TlbAlarmStatus's members that the load block's update reads and calls on its C++ part (the
/// counter is read even where the property would answer None), and its `__init__`, which the load
/// block runs in C++. For the class itself only.
enum AlarmMember { kAlarmCounter, kAlarmUpdate, kAlarmInit };
NativeMembers g_alarm_members("_TlbAlarmStatus", {"_lsAlarmCounter", "_UpdateLSA", "__init__"},
                              NativeMembers::Classes::exact);
/// The members the load block's update and the monitor cycle rely on.
constexpr uint64_t kAlarmUsed = NativeMembers::bit(kAlarmCounter) | NativeMembers::bit(kAlarmUpdate);

void alarm_init(py::handle self) {
    AlarmStatus& a = alarm_of(self);
    a.c = a.d = 0;
    a.changed = false;
    a.cff = 0;
    a.valid = true;
    bt2::init_root(self);
}
void alarm_clean_up(py::handle self) {
    AlarmStatus& a = alarm_of(self);
    a.valid = a.changed = false;
    a.c = a.d = a.cff = 0;
}
/// A new alarm status, as the class call makes it.
py::object make_alarm() {
    py::object a = new_for_own_init(g_alarm, g_alarm_members, NativeMembers::bit(kAlarmInit));
    if (!a) return g_alarm.get()();
    alarm_init(a);
    return a;
}

void bind_alarm(py::module_& m) {
    auto cls = bt2::object_class<AlarmStatus, bt2::AbsSlotsObject>(m, "_TlbAlarmStatus");
    def_init(cls, &alarm_init);
    cls.attr(mangle("_TlbAlarmStatus", "__bIVFLC").c_str()) = true;
    auto opt = [](bool valid, py::object v) { return valid ? v : none(); };
    cls.def_property_readonly("_isLSAlarmON", [](const AlarmStatus& a) { return a.valid && a.d > 0; })
        .def_property_readonly("_isLSAlarmOFF", [](const AlarmStatus& a) { return a.valid && a.d < 1; })
        .def_property_readonly("_isLSAlarmChanged", [](const AlarmStatus& a) { return a.valid && a.changed; })
        .def_property_readonly("_lsAlarmCounter", [opt](const AlarmStatus& a) { return opt(a.valid, py::int_(a.c)); })
        .def_property_readonly("_lsAlarmToggleCounter",
                               [opt](const AlarmStatus& a) { return opt(a.valid, py::int_(a.cff)); })
        .def_property_readonly(mangle("_TlbAlarmStatus", "__d").c_str(),
                               [opt](const AlarmStatus& a) { return opt(a.valid, py::int_(a.d)); })
        .def(
            "_UpdateLSA",
            [](AlarmStatus& a, long long ctrLSA_, long long diffLSA_) {
                if (a.valid) a.update(ctrLSA_, diffLSA_);
            },
            py::arg("ctrLSA_"), py::arg("diffLSA_"));
    def_noargs<&alarm_clean_up>(cls, "_CleanUp");
    bt2::register_clean_up(cls, &alarm_clean_up);
    g_alarm.set(cls);
    g_alarm_members.bind(cls);
}

// ---------------------------------------------------------------------------------------
// Static load block

/// _LcStaticTLB: copies of the task's emblem and execution sheet and whether it drives an
/// XTask. Set once in construction, dropped once in clean-up; read without a lock.
struct StaticTLB : bt2::AbsSlotsObject {
    py::object bU = py::none(), tb = py::none(), xc = py::none();
    bool core_main = false;  ///< the emblem copy's isCoreMain (the copy never changes)
};

StaticTLB& static_of(py::handle self) { return part_of<StaticTLB>(self, g_static); }

/// _LcStaticTLB's properties that the load block and the monitor read from its C++ part, and its
/// `__init__`, which the load block runs in C++.
enum StaticMember { kStaticCard, kStaticEmblem, kStaticXTask, kStaticInit };
NativeMembers g_static_members("_LcStaticTLB", {"xCard", "taskEmblem", "isXTaskTLB", "__init__"});
/// The properties (every member but `__init__`).
constexpr uint64_t kStaticRead = NativeMembers::bit(kStaticInit) - 1;
StaticTLB* static_part(py::handle stat, StaticMember m) {
    return g_static_members.native<StaticTLB>(stat, NativeMembers::bit(m));
}

/// A copy of the sheet or badge: in C++ while it keeps its class's own _Clone, by name otherwise
/// (None without one).
py::object copy_by_name(py::handle o) {
    py::object clone = getattr_or_none(o, NM("_Clone"));
    return clone.is_none() ? none() : clone();
}
py::object copy_of_sheet(py::handle xcard) {
    py::object xc = taskxsheet::exact_clone(xcard);
    return xc ? xc : copy_by_name(xcard);
}
py::object copy_of_badge(py::handle badge) {
    py::object tb = taskemblem::exact_clone(badge);
    return tb ? tb : copy_by_name(badge);
}

void static_init(py::handle self, py::handle tskBadg_, py::handle xcard_, py::object bUTask_) {
    {
        StaticTLB& s = static_of(self);
        s.bU = s.tb = s.xc = none();
    }
    bt2::init_root(self);
    // Both copies are asked for, the sheet first: those made ahead, else each in C++ while it
    // keeps its class's own _Clone, by name otherwise.
    py::object xc, tb;
    CopiesAhead::take(tskBadg_, xcard_, tb, xc);
    if (!xc) xc = copy_of_sheet(xcard_);
    if (!tb) tb = copy_of_badge(tskBadg_);
    if (xc.is_none() || tb.is_none()) {
        for (py::handle made : {xc, tb})
            if (!made.is_none()) clean_up_part(made);
        bt2::clean_up(self);
        vlogfront::log_oec(true, coreerrorcodes::code(ec::VFE_00420));
        return;
    }
    const bool core_main = taskemblem::is_core_main(tb);
    StaticTLB& s = static_of(self);
    s.bU = std::move(bUTask_);
    s.xc = std::move(xc);
    s.tb = std::move(tb);
    s.core_main = core_main;
}
void static_clean_up(py::handle self) {
    StaticTLB& s = static_of(self);
    if (s.tb.is_none()) return;
    py::object xc = s.xc, tb = s.tb;
    if (!xc.is_none()) clean_up_part(xc);
    clean_up_part(tb);
    s.bU = s.tb = s.xc = none();
    s.core_main = false;
}
/// A new static part, as the class call makes it.
py::object make_static(py::handle tskBadg_, py::handle xcard_, py::handle bUTask_) {
    py::object s = new_for_own_init(g_static, g_static_members, NativeMembers::bit(kStaticInit));
    if (!s) return g_static.get()(tskBadg_, xcard_, bUTask_);
    static_init(s, tskBadg_, xcard_, py::reinterpret_borrow<py::object>(bUTask_));
    return s;
}

void bind_static(py::module_& m) {
    auto cls = bt2::object_class<StaticTLB, bt2::AbsSlotsObject>(m, "_LcStaticTLB");
    def_init(cls, &static_init, py::arg("tskBadg_"), py::arg("xcard_"), py::arg("bUTask_"));
    cls.def_property_readonly("isValid", [](const StaticTLB& s) { return !s.tb.is_none(); })
        .def_property_readonly(mangle("_LcStaticTLB", "__isInvalid").c_str(),
                               [](const StaticTLB& s) { return s.tb.is_none(); })
        .def_property_readonly("isXTaskTLB", [](const StaticTLB& s) { return s.bU; })
        .def_property_readonly("taskEmblem", [](const StaticTLB& s) { return s.tb; })
        .def_property_readonly("xCard", [](const StaticTLB& s) { return s.xc; })
        .def("_ToString", [](const StaticTLB& s) -> py::object {
            if (s.tb.is_none()) return none();
            return coretdbengine::get_text(tid::eLcTLB_ToString_001)
                .attr("format")(getattr_or_none(s.tb, NM("dtaskName")));
        });
    def_noargs<&static_clean_up>(cls, "_CleanUp");
    bt2::register_clean_up(cls, &static_clean_up);
    g_static.set(cls);
    g_static_members.bind(cls);
}

// ---------------------------------------------------------------------------------------
// Dynamic load block

/// _LcDynamicTLB: what the task last reported. No lock: the task's thread writes it, one
/// field at a time with the GIL held; readers may see fields of two reports mixed.
struct DynTLB : bt2::AbsSlotsObject {
    py::object bC = py::bool_(false), st = py::none(), tst = py::none(), xph = py::none(), xrn = py::none();
    /// The run number as the task counts it, when `rn_counted` (`xrn` is none then): the int the
    /// readers get is made when it is read.
    long long rn = 0;
    bool rn_counted = false;
    Stamp ut;
    std::shared_ptr<ChangeSink> sink;  ///< the monitor's, once linked
    int slot = -1;
    bool handed = false;  ///< its static part was read from Python
    void note() {
        if (sink) sink->note(slot);
    }
};

DynTLB& dyn_of(py::handle self) { return part_of<DynTLB>(self, g_dyn); }
/// The run number the block holds (its `xrNumber`).
py::object dyn_run_number(const DynTLB& b) { return b.rn_counted ? py::object(py::int_(b.rn)) : b.xrn; }

/// _LcDynamicTLB's properties that the load block reads from its C++ part (the properties' own
/// bodies): a dynamic block that replaces one is asked for it by name.
enum DynMember {
    kDynCleanedUp,
    kDynTerminated,
    kDynRunning,
    kDynStatic,
    kDynCondition,
    kDynRunNumber,
    kDynUpdateTime,
    kDynUpdate,
    kDynCreate,  // the class's _CreateTLB and __init__: asked of the class alone (kDynBlock leaves them out)
    kDynInit
};
NativeMembers g_dyn_members("_LcDynamicTLB",
                            {"isCleanedUp", "isTerminated", "isRunning", "lcStaticTLB", "taskCondition", "xrNumber",
                             "updateTime", "_UpdateDynTLB", "_CreateTLB", "__init__"});
constexpr uint64_t dyn_bit(DynMember m) { return NativeMembers::bit(m); }
/// The members a block answers (every one but the class's _CreateTLB and __init__).
constexpr uint64_t kDynBlock = dyn_bit(kDynCreate) - 1;
bool dyn_invalid(const DynTLB& b) { return b.tst.is_none() || dyn_monitor().is_none(); }
bool dyn_is_dummy(py::handle self) { return self.is(getattr_or_none(g_dyn.get(), NM("_dtlb"))); }
bool dyn_cleaned(const DynTLB& b) { return dyn_invalid(b) || truth(b.bC); }
/// The task state's `isRunning` / `isTerminated`: in C++ for the engine's own state member.
bool state_running(py::handle st) {
    const int a = taskcondition::member_is_running(st);
    return a >= 0 ? a != 0 : is(st, NM("isRunning"));
}
bool state_terminated(py::handle st) {
    const int a = taskcondition::member_is_terminated(st);
    return a >= 0 ? a != 0 : is(st, NM("isTerminated"));
}
bool dyn_running(const DynTLB& b) { return !dyn_invalid(b) && !b.st.is_none() && state_running(b.st); }
bool dyn_terminated(const DynTLB& b) { return dyn_invalid(b) || b.st.is_none() || state_terminated(b.st); }
bool dyn_csds_enabled(py::handle self) {
    const DynTLB& b = dyn_of(self);
    if (dyn_invalid(b) || dyn_is_dummy(self)) return false;
    return mon_flag(dyn_monitor(), lcwatchimpl::kCoordSDMode, NM("_isCsdsEnabled"));
}

void dyn_init(py::handle self, py::object lcStatTLB_) {
    bt2::init_root(self);
    DynTLB& b = dyn_of(self);
    b.bC = py::bool_(false);
    b.st = b.xph = b.xrn = none();
    b.rn_counted = false;
    b.ut.now();
    b.tst = std::move(lcStatTLB_);
}
void dyn_clean_up(py::handle self) {
    DynTLB& b = dyn_of(self);
    if (b.tst.is_none()) return;
    b.note();
    b.bC = b.st = none();
    b.ut.clear();
    b.tst = b.xrn = b.xph = none();
    b.rn_counted = false;
}
/// A new dynamic part of the static part `stat`, as the class call makes it.
py::object make_dyn(py::handle stat) {
    py::object d = new_for_own_init(g_dyn, g_dyn_members, dyn_bit(kDynInit));
    if (!d) return g_dyn.get()(stat);
    dyn_init(d, py::reinterpret_borrow<py::object>(stat));
    return d;
}

/// Puts `v` into `field` and answers the reference to the value it held, which the caller gives
/// back once it is done with the field's object (giving it back may run Python code).
[[gnu::always_inline]] inline PyObject* replace_field(py::object& field, PyObject* v) {
    PyObject*& slot = field.ptr();
    PyObject* old = slot;
    Py_INCREF(v);
    slot = v;
    return old;
}

/// `_UpdateDynTLB`: called by the task at every run-number step, phase and state change.
/// Constant work: two tests, the stores, two clock readings (inline in the task's update). The
/// caller need not hold the block: it is held here before anything that may run Python code (a
/// clean-up mark that is not a bool, a monitor of another class), and the values it replaces are
/// given back once the block is no longer used. `count` (when given, in place of `rn`) is the run
/// number as the task counts it, kept as a C++ integer.
[[gnu::always_inline]] inline void dyn_update_part(py::handle self, DynTLB& b, PyObject* rn, PyObject* ph, PyObject* st,
                                                   PyObject* cleaned, const long long* count = nullptr) {
    if (b.tst.is_none()) return;
    py::handle mon = dyn_monitor();
    if (mon.is_none()) return;
    py::object held;  // the block, where Python code may run before its last use
    // The clean-up mark is a bool as the engine sets it; anything else is asked for its truth.
    if (PyObject* c = b.bC.ptr(); c != Py_False) {
        if (c == Py_True) return;
        held = py::reinterpret_borrow<py::object>(self);
        if (truth(b.bC)) return;
        mon = dyn_monitor();  // as registered after the test
        if (mon.is_none()) return;
    }
    // Frozen once coordinated shutdown is entered (a report racing with the entry may land).
    const int word = lcwatchimpl::native_word(mon);
    if (word >= 0) {
        if (word & lcwatchimpl::kCoordSDMode) return;
    } else {
        if (!held) held = py::reinterpret_borrow<py::object>(self);
        py::object m = py::reinterpret_borrow<py::object>(mon);
        if (!dyn_is_dummy(self) && is(m, NM("_isCsdsEnabled"))) return;
    }
    // The monitor cycle reads the state and the clean-up mark: a new one is noted for it. A value
    // the block holds already is not stored again.
    const bool new_st = st != Py_None && st != b.st.ptr();
    const bool new_cleaned = cleaned != Py_None && cleaned != b.bC.ptr();
    PyObject* replaced[4] = {};  // (the first n are set)
    int n = 0;
    if (new_st) replaced[n++] = replace_field(b.st, st);
    if (count) {
        b.rn = *count;
        b.rn_counted = true;
        if (b.xrn.ptr() != Py_None) replaced[n++] = replace_field(b.xrn, Py_None);
    } else if (rn != Py_None && rn != b.xrn.ptr()) {  // (a counted run number leaves `xrn` none)
        b.rn_counted = false;
        replaced[n++] = replace_field(b.xrn, rn);
    }
    if (ph != Py_None && ph != b.xph.ptr()) replaced[n++] = replace_field(b.xph, ph);
    if (new_cleaned) replaced[n++] = replace_field(b.bC, cleaned);
    const bool noted = new_st || new_cleaned;
    b.ut.now();
    if (noted) b.note();
    while (n > 0) Py_XDECREF(replaced[--n]);
}
void dyn_update(py::handle self, PyObject* rn, PyObject* ph, PyObject* st, PyObject* cleaned) {
    dyn_update_part(self, dyn_of(self), rn, ph, st, cleaned);
}

const fastargs::Signature& update_signature() {
    static const fastargs::Signature sig(
        "_UpdateDynTLB",
        {{"euRNumber_", Py_None}, {"xphaseID_", Py_None}, {"tskState_", Py_None}, {"bCleanedUp_", Py_None}});
    return sig;
}
PyObject* update_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[4];
    if (!update_signature().parse(args, nargs, kwnames, a)) return nullptr;
    return c_entry([&] {
        dyn_update(self, a[0], a[1], a[2], a[3]);
        Py_RETURN_NONE;
    });
}
PyMethodDef g_update_def = {"_UpdateDynTLB", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&update_entry)),
                            METH_FASTCALL | METH_KEYWORDS,
                            "_UpdateDynTLB($self, /, euRNumber_=None, xphaseID_=None, tskState_=None, "
                            "bCleanedUp_=None)\n--\n\n"};

/// _LcDynamicTLB._CreateTLB: the dynamic part of the load block the registered monitor makes for
/// the task (the monitor class's own _CreateTLB in C++, any other monitor's by name).
py::object create_dyn_block(py::handle tskInst_, py::handle tskBadg_, py::handle xcard_, py::handle bUTask_) {
    py::object mon = py::reinterpret_borrow<py::object>(dyn_monitor());
    if (mon.is_none()) return none();
    if (mon_is_dummy(mon)) return getattr_or_none(g_dyn.get(), NM("_dtlb"));
    py::object tlb;
    if (lcwatchimpl::native_create_tlb(mon, tskInst_, tskBadg_, xcard_, bUTask_, tlb) < 0)
        tlb = mon.attr("_CreateTLB")(tskInst_, tskBadg_, xcard_, bUTask_);
    return tlb.is_none() ? none() : getattr_or_none(tlb, NM("lcDynamicTLB"));
}

void bind_dynamic(py::module_& m) {
    auto cls = bt2::object_class<DynTLB, bt2::AbsSlotsObject>(m, "_LcDynamicTLB");
    g_dyn.set(cls);
    def_init(cls, &dyn_init, py::arg("lcStatTLB_") = none());
    cls.attr(g_dyn_sgltn_attr.name()) = none();
    cls.attr("_dtlb") = none();
    cls.def_property_readonly("isValid", [](py::handle self) { return !dyn_invalid(dyn_of(self)); })
        .def_property_readonly(mangle("_LcDynamicTLB", "__isInvalid").c_str(),
                               [](py::handle self) { return dyn_invalid(dyn_of(self)); })
        .def_property_readonly("isCleanedUp", [](py::handle self) { return dyn_cleaned(dyn_of(self)); })
        .def_property_readonly("isRunning", [](py::handle self) { return dyn_running(dyn_of(self)); })
        .def_property_readonly("isTerminated", [](py::handle self) { return dyn_terminated(dyn_of(self)); })
        .def_property_readonly("lcStaticTLB",
                               [](DynTLB& b) {
                                   b.handed = true;
                                   b.note();
                                   return b.tst;
                               })
        .def_property_readonly("xrNumber", [](const DynTLB& b) { return dyn_run_number(b); })
        .def_property_readonly("taskCondition", [](const DynTLB& b) { return b.st; })
        .def_property_readonly("taskXPhase", [](const DynTLB& b) { return b.xph; })
        .def_property_readonly("updateTime", [](const DynTLB& b) { return b.ut.datetime(); })
        .def_property_readonly("_isDummyTLB", &dyn_is_dummy)
        .def_property_readonly("_isCsdsEnabled", &dyn_csds_enabled)
        .def_property_readonly("_isCsdsRunning",
                               [](py::handle self) {
                                   return !dyn_invalid(dyn_of(self)) &&
                                          mon_flag(dyn_monitor(), lcwatchimpl::kCoordSDRunning, NM("_isCsdsRunning"));
                               })
        .def_property_readonly("_lcMonitor", [](py::handle) { return usable(dyn_monitor()); })
        .def(
            "_CreateCeaseTLB",
            [](py::handle self, py::handle md_, py::handle bEnding_) -> py::object {
                const DynTLB& b = dyn_of(self);
                if (dyn_cleaned(b)) return none();
                py::object mon = py::reinterpret_borrow<py::object>(dyn_monitor());
                if (mon.is_none() || mon_is_dummy(mon)) return none();
                py::object tid = getattr_or_none(static_emblem(b.tst), NM("dtaskUID"));
                return mon.attr("_CreateCeaseTLB")(tid, md_, bEnding_);
            },
            py::arg("md_"), py::arg("bEnding_"))
        .def("_ToString",
             [](py::handle self) -> py::object {
                 const DynTLB& b = dyn_of(self);
                 if (dyn_invalid(b)) return none();
                 py::object name = getattr_or_none(static_emblem(b.tst), NM("dtaskName"));
                 return coretdbengine::get_text(tid::eLcTLB_ToString_002).attr("format")(name, py::str(b.st));
             })
        .def_static("_GetDummyTLB", [] { return getattr_or_none(g_dyn.get(), NM("_dtlb")); })
        .def_static("_CreateTLB", &create_dyn_block, py::arg("tskInst_"), py::arg("tskBadg_"), py::arg("xcard_"),
                    py::arg("bUTask_"))
        .def_static(
            "_SetLcMonitorImpl",
            [](py::object lcwatchimpl_) { g_dyn.get().attr(g_dyn_sgltn_attr.name()) = lcwatchimpl_; },
            py::arg("lcwatchimpl_"));
    py::object descr =
        py::reinterpret_steal<py::object>(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &g_update_def));
    if (!descr) throw py::error_already_set();
    cls.attr("_UpdateDynTLB") = descr;
    def_noargs<&dyn_clean_up>(cls, "_CleanUp");
    bt2::register_clean_up(cls, &dyn_clean_up);
    g_dyn_members.bind(cls);
}

/// _LcDummyDynamicTLB: the shared dummy, a dynamic block without a static block (always
/// invalid), held by tasks that the monitor does not follow.
struct DummyTLB : DynTLB {};

void bind_dummy(py::module_& m) {
    auto cls = bt2::object_class<DummyTLB, DynTLB>(m, "_LcDummyDynamicTLB");
    def_init(cls, [](py::handle self) { dyn_init(self, none()); });
    cls.def_static("_CreateDummyTLB",
                   [] {
                       if (!getattr_or_none(g_dyn.get(), NM("_dtlb")).is_none()) return;
                       g_dyn.get().attr("_dtlb") = g_dummy.get()();
                   })
        .def_static("_CleanUpDummyTLB", [] {
            py::object d = getattr_or_none(g_dyn.get(), NM("_dtlb"));
            if (d.is_none()) return;
            clean_up_part(d);
            g_dyn.get().attr("_dtlb") = none();
        });
    g_dummy.set(cls);
}

// ---------------------------------------------------------------------------------------
// Cease load block

enum Gate : int { kNoGate = 0, kCeasingGate = 1, kPreShutdownGate = 2, kShutdownGate = 4 };

/// _LcCeaseTLB. State, counter and gate mask are read and written holding `md` (the owning
/// task's data mutex, re-entrant, shared with the task); construction and clean-up take no
/// lock. The update time is written holding `md`, read without it.
struct CeaseTLB : bt2::AbsSlotsObject {
    py::object md = py::none(), tst = py::none();
    Stamp ut;
    long long cac = 0;
    int cst = kNone;
    int cgf = kNoGate;
};

CeaseTLB& cease_of(py::handle self) { return part_of<CeaseTLB>(self, g_cease); }

/// _LcCeaseTLB's `updateTime`, which the load block reads from its C++ part.
NativeMembers g_cease_members("_LcCeaseTLB", {"updateTime"});
CeaseTLB* cease_part_of_update(py::handle b) { return g_cease_members.native<CeaseTLB>(b, NativeMembers::bit(0)); }
bool cease_invalid(const CeaseTLB& b) { return b.tst.is_none() || cease_monitor().is_none(); }

void cease_init(py::handle self, py::object lcStatTLB_, py::object md_, py::handle bEnding_) {
    bt2::init_root(self);
    CeaseTLB& b = cease_of(self);
    b.md = std::move(md_);
    b.ut.now();
    b.cac = 0;
    b.cgf = kNoGate;
    b.cst = truth(bEnding_) ? kEndingCease : kRFTPrepareCeasing;
    b.tst = std::move(lcStatTLB_);
}

/// Reads or changes the block holding its mutex (the object is kept: a clean-up meanwhile
/// does not make the hold give back another mutex).
template <class F>
auto under(py::handle self, F f) {
    py::object md = cease_of(self).md;
    lockresb::ResourceHold hold(md);
    return f(cease_of(self));
}

void update_state(py::handle self, bool ending) {
    if (cease_invalid(cease_of(self))) return;
    const bool ended = under(self, [&](CeaseTLB& b) {
        b.ut.now();
        if (!ending || b.cst == kEndingCease) return false;
        b.cst = kEndingCease;
        return true;
    });
    if (ended) taskcondition::signal_state_change();  // as for a hop
}

bool gate_open(py::handle self, int bit) {
    if (cease_invalid(cease_of(self))) return true;
    return under(self, [&](CeaseTLB& b) { return (b.cgf & bit) != 0; });
}

void open_gate(py::handle self, int bit, py::handle timeout_) {
    CeaseTLB& b0 = cease_of(self);
    if (cease_invalid(b0) || b0.md.is_none()) return;
    py::object md = b0.md;
    py::object ok = timeout_.is_none() ? lockresb::public_take(md, none()) : lockresb::public_take_wait(md, timeout_);
    if (!truth(ok)) return;
    CeaseTLB& b = cease_of(self);
    b.cgf |= bit;
    if (!b.md.is_none()) lockresb::public_give(md);
    taskcondition::signal_state_change();  // a ceasing task that polls for this gate looks at once
}

bool cease_csds(py::handle self, int bits, py::handle query) {
    if (cease_invalid(cease_of(self))) return false;
    return mon_flag(cease_monitor(), bits, query);
}

using CeaseClass = py::class_<CeaseTLB, bt2::AbsSlotsObject>;

/// _LcCeaseTLB's properties: its state, its counter and its gates, and the monitor's flags.
void bind_cease_queries(CeaseClass& cls) {
    cls.def_property_readonly("isValid", [](py::handle self) { return !cease_invalid(cease_of(self)); })
        .def_property_readonly(mangle("_LcCeaseTLB", "__isInvalid").c_str(),
                               [](py::handle self) { return cease_invalid(cease_of(self)); })
        .def_property_readonly("lcStaticTLB", [](const CeaseTLB& b) { return b.tst; })
        .def_property_readonly("updateTime", [](const CeaseTLB& b) { return b.ut.datetime(); })
        .def_property_readonly(
            "ceaseState",
            [](py::handle self) {
                if (cease_invalid(cease_of(self))) return cease_state(kNone);
                return cease_state(static_cast<CeaseState>(under(self, [](CeaseTLB& b) { return b.cst; })));
            })
        .def_property_readonly("ceaseAliveCounter",
                               [](py::handle self) -> py::object {
                                   if (cease_invalid(cease_of(self))) return none();
                                   return py::int_(under(self, [](CeaseTLB& b) { return b.cac; }));
                               })
        .def_property_readonly(mangle("_LcCeaseTLB", "__cgf").c_str(),
                               [](const CeaseTLB& b) -> py::object {
                                   if (b.tst.is_none()) return none();
                                   return g_gate.get()(b.cgf);
                               })
        .def_property_readonly("_isDeceased",
                               [](py::handle self) {
                                   return !cease_invalid(cease_of(self)) &&
                                          under(self, [](CeaseTLB& b) { return b.cst == kDeceased; });
                               })
        .def_property_readonly("_isEndingCease",
                               [](py::handle self) {
                                   return !cease_invalid(cease_of(self)) &&
                                          under(self, [](CeaseTLB& b) { return b.cst == kEndingCease; });
                               })
        .def_property_readonly("_isCeasing",
                               [](py::handle self) {
                                   if (cease_invalid(cease_of(self))) return false;
                                   return under(self, [](CeaseTLB& b) {
                                       if (!(b.cst > kEnterCeasing && b.cst < kDeceased)) return false;
                                       py::handle mon = cease_monitor();
                                       return !mon.is_none() &&
                                              mon_flag(mon, lcwatchimpl::kCoordSDRunning, NM("_isCsdsRunning"));
                                   });
                               })
        .def_property_readonly(
            "_isCsdsEnabled",
            [](py::handle self) { return cease_csds(self, lcwatchimpl::kCoordSDMode, NM("_isCsdsEnabled")); })
        .def_property_readonly(
            "_isCsdsRunning",
            [](py::handle self) { return cease_csds(self, lcwatchimpl::kCoordSDRunning, NM("_isCsdsRunning")); })
        .def_property_readonly("_isCsdsShutdownGateOpened",
                               [](py::handle self) {
                                   return cease_csds(self, lcwatchimpl::kShutdownGate, NM("_isCsdsShutdownGateOpened"));
                               })
        .def_property_readonly("_isCeasingGateOpened", [](py::handle self) { return gate_open(self, kCeasingGate); })
        .def_property_readonly("_isPreShutdownGateOpened",
                               [](py::handle self) { return gate_open(self, kPreShutdownGate); })
        .def_property_readonly("_isShutdownGateOpened", [](py::handle self) { return gate_open(self, kShutdownGate); })
        .def_property_readonly("_lcMonitor", [](py::handle) { return usable(cease_monitor()); })
        .def_property_readonly("_hpDivAA", [](py::handle) {
            py::object mon = usable(cease_monitor());
            if (mon.is_none() || !mon_flag(mon, lcwatchimpl::kCoordSDRunning, NM("_isCsdsRunning"))) return true;
            return is(getattr_or_none(mon, NM("_hpDivAC")), NM("isShutdown"));
        });
}

/// _LcCeaseTLB's operations: the state's steps, the counter, the gates, the text and the clean-up.
void bind_cease_operations(CeaseClass& cls) {
    cls.def(
           "UpdateCeaseState", [](py::handle self, py::handle bEnding_) { update_state(self, truth(bEnding_)); },
           py::arg("bEnding_"))
        .def(
            "HopToNextCeaseState",
            [](py::handle self, py::handle bEnding_) {
                if (cease_invalid(cease_of(self))) return;
                const bool hopped = under(self, [&](CeaseTLB& b) {
                    if (b.cst == kDeceased) return false;
                    update_state(self, truth(bEnding_));
                    CeaseTLB& c = cease_of(self);
                    c.cst = c.cst == kEndingCease ? kDeceased : c.cst + 1;
                    return true;
                });
                // a gate walk that waits for this task to pass its gate looks at once
                if (hopped) taskcondition::signal_state_change();
            },
            py::arg("bEnding_") = false)
        .def("IncrementCeaseAliveCounter",
             [](py::handle self) -> py::object {
                 if (cease_invalid(cease_of(self))) return none();
                 return py::int_(under(self, [](CeaseTLB& b) {
                     b.ut.now();
                     return ++b.cac;
                 }));
             })
        .def(
            "_OpenCeasingGate", [](py::handle self, py::handle t) { open_gate(self, kCeasingGate, t); },
            py::arg("timeout_") = none())
        .def(
            "_OpenPreShutdownGate", [](py::handle self, py::handle t) { open_gate(self, kPreShutdownGate, t); },
            py::arg("timeout_") = none())
        .def(
            "_OpenShutdownGate", [](py::handle self, py::handle t) { open_gate(self, kShutdownGate, t); },
            py::arg("timeout_") = none())
        .def("_ToString",
             [](py::handle self) -> py::object {
                 if (cease_invalid(cease_of(self))) return none();
                 return under(self, [](CeaseTLB& b) -> py::object {
                     py::object emblem = static_emblem(b.tst);
                     if (emblem.is_none()) return none();
                     py::object text = coretdbengine::get_text(tid::eLcTLB_ToString_003);
                     if (text.is_none()) return none();
                     return text.attr("format")(getattr_or_none(emblem, NM("dtaskName")),
                                                compact_name(cease_state(static_cast<CeaseState>(b.cst))));
                 });
             })
        .def("_CleanUp",
             [](CeaseTLB& b) {
                 if (b.tst.is_none()) return;
                 py::object md = b.md;
                 if (!md.is_none()) clean_up_part(md);
                 b.ut.clear();
                 b.md = none();
                 b.cac = 0;
                 b.cgf = kNoGate;
                 b.cst = kNone;
                 b.tst = none();
             })
        .def_static(
            "_SetLcMonitorImpl",
            [](py::object lcwatchimpl_) { g_cease.get().attr(g_cease_sgltn_attr.name()) = lcwatchimpl_; },
            py::arg("lcwatchimpl_"));
}

void bind_cease(py::module_& m) {
    auto cls = bt2::object_class<CeaseTLB, bt2::AbsSlotsObject>(m, "_LcCeaseTLB");
    g_cease.set(cls);
    def_init(cls, &cease_init, py::arg("lcStatTLB_"), py::arg("md_"), py::arg("bEnding_"));
    cls.attr(g_cease_sgltn_attr.name()) = none();
    bind_cease_queries(cls);
    bind_cease_operations(cls);
    g_cease_members.bind(cls);
}

// ---------------------------------------------------------------------------------------
// Task load block

/// _LcTLB. No lock: the monitor makes it, updates it in its cycles (one at a time) and cleans it
/// up once it has left the monitor's table; the task writes the dynamic and cease parts under
/// their own rules. Valid exactly while the stop watch `sw` is set (the last field a construction
/// sets).
struct LcTLB : bt2::AbsSlotsObject {
    py::object as = py::none(), i = py::none(), sw = py::none(), tc = py::none(), td = py::none();
    std::shared_ptr<ChangeSink> sink;  ///< the monitor's, once linked
    int slot = -1;
    bool handed = false;    ///< a part the cycle relies on was read from Python
    bool deferred = false;  ///< sitting out the monitor's passes since `synced` (tlb_defer)
    std::uint64_t synced = 0;
    /// The tick of the catch-up stop owed to a watch asked by name (-1: none owed): made once the
    /// monitor's data mutex is given back, or before the watch is read or measured, if earlier.
    long long owed_us = -1;
    bool valid() const { return !sw.is_none(); }
    void note() {
        if (sink) sink->note(slot);
    }
    /// Makes up the measurements spared; `under_lock`: a stop by name is owed, not made (true when
    /// one is owed). Otherwise no lock of the monitor is held: an owed stop is made first.
    bool catch_up(bool under_lock = false);
    void settle_stop();
    /// A part handed to Python code reads as measured in every pass, and may be changed there:
    /// the cycle then looks at the block in each pass.
    py::object hand(const py::object& part) {
        catch_up();
        handed = true;
        note();
        return part;
    }
};

constexpr long long kLifeSignAlarmThresholdMS = 2;  ///< an overrun of exactly 2 ms is no alarm

LcTLB& tlb_of(py::handle self) { return part_of<LcTLB>(self, g_tlb); }

bool LcTLB::catch_up(bool under_lock) {
    if (!under_lock) settle_stop();
    if (!deferred) return false;
    deferred = false;
    if (!sink || !valid() || sink->passes <= synced) return false;
    const long long spared = static_cast<long long>(sink->passes - synced);
    py::object watch = sw;
    // Each measurement within the span leaves the counter and the difference at 0 and counts one
    // more unchanged update.
    AlarmStatus& a = alarm_of(as);
    if (a.valid) {
        a.c = 0;
        a.changed = false;
        a.cff += spared;
    }
    // The watch stops at the last pass's tick: in place where that runs engine code only; any other
    // watch is owed the stop, made by name with no lock of the monitor held (at once when none is).
    if (timekit::stop_relative_in_place(watch, sink->last_us)) return false;
    owed_us = sink->last_us;
    if (under_lock) return true;
    settle_stop();
    return false;
}

void LcTLB::settle_stop() {
    if (owed_us < 0) return;
    const long long tick = owed_us;
    owed_us = -1;
    if (!valid()) return;
    py::object watch = sw;
    call_by_name(watch, NM("StopRelative"), tick);
}

/// _LcTLB's members that the monitor reads and calls on its C++ part (the members' own bodies).
enum TlbMember {
    kTlbValid,
    kTlbCleanedUp,
    kTlbTerminated,
    kTlbTerminatedAfterStart,
    kTlbRunning,
    kTlbDynamic,
    kTlbStatic,
    kTlbCease,
    kTlbTask,
    kTlbUpdate,
    kTlbInit  // the class's __init__, which the monitor's registration runs in C++ (kTlbRead leaves it out)
};
NativeMembers g_tlb_members("_LcTLB",
                            {"isValid", "isCleanedUp", "isTerminated", "isTerminatedAfterStart", "isRunning",
                             "lcDynamicTLB", "lcStaticTLB", "lcCeaseTLB", "_taskInstance", "_UpdateTLB", "__init__"});
LcTLB* tlb_part(py::handle tlb, uint64_t need) { return g_tlb_members.native<LcTLB>(tlb, need); }
constexpr uint64_t tlb_bit(TlbMember m) { return NativeMembers::bit(m); }
/// The members the monitor reads and calls on a block (every one but `__init__`).
constexpr uint64_t kTlbRead = tlb_bit(kTlbInit) - 1;

void tlb_init(py::handle self, py::object tskInst_, py::handle tskBadg_, py::handle xcard_, py::handle bUTask_) {
    {
        LcTLB& t = tlb_of(self);
        t.i = t.tc = t.td = t.sw = none();
    }
    bt2::init_root(self);
    py::object stat = make_static(tskBadg_, xcard_, bUTask_);
    if (static_emblem(stat).is_none()) {
        bt2::clean_up(self);
        return;
    }
    py::object dyn = make_dyn(stat);
    py::object alarm = make_alarm();
    py::object watch = g_watch.get()();
    LcTLB& t = tlb_of(self);
    t.i = std::move(tskInst_);
    t.td = std::move(dyn);
    t.as = std::move(alarm);
    t.sw = std::move(watch);
}

/// The dynamic part as the block reads it: the C++ part of a dynamic block that keeps the
/// members `need` of its class, else null (ask them by name).
DynTLB* dyn_part(py::handle d, uint64_t need) { return g_dyn_members.native<DynTLB>(d, need); }

bool part_cleaned(py::handle d) {
    if (DynTLB* b = dyn_part(d, dyn_bit(kDynCleanedUp))) return dyn_cleaned(*b);
    return is(d, NM("isCleanedUp"));
}
bool part_terminated(py::handle d) {
    if (DynTLB* b = dyn_part(d, dyn_bit(kDynTerminated))) return dyn_terminated(*b);
    return is(d, NM("isTerminated"));
}
py::object part_static(py::handle d) {
    if (DynTLB* b = dyn_part(d, dyn_bit(kDynStatic))) return b->tst;
    return getattr_or_none(d, NM("lcStaticTLB"));
}

/// The life-sign measurement of a valid block (steps after the cease-mode test): true when it
/// measured a lap, with the task's span in `span` and the alarm counter after it in `counter`.
bool measure_life_sign(LcTLB& t, long long& span, long long& counter) {
    py::object d = t.td;
    if (part_cleaned(d) || part_terminated(d)) return false;
    py::object stat = part_static(d);
    py::object xcard;
    if (StaticTLB* st = static_part(stat, kStaticCard))
        xcard = st->xc;
    else
        xcard = getattr_or_none(stat, NM("xCard"));
    // The engine's own card and stop watch are read in C++ (no lap object is made), anything
    // else by name.
    long long allowed = 0;
    const int has_span = taskxsheet::exact_mon_cycle_span_ms(xcard, allowed);
    if (has_span == 0) return false;
    if (has_span < 0) {
        py::object span_ms = getattr_or_none(xcard, NM("_revisedPerLcMonCycleTotalProcTimespanMS"));
        if (span_ms.is_none()) return false;
        allowed = int_value(span_ms);
    }
    if (allowed < 1) return false;  // no life-sign check for this task
    long long lap_ms = 0;
    t.settle_stop();  // (the lap follows the stop a catch-up owes)
    const int lapped = timekit::stop_relative_ms(t.sw, lap_ms);
    if (lapped == 0) return false;  // no lap measured: the alarm stays as it was
    if (lapped < 0) {
        py::object lap = call_by_name(t.sw, NM("StopRelative"));
        if (lap.is_none()) return false;
        py::object ms = getattr_or_none(lap, NM("totalMS"));
        if (ms.is_none()) return false;
        lap_ms = int_value(ms);
    }
    long long diff = lap_ms - allowed;
    py::object as = t.as;
    long long ctr;
    AlarmStatus* alarm = g_alarm_members.native<AlarmStatus>(as, kAlarmUsed);
    if (alarm) {
        ctr = alarm->c;
    } else {
        ctr = int_value(by_name(as, NM("_lsAlarmCounter")));
    }
    if (diff > kLifeSignAlarmThresholdMS) {
        ++ctr;
    } else {
        ctr = 0;
        diff = 0;
    }
    if (alarm) {
        if (alarm->valid) alarm->update(ctr, diff);
    } else {
        call_by_name(as, NM("_UpdateLSA"), ctr, diff);
    }
    span = allowed;
    counter = ctr;
    return true;
}

py::object update_tlb(py::handle self, bool cease_mode, py::handle report) {
    LcTLB& t = tlb_of(self);
    if (!t.valid()) return none();
    py::object rep = py::reinterpret_borrow<py::object>(report);
    if (cease_mode) return rep;
    long long span = 0, counter = 0;
    measure_life_sign(t, span, counter);
    return rep;
}

py::object tlb_update_time(const LcTLB& t) {
    if (!t.valid()) return none();
    if (!t.tc.is_none()) {
        if (CeaseTLB* c = cease_part_of_update(t.tc)) return c->ut.datetime();
        return getattr_or_none(t.tc, NM("updateTime"));
    }
    if (DynTLB* b = dyn_part(t.td, dyn_bit(kDynUpdateTime))) return b->ut.datetime();
    return getattr_or_none(t.td, NM("updateTime"));
}

/// Whole milliseconds since the last update of the cease part (when attached) or of the
/// dynamic part: from the monotonic reading of the update for the engine's own parts, from
/// the update time for any other part.
py::object tlb_elapsed(const LcTLB& t) {
    if (!t.valid()) return none();
    py::object part = t.tc.is_none() ? t.td : t.tc;
    if (CeaseTLB* c = cease_part_of_update(part)) return c->ut.elapsed_ms();
    if (DynTLB* b = dyn_part(part, dyn_bit(kDynUpdateTime))) return b->ut.elapsed_ms();
    py::object ut = getattr_or_none(part, NM("updateTime"));
    if (ut.is_none()) return none();
    py::object delta = host("datetime", "datetime").attr("now")() - ut;
    return py::int_(int_value(delta / host("datetime", "timedelta")(py::arg("milliseconds") = 1)));
}

void tlb_clean_up(LcTLB& t) {
    if (!t.valid()) return;
    t.deferred = false;
    t.owed_us = -1;
    py::object tc = t.tc, td = t.td, as = t.as, sw = t.sw;
    if (!tc.is_none()) clean_up_part(tc);
    if (!td.is_none()) {
        py::object stat = part_static(td);
        clean_up_part(td);
        if (!stat.is_none()) clean_up_part(stat);
    }
    if (!as.is_none()) clean_up_part(as);
    if (!sw.is_none()) clean_up_part(sw);
    t.i = t.as = t.sw = t.tc = t.td = none();
    t.note();
}

void tlb_clean_up_hook(py::handle self) { tlb_clean_up(tlb_of(self)); }

// The block's own answers (its C++ part; bound as its properties, so Python subclasses
// inherit them).
bool own_cleaned_up(const LcTLB& t) { return !t.valid() || part_cleaned(t.td); }
bool own_terminated(const LcTLB& t) { return !t.valid() || part_terminated(t.td); }
bool own_terminated_after_start(const LcTLB& t) {
    if (!t.valid()) return true;
    py::object st;
    if (DynTLB* b = dyn_part(t.td, dyn_bit(kDynCondition)))
        st = b->st;
    else
        st = getattr_or_none(t.td, NM("taskCondition"));
    return !st.is_none() && part_terminated(t.td);
}
bool own_running(const LcTLB& t) {
    if (!t.valid()) return false;
    if (DynTLB* b = dyn_part(t.td, dyn_bit(kDynRunning))) return dyn_running(*b);
    return is(t.td, NM("isRunning"));
}
py::object own_static(const LcTLB& t) { return t.valid() ? part_static(t.td) : none(); }

void bind_tlb(py::module_& m) {
    auto cls = bt2::object_class<LcTLB, bt2::AbsSlotsObject>(m, "_LcTLB");
    g_tlb.set(cls);
    def_init(cls, &tlb_init, py::arg("tskInst_"), py::arg("tskBadg_"), py::arg("xcard_"), py::arg("bUTask_"));
    cls.attr(mangle("_LcTLB", "__LSAT").c_str()) = kLifeSignAlarmThresholdMS;
    cls.def_property_readonly("isValid", [](py::handle self) { return tlb_of(self).valid(); })
        .def_property_readonly(mangle("_LcTLB", "__isInvalid").c_str(),
                               [](py::handle self) { return !tlb_of(self).valid(); })
        .def_property_readonly("isCleanedUp", [](py::handle self) { return own_cleaned_up(tlb_of(self)); })
        .def_property_readonly("isRunning", [](py::handle self) { return own_running(tlb_of(self)); })
        .def_property_readonly("isTerminated", [](py::handle self) { return own_terminated(tlb_of(self)); })
        .def_property_readonly("isTerminatedAfterStart",
                               [](py::handle self) { return own_terminated_after_start(tlb_of(self)); })
        .def_property_readonly("aliveCounter",
                               [](py::handle self) -> py::object {
                                   LcTLB& t = tlb_of(self);
                                   if (!t.valid()) return none();
                                   if (DynTLB* b = dyn_part(t.td, dyn_bit(kDynRunNumber))) return dyn_run_number(*b);
                                   return getattr_or_none(t.td, NM("xrNumber"));
                               })
        .def_property_readonly("lcStaticTLB",
                               [](py::handle self) {
                                   LcTLB& t = tlb_of(self);
                                   return t.hand(own_static(t));
                               })
        .def_property_readonly("lcDynamicTLB",
                               [](py::handle self) -> py::object {
                                   LcTLB& t = tlb_of(self);
                                   return t.valid() ? t.td : none();
                               })
        .def_property_readonly("updateTime", [](py::handle self) { return tlb_update_time(tlb_of(self)); })
        .def_property_readonly("elapsedTimeSinceLastUpdate", [](py::handle self) { return tlb_elapsed(tlb_of(self)); })
        .def_property_readonly("ceaseAliveCounter",
                               [](py::handle self) -> py::object {
                                   py::object tc = tlb_of(self).tc;
                                   return tc.is_none() ? none() : getattr_or_none(tc, NM("ceaseAliveCounter"));
                               })
        .def_property_readonly("lcCeaseTLB", [](py::handle self) { return tlb_of(self).tc; })
        .def_property_readonly("stopWatch",
                               [](py::handle self) {
                                   LcTLB& t = tlb_of(self);
                                   return t.hand(t.sw);
                               })
        .def_property_readonly(mangle("_LcTLB", "__as").c_str(),
                               [](py::handle self) {
                                   LcTLB& t = tlb_of(self);
                                   return t.hand(t.as);
                               })
        .def_property_readonly("_taskInstance", [](py::handle self) { return tlb_of(self).i; })
        .def(
            "_SetCeaseTLB", [](py::handle self, py::object lcCeaseTLB_) { tlb_of(self).tc = std::move(lcCeaseTLB_); },
            py::arg("lcCeaseTLB_"))
        .def(
            "_UpdateTLB",
            [](py::handle self, py::handle bCeaseMode_, py::handle lsaReportStr_) {
                return update_tlb(self, truth(bCeaseMode_), lsaReportStr_);
            },
            py::arg("bCeaseMode_"), py::arg("lsaReportStr_") = none())
        .def("_ToString", [](py::handle self) -> py::object {
            if (!tlb_of(self).valid()) return none();
            py::object name = getattr_or_none(static_emblem(own_static(tlb_of(self))), NM("dtaskName"));
            return coretdbengine::get_text(tid::eLcTLB_ToString_004).attr("format")(name);
        });
    def_noargs<&tlb_clean_up_hook>(cls, "_CleanUp");
    bt2::register_clean_up(cls, &tlb_clean_up_hook);
    g_tlb_members.bind(cls);
}

// ---------------------------------------------------------------------------------------
// Cease states and gate flags

void bind_cease_state(py::module_& m) {
    py::object e = ClassBuilder(m, "_ELcCeaseTLBState", basetypes::fw_int_enum())
                       .member("eNone", kNone)
                       .member("eEndingCease", kEndingCease)
                       .member("eRFTPrepareCeasing", kRFTPrepareCeasing)
                       .member("eEnterCeasing", kEnterCeasing)
                       .member("ePreShutdownPhase", kPreShutdownPhase)
                       .member("eShutdownPhase", kShutdownPhase)
                       .member("eDeceased", kDeceased)
                       .def_is("_isNone", kNone)
                       .def_is("_isPrepareCeasing", kRFTPrepareCeasing)
                       .def_is("_isEnterCeasing", kEnterCeasing)
                       .def_is("_isEndingCease", kEndingCease)
                       .def_is("_isDeceased", kDeceased)
                       // Between entering the cease and deceased: the two shutdown phases.
                       .def_property_readonly("_isCeasing",
                                              [](py::handle self) {
                                                  long long v = int_value(self);
                                                  return v > kEnterCeasing && v < kDeceased;
                                              })
                       .unique()
                       .finish();
    g_type.set(e);
}

void bind_gate_flag(py::module_& m) {
    auto gate_set = [](int bit) {
        return [bit](py::handle eLcCeaseGateBitMask_) {
            return truth(g_mask_test.get()(eLcCeaseGateBitMask_, g_gate.get()(bit)));
        };
    };
    py::object e = ClassBuilder(m, "_ELcCeaseGateFlag", basetypes::fw_int_flag())
                       .member("ebfNone", kNoGate)
                       .member("ebfCeasingGate", kCeasingGate)
                       .member("ebfPreShutdownGate", kPreShutdownGate)
                       .member("ebfShutdownGate", kShutdownGate)
                       // The member name without its "ebf" prefix; a mask of several gates names each.
                       .def_property_readonly("compactName",
                                              [](py::handle self) -> py::object {
                                                  py::object n = self.attr("_name_");
                                                  if (n.is_none()) return n;
                                                  py::list parts;
                                                  for (py::handle p : n.attr("split")("|"))
                                                      parts.append(p[py::slice(3, {}, {})]);
                                                  return py::str("|").attr("join")(parts);
                                              })
                       .def_is("_isNone", kNoGate)
                       .def_is("_isCeasingGate", kCeasingGate)
                       .def_is("_isPreShutdownGate", kPreShutdownGate)
                       .def_static("_IsCeasingGateSet", gate_set(kCeasingGate), py::arg("eLcCeaseGateBitMask_"))
                       .def_static("_IsPreShutdownGateSet", gate_set(kPreShutdownGate), py::arg("eLcCeaseGateBitMask_"))
                       .def_static("_IsShutdownGateSet", gate_set(kShutdownGate), py::arg("eLcCeaseGateBitMask_"))
                       .def_static(
                           "AddLcCeaseGateFlag",
                           [](py::handle eLcCeaseGateBitMask_, py::handle eLcCeaseGateBitFlag_) {
                               return g_mask_add.get()(eLcCeaseGateBitMask_, eLcCeaseGateBitFlag_);
                           },
                           py::arg("eLcCeaseGateBitMask_"), py::arg("eLcCeaseGateBitFlag_"))
                       .unique()
                       .finish();
    g_gate.set(e);
}

}  // namespace

py::object cease_state(CeaseState value) {
    // The members are made once (the enumeration's call is a host-level look-up every time).
    static PyObject* members[kDeceased - kEndingCease + 2] = {};  // referenced for the process's life
    const int i = value == kNone ? 0 : static_cast<int>(value) - kEndingCease + 1;
    if (i < 0 || i >= static_cast<int>(std::size(members)))
        return loaded(g_type, "lcwatchtlb")(static_cast<int>(value));
    if (!members[i]) members[i] = loaded(g_type, "lcwatchtlb")(static_cast<int>(value)).release().ptr();
    return py::reinterpret_borrow<py::object>(members[i]);
}
py::handle tlb_type() { return loaded(g_tlb, "lcwatchtlb"); }
py::handle cease_tlb_type() { return loaded(g_cease, "lcwatchtlb"); }
py::object new_tlb(py::handle tskInst_, py::handle tskBadg_, py::handle xcard_, py::handle bUTask_) {
    loaded(g_tlb, "lcwatchtlb");
    py::object t = new_for_own_init(g_tlb, g_tlb_members, tlb_bit(kTlbInit));
    if (!t) return g_tlb.get()(tskInst_, tskBadg_, xcard_, bUTask_);
    tlb_init(t, py::reinterpret_borrow<py::object>(tskInst_), tskBadg_, xcard_, bUTask_);
    return t;
}

bool update_dyn_tlb(py::handle dyn, py::handle euRNumber, py::handle xphaseID, py::handle tskState,
                    py::handle bCleanedUp) {
    DynTLB* b = dyn_part(dyn, dyn_bit(kDynUpdate));
    if (!b) return false;
    auto arg = [](py::handle h) { return h ? h.ptr() : Py_None; };
    dyn_update_part(dyn, *b, arg(euRNumber), arg(xphaseID), arg(tskState), arg(bCleanedUp));
    return true;
}
bool update_dyn_tlb_run_number(py::handle dyn, long long euRNumber) {
    DynTLB* b = dyn_part(dyn, dyn_bit(kDynUpdate));
    if (!b) return false;
    dyn_update_part(dyn, *b, Py_None, Py_None, Py_None, Py_None, &euRNumber);
    return true;
}
bool update_dyn_tlb_phase(py::handle dyn, py::handle xphaseID) {
    DynTLB* b = dyn_part(dyn, dyn_bit(kDynUpdate));
    if (!b) return false;
    dyn_update_part(dyn, *b, Py_None, xphaseID.ptr(), Py_None, Py_None);
    return true;
}

bool tlb_is_valid(py::handle tlb) {
    if (LcTLB* t = tlb_part(tlb, tlb_bit(kTlbValid))) return t->valid();
    return is(tlb, NM("isValid"));
}
bool tlb_is_cleaned_up(py::handle tlb) {
    if (LcTLB* t = tlb_part(tlb, tlb_bit(kTlbCleanedUp))) return own_cleaned_up(*t);
    return is(tlb, NM("isCleanedUp"));
}
bool tlb_is_terminated(py::handle tlb) {
    if (LcTLB* t = tlb_part(tlb, tlb_bit(kTlbTerminated))) return own_terminated(*t);
    return is(tlb, NM("isTerminated"));
}
bool tlb_is_terminated_after_start(py::handle tlb) {
    if (LcTLB* t = tlb_part(tlb, tlb_bit(kTlbTerminatedAfterStart))) return own_terminated_after_start(*t);
    return is(tlb, NM("isTerminatedAfterStart"));
}
bool tlb_is_running(py::handle tlb) {
    if (LcTLB* t = tlb_part(tlb, tlb_bit(kTlbRunning) | tlb_bit(kTlbDynamic))) return own_running(*t);
    return is(getattr_or_none(tlb, NM("lcDynamicTLB")), NM("isRunning"));
}
int native_tlb_running(py::handle tlb) {
    if (LcTLB* t = tlb_part(tlb, tlb_bit(kTlbRunning))) return own_running(*t) ? 1 : 0;
    return -1;
}
py::object tlb_static(py::handle tlb) {
    if (LcTLB* t = tlb_part(tlb, tlb_bit(kTlbStatic))) return own_static(*t);
    return getattr_or_none(tlb, NM("lcStaticTLB"));
}
py::object tlb_cease(py::handle tlb) {
    if (LcTLB* t = tlb_part(tlb, tlb_bit(kTlbCease))) return t->tc;
    return getattr_or_none(tlb, NM("lcCeaseTLB"));
}
py::object tlb_task(py::handle tlb) {
    if (LcTLB* t = tlb_part(tlb, tlb_bit(kTlbTask))) return t->i;
    return getattr_or_none(tlb, NM("_taskInstance"));
}
py::object tlb_update(py::handle tlb, bool cease_mode, py::handle report) {
    if (!tlb_part(tlb, tlb_bit(kTlbUpdate))) return call_by_name(tlb, NM("_UpdateTLB"), cease_mode, report);
    return update_tlb(tlb, cease_mode, report);
}
void link_block(py::handle tlb, const std::shared_ptr<ChangeSink>& sink, int slot) {
    if (!is_exact<LcTLB>(tlb, g_tlb)) return;
    LcTLB& t = tlb_of(tlb);
    t.sink = sink, t.slot = slot;
    if (!is_exact<DynTLB>(t.td, g_dyn)) return;
    DynTLB& b = dyn_of(t.td);
    b.sink = sink, b.slot = slot;
}
bool block_classes_own() {
    return g_tlb_members.type_keeps(g_tlb.get(), kTlbRead) && g_dyn_members.type_keeps(g_dyn.get(), kDynBlock) &&
           g_static_members.type_keeps(g_static.get(), kStaticRead) &&
           g_alarm_members.type_keeps(g_alarm.get(), kAlarmUsed) && timekit::stop_watch_class_keeps_own();
}
bool block_trackable(py::handle tlb) {
    if (!is_exact<LcTLB>(tlb, g_tlb)) return false;
    LcTLB* t = tlb_part(tlb, kTlbRead);
    if (!t || !t->valid() || t->handed || !t->sink) return false;
    if (!is_exact<DynTLB>(t->td, g_dyn) || !dyn_part(t->td, kDynBlock)) return false;
    const DynTLB& b = dyn_of(t->td);
    if (b.handed || b.sink != t->sink) return false;
    // A state that is not one of the engine's own may answer differently without a new report.
    if (!b.st.is_none() && taskcondition::member_is_running(b.st) < 0) return false;
    const StaticTLB* st = g_static_members.native<StaticTLB>(b.tst, kStaticRead);
    long long span = 0;
    if (!st || taskxsheet::exact_mon_cycle_span_ms(st->xc, span) < 0) return false;
    if (!g_alarm_members.native<AlarmStatus>(t->as, kAlarmUsed)) return false;
    return timekit::keeps_own_stop_relative(t->sw);
}
PassTerms pass_terms() {
    PassTerms t;
    long long now_us = 0;
    t.own_ticks = timekit::own_ticks_us(now_us);
    t.classes_own = block_classes_own();
    return t;
}
bool pass_reads_in_cpp(py::handle tlb, const PassTerms& terms) {
    // While the classes keep their own, an exact instance keeps them too: its type is all to look at.
    const bool exact = terms.classes_own && is_exact<LcTLB>(tlb, g_tlb);
    LcTLB* t = exact ? &tlb_of(tlb) : tlb_part(tlb, kTlbRead);
    if (!t) return false;
    if (!t->valid()) return true;
    DynTLB* b = exact && is_exact<DynTLB>(t->td, g_dyn) ? &dyn_of(t->td) : dyn_part(t->td, kDynBlock);
    if (!b) return false;
    if (dyn_invalid(*b)) return true;
    // A clean-up mark or an xtask mark that is not the engine's own kind is asked for its truth.
    const PyObject* cleaned = b->bC.ptr();
    if (cleaned != Py_True && cleaned != Py_False) return false;
    if (cleaned == Py_True) return true;
    const StaticTLB* st = exact && is_exact<StaticTLB>(b->tst, g_static)
                              ? &static_of(b->tst)
                              : g_static_members.native<StaticTLB>(b->tst, kStaticRead);
    if (!st) return false;
    if (st->core_main) return true;
    const PyObject* xtask = st->bU.ptr();
    if (xtask != Py_True && xtask != Py_False && xtask != Py_None && !PyLong_CheckExact(xtask)) return false;
    if (!b->st.is_none()) {
        const int terminated = taskcondition::member_is_terminated(b->st);  // (-1: not the engine's own)
        if (terminated < 0) return false;
        if (terminated == 1) return !truth(st->bU);
    }
    long long span = 0;
    if (taskxsheet::exact_mon_cycle_span_ms(st->xc, span) < 0) return false;
    if (!(exact && is_exact<AlarmStatus>(t->as, g_alarm)) && !g_alarm_members.native<AlarmStatus>(t->as, kAlarmUsed))
        return false;
    // (an exact watch keeps its StopRelative while the classes keep theirs: the watch has no dictionary)
    if (exact && Py_TYPE(t->sw.ptr()) == reinterpret_cast<PyTypeObject*>(g_watch.ptr())) return terms.own_ticks;
    return terms.own_ticks && timekit::keeps_own_stop_relative(t->sw);
}
int tlb_life_sign(py::handle tlb, long long& span_ms, long long& counter) {
    LcTLB& t = tlb_of(tlb);
    if (!t.valid()) return 0;
    return measure_life_sign(t, span_ms, counter) ? 1 : 0;
}
void tlb_defer(py::handle tlb, std::uint64_t passes) {
    LcTLB& t = tlb_of(tlb);
    t.deferred = true;
    t.synced = passes;
}
void tlb_catch_up(py::handle tlb, std::vector<py::object>& owed) {
    if (tlb_of(tlb).catch_up(true)) owed.push_back(py::reinterpret_borrow<py::object>(tlb));
}
std::exception_ptr settle_owed_stops(std::vector<py::object>& owed) {
    std::vector<py::object> blocks;
    blocks.swap(owed);
    std::exception_ptr first;
    for (const py::object& b : blocks) {
        try {
            tlb_of(b).settle_stop();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    return first;
}
long long life_sign_threshold_ms() { return kLifeSignAlarmThresholdMS; }
py::handle registered_monitor() { return dyn_monitor(); }

bool create_dyn_tlb(py::handle cls, py::handle tskInst_, py::handle tskBadg_, py::handle xcard_, py::handle bUTask_,
                    py::object& dyn) {
    if (!cls.is(g_dyn.get()) || !g_dyn_members.type_keeps(cls, dyn_bit(kDynCreate))) return false;
    dyn = create_dyn_block(tskInst_, tskBadg_, xcard_, bUTask_);
    return true;
}
void tlb_cycle_addresses(py::handle tlb, std::vector<const void*>& out) {
    if (!is_exact<LcTLB>(tlb, g_tlb)) return;
    const LcTLB& t = tlb_of(tlb);
    // An object or a C++ part may straddle two cache lines: its first and its last word.
    const auto object = [&out](py::handle o) {
        out.push_back(o.ptr());
        out.push_back(reinterpret_cast<const char*>(o.ptr()) + pyinternals::instance_record_size() - 1);
    };
    const auto part = [&out](const auto& p) {
        out.push_back(&p);
        out.push_back(reinterpret_cast<const char*>(&p) + sizeof(p) - 1);
    };
    object(tlb);
    part(t);
    if (!t.valid()) return;
    for (const py::object& o : {t.td, t.sw, t.as}) object(o);
    if (is_exact<AlarmStatus>(t.as, g_alarm)) part(alarm_of(t.as));
    timekit::stop_watch_addresses(t.sw, out);
    DynTLB* b = is_exact<DynTLB>(t.td, g_dyn) ? &dyn_of(t.td) : nullptr;
    if (!b) return;
    part(*b);
    out.push_back(b->st.ptr());
    object(b->tst);
    if (!is_exact<StaticTLB>(b->tst, g_static)) return;
    const StaticTLB& st = static_of(b->tst);
    part(st);
    object(st.xc);
    taskxsheet::mon_cycle_span_addresses(st.xc, out);
}
py::object static_emblem(py::handle stat) {
    if (stat.is_none()) return none();
    if (StaticTLB* st = static_part(stat, kStaticEmblem)) return st->tb;
    return getattr_or_none(stat, NM("taskEmblem"));
}
bool static_is_core_main(py::handle stat) {
    if (stat.is_none()) return false;
    if (StaticTLB* st = static_part(stat, kStaticEmblem)) return st->core_main;
    return is(getattr_or_none(stat, NM("taskEmblem")), NM("isCoreMain"));
}
bool static_is_xtask(py::handle stat) {
    if (stat.is_none()) return false;
    if (StaticTLB* st = static_part(stat, kStaticXTask)) return truth(st->bU);
    return is(stat, NM("isXTaskTLB"));
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    py::object bt2m = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb");
    g_watch.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.timekit").attr("_StopWatch"));
    g_mask_test.set(bt2m.attr("_EBitMask").attr("IsEnumBitFlagSet"));
    g_mask_add.set(bt2m.attr("_EBitMask").attr("AddEnumBitFlag"));
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    bind_cease_state(m);
    bind_gate_flag(m);
    bind_alarm(m);
    bind_static(m);
    bind_dynamic(m);
    bind_cease(m);
    bind_tlb(m);
    bind_dummy(m);
}

namespace {
/// The thread's innermost CopiesAhead scope (null where none is open).
thread_local CopiesAhead* t_ahead = nullptr;
}  // namespace

CopiesAhead::CopiesAhead(py::handle badge, py::handle xcard)
    : badge_(py::reinterpret_borrow<py::object>(badge)),
      xcard_(py::reinterpret_borrow<py::object>(xcard)),
      outer_(t_ahead) {
    // Only a copy that runs Python code is made ahead: one made in C++ alone stays in the block.
    if (!xcard.is_none() && !taskxsheet::clones_in_cpp(xcard)) xcard_copy_ = copy_of_sheet(xcard);
    if (!badge.is_none() && !taskemblem::clones_in_cpp(badge)) badge_copy_ = copy_of_badge(badge);
    t_ahead = this;
}

CopiesAhead::~CopiesAhead() {
    t_ahead = outer_;
    run_reporting_unraisable("a load block's copy made ahead", [&] {
        for (py::handle made : {xcard_copy_, badge_copy_})
            if (made && !made.is_none()) clean_up_part(made);
    });
}

bool CopiesAhead::take(py::handle badge, py::handle xcard, py::object& badge_copy, py::object& xcard_copy) {
    CopiesAhead* a = t_ahead;
    if (!a || !a->badge_.is(badge) || !a->xcard_.is(xcard)) return false;
    badge_copy = std::move(a->badge_copy_);
    xcard_copy = std::move(a->xcard_copy_);
    a->badge_copy_ = a->xcard_copy_ = py::object();
    return true;
}

}  // namespace rv::lcwatchtlb
