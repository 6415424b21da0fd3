// Timeouts: the resolution units, the _Timeout object with its construction and parameter
// evaluation, its factories, comparisons, conversions, text forms, expiry, cycle counting
// and reconfiguration.
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/gdeadline.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/timekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/logs/qvxexception.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/fastargs.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"

namespace rv::gdeadline {
namespace {

constexpr const char* kModule = "redovurava._qrte._duv.fwssys.fwcore.base.gdeadline";

/// Values of _ETimeoutResolution, with the ticks per unit and the unit text of each.
enum Res { kMSec = 0, kUSec, kNSec, kSec, kResCount };
constexpr long long kTicksPerUnit[kResCount] = {1000000, 1000, 1, 1000000000};
constexpr const char* kUnitText[kResCount] = {"ms", "us", "ns", "s"};

PyObject* g_res[kResCount] = {};
PyObject* g_res_class = nullptr;
Kept g_class;
PyObject* g_max_ticks = nullptr;  // float: the host's longest lock wait, in ticks
PyObject* g_hex = nullptr;        // compiled pattern of a hexadecimal span text

py::object res(Res r) { return py::reinterpret_borrow<py::object>(g_res[r]); }
py::handle int_type() { return py::handle(reinterpret_cast<PyObject*>(&PyLong_Type)); }

using rv::compare;

py::object num_op(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
py::object sub(py::handle a, py::handle b) { return num_op(PyNumber_Subtract(a.ptr(), b.ptr())); }

bool is_number(py::handle o) { return PyLong_Check(o.ptr()) || PyFloat_Check(o.ptr()); }

py::object text(tid::Id id) { return coretdbengine::get_text(id); }
py::handle code(ec::Code c) { return coreerrorcodes::code(c); }

/// The members a conversion to whole milliseconds (own_ms) reads in C++ while a timeout keeps them.
NativeMembers g_ms_members("_Timeout", {"isInfiniteTimeout", "toMSec"});

/// The C++ part of a timeout: read directly for the exact class, cast for Python subclasses.
Timeout& state(py::handle self) {
    if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(g_class.ptr()))
        return *pyinternals::simple_part<Timeout>(self.ptr());
    return self.cast<Timeout&>();
}
bool is_timeout(py::handle o) {
    int r = PyObject_IsInstance(o.ptr(), g_class.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool valid(const Timeout& t) { return !t.rns.is_none(); }
bool finite(const Timeout& t) { return valid(t) && compare(t.rns, py::int_(0), Py_GT); }
bool infinite(const Timeout& t) { return valid(t) && compare(t.rns, py::int_(0), Py_EQ); }
bool cyclic(const Timeout& t) { return !t.cc.is_none() && compare(t.cc, py::int_(1), Py_NE); }

/// The index of a resolution member, or -1 for anything else.
int res_index(py::handle r) {
    for (int i = 0; i < kResCount; ++i)
        if (compare(r, g_res[i], Py_EQ)) return i;
    return -1;
}

py::object res_name(py::handle r) { return r.attr("name"); }

/// A clock reading given by a caller, or the current monotonic reading when the argument is
/// None, no integer or negative.
py::object clock_or_now(py::handle clock) {
    if (PyLong_Check(clock.ptr()) && compare(clock, py::int_(0), Py_GE))
        return py::reinterpret_borrow<py::object>(clock);
    return py::int_(timekit::ticks_ns());
}

// ---------------------------------------------------------------------------------------
// Parameter evaluation.

/// The span as a tick count, or None when it is refused (reported here or by the range check).
py::object span_to_ticks(py::handle span, py::handle resolution) {
    py::object value;
    if (PyUnicode_Check(span.ptr())) {
        py::object match = py::handle(g_hex).attr("match")(span);
        try {
            value =
                match.is_none() ? host("builtins", "int")(span) : host("builtins", "int")(match.attr("group")(1), 16);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            logfront::log_bad_use_ec(code(ec::FE_00087),
                                     text(tid::eLogMsg_Timeout_TID_011).attr("format")(span, res_name(resolution)));
            return py::none();
        }
    } else if (PyLong_Check(span.ptr()) || (PyFloat_Check(span.ptr()) && std::isfinite(PyFloat_AsDouble(span.ptr())))) {
        value = py::reinterpret_borrow<py::object>(span);
    } else {
        // Another type, or a real number that is not finite: no tick count exists for it.
        logfront::log_bad_use_ec(code(ec::FE_00086),
                                 text(tid::eLogMsg_Timeout_TID_010).attr("format")(basekit::type_name(span)));
        return py::none();
    }
    if (!basekit::check_min_range(value, py::int_(1), true)) {
        logfront::log_bad_use_ec(code(ec::FE_00088),
                                 text(tid::eLogMsg_Timeout_TID_012).attr("format")(value, res_name(resolution)));
        return py::none();
    }
    py::int_ factor(kTicksPerUnit[res_index(resolution)]);
    if (PyFloat_Check(value.ptr())) {
        double product = PyFloat_AsDouble(value.ptr()) * static_cast<double>(kTicksPerUnit[res_index(resolution)]);
        // A product too large for a double has no tick count either; as the infinite
        // number it is, the maximum check of the evaluation refuses it.
        if (!std::isfinite(product)) return py::float_(product);
        return num_op(PyLong_FromDouble(std::trunc(product)));
    }
    return num_op(PyNumber_Multiply(value.ptr(), factor.ptr()));
}

/// `v` as a machine integer, when it is a host int (not a subclass) of machine size.
bool machine_int(PyObject* v, long long& out) {
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v, &overflow);
    return !overflow;  // an exact int raises nothing here
}

/// The evaluated parameters of a timeout; `ticks` is None when they are refused.
struct Params {
    py::object ticks = py::none(), span = py::none(), res = py::none(), cycles = py::none(), clock = py::none();
};

/// A host int (not a subclass) of machine size that is at least 0.
bool natural(py::handle v) {
    long long x;
    return machine_int(v.ptr(), x) && x >= 0;
}

/// The ticks of a span of machine-integer units of resolution `r` when no check can refuse
/// them (at least 1, and far below the longest wait); null otherwise.
py::object plain_ticks(py::handle span, int r) {
    long long v;
    if (r < 0 || !machine_int(span.ptr(), v) || v < 1) return py::object();
    const __int128 ticks = static_cast<__int128>(v) * kTicksPerUnit[r];
    if (ticks >= (static_cast<__int128>(1) << 53)) return py::object();  // compared exactly below
    if (static_cast<double>(ticks) > PyFloat_AS_DOUBLE(g_max_ticks)) return py::object();
    return py::reinterpret_steal<py::object>(PyLong_FromLongLong(static_cast<long long>(ticks)));
}

/// _Timeout.__EvaluateParams (see as_tuple for the host's form).
Params evaluate(py::handle span, py::handle cycles, py::handle resolution_in, py::handle clock_in) {
    py::object resolution = resolution_in.is_none() ? res(kMSec) : py::reinterpret_borrow<py::object>(resolution_in);
    py::object clock =
        clock_in.is_none() ? py::object(py::int_(timekit::ticks_ns())) : py::reinterpret_borrow<py::object>(clock_in);
    // The usual case: a resolution member, a clock and cycle times that are plain natural
    // numbers, and a span in whole units: every check below would pass without a report.
    int r = -1;  // members are singletons: identity, no comparison of unknown objects here
    for (int i = 0; i < kResCount; ++i)
        if (resolution.ptr() == g_res[i]) r = i;
    if (natural(clock) && natural(cycles)) {
        if (py::object ticks = plain_ticks(span, r))
            return {ticks, py::reinterpret_borrow<py::object>(span), resolution,
                    py::reinterpret_borrow<py::object>(cycles), clock};
    }
    // The range checks run on every value that the host can compare with 0 (and on None), so a
    // value that it cannot compare is reported once by its type check instead of failing.
    auto min_check = [](py::handle v) {
        py::int_ zero(0);
        if (!v.is_none()) {
            PyObject* r = PyObject_RichCompare(v.ptr(), zero.ptr(), Py_LT);
            if (!r) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
                PyErr_Clear();
                return false;
            }
            Py_DECREF(r);
        }
        return basekit::check_min_range(v, zero, true);
    };
    bool ok = basekit::is_instance(resolution, g_res_class, true);
    ok = basekit::is_instance(clock, int_type(), true) && ok;
    ok = min_check(clock) && ok;
    ok = basekit::is_instance(cycles, int_type(), true) && ok;
    ok = min_check(cycles) && ok;
    py::object ticks = py::none();
    if (ok) {
        ticks = span_to_ticks(span, resolution);
        if (!ticks.is_none() && !basekit::check_max_range(ticks, g_max_ticks, true)) ticks = py::none();
    }
    if (ticks.is_none()) return {};
    return {ticks, py::reinterpret_borrow<py::object>(span), resolution, py::reinterpret_borrow<py::object>(cycles),
            clock};
}

/// (ticks, span, resolution, cycle times, clock), or five Nones.
py::tuple as_tuple(const Params& p) { return py::make_tuple(p.ticks, p.span, p.res, p.cycles, p.clock); }

void assign(Timeout& t, const Params& e) {
    t.cc = e.cycles;
    t.ns = e.clock;
    t.ts = e.span;
    t.ccc = py::int_(0);
    t.res = e.res;
    t.rns = e.ticks;
}

void init_timeout(py::handle self, py::object span, py::object cycles, py::object resolution, py::object clock) {
    Timeout& t = state(self);
    basetypes2::init_root(self);
    Params e = evaluate(span, cycles, resolution, clock);
    if (e.ticks.is_none()) {
        self.attr("CleanUp")();
        return;
    }
    assign(t, e);
}

void clean_up_hook(py::handle self) {
    Timeout& t = state(self);
    t.ts = py::none();
    t.res = py::none();
    t.cc = py::none();
    t.ns = py::none();
    t.rns = py::none();
    t.ccc = py::none();
}

// ---------------------------------------------------------------------------------------
// Conversions and texts.

/// The span in whole units of `ticks_per_unit`: a double division truncated toward zero.
/// A timeout without a span fails with the host's TypeError.
py::object to_units(const Timeout& t, long long ticks_per_unit) {
    py::object q = num_op(PyNumber_TrueDivide(t.rns.ptr(), py::int_(ticks_per_unit).ptr()));
    return num_op(PyLong_FromDouble(std::trunc(PyFloat_AsDouble(q.ptr()))));
}

py::object to_sec(const Timeout& t) {
    py::object f = num_op(PyNumber_Float(t.rns.ptr()));
    return py::float_(PyFloat_AsDouble(f.ptr()) / 1e9);
}

py::object to_nsec(const Timeout& t) { return to_units(t, 1); }

/// The span text in resolution `r`, or None (an unknown resolution is an implementation error).
py::object span_text(const Timeout& t, py::handle r) {
    if (r.is_none()) return py::none();
    int i = res_index(r);
    if (i < 0) {
        logfront::log_impl_error_ec(code(ec::FE_00002), py::none());
        return py::none();
    }
    py::object value = i == kSec ? to_sec(t) : to_units(t, kTicksPerUnit[i]);
    return text(tid::eMisc_Shared_FmtStr_013).attr("format")(value, kUnitText[i]);
}

py::object object_text(py::handle self, py::handle tres_in, bool verbose) {
    const Timeout& t = state(self);
    py::object tres = tres_in.is_none() ? t.res : py::reinterpret_borrow<py::object>(tres_in);
    py::object span = span_text(t, tres);
    if (!verbose) return py::str("_Timeout: (resolution, timeSpan)=({}, {})").format(tres, span);
    if (!t.cc.is_none() && compare(t.cc, py::int_(0), Py_EQ))
        return py::str("_Timeout: (resolution, timeSpan, cycleTimes)=({}, {}, {})").format(tres, span, t.cc);
    return py::str("_Timeout: (resolution, timeSpan, cycleTimes, remainingCycleTimes)=({}, {}, {}, {})")
        .format(tres, span, t.cc, self.attr("remainingCycleTimes"));
}

py::object remaining_cycles(const Timeout& t) {
    if (compare(t.cc, py::int_(0), Py_EQ)) return py::int_(0);
    return sub(t.cc, t.ccc);
}

/// -1, 0 or 1: this timeout's span in nanoseconds against `rhs` (a timeout, or a number of
/// nanoseconds).
int compare(py::handle self, py::handle rhs) {
    py::object l = to_nsec(state(self));
    py::object r = is_timeout(rhs) ? to_nsec(state(rhs)) : py::reinterpret_borrow<py::object>(rhs);
    if (compare(l, r, Py_LT)) return -1;
    if (compare(l, r, Py_GT)) return 1;
    return 0;
}

bool comparable(py::handle rhs) { return is_timeout(rhs) || is_number(rhs); }

// ---------------------------------------------------------------------------------------
// Factories.

py::object create(py::handle span, py::handle cycles, py::handle resolution, py::handle clock, bool make_cyclic) {
    if (make_cyclic && compare(cycles, py::int_(1), Py_EQ)) {
        logfront::log_error_ec(code(ec::UE_00032), text(tid::eLogMsg_Timeout_TID_007));
        return py::none();
    }
    if (!make_cyclic && compare(cycles, py::int_(1), Py_NE)) {
        logfront::log_error_ec(code(ec::UE_00033), text(tid::eLogMsg_Timeout_TID_008).attr("format")(cycles));
        return py::none();
    }
    py::object t;
    try {
        // What calling the class does (its allocation, then its __init__), without the call
        // through the metaclass and the binding layer's argument dispatch.
        t = pyinternals::allocate(g_class);
        PyObject* done = c_entry([&] {
            init_timeout(t, py::reinterpret_borrow<py::object>(span), py::reinterpret_borrow<py::object>(cycles),
                         py::reinterpret_borrow<py::object>(resolution), py::reinterpret_borrow<py::object>(clock));
            Py_RETURN_NONE;
        });  // any C++ failure as the host exception it would be raised as from the call
        if (!done) throw py::error_already_set();
        Py_DECREF(done);
    } catch (py::error_already_set& e) {
        if (e.matches(qvxexception::root_base())) {
            logfront::print_exception(e.value());
            return py::none();
        }
        if (!e.matches(PyExc_Exception)) throw;
        logfront::print_exception(qvxexception::wrap(e.value(), logfront::traceback_of(e)));
        return py::none();
    }
    if (!valid(state(t))) {
        t.attr("CleanUp")();
        return py::none();
    }
    return t;
}

/// CreateTimeoutMS, ...: (span, clock) in resolution R.
template <Res R>
py::object create_one_shot(PyObject* const* a) {
    return create(a[0], py::int_(1), res(R), a[1], false);
}

bool is_infinite_timeout(py::handle timeout, bool throwx);

bool is_a_timeout(py::handle timeout, bool throwx) {
    if (is_timeout(timeout)) return true;
    if (throwx)
        logfront::log_bad_use_ec(
            code(ec::FE_00083),
            text(tid::eLogMsg_Timeout_TID_004).attr("format")("_Timeout", basekit::type_name(timeout)));
    return false;
}

// ---------------------------------------------------------------------------------------
// Expiry, cycles, reconfiguration.

bool is_expired(py::handle self, py::handle clock) {
    const Timeout& t = state(self);
    if (!valid(t)) return true;  // a timeout without a span holds nobody
    // Machine integers (the usual case): the same comparisons without host objects. The span
    // in nanoseconds is exact as a double below 2^53, as toNSec reads it.
    long long ns, rns, now;
    if (machine_int(t.ns.ptr(), ns) && ns >= 0 && machine_int(t.rns.ptr(), rns) && rns >= 0 && rns < (1LL << 53)) {
        bool fast = true;
        if (!PyLong_Check(clock.ptr()))
            now = timekit::ticks_ns();  // None or no integer: now
        else if (!machine_int(clock.ptr(), now))
            fast = false;  // huge, or an int subclass such as a bool: the general path
        else if (now < 0)
            now = timekit::ticks_ns();
        if (fast) return now <= ns || now - ns >= rns;
    }
    py::object now_obj = clock_or_now(clock);
    if (compare(now_obj, t.ns, Py_LE)) return true;
    return compare(sub(now_obj, t.ns), to_nsec(t), Py_GE);
}

py::object update_clock(py::handle self, py::handle clock, bool update_span) {
    Timeout& t = state(self);
    if (!valid(t)) return py::int_(0);
    py::object now = clock_or_now(clock);
    if (update_span) {
        if (!compare(t.res, g_res[kNSec], Py_EQ)) {
            vlogfront::log_oec(true, code(ec::VFE_00040));
            return py::int_(0);
        }
        // An infinite timeout has no span to reduce.
        if (finite(t)) {
            // A span given as text has no arithmetic: the ticks stand for it.
            py::object span = is_number(t.ts) ? t.ts : t.rns;
            py::object left = sub(span, sub(now, t.ns));
            // A used-up span stays the shortest finite span (0 would read as infinite).
            if (compare(left, py::int_(1), Py_LT))
                left = PyFloat_Check(left.ptr()) ? py::object(py::float_(1.0)) : py::object(py::int_(1));
            t.ts = left;
            t.rns =
                PyFloat_Check(left.ptr()) ? num_op(PyLong_FromDouble(std::trunc(PyFloat_AsDouble(left.ptr())))) : left;
        }
    }
    t.ns = now;
    return t.ns;
}

void increment_cycles(py::handle self) {
    Timeout& t = state(self);
    if (!valid(t)) return;
    if (compare(t.cc, py::int_(0), Py_EQ) || compare(t.ccc, t.cc, Py_LT))
        t.ccc = num_op(PyNumber_Add(t.ccc.ptr(), py::int_(1).ptr()));
}

void reset_cycles(py::handle self, py::handle consumed) {
    Timeout& t = state(self);
    if (!valid(t)) return;
    py::object v = py::reinterpret_borrow<py::object>(consumed);
    if (compare(v, py::int_(0), Py_LT)) v = py::int_(0);
    if (compare(t.cc, py::int_(0), Py_NE) && compare(v, t.cc, Py_GT)) v = t.cc;
    t.ccc = v;
}

bool reconfigure(py::handle self, py::handle span, py::handle cycles_in, py::handle res_in, py::handle clock) {
    Timeout& t = state(self);
    if (!valid(t)) return false;
    if (infinite(t)) {
        logfront::log_bad_use_ec(code(ec::FE_00085), text(tid::eLogMsg_Timeout_TID_006));
        return false;
    }
    py::object cycles = cycles_in.is_none() ? t.cc : py::reinterpret_borrow<py::object>(cycles_in);
    py::object resolution = res_in.is_none() ? t.res : py::reinterpret_borrow<py::object>(res_in);
    Params e = evaluate(span, cycles, resolution, clock);
    if (e.ticks.is_none()) return false;
    assign(t, e);
    return true;
}

void set_time_span(py::handle self, py::handle span, py::handle clock) {
    Timeout& t = state(self);
    if (!finite(t)) {
        logfront::log_bad_use_ec(code(ec::FE_00084), text(tid::eLogMsg_Timeout_TID_005));
        return;
    }
    reconfigure(self, span, t.cc, t.res, clock);
}

py::object clone(py::handle self, py::handle clock) {
    const Timeout& t = state(self);
    if (!valid(t)) return py::none();
    if (infinite(t)) return create_infinite_timeout();
    return create(t.ts, t.cc, t.res, clock, cyclic(t));
}

bool is_infinite_timeout(py::handle timeout, bool throwx) {
    if (!is_a_timeout(timeout, throwx)) return false;
    return infinite(state(timeout));
}

template <bool Expired>
PyObject* expiry_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* clock =
        fastcall_arg(Expired ? "IsExpired" : "IsNotExpired", "clockTicksNSec_", args, nargs, kwnames, Py_None);
    if (!clock) return nullptr;
    return c_entry([&] { return py::bool_(is_expired(self, clock) == Expired).release().ptr(); });
}

PyMethodDef g_is_expired_def = {"IsExpired",
                                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&expiry_entry<true>)),
                                METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef g_is_not_expired_def = {"IsNotExpired",
                                    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&expiry_entry<false>)),
                                    METH_FASTCALL | METH_KEYWORDS, nullptr};

