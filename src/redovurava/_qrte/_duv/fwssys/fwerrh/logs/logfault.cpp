// Log exceptions: the module redovurava._qrte._duv.fwssys.fwerrh.logs.logfault. _LogFault,
// the exception of one fatal log entry, and its kinds, one per fatal log type. A log
// exception and its entry refer to each other; the exception keeps the entry in a slot and
// the entry is a collector-visible object, so a dropped pair is collected.
#include <cstdlib>

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/logs/errjournal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/logs/qvxexception.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"

namespace rv::logfault {
namespace {

namespace ld = rv::logdecls;
namespace qx = rv::qvxexception;

// Filled at the end of bind_log_fault. The kinds use it as their base class and the type checks
// below test against it, so it must be set before bind_kinds runs.
Kept g_fault;
Kept g_kinds[7];  // the kinds, in declaration order
// Python mangles private slot names when it creates a class, but an attribute access by string
// from C++ is not mangled. The mangled name is therefore built once here for raw_entry and
// set_entry.
const std::string kF = mangle("_LogFault", "__f");

py::object none() { return py::none(); }
py::object text(tid::Id id) { return coretdbengine::get_text(id); }
py::object ss(py::handle o) { return py::str(o); }

bool is_fatal_log(py::handle o) { return !o.is_none() && py::isinstance(o, errjournal::fatal_log_type()); }
bool entry_invalid(py::handle e) { return truth(e.attr("isInvalid")); }

// Reads the slot without testing validity. Equality, detaching and clean-up use it because they
// must see an entry even after it has become invalid; other readers go through entry().
py::object raw_entry(py::handle self) { return qx::field(self, kF.c_str()); }
void set_entry(py::handle self, py::handle e) { self.attr(kF.c_str()) = e; }

/// _enclosedFatalEntry: the entry, dropped once it has become invalid.
py::object entry(py::handle self) {
    // Reading has a side effect: the first read after the entry turns invalid empties the slot, so
    // later raw reads see none as well. Only this side of the link is cut; the entry is not told.
    py::object f = raw_entry(self);
    if (!f.is_none() && entry_invalid(f)) {
        set_entry(self, none());
        return none();
    }
    return f;
}

/// Initialises the framework-exception part with the message of the entry (or "-").
void init_base(py::handle self, py::handle f) {
    py::object msg = f.is_none() ? py::object(py::str("-")) : py::object(f.attr("message"));
    qx::qvx_exception().attr("__init__")(self, qx::xcp_type(qx::kLogFault), py::arg("xcpMsg_") = msg);
}

// Shared constructor body of _LogFault and its kinds. It either adopts initByFE_ or builds a new
// entry from the other arguments. Where raise_system_exit returns (release mode), a rejected call
// still gives an initialised exception, with no entry and the message "-".
void fault_init(py::handle self, py::handle logType_, py::handle errCode_, py::handle taskName_, py::handle taskID_,
                py::handle shortMsg_, py::handle longMsg_, py::handle sysOpXcp_, py::handle xcpTraceback_,
                py::handle initByFE_, py::handle xrn_) {
    // An unset slot raises AttributeError on reading, so it gets a value before anything below can
    // fail or look at it.
    set_entry(self, none());
    py::object lt = logType_.is_none() ? py::reinterpret_borrow<py::object>(ld::log_type(ld::kFtl))
                                       : py::reinterpret_borrow<py::object>(logType_);
    bool ok = true;
    if (!initByFE_.is_none()) {
        if (!is_fatal_log(initByFE_)) {
            ok = false;
            qx::raise_system_exit(
                text(tid::eLogMsg_LogFault_TID_001).attr("format")(py::type::handle_of(initByFE_).attr("__name__")));
        } else if (entry_invalid(initByFE_)) {
            ok = false;
            qx::raise_system_exit(text(tid::eLogMsg_LogFault_TID_002));
        }
    }
    int type_value = 0;
    const bool typed = ld::log_type_value(lt, type_value);
    py::object f = none();
    // This test comes before adoption, so a kFtlSox call needs sysOpXcp_ even when initByFE_ is
    // given. If the report returns, the else branch is skipped and f stays none.
    if (typed && type_value == ld::kFtlSox && sysOpXcp_.is_none()) {
        qx::raise_system_exit(text(tid::eLogMsg_LogFault_TID_003));
    } else if (ok) {
        // An adopted entry keeps its own type, code and texts: the remaining arguments are not
        // applied to it. A caller that wants another type must change the entry afterwards, as
        // nested_init does with _Adapt.
        if (!initByFE_.is_none()) {
            f = py::reinterpret_borrow<py::object>(initByFE_);
        } else {
            py::object sox = none();
            if (!sysOpXcp_.is_none()) {
                if (py::isinstance(sysOpXcp_, qx::base_exception())) {
                    // Wrapped by the caller (its text formed before any lock): it takes the task.
                    sox = py::reinterpret_borrow<py::object>(sysOpXcp_);
                    if (!taskID_.is_none()) sox.attr("_SetTaskID")(taskID_);
                } else {
                    // A plain exception is wrapped here together with its traceback and task, so
                    // the entry receives the wrapper type in both cases.
                    sox = qx::base_exception()(sysOpXcp_, py::arg("tb_") = xcpTraceback_, py::arg("taskID_") = taskID_);
                }
            }
            f = errjournal::fatal_log_type()(lt, py::arg("errCode_") = errCode_, py::arg("taskName_") = taskName_,
                                             py::arg("taskID_") = taskID_, py::arg("shortMsg_") = shortMsg_,
                                             py::arg("longMsg_") = longMsg_, py::arg("qvxBaseXcp_") = sox,
                                             py::arg("cloneby_") = none(), py::arg("xrn_") = xrn_);
            // The entry's constructor can return an object that is already invalid. It is cleaned
            // up and dropped here, so the exception never starts out enclosing it.
            if (entry_invalid(f)) {
                f.attr("CleanUp")();
                f = none();
            }
        }
    }
    // Both directions of the link are made here: the slot first, then the entry's reference back
    // to this exception. For an adopted entry, _SetLogFault makes this exception its new partner.
    set_entry(self, f);
    if (!f.is_none()) f.attr("_SetLogFault")(self);
    init_base(self, f);
}

/// The seven type queries: the entry's log type equals the given one (by exact value).
bool type_is(py::handle self, int value) {
    // The sign counts: an entry of type -kFtl does not match kFtl, although type_name gives both
    // the same name. Without a valid entry every type query is false.
    py::object f = entry(self);
    if (f.is_none()) return false;
    py::object t = f.attr("logType");
    return !t.is_none() && int_value(t) == value;
}

py::object entry_attr(py::handle self, const char* name) {
    py::object f = entry(self);
    return f.is_none() ? none() : py::object(f.attr(name));
}

/// _CloneBase: a new instance of `cls` enclosing a copy of the entry of `src`, or none.
py::object clone_base(py::handle cls, py::handle src) {
    // The entry is copied first and then handed to a new exception through initByFE_. Until that
    // exception holds it, the copy has no owner, so each early exit after this point has to clean
    // it up itself.
    py::object f = entry(src);
    if (f.is_none()) return none();
    py::object fc = f.attr("_Clone")(true);
    if (fc.is_none()) return none();
    py::object c;
    // The test uses the source's log type rather than cls, since the type decides which
    // constructor arguments are needed.
    if (type_is(src, ld::kFtlNerr)) {
        // A nested-error exception is built directly: a new one adopting the entry copy and
        // enclosing a copy of the nested exception (its constructor takes two log exceptions).
        c = py::reinterpret_steal<py::object>(
            PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls.ptr()), py::tuple().ptr(), nullptr));
        if (!c) throw py::error_already_set();
        fault_init(c, ld::log_type(ld::kFtlNerr), none(), none(), none(), none(), none(), none(), none(), fc, none());
        py::object nested = src.attr("_nestedLogXcp");
        // The nested exception is copied too, so the clone does not share it with the source. If
        // there is no nested exception or its copy fails, the clone is still returned, just
        // without one.
        py::object nc = nested.is_none() ? none() : py::object(nested.attr("Clone")());
        if (!nc.is_none() && !py::object(c.attr("xcpType")).is_none()) c.attr("_SetEnclosedLogXcp")(nc);
    } else if (type_is(src, ld::kFtlSox)) {
        py::object sox = f.attr("_causedBySystemException");
        if (sox.is_none()) {  // the system exception is gone: no copy
            fc.attr("CleanUp")();
            return none();
        }
        // The copied system exception satisfies the kFtlSox check in fault_init. The entry itself
        // comes from fc, which is adopted as it is.
        c = cls(sox.attr("Clone")(), none(), py::arg("initByFE_") = fc);
    } else {
        c = cls(f.attr("logType"), py::arg("initByFE_") = fc);
    }
    // Construction can end without an entry when a check in fault_init fails and the report
    // returns. Both halves are then cleaned up and the caller gets none instead of an empty clone.
    if (entry(c).is_none()) {
        c.attr("CleanUp")();
        fc.attr("CleanUp")();
        return none();
    }
    return c;
}

