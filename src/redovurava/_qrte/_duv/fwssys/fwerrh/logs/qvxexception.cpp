// Framework exceptions: the module redovurava._qrte._duv.fwssys.fwerrh.logs.qvxexception.
// Every class here derives from the host's Exception; its state lives in slots, so the host's
// cycle collector sees every reference an exception holds. Hooks (_ToString, _Clone,
// _CleanUp, _uniqueID, ...) are looked up on the object, so subclasses replace them.
#include "redovurava/_qrte/_duv/fwssys/fwerrh/logs/qvxexception.hpp"

#include <climits>

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"

namespace rv::qvxexception {
namespace {

constexpr const char* kModule = "redovurava._qrte._duv.fwssys.fwerrh.logs.qvxexception";

// The bind functions fill these while the module loads. A later class takes an earlier one as its
// base, g_root for g_impl and g_impl for g_qvx, so they must be set in that order.
Kept g_enum, g_root, g_impl, g_qvx, g_base, g_xt_impl, g_xt_base;
// Indexed directly by type code, so the size is the highest code, 112, plus one. Codes without a
// member, such as 14 to 39, leave their place unset. A new member above 112 needs a larger array.
Kept g_members[113];  // _EQvxXcpType members by value

/// Release mode of the framework exceptions (_QvxException.__bRM); on from the start.
/// Read and written with the GIL held.
bool g_rel_mode = true;

// The host stores a private slot under its mangled name, so __enclXcp declared in _QvxException is
// reached as _QvxException__enclXcp. The class part names the declaring class, which is why these
// stay valid for instances of subclasses.
const std::string kEncl = mangle("_QvxException", "__enclXcp");
const std::string kBUid = mangle("_QvxBaseException", "__uniqueID");
const std::string kBTid = mangle("_QvxBaseException", "__taskID");
const std::string kXEc = mangle("_XTaskXcpImpl", "__ec");
const std::string kXUid = mangle("_XTaskXcpImpl", "__uid");
const std::string kXXcp = mangle("_XTaskXcpBase", "__xcp");

py::object text(tid::Id id) { return coretdbengine::get_text(id); }

// Goes through the host's normal attribute assignment. A failure there leaves a host error
// pending, which is passed on as a C++ exception.
void set(py::handle obj, const std::string& name, py::handle value) {
    if (PyObject_SetAttrString(obj.ptr(), name.c_str(), value.ptr()) < 0) throw py::error_already_set();
}

py::object none() { return py::none(); }

py::object ss(py::handle o) { return py::str(o); }

int type_value(py::handle member) { return static_cast<int>(int_value(member.attr("_value_"))); }

// Must hold before type_value or a member query is used on a type code, because the code is None
// after clean-up.
bool is_member(py::handle obj) { return !obj.is_none() && py::isinstance(obj, g_enum); }

/// The type code of framework exception `self` (None once cleaned up).
py::object xcp_type_of(py::handle self) { return field(self, "_eXcpType"); }

// Answers false for a cleaned-up exception instead of failing on its missing code.
bool type_is(py::handle self, int value) {
    py::object t = xcp_type_of(self);
    return is_member(t) && type_value(t) == value;
}

bool is_qvx(py::handle obj) { return py::isinstance(obj, g_qvx); }

// ---------------------------------------------------------------------------------------
// _EQvxXcpType

void bind_type_enum(py::module_& m) {
    ClassBuilder b(m, "_EQvxXcpType", host("enum", "Enum"));
    struct M {
        const char* name;
        int value;
    };
    // The numbers carry meaning: kBase (100) and above count as host exceptions, below it are the
    // framework's own kinds. They must stay in step with XcpType in the header and with the rows
    // of base_type_code.
    for (M e :
         {M{"eVSystemExitException", 10}, M{"eDieException", 11}, M{"eLogFault", 12}, M{"eInternalErrorException", 13},
          M{"eXTaskException", 40}, M{"eXTaskDieException", 41}, M{"eBaseException", 100},
          M{"eBaseExceptionAssertionErrorr", 101}, M{"eBaseExceptionAttributeError", 102},
          M{"eBaseExceptionNameError", 103}, M{"eBaseExceptionOSError", 104}, M{"eBaseExceptionPermissionError", 105},
          M{"eBaseExceptionSyntaxError", 106}, M{"eBaseExceptionSystemError", 107}, M{"eBaseExceptionSystemExit", 108},
          M{"eBaseExceptionTypeError", 109}, M{"eBaseExceptionFileNotFoundError", 110},
          M{"eBaseExceptionKeyboardInterrupt", 111}, M{"eBaseExceptionVSystemExit", 112}})
        b.member(e.name, e.value);
    // The member name without its prefix: eDieException (11) gives DieException and
    // eBaseExceptionTypeError (109) gives TypeError.
    b.def_property_readonly("compactName", [](py::handle self) {
        std::string name = py::str(self.attr("_name_"));
        static const std::string kPrefix = "eBaseException";
        size_t start = 1;
        // The test is strictly greater because eBaseException itself (100) consists of the prefix
        // alone. It loses just the leading e and gives BaseException, where removing the prefix
        // would leave an empty name.
        if (type_value(self) > kBase && name.rfind(kPrefix, 0) == 0) start = kPrefix.size();
        return py::str(name.substr(start));
    });
    struct Q {
        const char* name;
        int value;
    };
    // _QvxException looks up _isLogXcp, _isDieXcp, _isInternalErrorXcp and _isVSystemExitXcp on
    // the member under these same names through type_query, so a rename has to be made in both
    // places.
    for (Q q : {Q{"_isXTaskException", kXTask}, Q{"_isXTaskDieException", kXTaskDie}, Q{"_isLogXcp", kLogFault},
                Q{"_isDieXcp", kDie}, Q{"_isInternalErrorXcp", kInternalError}, Q{"_isVSystemExitXcp", kVSystemExit},
                Q{"_isBaseExceptionAtrributeError", 102}}) {
        // The getter outlives the loop, so it captures its own copy of the number and not the loop
        // variable.
        int v = q.value;
        b.def_property_readonly(q.name, [v](py::handle self) { return type_value(self) == v; });
    }
    b.def_property_readonly("_isBaseException", [](py::handle self) { return type_value(self) >= kBase; });
    py::object e = b.unique().finish();
    g_enum.set(e);
    // The members exist as host objects once the class is finished, so the lookup by code can be
    // filled no earlier than here. Constructors below take their members from it.
    for (py::handle member : e) g_members[type_value(member)].set(py::reinterpret_borrow<py::object>(member));
}

// ---------------------------------------------------------------------------------------
// _QvxXcpRootBase, _QvxXcpRootImpl

void root_init(py::handle self, py::handle msg) { host("builtins", "Exception").attr("__init__")(self, msg); }

// Fills the four shared slots. Anything that is not a member, None included, becomes
// eBaseException, so an exception that passed through here has a type code until it is cleaned up.
// The message and texts are stored unchecked; checking is up to the caller.
void impl_init(py::handle self, py::handle type, py::handle msg, py::handle tb, py::handle cst) {
    set(self, "_tb", tb);
    set(self, "_cst", cst);
    set(self, "_xcpMsg", msg);
    set(self, "_eXcpType", is_member(type) ? type : g_members[kBase].get());
    // The host's Exception.__init__ replaces args, which object creation had filled with the
    // constructor's arguments, by the message alone.
    root_init(self, msg);
}

void bind_roots(py::module_& m) {
    ClassBuilder b(m, "_QvxXcpRootBase", host("builtins", "Exception"));
    b.slots({});
    b.def_init([](py::handle self, py::handle xcpMsg_) { root_init(self, xcpMsg_); }, py::arg("xcpMsg_") = none());
    // Gives code that catches by the root class a None answer to these six queries on any subclass
    // that does not replace them.
    for (const char* q : {"_isDieXcp", "uniqueID", "message", "errorCode", "callstack", "traceback"})
        b.def_property_readonly(q, [](py::handle) { return none(); });
    g_root.set(b.finish());

    ClassBuilder i(m, "_QvxXcpRootImpl", g_root);
    i.slots({"_tb", "_cst", "_xcpMsg", "_eXcpType"});
    i.def_init(&impl_init, py::arg("eXcpType_") = none(), py::arg("xcpMsg_") = none(), py::arg("tb_") = none(),
               py::arg("cst_") = none());
    // A die exception is a task exception too, so codes 40 and 41 both answer true here. The
    // enum's query of the same name is true for 40 alone.
    i.def_property_readonly("_isXTaskException",
                            [](py::handle self) { return type_is(self, kXTask) || type_is(self, kXTaskDie); });
    i.def_property_readonly("_isXTaskDieException", [](py::handle self) { return type_is(self, kXTaskDie); });
    i.def_property_readonly("_message", [](py::handle self) { return field(self, "_xcpMsg"); });
    i.def_property_readonly("_callstack", [](py::handle self) { return field(self, "_cst"); });
    i.def_property_readonly("_traceback", [](py::handle self) { return field(self, "_tb"); });
    i.def_property_readonly("_exceptionTypeName", [](py::handle self) {
        py::object t = xcp_type_of(self);
        return is_member(t) ? py::object(t.attr("compactName")) : none();
    });
    i.def_property_readonly("_eExceptionType", [](py::handle self) { return xcp_type_of(self); });
    g_impl.set(i.finish());
}

// ---------------------------------------------------------------------------------------
// _QvxException

/// The misuse report of a constructor: the root's defaults, then _RaiseSystemExit.
void refuse(py::handle self, py::object msg) {
    // The slots are filled before the report because raise_system_exit returns in release mode.
    // The constructor then completes normally, and the caller holds an object of type
    // eBaseException whose message is None.
    impl_init(self, none(), none(), none(), none());
    raise_system_exit(msg);
}

// Checks the type, message, traceback and enclosed exception in that order, and the first misfit
// ends in refuse. The enclosed slot is set to None up front, so a refused object has it filled as
// well.
void qvx_init(py::handle self, py::handle type, py::handle msg, py::handle tb, py::handle encl) {
    set(self, kEncl, none());
    auto is_text = [](py::handle o) { return o.is_none() || PyUnicode_Check(o.ptr()); };
    // Has to come first: the later reports put the member's name in their text, and a value that
    // is not a member need not have one.
    if (!is_member(type)) return refuse(self, text(tid::eLogMsg_QvxException_TID_001).attr("format")(ss(type)));
    py::object tname = type.attr("name");
    if (!is_text(msg)) return refuse(self, text(tid::eLogMsg_QvxException_TID_002).attr("format")(tname, ss(msg)));
    if (!is_text(tb)) return refuse(self, text(tid::eLogMsg_QvxException_TID_003).attr("format")(tname, ss(tb)));
    const bool framework = !encl.is_none() && is_qvx(encl);
    if (!encl.is_none() && !py::isinstance(encl, host("builtins", "BaseException")))
        return refuse(self, text(tid::eLogMsg_QvxException_TID_004).attr("format")(tname, ss(encl)));
    // A framework exception may be enclosed if it is a log fault or a system exit. An
    // eDieException around an eLogFault is accepted, while one around another eDieException is
    // refused. The questions go through attributes, so a subclass can answer them itself.
    if (framework && !truth(encl.attr("_isLogXcp")) && !truth(encl.attr("_isVSystemExitXcp")))
        return refuse(self, text(tid::eLogMsg_QvxException_TID_005).attr("format")(tname, ss(encl)));
    py::object short_msg;
    // A message given by the caller wins. Without one it is taken from the enclosed exception, and
    // with neither it becomes a dash.
    if (!msg.is_none())
        short_msg = py::reinterpret_borrow<py::object>(msg);
    else if (encl.is_none())
        short_msg = py::str("-");
    else
        short_msg = framework ? ss(encl.attr("shortMessage")) : logfront::exception_text(encl);
    // Catches an explicit empty message as well as an enclosed exception whose text is empty, so a
    // constructed exception has at least a dash to show. The enclosed exception is stored just
    // after this, once nothing can be refused any more.
    if (py::len(short_msg) == 0) short_msg = py::str("-");
    set(self, kEncl, encl);
    impl_init(self, type, short_msg, tb, none());
}

// Reading has a side effect: an enclosed framework exception whose uniqueID is None, the state a
// wrapper is in after CleanUp, is dropped from the slot. Host exceptions are handed back as they
// are. Code that must not change the slot reads it with field instead.
py::object enclosed_xcp(py::handle self) {
    py::object e = field(self, kEncl.c_str());
    if (!e.is_none() && is_qvx(e) && e.attr("uniqueID").is_none()) {
        set(self, kEncl, none());
        return none();
    }
    return e;
}

// Leaves out host exceptions by class alone and does not ask which kind of framework exception it
// found.
py::object enclosed_log_xcp(py::handle self) {
    py::object e = self.attr("_enclosedXcp");
    return !e.is_none() && is_qvx(e) ? e : none();
}

bool type_query(py::handle self, const char* query) {
    py::object t = xcp_type_of(self);
    return is_member(t) && truth(t.attr(query));
}

// A type code of None marks the cleaned-up state, so a second call returns at once.
void qvx_cleanup(py::handle self) {
    if (xcp_type_of(self).is_none()) return;
    py::object e = field(self, kEncl.c_str());
    // Goes through the public CleanUp, so the enclosed object's own _CleanUp hook runs. An
    // enclosed host exception belongs to the application and is merely released.
    if (!e.is_none() && is_qvx(e)) e.attr("CleanUp")();
    set(self, "_tb", none());
    set(self, "_xcpMsg", none());
    set(self, "_eXcpType", none());
    set(self, kEncl, none());
}

/// str(): the text form, or the message (or the empty text) where the text form is none.
py::object qvx_str(py::handle self) {
    // By default the call runs from ToString to _ToString, message and _message down to the stored
    // message, so a subclass that replaces one of these hooks also changes str().
    py::object s = self.attr("ToString")();
    if (!s.is_none()) return ss(s);
    // Reads the slot itself, past the hooks that have just answered None. After clean-up the slot
    // is None too and the result is the empty text.
    py::object msg = field(self, "_xcpMsg");
    return msg.is_none() ? py::str("") : ss(msg);
}

void bind_qvx_exception(py::module_& m) {
    ClassBuilder b(m, "_QvxException", g_impl);
    b.slots({"__enclXcp"});
    b.def_init(&qvx_init, py::arg("eXcpType_") = none(), py::arg("xcpMsg_") = none(), py::arg("tb_") = none(),
               py::arg("enclXcp_") = none());
    b.def("__str__", &qvx_str);
    b.def(
        "__eq__",
        [](py::handle self, py::handle rhs_) -> bool {
            // The name of the comparison method comes from the text table. An object that has such
            // a method lets it decide; without one, equality is identity.
            py::object hook = text(tid::ePreDefinedMethod_IsEqual);
            if (hook.is_none() || !py::hasattr(self, hook)) return self.is(rhs_);
            return truth(self.attr(hook)(rhs_));
        },
        py::arg("rhs_"));
    b.def(
        "__ne__", [](py::handle self, py::handle rhs_) { return !truth(self.attr("__eq__")(rhs_)); }, py::arg("rhs_"));
    // A host class that defines __eq__ without __hash__ becomes unhashable. Taking over object's
    // hash keeps these exceptions usable in sets and as dictionary keys, by identity.
    b.attr("__hash__", host("builtins", "object").attr("__hash__"));
    b.def_property_readonly("isQvxBaseXcp", [](py::handle self) { return type_query(self, "_isBaseException"); });
    struct Fwd {
        const char* name;
        const char* hook;
    };
    // The public names are fixed and the underscored hooks are what subclasses replace. For
    // example uniqueID reads _uniqueID, which is None in this class and the drawn number in
    // _QvxBaseException.
    for (Fwd f :
         {Fwd{"isClone", "_isClone"}, Fwd{"uniqueID", "_uniqueID"}, Fwd{"dtaskUID", "_taskID"},
          Fwd{"dtaskName", "_taskName"}, Fwd{"xcpTypeName", "_exceptionTypeName"}, Fwd{"xcpType", "_eExceptionType"},
          Fwd{"message", "_message"}, Fwd{"traceback", "_traceback"}, Fwd{"callstack", "_callstack"}}) {
        const char* hook = f.hook;
        b.def_property_readonly(f.name, [hook](py::handle self) { return py::object(self.attr(hook)); });
    }
    // Reads the slot directly and not through _message, so it stays the plain message even where a
    // subclass builds a longer one in that hook. qvx_init relies on it when it borrows an enclosed
    // exception's text.
    b.def_property_readonly("shortMessage", [](py::handle self) { return field(self, "_xcpMsg"); });
    // Follows the chain to the log entry that holds the code: a die exception asks its enclosed
    // log exception, and a log exception asks its fatal entry. The result is None without a
    // uniqueID, for other kinds, or where a link is missing.
    b.def_property_readonly("errorCode", [](py::handle self) -> py::object {
        if (self.attr("uniqueID").is_none()) return none();
        if (truth(self.attr("_isLogXcp"))) {
            py::object fe = self.attr("_enclosedFatalEntry");
            return fe.is_none() ? none() : py::object(fe.attr("errorCode"));
        }
        if (truth(self.attr("_isDieXcp"))) {
            py::object lx = self.attr("_enclosedLogXcp");
            return lx.is_none() ? none() : py::object(lx.attr("errorCode"));
        }
        return none();
    });
    b.def("Clone", [](py::handle self) { return py::object(self.attr("_Clone")()); });
    b.def("ToString", [](py::handle self) { return py::object(self.attr("_ToString")()); });
    b.def("CleanUp", [](py::handle self) { self.attr("_CleanUp")(); });
    b.def_static(
        "_RaiseSystemExit", [](py::handle msg_) { raise_system_exit(msg_); }, py::arg("msg_"));
    // Switches the mode for the whole module, not for one exception: raise_system_exit consults it
    // on every call. The first argument is not used.
    b.def_static(
        "_DepInjection", [](py::handle, py::handle bRelMode_) { g_rel_mode = truth(bRelMode_); }, py::arg("dinjCmd_"),
        py::arg("bRelMode_"));
    for (const char* q : {"_isLogXcp", "_isDieXcp", "_isInternalErrorXcp", "_isVSystemExitXcp"})
        b.def_property_readonly(q, [q](py::handle self) { return type_query(self, q); });
    b.def_property_readonly("_isClone", [](py::handle) { return false; });
    for (const char* q : {"_uniqueID", "_taskID", "_taskName", "_nestedLogXcp"})
        b.def_property_readonly(q, [](py::handle) { return none(); });
    // Passes the question down the enclosed framework exceptions and ends in None when there is no
    // further one. A subclass that owns an entry replaces this to end the chain with it.
    b.def_property_readonly("_enclosedFatalEntry", [](py::handle self) -> py::object {
        py::object lx = self.attr("_enclosedLogXcp");
        return lx.is_none() ? none() : py::object(lx.attr("_enclosedFatalEntry"));
    });
    b.def_property_readonly("_enclosedXcp", &enclosed_xcp);
    b.def_property_readonly("_enclosedLogXcp", &enclosed_log_xcp);
    b.def("_ToString", [](py::handle self) { return py::object(self.attr("message")); });
    b.def("_CleanUp", &qvx_cleanup);
    b.def("_Clone", [](py::handle) { return none(); });
    b.def(
        "_SetEnclosedLogXcp",
        [](py::handle self, py::handle enclXcp_) {
            // The enclosed exception can be set once. An occupied slot is reported and keeps its
            // content, also in release mode, where the report returns.
            if (!field(self, kEncl.c_str()).is_none())
                return raise_system_exit(
                    text(tid::eLogMsg_QvxException_TID_006).attr("format")(ss(self.attr("ToString")())));
            // Stricter than the constructor: a log exception is accepted here, but not a system
            // exit.
            if (!enclXcp_.is_none() && is_qvx(enclXcp_) && truth(enclXcp_.attr("_isLogXcp"))) {
                set(self, kEncl, enclXcp_);
                return;
            }
            py::object t = xcp_type_of(self);
            raise_system_exit(
                text(tid::eLogMsg_QvxException_TID_007)
                    .attr("format")(is_member(t) ? py::object(t.attr("compactName")) : ss(t), ss(enclXcp_)));
        },
        py::arg("enclXcp_"));
    g_qvx.set(b.finish());
}

// ---------------------------------------------------------------------------------------
// _QvxBaseException

int base_type_code(py::handle xcp) {
    // base_init has already refused other framework exceptions, so one that arrives from there is
    // a system exit and gets code 112.
    if (is_qvx(xcp)) return kBaseVSystemExit;
    struct Row {
        const char* cls;
        int code;
    };
    // The first matching row wins, so subclasses must stand before their bases. PermissionError
    // and FileNotFoundError derive from OSError; behind it they would get 104 instead of 105 and
    // 110. Unlisted subclasses take their base's code, so ConnectionError gives 104.
    for (Row r :
         {Row{"AssertionError", 101}, Row{"AttributeError", 102}, Row{"PermissionError", 105}, Row{"NameError", 103},
          Row{"FileNotFoundError", 110}, Row{"OSError", 104}, Row{"SyntaxError", 106}, Row{"SystemError", 107},
          Row{"SystemExit", 108}, Row{"TypeError", 109}, Row{"KeyboardInterrupt", 111}})
        if (py::isinstance(xcp, host("builtins", r.cls))) return r.code;
    // Host exceptions without a row, such as ValueError, share the general code 100.
    return kBase;
}

/// A wrapper refused before the base constructor ran: every field none.
void base_refuse(py::handle self, py::object msg) {
    // Unlike refuse, this leaves the type code None, so in release mode the refused wrapper looks
    // like a cleaned-up one: its text form and its clone are None and CleanUp does nothing.
    for (const char* f : {"_tb", "_cst", "_xcpMsg", "_eXcpType"}) set(self, f, none());
    set(self, kEncl, none());
    root_init(self, none());
    raise_system_exit(msg);
}

// Both ids start as None so that a refused wrapper has them set. The unique id is drawn after the
// two checks, and a refusal there uses up no number.
void base_init(py::handle self, py::handle baseXcp_, py::handle tb_, py::handle taskID_) {
    set(self, kBTid, none());
    set(self, kBUid, none());
    if (is_qvx(baseXcp_) && !truth(baseXcp_.attr("_isVSystemExitXcp")))
        return base_refuse(self, text(tid::eLogMsg_QvxException_TID_008).attr("format")(ss(baseXcp_)));
    // None fails this test too, which base_clone counts on for a wrapper whose exception is gone.
    if (!py::isinstance(baseXcp_, host("builtins", "BaseException")))
        return base_refuse(self, text(tid::eLogMsg_QvxException_TID_009).attr("format")(ss(baseXcp_)));
    set(self, kBTid, taskID_);
    set(self, kBUid, py::int_(logdecls::next_unique_id()));
    // The message is passed as None on purpose, so qvx_init derives it from the wrapped exception.
    // It also checks the traceback, which must be text or None.
    qvx_init(self, g_members[base_type_code(baseXcp_)], none(), tb_, baseXcp_);
}

// Compares type, message, traceback and enclosed exception. The unique id and task id are left
// out.
bool base_is_equal(py::handle self, py::handle rhs_) {
    if (rhs_.is_none() || !py::isinstance(rhs_, g_root)) return false;
    if (py::object(rhs_.attr("xcpType")).is_none()) return true;
    const bool same_type = compare(self.attr("xcpType"), rhs_.attr("xcpType"), Py_EQ);
    const bool same_msg = compare(self.attr("message"), rhs_.attr("message"), Py_EQ);
    const bool same_tb = compare(self.attr("traceback"), rhs_.attr("traceback"), Py_EQ);
    py::object a = self.attr("_enclosedXcp"), b = rhs_.attr("_enclosedXcp");
    bool same_encl;
    // Host exceptions are compared by identity, since their own equality is application code. Two
    // missing ones are the same None and count as equal. Framework exceptions go through their
    // __eq__.
    if (a.is_none() || b.is_none() || !is_qvx(a))
        same_encl = a.is(b);
    else
        same_encl = compare(a, b, Py_EQ);
    return same_type && same_msg && same_tb && same_encl;
}

/// _Clone: a new wrapper of the same exception with the same fields. The message is the one
/// formed when `self` was made: a clone is made under engine locks, where the application's
/// exception is not asked for its text again. A wrapper whose exception is gone is made anew
/// (it is refused as such).
py::object base_clone(py::handle self) {
    if (xcp_type_of(self).is_none()) return none();
    py::object encl = self.attr("_enclosedXcp");
    if (encl.is_none()) {
        // Calling the class with None leads to base_refuse. Outside release mode that raises
        // SystemExit here; in release mode the call returns a refused wrapper, and the clone is
        // reported as None.
        py::object c = g_base.get()(encl, self.attr("traceback"), field(self, kBTid.c_str()));
        c.attr("CleanUp")();
        return none();
    }
    // Creates the object through tp_new without running __init__, which would ask the exception
    // for its text. The slots therefore have to be filled by hand below. The clone is a plain
    // _QvxBaseException even when the original is of a subclass.
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(g_base.ptr());
    py::object c = py::reinterpret_steal<py::object>(tp->tp_new(tp, py::tuple().ptr(), nullptr));
    if (!c) throw py::error_already_set();
    logdecls::next_unique_id();  // a new wrapper's id is drawn, then the original's taken over
    set(c, kBTid, field(self, kBTid.c_str()));
    set(c, kBUid, field(self, kBUid.c_str()));
    set(c, kEncl, encl);
    // Uses impl_init and not qvx_init, so the stored message is copied as it is. Reading the slots
    // directly also keeps replaced message or traceback hooks out of the copy.
    impl_init(c, xcp_type_of(self), field(self, "_xcpMsg"), field(self, "_tb"), none());
    return c;
}

/// The text form; none for a wrapper without enclosed exception and type code (cleaned up,
/// or refused), which has nothing to name.
py::object base_to_string(py::handle self) {
    py::object encl = self.attr("_enclosedXcp");
    if (encl.is_none() && xcp_type_of(self).is_none()) return none();
    py::object f10 = text(tid::eMisc_Shared_FmtStr_010);
    // The same format serves the unique id and, if there is one, the task id that follows it.
    py::object s = f10.attr("format")(field(self, kBUid.c_str()));
    py::object task = field(self, kBTid.c_str());
    if (!task.is_none()) s = s + f10.attr("format")(task);
    py::object tname;
    // While the exception is held its real class name is shown, which says more than the type
    // code: a ValueError has code 100 but appears as ValueError. Once it is gone the compact name
    // remains, here BaseException.
    if (!encl.is_none())
        tname = py::type::handle_of(encl).attr("__name__");
    else {
        py::object t = xcp_type_of(self);
        tname = is_member(t) ? py::object(t.attr("compactName")) : py::str("-");
    }
    py::object tb = self.attr("traceback");
    return s + text(tid::eQvxException_QvxBaseException_ToString_01)
                   .attr("format")(tname, self.attr("message"), tb.is_none() ? py::str("-") : tb);
}

void bind_base_exception(py::module_& m) {
    ClassBuilder b(m, "_QvxBaseException", g_qvx);
    b.slots({"__uniqueID", "__taskID"});
    b.def_init(&base_init, py::arg("baseXcp_"), py::arg("tb_") = none(), py::arg("taskID_") = none());
    b.def_property_readonly("_uniqueID", [](py::handle self) { return field(self, kBUid.c_str()); });
    b.def_property_readonly("_taskID", [](py::handle self) { return field(self, kBTid.c_str()); });
    b.def("_IsEqual", &base_is_equal, py::arg("rhs_"));
    // The first task id stays. A later call is ignored without a report.
    b.def(
        "_SetTaskID",
        [](py::handle self, py::handle taskID_) {
            if (field(self, kBTid.c_str()).is_none()) set(self, kBTid, taskID_);
        },
        py::arg("taskID_"));
    b.def("_Clone", &base_clone);
    b.def("_ToString", &base_to_string);
    b.def("_CleanUp", [](py::handle self) {
        // A missing unique id means the wrapper was refused or is already cleaned up. Clearing the
        // id below is also what makes an enclosing exception drop this one at its next
        // _enclosedXcp read.
        if (field(self, kBUid.c_str()).is_none()) return;
        set(self, kBTid, none());
        set(self, kBUid, none());
        qvx_cleanup(self);
    });
    g_base.set(b.finish());
}

// ---------------------------------------------------------------------------------------
// _XTaskXcpImpl, _XTaskXcpBase and the classification functions

void xt_impl_init(py::handle self, py::handle uid_, py::handle xm_, py::handle ec_, py::handle tb_, py::handle cst_,
                  py::handle bDieXcp_, py::handle clone_) {
    set(self, kXEc, none());
    set(self, kXUid, none());
    py::object uid, msg, ec, tb, cst;
    bool die;
    if (!clone_.is_none()) {
        msg = clone_.attr("_message");
        ec = clone_.attr("errorCode");
        tb = clone_.attr("_traceback");
        cst = clone_.attr("_callstack");
        uid = clone_.attr("uniqueID");
        die = truth(clone_.attr("_isXTaskDieException"));
    } else {
        uid = py::reinterpret_borrow<py::object>(uid_);
        msg = py::reinterpret_borrow<py::object>(xm_);
        ec = py::reinterpret_borrow<py::object>(ec_);
        tb = py::reinterpret_borrow<py::object>(tb_);
        cst = py::reinterpret_borrow<py::object>(cst_);
        die = truth(bDieXcp_);
    }
    set(self, kXEc, ec);
    set(self, kXUid, uid);
    // Goes straight to impl_init, so unlike in qvx_init the message and traceback are not checked
    // for being text.
    impl_init(self, g_members[die ? kXTaskDie : kXTask], msg, tb, cst);
}

// Recognises the smallest Py_ssize_t value, which the text form leaves out. With 64-bit sizes that
// is -2**63; one less overflows and answers false. Booleans are integers to the host and are
// excluded first.
bool is_anonymous_code(py::handle code) {
    if (!PyLong_Check(code.ptr()) || PyBool_Check(code.ptr())) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
    // -1 is a valid result as well as the error mark, so the pending host error decides. An
    // overflow sets no error and is reported through its own flag.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return !overflow && v == PY_SSIZE_T_MIN;
}

// Builds the text from the unique id, the error code in brackets, the message and the callstack.
// With code 5 and message bad, the id part is followed by [5] bad. A missing message appears as
// None.
py::object xt_impl_str(py::handle self) {
    py::object s = text(tid::eQvxException_XTaskExceptionBase_ToString_01).attr("format")(field(self, kXUid.c_str()));
    py::object ec = field(self, kXEc.c_str());
    if (!ec.is_none() && !is_anonymous_code(ec)) s = s + py::str("[") + ss(ec) + py::str("]");
    s = s + py::str(" ") + ss(field(self, "_xcpMsg"));
    py::object cst = field(self, "_cst");
    // Trailing white space is cut so that a callstack ending in line breaks does not add blank
    // lines.
    if (!cst.is_none()) s = s + text(tid::eLogItem_ToString_01).attr("format")(ss(cst).attr("rstrip")());
    return s;
}

py::object xt_validate(py::handle xcp_) {
    if (py::isinstance(xcp_, g_xt_impl)) return py::reinterpret_borrow<py::object>(xcp_);
    // Any other object is reduced to its text and becomes an ordinary task exception (code 40)
    // without id or error code. The argument is passed by name because the constructor takes
    // keywords only.
    return g_xt_impl.get()(py::arg("xm_") = ss(xcp_));
}

py::object xt_inner(py::handle self) { return field(self, kXXcp.c_str()); }

/// _HMETA: an ITaskException of the recognised class. The public interface package defines
/// ITaskException; while it is not loaded, no object can be one.
bool hmeta(py::handle xcp_) {
    // Looks the package up among the loaded modules and does not import it, so asking the question
    // never loads it.
    py::object mods = py::reinterpret_borrow<py::object>(host("sys", "modules"));
    py::object api = mods.attr("get")("quarvex._qvxapi");
    if (api.is_none()) return false;
    py::object itx = getattr_or_none(api, py::str("ITaskException"));
    if (itx.is_none() || !py::isinstance(xcp_, itx)) return false;
    // For a nested class such as Outer.Inner the part before the first dot is compared, so the
    // outermost class decides.
    py::object parts = ss(py::type::handle_of(xcp_).attr("__qualname__")).attr("split")(".");
    py::object first = parts[py::int_(0)];
    return compare(first, text(tid::eLogMsg_QvxException_TID_010), Py_EQ);
}

void bind_task_exceptions(py::module_& m) {
    ClassBuilder i(m, "_XTaskXcpImpl", g_impl);
    i.slots({"__ec", "__uid"});
    i.def_init(&xt_impl_init, py::kw_only(), py::arg("uid_") = none(), py::arg("xm_") = none(), py::arg("ec_") = none(),
               py::arg("tb_") = none(), py::arg("cst_") = none(), py::arg("bDieXcp_") = false,
               py::arg("clone_") = none());
    i.def("__str__", &xt_impl_str);
    i.def_property_readonly("_isDieXcp", [](py::handle self) { return type_is(self, kXTaskDie); });
    i.def_property_readonly("_uniqueID", [](py::handle self) { return field(self, kXUid.c_str()); });
    i.def_property_readonly("_errorCode", [](py::handle self) { return field(self, kXEc.c_str()); });
    g_xt_impl.set(i.finish());

    // A facade that holds an implementation object. It derives from the root and not from
    // _QvxException, so is_qvx is false for it and the task queries below have to test it
    // separately.
    ClassBuilder b(m, "_XTaskXcpBase", g_root);
    b.slots({"__xcp"});
    b.def_init(
        [](py::handle self, py::handle xcp_) {
            set(self, kXXcp, xt_validate(xcp_));
            root_init(self, none());
        },
        py::arg("xcp_"));
    b.def("__str__", [](py::handle self) { return ss(xt_inner(self)); });
    // Reads the underscored properties of the inner object, because its public uniqueID,
    // errorCode, callstack and traceback are still the root's and answer None.
    auto fwd = [&b](const char* name, const char* inner) {
        b.def_property_readonly(name, [inner](py::handle self) -> py::object {
            py::object x = xt_inner(self);
            return x.is_none() ? none() : py::object(x.attr(inner));
        });
    };
    fwd("_isDieXcp", "_isDieXcp");
    fwd("uniqueID", "_uniqueID");
    fwd("errorCode", "_errorCode");
    fwd("callstack", "_callstack");
    fwd("traceback", "_traceback");
    // Gives the text None instead of the None object, so callers can treat the message as text.
    b.def_property_readonly("message", [](py::handle self) -> py::object {
        py::object x = xt_inner(self);
        py::object msg = x.is_none() ? none() : py::object(x.attr("_message"));
        return msg.is_none() ? py::str("None") : msg;
    });
    b.def_static(mangle("_XTaskXcpBase", "__Validate").c_str(), &xt_validate, py::arg("xcp_"));
    g_xt_base.set(b.finish());

    m.def("_HMETA", &hmeta, py::arg("xcp_"));
    m.def(
        "_IsLogXcp", [](py::handle xx_) { return is_qvx(xx_) && truth(xx_.attr("_isLogXcp")); }, py::arg("xx_"));
    m.def(
        "_IsXTXcp", [](py::handle xx_) { return hmeta(xx_) || py::isinstance(xx_, g_xt_base); }, py::arg("xx_"));
    // A recognised ITaskException counts as a die exception without being asked further. The
    // facade answers through its inner object's type code.
    m.def(
        "_IsXTDieXcp",
        [](py::handle xx_) {
            if (hmeta(xx_)) return true;
            return py::isinstance(xx_, g_xt_base) && truth(xx_.attr("_isDieXcp"));
        },
        py::arg("xx_"));
}

}  // namespace

// The value indexes the array unchecked, so it must be one of the XcpType or _EQvxXcpType numbers.
py::handle xcp_type(int value) { return loaded(g_members[value], kModule); }
py::handle root_base() { return loaded(g_root, kModule); }
py::handle qvx_exception() { return loaded(g_qvx, kModule); }
py::handle base_exception() { return loaded(g_base, kModule); }

// Leaves the task id at None; _SetTaskID can supply it later.
py::object wrap(py::handle xcp, py::handle traceback) { return base_exception()(xcp, traceback); }

void raise_system_exit(py::handle msg) {
    // Callers must not count on this ending their work: in release mode they carry on after the
    // call, so their object has to be in a usable state before it.
    if (g_rel_mode) return;
    raise(host("builtins", "SystemExit"), msg);
}

py::object field(py::handle obj, const char* name) {
    PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    // Only a missing attribute becomes None. Other errors, for example from a property that fails,
    // are passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    // The pending error has to be cleared before returning normally, or a later host call would
    // run with it still set.
    PyErr_Clear();
    return py::none();
}

RV_MODULE(m) {
    // The order is required: the enum's members are used by the constructors, and each exception
    // class is built on one that an earlier call has finished.
    bind_type_enum(m);
    bind_roots(m);
    bind_qvx_exception(m);
    bind_base_exception(m);
    bind_task_exceptions(m);
}

}  // namespace rv::qvxexception