// ---------------------------------------------------------------------------------------
// Binding.

void bind_resolution(py::module_& m) {
    py::object cls = ClassBuilder(m, "_ETimeoutResolution", host("enum", "Enum"))
                         .member("eTicksPerMSec", kMSec)
                         .member("eTicksPerUSec", kUSec)
                         .member("eTicksPerNSec", kNSec)
                         .member("eTicksPerSec", kSec)
                         .unique()
                         .finish();
    for (int i = 0; i < kResCount; ++i) g_res[i] = cls(i).release().ptr();
    g_res_class = cls.release().ptr();
}

using TimeoutClass = py::class_<Timeout, basetypes2::AbsSlotsObject>;

/// _Timeout's factories: the class's own static members and the one-shot host functions.
void bind_timeout_factories(TimeoutClass& cls, py::module_& m) {
    cls.def_static(
        mangle("_Timeout", "__CreateTimeout").c_str(),
        [](py::object timeSpan_, py::object cycleTimes_, py::object timeoutRes_, py::object clockTicksNSec_,
           py::object createCyclic_) {
            return create(timeSpan_, cycleTimes_, timeoutRes_, clockTicksNSec_, truth(createCyclic_));
        },
        py::arg("timeSpan_"), py::arg("cycleTimes_"), py::arg("timeoutRes_"), py::arg("clockTicksNSec_"),
        py::arg("createCyclic_") = false);
    // The one-shot factories make a timeout per wait: plain host functions (no binding-layer
    // dispatch).
    py::object module_name = m.attr("__name__");
    fastargs::def(cls, module_name, "CreateTimeout",
                  {{"timeSpan_"}, {"timeoutRes_", Py_None}, {"clockTicksNSec_", Py_None}},
                  [](PyObject* const* a) { return create(a[0], py::int_(1), a[1], a[2], false); });
    cls.def_static(
        "CreateCyclicTimeout",
        [](py::object timeSpan_, py::object cycleTimes_, py::object timeoutRes_, py::object clockTicksNSec_) {
            return create(timeSpan_, cycleTimes_, timeoutRes_, clockTicksNSec_, true);
        },
        py::arg("timeSpan_"), py::arg("cycleTimes_") = 0, py::arg("timeoutRes_") = py::none(),
        py::arg("clockTicksNSec_") = py::none());
    struct Unit {
        const char* suffix;
        const char* span_arg;
        Res res;
    };
    for (Unit u : {Unit{"MS", "timeSpanMS_", kMSec}, Unit{"US", "timeSpanUS_", kUSec}, Unit{"NS", "timeSpanNS_", kNSec},
                   Unit{"Sec", "timeSpanSec_", kSec}}) {
        Res r = u.res;
        static const fastargs::Body kOneShot[kResCount] = {&create_one_shot<kMSec>, &create_one_shot<kUSec>,
                                                           &create_one_shot<kNSec>, &create_one_shot<kSec>};
        fastargs::def(cls, module_name, (std::string("CreateTimeout") + u.suffix).c_str(),
                      {{u.span_arg}, {"clockTicksNSec_", Py_None}}, kOneShot[r]);
        cls.def_static((std::string("CreateCyclicTimeout") + u.suffix).c_str(),
                       [r](py::object span, py::object cycleTimes_, py::object clockTicksNSec_) {
                           return create(span, cycleTimes_, res(r), clockTicksNSec_, true);
                       },
                       py::arg(u.span_arg), py::arg("cycleTimes_") = 0, py::arg("clockTicksNSec_") = py::none());
    }
    cls.def_static("CreateInfiniteTimeout", &create_infinite_timeout);
    cls.def_static("GetBaseResolution", []() { return res(kNSec); });
    cls.def_static(
        "TimespanToTimeout", [](py::object timeSpan_) { return timespan_to_timeout(timeSpan_); }, py::arg("timeSpan_"));
}