/// The type name of a fatal log type, by the absolute value of the type (so the task-API
/// fatal types are named like their framework types); none for any other type.
py::object type_name(int value) {
    // For example, kFtlSox and -kFtlSox both reach the kFtlSox case.
    switch (std::abs(value)) {
        case ld::kFtl:
            return text(tid::eLogFault_TypeName_Fatal);
        case ld::kFtlBu:
            return text(tid::eLogFault_TypeName_BadUse);
        case ld::kFtlIe:
            return text(tid::eLogFault_TypeName_ImplError);
        case ld::kFtlNiy:
            return text(tid::eLogFault_TypeName_NotImplemented);
        case ld::kFtlSoe:
            return text(tid::eLogFault_TypeName_SystemOpERR);
        case ld::kFtlSox:
            return text(tid::eLogFault_TypeName_SystemOpXCP);
        case ld::kFtlNerr:
            return text(tid::eLogFault_TypeName_NestedError);
        default:
            return none();
    }
}

py::object fault_to_string(py::handle self) {
    py::object f = entry(self);
    if (f.is_none() || entry_invalid(f)) return none();
    py::object t = f.attr("logType");
    py::object name = t.is_none() ? none() : type_name(static_cast<int>(int_value(t)));
    // A type without a name is reported with its value; if the report returns, the caller gets
    // none instead of a string.
    if (name.is_none()) {
        qx::raise_system_exit(text(tid::eLogMsg_LogFault_TID_004).attr("format")(t));
        return none();
    }
    return text(tid::eMisc_Shared_FmtStr_009).attr("format")(name, ss(f));
}