/// _Timeout's comparisons: the ordering by remaining span and the host's operators.
void bind_timeout_comparisons(TimeoutClass& cls) {
    cls.def(
        mangle("_Timeout", "__Compare").c_str(), [](py::handle self, py::handle rhs_) { return compare(self, rhs_); },
        py::arg("rhs_"));
    struct Op {
        const char* name;
        bool (*test)(int);
    };
    for (Op op : {Op{"__eq__", [](int c) { return c == 0; }}, Op{"__lt__", [](int c) { return c < 0; }},
                  Op{"__le__", [](int c) { return c <= 0; }}, Op{"__gt__", [](int c) { return c > 0; }},
                  Op{"__ge__", [](int c) { return c >= 0; }}}) {
        auto test = op.test;
        cls.def(
            op.name, [test](py::handle self, py::handle rhs_) { return comparable(rhs_) && test(compare(self, rhs_)); },
            py::arg("rhs_"));
    }
    cls.def(
        "__ne__", [](py::handle self, py::handle rhs_) { return !comparable(rhs_) || compare(self, rhs_) != 0; },
        py::arg("rhs_"));
}

/// _Timeout's read-only properties and its conversions to units and texts.
void bind_timeout_properties(TimeoutClass& cls) {
    cls.def_property_readonly("timeSpan", [](Timeout& t) { return t.ts; });
    cls.def_property_readonly("resolution", [](Timeout& t) { return t.res; });
    cls.def_property_readonly("clockTicksNS", [](Timeout& t) { return t.ns; });
    cls.def_property_readonly("cycleTimes", [](Timeout& t) { return t.cc; });
    cls.def_property_readonly("consumedCycleTimes", [](Timeout& t) { return t.ccc; });
    cls.def_property_readonly("remainingCycleTimes", [](Timeout& t) { return remaining_cycles(t); });
    cls.def_property_readonly("toMSec", [](Timeout& t) { return to_units(t, kTicksPerUnit[kMSec]); });
    cls.def_property_readonly("toUSec", [](Timeout& t) { return to_units(t, kTicksPerUnit[kUSec]); });
    cls.def_property_readonly("toNSec", [](Timeout& t) { return to_nsec(t); });
    cls.def_property_readonly("toSec", [](Timeout& t) { return to_sec(t); });
    cls.def_property_readonly("toString", [](Timeout& t) { return span_text(t, t.res); });
    for (auto [name, r] : {std::pair{"toStringMS", kMSec}, std::pair{"toStringUS", kUSec},
                           std::pair{"toStringNS", kNSec}, std::pair{"toStringSec", kSec}}) {
        Res rr = r;
        cls.def_property_readonly(name, [rr](Timeout& t) { return span_text(t, res(rr)); });
    }
    cls.def(
        "_ToString",
        [](py::handle self, py::object tres_, py::object bVerbose_) {
            return object_text(self, tres_, truth(bVerbose_));
        },
        py::arg("tres_") = py::none(), py::arg("bVerbose_") = false);
    cls.def(
        mangle("_Timeout", "__ToString").c_str(),
        [](Timeout& t, py::object eTimeRes_) { return span_text(t, eTimeRes_); }, py::arg("eTimeRes_"));
}

/// _Timeout's type tests, expiry queries, cycle counting and reconfiguration.
void bind_timeout_operations(TimeoutClass& cls) {
    cls.def_static(
        "IsTimeout", [](py::object timeout_, py::object bThrowx_) { return is_a_timeout(timeout_, truth(bThrowx_)); },
        py::arg("timeout_"), py::arg("bThrowx_") = true);
    cls.def_static(
        "IsFiniteTimeout",
        [](py::object timeout_, py::object bThrowx_) {
            return is_a_timeout(timeout_, truth(bThrowx_)) && finite(state(timeout_));
        },
        py::arg("timeout_"), py::arg("bThrowx_") = true);
    cls.def_static(
        "IsInfiniteTimeout",
        [](py::object timeout_, py::object bThrowx_) { return is_infinite_timeout(timeout_, truth(bThrowx_)); },
        py::arg("timeout_"), py::arg("bThrowx_") = true);
    // Asked in every wait loop: called by the host directly (no binding-layer dispatch).
    for (PyMethodDef* def : {&g_is_expired_def, &g_is_not_expired_def}) set_host_method(cls, *def);
    cls.def(
        "UpdateClock",
        [](py::handle self, py::object clockTicksNSec_, py::object bUpdateTimeSpan_) {
            return update_clock(self, clockTicksNSec_, truth(bUpdateTimeSpan_));
        },
        py::arg("clockTicksNSec_") = py::none(), py::arg("bUpdateTimeSpan_") = false);
    cls.def("IncrementConsumedCycleTimes", &increment_cycles);
    cls.def("ResetConsumedCycleTimes", &reset_cycles, py::arg("consumedCycleTimes_") = 0);
    cls.def(
        "Reconfigure",
        [](py::handle self, py::object timeSpan_, py::object cycleTimes_, py::object timeoutRes_,
           py::object clockTicksNSec_) {
            return reconfigure(self, timeSpan_, cycleTimes_, timeoutRes_, clockTicksNSec_);
        },
        py::arg("timeSpan_"), py::arg("cycleTimes_") = py::none(), py::arg("timeoutRes_") = py::none(),
        py::arg("clockTicksNSec_") = py::none());
    cls.def(
        "SetTimeSpan",
        [](py::handle self, py::object timeSpan_, py::object clockTicksNSec_) {
            set_time_span(self, timeSpan_, clockTicksNSec_);
        },
        py::arg("timeSpan_"), py::arg("clockTicksNSec_") = py::none());
    cls.def(
        "Clone", [](py::handle self, py::object clockTicksNSec_) { return clone(self, clockTicksNSec_); },
        py::arg("clockTicksNSec_") = py::none());
}