// Any two log exceptions can be compared, whatever their kinds: two without an entry are equal,
// one with and one without are not, and otherwise the entries decide. The raw slots are read, so
// comparing never drops an invalid entry.
bool fault_is_equal(py::handle self, py::handle rhs_) {
    if (!py::isinstance(rhs_, g_fault)) return false;
    if (self.is(rhs_)) return true;
    py::object a = raw_entry(self), b = raw_entry(rhs_);
    if (a.is_none()) return b.is_none();
    if (b.is_none()) return false;
    return truth(errjournal::fatal_log_type().attr("_IsEqual")(a, b));
}

void bind_log_fault(py::module_& m) {
    ClassBuilder b(m, "_LogFault", qx::qvx_exception());
    b.slots({"__f"});
    b.def_init(&fault_init, py::arg("logType_") = none(), py::arg("errCode_") = none(), py::arg("taskName_") = none(),
               py::arg("taskID_") = none(), py::arg("shortMsg_") = none(), py::arg("longMsg_") = none(),
               py::arg("sysOpXcp_") = none(), py::arg("xcpTraceback_") = none(), py::arg("initByFE_") = none(),
               py::arg("xrn_") = none());
    struct Q {
        const char* name;
        int value;
    };
    for (Q q :
         {Q{"isFatalException", ld::kFtl}, Q{"isBadUseException", ld::kFtlBu}, Q{"isImplErrorException", ld::kFtlIe},
          Q{"isNotImplementedException", ld::kFtlNiy}, Q{"isSystemOperationErrorException", ld::kFtlSoe},
          Q{"isSystemOperationRaisedException", ld::kFtlSox}, Q{"isNestedErrorException", ld::kFtlNerr}}) {
        // Copied because the getter outlives the loop variable; a reference to q would dangle once
        // the loop moves on.
        int v = q.value;
        b.def_property_readonly(q.name, [v](py::handle self) { return type_is(self, v); });
    }
    b.def_property_readonly("errorCode", [](py::handle self) { return entry_attr(self, "errorCode"); });
    b.def_property_readonly("shortMessage", [](py::handle self) { return entry_attr(self, "shortMessage"); });
    b.def_classmethod("_CloneBase", &clone_base, py::arg("cls_"), py::arg("self_"));
    b.def_property_readonly("_enclosedFatalEntry", &entry);
    b.def_property_readonly("_isClone", [](py::handle self) {
        py::object f = entry(self);
        return !f.is_none() && truth(f.attr("isClone"));
    });
    struct A {
        const char* name;
        const char* attr;
    };
    for (A a : {A{"_uniqueID", "uniqueID"}, A{"_taskID", "dtaskUID"}, A{"_taskName", "dtaskName"},
                A{"_callstack", "callstack"}}) {
        // Capturing the bare pointer is enough, since it points to a string literal that lives as
        // long as the program.
        const char* attr = a.attr;
        b.def_property_readonly(a.name, [attr](py::handle self) { return entry_attr(self, attr); });
    }
    b.def("_IsEqual", &fault_is_equal, py::arg("rhs_"));
    // Hands the entry over to the caller, even an invalid one, and cuts both directions of the
    // link. A later _CleanUp of this exception finds the slot empty and leaves the entry alone;
    // the entry-based properties then give none or false.
    b.def("_DetachEnclosedFatalEntry", [](py::handle self) {
        py::object f = raw_entry(self);
        if (!f.is_none()) {
            set_entry(self, none());
            f.attr("_SetLogFault")(none());
        }
        return f;
    });
    b.def("_ToString", &fault_to_string);
    // Cleans up the enclosed entry before letting go of it, then runs the base class's clean-up,
    // which this method hides. A second call finds no entry and only repeats the base part.
    b.def("_CleanUp", [](py::handle self) {
        py::object f = raw_entry(self);
        if (!f.is_none()) {
            f.attr("CleanUp")();
            set_entry(self, none());
        }
        qx::qvx_exception().attr("_CleanUp")(self);
    });
    g_fault.set(b.finish());
}