void bind_timeout(py::module_& m) {
    auto cls = basetypes2::object_class<Timeout, basetypes2::AbsSlotsObject>(m, "_Timeout");
    g_class.set(cls);
    py::object max_ticks = num_op(PyNumber_Multiply(host("threading", "TIMEOUT_MAX").ptr(), py::float_(1e9).ptr()));
    g_max_ticks = max_ticks.inc_ref().ptr();
    py::handle re = host_module("re");
    g_hex = re.attr("compile")(R"(^\s*0x([0-9A-F]+)\s*$)", re.attr("IGNORECASE")).release().ptr();
    cls.attr(mangle("_Timeout", "__TIMEOUT_MAX_TICKS").c_str()) = max_ticks;
    cls.attr(mangle("_Timeout", "__cpHexString").c_str()) = py::handle(g_hex);

    def_init(cls, &init_timeout, py::arg("timeSpan_"), py::arg("cycleTimes_") = 1, py::arg("timeoutRes_") = py::none(),
             py::arg("clockTicksNSec_") = py::none());
    cls.def_static(
        mangle("_Timeout", "__EvaluateParams").c_str(),
        [](py::object timeSpan_, py::object cycleTimes_, py::object timeoutRes_, py::object clockTicksNSec_) {
            return as_tuple(evaluate(timeSpan_, cycleTimes_, timeoutRes_, clockTicksNSec_));
        },
        py::arg("timeSpan_"), py::arg("cycleTimes_"), py::arg("timeoutRes_") = py::none(),
        py::arg("clockTicksNSec_") = py::none());
    def_noargs<&clean_up_hook>(cls, "_CleanUp");  // run by every CleanUp

    // State queries.
    cls.def_property_readonly("isFiniteTimeout", [](Timeout& t) { return finite(t); });
    cls.def_property_readonly("isInfiniteTimeout", [](Timeout& t) { return infinite(t); });
    cls.def_property_readonly("isCyclic", [](Timeout& t) { return cyclic(t); });
    cls.def_property_readonly("isInfiniteCyclic",
                              [](Timeout& t) { return !t.cc.is_none() && compare(t.cc, py::int_(0), Py_EQ); });

    bind_timeout_factories(cls, m);
    bind_timeout_comparisons(cls);
    bind_timeout_properties(cls);
    bind_timeout_operations(cls);
    g_ms_members.bind(cls);
}

}  // namespace

py::object own_ms(py::handle timeout, bool infinite_ok) {
    rv::assert_gil_held();
    const Timeout* t = g_ms_members.native<Timeout>(timeout, g_ms_members.all());
    if (!t) return py::object();
    if (!infinite_ok && infinite(*t)) return py::none();
    return to_units(*t, kTicksPerUnit[kMSec]);
}

py::handle timeout_class() { return loaded(g_class, kModule); }

py::object create_timeout_ms(py::handle span_ms, py::handle clock_ticks_ns) {
    timeout_class();
    return create(span_ms, py::int_(1), res(kMSec), clock_ticks_ns, false);
}

py::object create_timeout_sec(py::handle span_sec, py::handle clock_ticks_ns) {
    timeout_class();
    return create(span_sec, py::int_(1), res(kSec), clock_ticks_ns, false);
}

py::object create_infinite_timeout() {
    timeout_class();
    py::object t = create(py::int_(1), py::int_(1), res(kNSec), py::none(), false);
    if (t.is_none()) {
        logfront::log_impl_error_ec(code(ec::FE_00001), py::none());
        throw std::runtime_error("no infinite timeout could be created");
    }
    Timeout& s = state(t);
    s.ts = py::int_(0);
    s.rns = py::int_(0);
    return t;
}

py::object timespan_to_timeout(py::handle span) {
    timeout_class();
    if (is_timeout(span)) {
        const Timeout& t = state(span);
        if (!valid(t)) {
            logfront::log_error_ec(code(ec::UE_00029),
                                   text(tid::eLogMsg_Timeout_TID_001).attr("format")(basekit::type_name(span)));
            return py::none();
        }
        if (infinite(t)) return create_infinite_timeout();
        return create_timeout_ms(to_units(t, kTicksPerUnit[kMSec]));
    }
    if (!is_number(span)) {
        logfront::log_error_ec(code(ec::UE_00030),
                               text(tid::eLogMsg_Timeout_TID_002).attr("format")(basekit::type_name(span)));
        return py::none();
    }
    if (compare(span, py::int_(0), Py_LT)) {
        logfront::log_error_ec(code(ec::UE_00031),
                               text(tid::eLogMsg_Timeout_TID_003).attr("format")(basekit::type_name(span)));
        return py::none();
    }
    // Compared as the number it is: an integer too large for a double is a span, not an error.
    if (compare(span, py::int_(0), Py_EQ)) return create_infinite_timeout();
    if (PyFloat_Check(span.ptr())) return create_timeout_sec(span);
    return create_timeout_ms(span);
}