// ---------------------------------------------------------------------------------------
// The kinds

/// The log type a kind passes on: its own, or the task-API type where it has one.
py::object kind_type(int type, bool api_variant, py::handle api) {
    // With bFwApiLog_ true, _LogFaultFatal passes on -kFtl. _LogFaultBadUse is bound with
    // api_variant false, so it passes kFtlBu whatever the flag says.
    return py::reinterpret_borrow<py::object>(ld::log_type(api_variant && truth(api) ? -type : type));
}

void bind_plain_kind(py::module_& m, int index, const char* name, int type, bool api_variant) {
    ClassBuilder b(m, name, g_fault);
    b.slots({});
    b.def_init(
        [type, api_variant](py::handle self, py::handle errCode_, py::handle taskName_, py::handle taskID_,
                            py::handle shortMsg_, py::handle longMsg_, py::handle xrn_, py::handle initByFE_,
                            py::handle bFwApiLog_) {
            // The two none values stand for sysOpXcp_ and xcpTraceback_, which these kinds do not
            // accept.
            fault_init(self, kind_type(type, api_variant, bFwApiLog_), errCode_, taskName_, taskID_, shortMsg_,
                       longMsg_, none(), none(), initByFE_, xrn_);
        },
        py::arg("errCode_") = none(), py::arg("taskName_") = none(), py::arg("taskID_") = none(),
        py::arg("shortMsg_") = none(), py::arg("longMsg_") = none(), py::arg("xrn_") = none(),
        py::arg("initByFE_") = none(), py::arg("bFwApiLog_") = false);
    // The lambda keeps the index and not the class, because the class only exists after finish()
    // below. The slot is read when _Clone is called, and the clone is of this kind even if self
    // belongs to a subclass.
    b.def("_Clone", [index](py::handle self) { return clone_base(g_kinds[index], self); });
    g_kinds[index].set(b.finish());
}

// Differs from the plain kinds in that sysOpXcp_ comes first and has no default, so a caller must
// name the system exception even when it passes an entry to adopt.
void bind_sox_kind(py::module_& m, int index) {
    ClassBuilder b(m, "_LogFaultSystemOpXCP", g_fault);
    b.slots({});
    b.def_init(
        [](py::handle self, py::handle sysOpXcp_, py::handle xcpTraceback_, py::handle errCode_, py::handle taskName_,
           py::handle taskID_, py::handle shortMsg_, py::handle longMsg_, py::handle xrn_, py::handle initByFE_,
           py::handle bFwApiLog_) {
            fault_init(self, kind_type(ld::kFtlSox, true, bFwApiLog_), errCode_, taskName_, taskID_, shortMsg_,
                       longMsg_, sysOpXcp_, xcpTraceback_, initByFE_, xrn_);
        },
        py::arg("sysOpXcp_"), py::arg("xcpTraceback_") = none(), py::arg("errCode_") = none(),
        py::arg("taskName_") = none(), py::arg("taskID_") = none(), py::arg("shortMsg_") = none(),
        py::arg("longMsg_") = none(), py::arg("xrn_") = none(), py::arg("initByFE_") = none(),
        py::arg("bFwApiLog_") = false);
    b.def_property_readonly("_causedBySystemException",
                            [](py::handle self) { return entry_attr(self, "_causedBySystemException"); });
    b.def("_Clone", [index](py::handle self) { return clone_base(g_kinds[index], self); });
    g_kinds[index].set(b.finish());
}