long long longest_wait_ms() {
    static const long long ms = static_cast<long long>(host("threading", "TIMEOUT_MAX").cast<double>() * 1000.0);
    return ms;
}

bool beyond_longest_wait_ms(py::handle ms) {
    rv::assert_gil_held();
    // Compared as a real number: an integer of any size is a span, one past the double range the longest.
    const double v = PyLong_AsDouble(ms.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return true;
    }
    return v > static_cast<double>(longest_wait_ms());
}

bool is_int_time(py::handle value) { return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()); }

double seconds_to_whole_ms(double seconds) {
    const double ms = seconds * 1000.0;
    if (!std::isfinite(ms)) return ms;
    const double nearest = std::nearbyint(ms);
    if (std::fabs(ms - nearest) <= 4 * std::numeric_limits<double>::epsilon() * std::fabs(ms)) return nearest;
    return ms < 0 ? std::floor(ms) : std::ceil(ms);
}

py::object user_timeout(py::handle span, bool& refused, py::handle call) {
    refused = false;
    if (span.is_none()) return py::none();
    timeout_class();
    if (is_timeout(span)) {
        py::object t = timespan_to_timeout(span);
        refused = t.is_none();
        return t;
    }
    auto refuse = [&](ec::Code c, tid::Id text_id, py::object shown) {
        logfront::log_error_ec(code(c), text(text_id).attr("format")(call, shown));
        refused = true;
        return py::none();
    };
    if (PyFloat_Check(span.ptr())) {
        const double v = PyFloat_AS_DOUBLE(span.ptr());
        if (!std::isfinite(v)) return refuse(ec::UE_00030, tid::eLogMsg_Timeout_TID_014, py::repr(span));
        if (v < 0.0) return refuse(ec::UE_00031, tid::eLogMsg_Timeout_TID_016, py::repr(span));
        if (v == 0.0) return create_infinite_timeout();
        // Whole milliseconds, rounded up: a positive span never becomes 0, which means no limit.
        const double ms = std::ceil(v * 1000.0);
        if (ms * 1e6 > PyFloat_AS_DOUBLE(g_max_ticks)) return create_infinite_timeout();
        return create_timeout_ms(py::reinterpret_steal<py::object>(PyLong_FromDouble(ms)));
    }
    if (!is_int_time(span)) return refuse(ec::UE_00030, tid::eLogMsg_Timeout_TID_015, basekit::type_name(span));
    if (compare(span, py::int_(0), Py_LT)) return refuse(ec::UE_00031, tid::eLogMsg_Timeout_TID_016, py::repr(span));
    if (compare(span, py::int_(0), Py_EQ)) return create_infinite_timeout();
    if (beyond_longest_wait_ms(span)) return create_infinite_timeout();
    py::object ms = py::reinterpret_steal<py::object>(PyNumber_Index(span.ptr()));
    if (!ms) throw py::error_already_set();
    return create_timeout_ms(ms);
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    bind_resolution(m);
    bind_timeout(m);
}

bool join_task_within(py::handle task, long long ms) {
    py::object limit = timespan_to_timeout(py::int_(ms));
    bool joined = false;
    try {
        joined = truth(task.attr("JoinTask")(py::arg("timeout_") = limit));
    } catch (...) {
        limit.attr("CleanUp")();
        throw;
    }
    limit.attr("CleanUp")();
    return joined;
}

}  // namespace rv::gdeadline