// Turns the entry of mainXcp_ into a nested-error entry and encloses nestedXcp_. The checks run in
// order and only the first failure is reported. They use entry(), so an exception whose entry has
// become invalid counts as having none.
void nested_init(py::handle self, py::handle mainXcp_, py::handle nestedXcp_) {
    auto cls_name = [](py::handle o) { return py::object(py::type::handle_of(o).attr("__name__")); };
    py::object msg = none();
    if (!py::isinstance(mainXcp_, g_fault))
        msg = text(tid::eLogMsg_LogFault_TID_005).attr("format")(cls_name(mainXcp_));
    else if (entry(mainXcp_).is_none())
        msg = text(tid::eLogMsg_LogFault_TID_006).attr("format")(cls_name(mainXcp_));
    else if (!py::isinstance(nestedXcp_, g_fault))
        msg = text(tid::eLogMsg_LogFault_TID_007).attr("format")(cls_name(nestedXcp_));
    else if (entry(nestedXcp_).is_none())
        msg = text(tid::eLogMsg_LogFault_TID_008);
    if (!msg.is_none()) {
        qx::raise_system_exit(msg);
        // Release mode: no entry, and the main entry stays untouched.
        set_entry(self, none());
        init_base(self, none());
        return;
    }
    py::object f = entry(mainXcp_);
    fault_init(self, ld::log_type(ld::kFtlNerr), none(), none(), none(), none(), none(), none(), none(), f, none());
    // Stops before the entry is changed if the base part did not get a type.
    if (py::object(self.attr("xcpType")).is_none()) return;
    // Built before _Adapt replaces the short message, since it embeds the old one behind this
    // class's name.
    py::object short_msg = text(tid::eMisc_Shared_FmtStr_009).attr("format")(cls_name(self), f.attr("shortMessage"));
    // Adoption left the main entry's own type in place. Only this change makes
    // isNestedErrorException true and sends a later _Clone into the nested branch of clone_base.
    f.attr("_Adapt")(py::arg("logType_") = ld::log_type(ld::kFtlNerr), py::arg("shortMsg_") = short_msg);
    self.attr("_SetEnclosedLogXcp")(nestedXcp_);
}

void bind_nested_kind(py::module_& m, int index) {
    ClassBuilder b(m, "_LogFaultNestedError", g_fault);
    b.slots({});
    b.def_init(&nested_init, py::arg("mainXcp_"), py::arg("nestedXcp_"));
    // A second name for the enclosed log exception of the base class; clone_base reads the nested
    // exception through it.
    b.def_property_readonly("_nestedLogXcp", [](py::handle self) { return py::object(self.attr("_enclosedLogXcp")); });
    b.def("_Clone", [index](py::handle self) { return clone_base(g_kinds[index], self); });
    g_kinds[index].set(b.finish());
}

// Each index must be unique and below the size of g_kinds, because _Clone looks its class up
// there. A new kind also needs a larger array and, for a new log type, a case in type_name;
// without that case _ToString reports an error.
void bind_kinds(py::module_& m) {
    bind_plain_kind(m, 0, "_LogFaultFatal", ld::kFtl, true);
    bind_plain_kind(m, 1, "_LogFaultBadUse", ld::kFtlBu, false);
    bind_plain_kind(m, 2, "_LogFaultImplError", ld::kFtlIe, false);
    bind_plain_kind(m, 3, "_LogFaultNotImplemented", ld::kFtlNiy, false);
    bind_plain_kind(m, 4, "_LogFaultSystemOpERR", ld::kFtlSoe, false);
    bind_sox_kind(m, 5);
    bind_nested_kind(m, 6);
}

}  // namespace

RV_MODULE(m) {
    // Both imports come before the binding: the first module provides the base class of _LogFault,
    // and the entry types of the second are valid only once it is imported.
    py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.logs.qvxexception");
    py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal");
    bind_log_fault(m);
    bind_kinds(m);
}

}  // namespace rv::logfault
