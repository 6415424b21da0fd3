// Log entries: _LogItem with its record, creation, clean-up, queries, output-format
// switches, header and text.
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logitem.hpp"

#include <cstdio>

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/fastargs.hpp"
#include "rv/gc.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"

namespace rv::logitem {
namespace {

namespace ld = logdecls;
namespace tdb = coretdbengine;

// The entry class, set once at the end of bind_log_item. It is what make allocates from, what
// init_item checks a clone source against, and how settle_task_name tells a plain entry from a
// derived one, so none of them may run before the module is set up.
Kept g_item_type;
// The queries the engine answers from a plain entry's fields: its validity and its text (the
// compact form). For the exact class only: the text reads more of the class than the member.
enum Member { kIsValid, kToString };
// A null from native() means the entry can't be answered from its fields, and the caller then has
// to go another way: _recStr falls back to the query on the object, native_valid returns false.
NativeMembers g_members("_LogItem", {"isValid", "_ToString"}, NativeMembers::Classes::exact);
constexpr uint64_t bit(Member m) { return NativeMembers::bit(m); }

// ---------------------------------------------------------------------------------------
// Output-format switches (class level; written by the logging deputy's injection, read
// without a lock by every thread that builds an entry or its text; GIL held).

/// One switch set, in the order of its twelve members.
struct FmtSet {
    // uid, ts, tn, tid, eu, ei and xp choose parts of the header. cs and rbi choose the call stack
    // and the causing exception, which to_text appends to fatal entries.
    bool uid, ts, tn, tid, eu, fn, fil, ln, cs, rbi, ei, xp;
};
// Both sets are filled by position, so a member added or moved in FmtSet shifts every value after
// it. A false in the first place of g_user, for example, keeps the unique ID out of the user
// header.
FmtSet g_fw{true, true, true, true, true, true, true, true, true, true, true, true};
FmtSet g_user{false, true, true, true, false, false, true, true, true, true, false, false};
bool g_hl = true;       // __bLHE
// The injection does not touch this switch. While it is true, the full header is built for errors
// only and other entries get the compact one.
bool g_compact = true;  // __bCOFE

// Hands out the live set, not a copy. A caller that wants to drop parts for one entry has to copy
// it first, as full_header does; writing through a reference would change the output of every
// entry.
const FmtSet& set_of(bool user) { return user ? g_user : g_fw; }

// ---------------------------------------------------------------------------------------
// Names of the queries that public queries, the header and the text read through the
// object (so that overrides of derived entries answer).

struct Names {
    // Filled by position in names() below, so both lists must keep the same order. A name inserted
    // in only one of them makes the later members read the wrong attributes without any compile
    // error.
    Kept is_valid, is_invalid, is_error, is_fatal_error, log_type, grp, is_clone, is_pending, error_impact, unique_id,
        short_message, long_message, dtask_name, dtask_uid, file_path, function_name, file_name, timestamp_ms,
        xr_number, task_xphase, callstack, is_my_task_error, err2str, caused_by, nested, clone, set_permission,
        is_fw_api_log_type, is_runnable, is_fw_handling, name, strip, rstrip, lstrip, to_string;
};
const Names& names() {
    // Built at the first call, not when the library is loaded, because interning a name needs a
    // running interpreter.
    static const Names n{Kept::interned("isValid"),
                         Kept::interned("isInvalid"),
                         Kept::interned("isError"),
                         Kept::interned("isFatalError"),
                         Kept::interned("logType"),
                         Kept::interned("_logTypeGrpID"),
                         Kept::interned("_isClone"),
                         Kept::interned("_isPendingResolution"),
                         Kept::interned("errorImpact"),
                         Kept::interned("uniqueID"),
                         Kept::interned("shortMessage"),
                         Kept::interned("longMessage"),
                         Kept::interned("dtaskName"),
                         Kept::interned("dtaskUID"),
                         Kept::interned("filePath"),
                         Kept::interned("functionName"),
                         Kept::interned("fileName"),
                         Kept::interned("timestampMS"),
                         Kept::interned("_xrNumber"),
                         Kept::interned("taskXPhase"),
                         Kept::interned("callstack"),
                         Kept::interned("IsMyTaskError"),
                         Kept::interned("_errorCode2String"),
                         Kept::interned("_causedBySystemException"),
                         Kept::interned("_nestedLogXcp"),
                         Kept::interned("_Clone"),
                         Kept::interned("_SetCleanUpPermission"),
                         Kept::interned("isFwApiLogType"),
                         Kept::interned("_isRunnableExecution"),
                         Kept::interned("_isFwHandling"),
                         Kept::interned("name"),
                         Kept::interned("strip"),
                         Kept::interned("rstrip"),
                         Kept::interned("lstrip"),
                         Kept::interned("ToString")};
    return n;
}

/// The query `name` of `self`, read through the object.
py::object q(py::handle self, const Kept& name) { return self.attr(name.get()); }

// The cast throws when the object does not hold a LogItem, so arguments from outside are
// type-checked before they get here, as in init_item and settle_task_name.
LogItem& item(py::handle self) { return self.cast<LogItem&>(); }

/// The value of the entry's log type when it is an _ELogType member.
bool type_value(const LogItem& it, int& v) { return ld::log_type_value(it.t, v); }

// ---------------------------------------------------------------------------------------
// Construction.

bool has_outer_space(PyObject* s) {
    // Expects a str. Looking at the first and last character is enough to know whether strip()
    // would change anything, which spares a host call for the usual text that has no outer space.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (n == 0) return false;
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    return Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, 0)) || Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, n - 1));
}

/// A text stripped of leading and trailing white space; None when nothing is left.
py::object stripped(py::handle text) {
    // The argument must be a str. " a b " gives "a b", "a b" comes back as the same object, and
    // both "" and "   " give None. Callers that need a text must turn that None back into one.
    py::object s =
        has_outer_space(text.ptr()) ? text.attr(names().strip.get())() : py::reinterpret_borrow<py::object>(text);
    return PyUnicode_GET_LENGTH(s.ptr()) == 0 ? py::object(py::none()) : s;
}

int color_of(int type) {
    const int g = ld::group_of(type);
    // Tested first, so everything from the error group upwards is red whatever its exact type.
    // Only types below it reach the KPI and warning tests.
    if (g >= ld::kErr) return logline::kRed;
    if (g == ld::kKpi) return logline::kBlue;
    // Types of the framework API carry a negative value, so the sign is dropped before the
    // comparison; an urgent warning is red in both forms.
    if (g == ld::kWng) return (type < 0 ? -type : type) == ld::kWngUrgent ? logline::kRed : logline::kYellow;
    return logline::kNone;
}

void report(bool fatal, ec::Code code) { vlogfront::log_oec(fatal, coreerrorcodes::code(code)); }

/// The root's __init__ on an entry's C++ part: the cleaned-up flag becomes live unless the
/// root was initialised before (what basetypes2::init_root does through the object).
void init_root(LogItem& it) {
    // A flag that is already True or False stays as it is, so running __init__ a second time does
    // not bring a cleaned-up entry back to life.
    if (!it.flag || it.flag.is_none()) it.flag = py::bool_(false);
}

void copy_from(LogItem& it, const LogItem& src) {
    // Copies references, so both entries then share the same objects, the log line included. The
    // flag is left out because it tells the state of the entry itself, not of its record. A new
    // record field has to be added here and in cleanup, clear and traverse.
    it.t = src.t, it.fp = src.fp, it.fn = src.fn, it.lr = src.lr, it.ml = src.ml, it.ms = src.ms, it.no = src.no;
    it.tn = src.tn, it.tid = src.tid, it.tst = src.tst, it.uid = src.uid, it.xph = src.xph, it.xrn = src.xrn;
}

void setup(py::handle self, LogItem& it, py::handle log_type, py::handle task_name, py::handle task_id,
           py::handle short_msg, py::handle xrn, py::handle xtask_task) {
    int type;
    // Both argument checks run before any field is written. A rejected entry is cleaned up first
    // and reported after, so it is already out of use should the report raise.
    if (!ld::log_type_value(log_type, type)) {
        basetypes2::clean_up(self);
        return report(true, ec::VFE_00434);
    }
    if (!task_name.is_none() && !PyUnicode_Check(task_name.ptr())) {
        basetypes2::clean_up(self);
        return report(true, ec::VFE_00435);
    }
    // A name of white space only counts as no name. The calling thread's name then stands in, but
    // only if the switch set for this type shows task names: the user set for a negative type, the
    // framework set otherwise.
    py::object tn = task_name.is_none() ? py::object(py::none()) : stripped(task_name);
    if (tn.is_none() && set_of(type < 0).tn) tn = q(ld::cur_thread(), names().name);
    // Only an explicit false drops the name, even one the caller passed; None means not stated and
    // keeps it. A dropped name is filled in later by the first header that shows task names.
    if (!xtask_task.is_none() && !truth(xtask_task)) tn = py::none();
    py::object ms;
    if (short_msg.is_none())
        ms = py::str("");
    else if (type != ld::kFree && PyUnicode_Check(short_msg.ptr())) {
        // Only a free log keeps its outer white space, since the text is its whole output. For the
        // other types "  done\n" is stored as "done", and a blank message as the empty text, not
        // None, so the short message still counts as present in to_text.
        ms = stripped(short_msg);
        if (ms.is_none()) ms = py::str("");
    } else
        ms = py::reinterpret_borrow<py::object>(short_msg);
    it.t = py::reinterpret_borrow<py::object>(log_type);
    // Texts with characters that no sink can write are kept escaped, so the entry's line
    // always reaches every sink (a user's text may hold anything a str can).
    it.ms = vlogfront::printable(ms);
    it.tn = vlogfront::printable(tn);
    // Anything but an int is stored as None without a report, and the full header then leaves the
    // task ID out.
    it.tid = PyLong_Check(task_id.ptr()) ? py::reinterpret_borrow<py::object>(task_id) : py::none();
    it.tst = ld::now_stamp();
    // A placeholder until _Adapt sets the real number. full_header compares with this value and
    // omits the ID while it still stands.
    it.uid = py::int_(ld::kInvalidUniqueID);
    it.xrn = py::reinterpret_borrow<py::object>(xrn);
    // Colour and group are worked out from the type at this moment and handed to the line; the
    // entry keeps the line in its record, and _logLine returns it.
    it.lr = logline::make_line(self, color_of(type), ld::group_of(type));
}

// ---------------------------------------------------------------------------------------
// Queries.

py::object group(const LogItem& it) {
    // The usual case: the value is known and its group member is looked up directly. A type object
    // that is no _ELogType member takes the path below, where its _absValue gives the number to
    // group by.
    int v;
    if (type_value(it, v)) return py::reinterpret_borrow<py::object>(ld::log_type(ld::group_of(v)));
    if (it.t.is_none()) return py::none();
    static const Kept kAbs = Kept::interned("_absValue");
    py::handle g = ld::log_type(ld::group_of(static_cast<int>(int_value(it.t.attr(kAbs.get())))));
    return py::reinterpret_borrow<py::object>(g);
}

/// Whether the group that `self` answers equals the group member of value `g`.
bool group_is(py::handle self, int g) {
    // Compares by identity with a single group member, so a fatal entry is not in the kErr group.
    // The group is read through the object, which lets a derived entry answer for itself.
    py::object grp = q(self, names().grp);
    return !grp.is_none() && grp.is(ld::log_type(g));
}

bool is_fw_api(py::handle log_type) {
    return !log_type.is_none() && truth(log_type.attr(names().is_fw_api_log_type.get()));
}

py::object file_name(py::handle self) {
    py::object path = q(self, names().file_path);
    if (path.is_none()) return path;
    // realpath comes first, so for a path that is a symbolic link the answer is the name of the
    // link's target.
    return host("os.path", "basename")(host("os.path", "realpath")(path));
}

py::object timestamp_ms(const LogItem& it) {
    // Without a valid stamp the current time is formatted, so two calls on such an entry may give
    // different texts.
    return it.tst.valid ? ld::format_stamp(it.tst) : ld::format_stamp(ld::now_stamp());
}

bool is_my_task_error(py::handle self, py::handle my_tid) {
    // False for every entry that is no error and whenever one of the two task IDs is None, so an
    // error without a task ID belongs to nobody's task. The IDs are compared by value, not by
    // identity.
    if (!is(self, names().is_error)) return false;
    if (my_tid.is_none()) return false;
    py::object tid = q(self, names().dtask_uid);
    return !tid.is_none() && compare(my_tid, tid, Py_EQ);
}

// ---------------------------------------------------------------------------------------
// Header and text.

/// A format text of the database filled with `args`; the empty text when it has none.
template <class... A>
py::object fmt(tid::Id id, A&&... args) {
    // When the database has no such text, the arguments vanish with it and the caller goes on with
    // an empty part. Braces inside an argument are harmless, as format does not scan what it
    // inserts.
    py::object f = tdb::get_text(id);
    if (f.is_none()) return py::str("");
    return f.attr("format")(std::forward<A>(args)...);
}

py::object hex3(py::handle impact) {
    // An int is printed here in at least three upper-case hex digits: 10 gives "00A" and 4660
    // gives "1234". Any other object is left to the host's format, which may run the object's own
    // code or raise.
    if (!PyLong_Check(impact.ptr())) return host("builtins", "format")(impact, "03X");
    char buf[32];
    std::snprintf(buf, sizeof buf, "%03llX", static_cast<unsigned long long>(int_value(impact)));
    return py::str(buf);
}

/// The type text, or None when the entry gets no header.
py::object type_text(py::handle self) {
    py::object grp = q(self, names().grp);
    // None is the signal for "no header" that both header builders pass on and that to_text and
    // fill_task_name_as_header test. It stands for an entry without a type and for a free log.
    if (grp.is_none() || grp.is(ld::log_type(ld::kFree))) return py::none();
    const bool api = is_fw_api(q(self, names().log_type));
    py::object name;
    if (api) {
        // The API form of a group is the member with the negated group value. If there is none,
        // the lookup gives a null handle and the plain group's name is used.
        py::handle member = ld::log_type(-static_cast<int>(int_value(grp)));
        name = member ? py::object(member.attr("name")) : py::object(grp.attr("name"));
    } else {
        name = grp.attr("compactName");
    }
    const bool incl_impact = set_of(api).ei;
    // Read through the object, so a derived error entry can supply an impact. A plain entry
    // answers None and shows the bare name.
    py::object impact = q(self, names().error_impact);
    if (incl_impact && !impact.is_none()) return fmt(tid::eMisc_Shared_FmtStr_011, name, hex3(impact));
    return name;
}

/// The name of the calling thread, kept in the entry's task-name field.
py::object fill_task_name(LogItem& it) {
    // This writes to the entry although it is reached from queries such as header. The name is
    // that of the thread which first builds the header, not necessarily of the one that made the
    // entry; settle_task_name lets a caller fix it earlier. Later headers find it set.
    it.tn = q(ld::cur_thread(), names().name);
    return it.tn;
}

/// Whether the full header of `self` takes the user switch set: a task-API entry, or one made in a
/// phase that is neither a runnable's nor the framework's handling.
bool full_header_user(py::handle self) {
    if (is_fw_api(q(self, names().log_type))) return true;
    // A task-API entry has been answered above. An entry without a phase takes the framework set.
    py::object xph = q(self, names().task_xphase);
    return !xph.is_none() && !is(xph, names().is_runnable) && !is(xph, names().is_fw_handling);
}

py::object full_header(py::handle self) {
    py::object tstr = type_text(self);
    if (tstr.is_none()) return tstr;
    LogItem& it = item(self);
    // A copy on purpose: the lines below switch off the parts for which this entry has no value,
    // and that must not reach the shared set.
    FmtSet f = set_of(full_header_user(self));
    py::object tid_ = q(self, names().dtask_uid);
    if (tid_.is_none()) f.tid = false;
    if (f.tn && q(self, names().dtask_name).is_none()) fill_task_name(it);
    if (f.fn && q(self, names().function_name).is_none()) f.fn = false;
    if (f.fil && q(self, names().file_name).is_none()) f.fil = false;
    py::object uid = q(self, names().unique_id);
    // An entry that has not been given a number yet shows none, even with the switch on.
    if (compare(uid, py::int_(ld::kInvalidUniqueID), Py_EQ)) f.uid = false;
    py::object res = f.uid ? fmt(tid::eMisc_Shared_FmtStr_010, uid) : py::str("");
    // With no time, task, function or file part left, the header shrinks to the optional ID and
    // the bracketed type, and the error code is not shown.
    if (!f.ts && !f.tn && !f.tid && !f.fn && !f.fil) return res + fmt(tid::eMisc_Shared_FmtStr_010, tstr);
    res = res + (f.ts ? fmt(tid::eMisc_Shared_FmtStr_020, q(self, names().timestamp_ms)) : py::str("["));
    py::object ec2s = q(self, names().err2str);
    res = res +
          (ec2s.is_none() ? fmt(tid::eMisc_Shared_FmtStr_022, tstr) : fmt(tid::eMisc_Shared_FmtStr_021, tstr, ec2s));
    // The execution unit and the phase are written only inside the task part. Without a task name
    // and task ID they are left out, whatever their own switches say.
    if (!f.tn && !f.tid) return res;
    py::object tmp = py::str("");
    if (f.tn) tmp = tmp + fmt(tid::eMisc_Shared_FmtStr_006, q(self, names().dtask_name));
    if (f.tid) {
        // The colon stands only between a name and an ID, never before an ID alone.
        if (f.tn) tmp = tmp + py::str(":");
        tmp = tmp + fmt(tid::eMisc_Shared_FmtStr_006, tid_);
    }
    if (f.eu) tmp = tmp + fmt(tid::eMisc_Shared_FmtStr_018, it.xrn.is_none() ? py::object(py::str("-")) : it.xrn);
    // The phase is added for errors only and as its integer value. For a plain entry without one,
    // taskXPhase answers the no-phase member, so there is a value to convert.
    if (f.xp && is(self, names().is_error))
        tmp = tmp + fmt(tid::eMisc_Shared_FmtStr_019, py::int_(int_value(q(self, names().task_xphase))));
    return res + fmt(tid::eMisc_Shared_FmtStr_010, tmp);
}

py::object compact_header(py::handle self) {
    py::object tstr = type_text(self);
    if (tstr.is_none()) return tstr;
    LogItem& it = item(self);
    // Unlike full_header, this one picks the set by the log type alone and reads type and task
    // name straight from the record. Unique ID, task ID, execution unit and phase have no place in
    // the compact form. The reference is enough because nothing is switched off here.
    const FmtSet& f = set_of(is_fw_api(it.t));
    if (f.tn && it.tn.is_none()) fill_task_name(it);
    if (!f.ts && !f.tn) return fmt(tid::eMisc_Shared_FmtStr_010, tstr);
    py::object res = f.ts ? fmt(tid::eMisc_Shared_FmtStr_020, q(self, names().timestamp_ms)) : py::str("[");
    res = res + fmt(tid::eMisc_Shared_FmtStr_022, tstr);
    if (f.tn) res = res + fmt(tid::eMisc_Shared_FmtStr_010, it.tn);
    return res;
}

/// `text` of `id` with its one placeholder replaced by str(arg) (what format does for the
/// texts below, which hold no other braces), without a host call.
py::object sub1(tid::Id id, py::handle arg) {
    static const Kept kPlace = Kept::interned("{}");
    py::object f = tdb::get_text(id);
    if (f.is_none()) return py::str("");
    py::str a(arg);
    // Replaces one occurrence only, so a "{}" inside the argument stays as text. The result is a
    // new reference that the return value takes over; null means a host error is pending, which is
    // rethrown.
    PyObject* r = PyUnicode_Replace(f.ptr(), kPlace.ptr(), a.ptr(), 1);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

/// The text of a plain non-error entry in the compact format, built directly (every printed
/// info line is rendered so); the same text as to_text gives. Null when the general path
/// applies (an error, a free or an invalid entry, the full format).
py::object compact_text(LogItem& it) {
    int type;
    // A null result is no failure but tells _recStr to use the object's _ToString path. An entry
    // without a type ends here too, as its type has no value.
    if (!g_compact || !ld::log_type_value(it.t, type)) return {};
    const int grp = ld::group_of(type);
    if (grp >= ld::kErr || grp == ld::kFree) return {};
    const bool api = type < 0;
    static Kept names_[2][8];  // type texts by group, kept at first use (texts never change)
    // The slot is the group value divided by ten: a group of value 20 would use slot 2. A new
    // group below the error group must therefore stay under 80 and must not share its tens with
    // another one, or it would show the other's name.
    Kept& k = names_[api][grp / 10];
    if (!k) {
        static const Kept kName = Kept::interned("name"), kCompact = Kept::interned("compactName");
        // The same choice of name as in type_text. The error impact can be ignored here because a
        // plain entry has none.
        k.keep(api ? ld::log_type(-grp).attr(kName.get()) : ld::log_type(grp).attr(kCompact.get()));
    }
    py::handle name = k;
    const FmtSet& f = set_of(api);
    // Fields are read directly, which is right only because the caller has made sure that the
    // entry is of the exact class and no override can answer differently. The three branches for
    // header parts must stay in step with compact_header.
    py::object tn = it.tn;
    if (f.tn && tn.is_none()) tn = fill_task_name(it);
    py::object res;
    if (!f.ts && !f.tn)
        res = sub1(tid::eMisc_Shared_FmtStr_010, name);
    else {
        res = f.ts ? sub1(tid::eMisc_Shared_FmtStr_020, timestamp_ms(it)) : py::object(py::str("["));
        res = res + sub1(tid::eMisc_Shared_FmtStr_022, name);
        if (f.tn) res = res + sub1(tid::eMisc_Shared_FmtStr_010, tn);
    }
    // This text takes two values, which sub1 can't fill, so it goes through the host's format. The
    // order of these tests, with " -" for an entry without any message, mirrors to_text.
    if (!it.ms.is_none() && !it.ml.is_none()) return res + fmt(tid::eMisc_Shared_FmtStr_017, it.ms, it.ml);
    if (!it.ms.is_none()) return res + sub1(tid::eMisc_Shared_FmtStr_016, it.ms);
    if (!it.ml.is_none()) return res + sub1(tid::eMisc_Shared_FmtStr_016, it.ml);
    return res + py::str(" -");
}

py::object get_header(py::handle self) {
    // Errors get the full header whatever the output format is. The check goes through the object,
    // so a derived entry decides for itself.
    if (is(self, names().is_error) || !g_compact) return full_header(self);
    return compact_header(self);
}

/// The task-name fill-in of the header that get_header would build now (full or compact), made
/// without building it.
void fill_task_name_as_header(py::handle self) {
    // Follows the decisions of get_header, full_header and compact_header step by step. A change
    // to when one of them fills in the name has to be made here as well, or settling would differ
    // from rendering.
    if (type_text(self).is_none()) return;  // no header: nothing is filled in
    LogItem& it = item(self);
    if (is(self, names().is_error) || !g_compact) {
        if (set_of(full_header_user(self)).tn && q(self, names().dtask_name).is_none()) fill_task_name(it);
    } else if (set_of(is_fw_api(it.t)).tn && it.tn.is_none()) {
        fill_task_name(it);
    }
}

/// The value's text form with every line indented by one tab, trailing white space removed.
py::object indented(py::handle value) {
    // "a\nb\n" splits into "a", "b" and "", is joined to "\ta\n\tb\n\t" and ends as "\ta\n\tb"
    // once the trailing white space is gone.
    py::object lines = py::str(value).attr("split")("\n");
    return (py::str("\t") + py::str("\n\t").attr("join")(lines)).attr(names().rstrip.get())();
}

py::object to_text(py::handle self) {
    // Building the header may fill in the task name. All parts are read through the object, so
    // this one function renders derived entries too.
    py::object hdr = get_header(self);
    py::object res = hdr.is_none() ? py::object(py::str("")) : hdr;
    py::object sm = q(self, names().short_message), lm = q(self, names().long_message);
    if (!sm.is_none() && !lm.is_none())
        res = res + fmt(tid::eMisc_Shared_FmtStr_017, sm, lm);
    else if (!sm.is_none())
        res = res + fmt(tid::eMisc_Shared_FmtStr_016, sm);
    else if (!lm.is_none())
        res = res + fmt(tid::eMisc_Shared_FmtStr_016, lm);
    else if (!hdr.is_none())
        res = res + py::str(" -");
    // Without a header, the white space that would separate it from the message has nothing to
    // separate and is removed. This also takes leading white space off a free log's own text.
    if (hdr.is_none()) res = res.attr(names().lstrip.get())();
    if (!is(self, names().is_fatal_error)) return res;
    // A fatal entry that has turned invalid skips the call stack and the cause and shows only its
    // nested entry, if there is one.
    const bool valid = !is(self, names().is_invalid);
    const FmtSet& f = set_of(valid && is_fw_api(q(self, names().log_type)));
    if (valid) {
        py::object cs = q(self, names().callstack);
        if (!cs.is_none() && f.cs) res = res + fmt(tid::eLogItem_ToString_01, cs.attr(names().rstrip.get())());
        py::object by = q(self, names().caused_by);
        if (!by.is_none() && f.rbi) res = res + fmt(tid::eLogItem_ToString_02, indented(by));
    }
    // No switch governs the nested entry. Its text is indented again at each level, so a chain of
    // causes reads as a staircase.
    py::object nested = q(self, names().nested);
    if (!nested.is_none()) res = res + fmt(tid::eLogItem_ToString_03, indented(nested));
    return res;
}

// ---------------------------------------------------------------------------------------
// Injection of the switches.

void cls_dep_injection(py::handle, py::handle hl, py::handle user_fmt, py::handle uid, py::handle ts, py::handle tn,
                       py::handle tid_, py::handle fn, py::handle fil, py::handle ln, py::handle cs, py::handle rbi,
                       py::handle eu, py::handle ei, py::handle xp) {
    // Two kinds of call share this function. When a highlight mode is given, only that is set and
    // all other arguments are ignored.
    if (!hl.is_none()) {
        g_hl = truth(hl);
        return;
    }
    const bool user = truth(user_fmt);
    FmtSet& f = user ? g_user : g_fw;
    // These switches are overwritten on each call, also by the defaults of arguments left out: a
    // call that does not mention the task name turns it off.
    f.uid = truth(uid), f.ts = truth(ts), f.tn = truth(tn), f.tid = truth(tid_), f.fn = truth(fn);
    // None for the call stack means the default of the set: shown for the framework, hidden for
    // the user.
    f.fil = truth(fil), f.ln = truth(ln), f.cs = cs.is_none() ? !user : truth(cs), f.rbi = truth(rbi);
    // For the last three, None keeps the present value, unlike the switches above.
    if (!eu.is_none()) f.eu = truth(eu);
    if (!ei.is_none()) f.ei = truth(ei);
    if (!xp.is_none()) f.xp = truth(xp);
}

// ---------------------------------------------------------------------------------------
// Instances.

const fastargs::Signature& init_signature() {
    // The order here fixes the indices by which item_init picks the values: logType_ is a[0],
    // cloneby_ is a[5], bXTaskTask_ is a[8]. A new parameter also means a larger array there.
    static const fastargs::Signature sig("__init__", {{"logType_"},
                                                      {"taskName_", Py_None},
                                                      {"taskID_", Py_None},
                                                      {"shortMsg_", Py_None},
                                                      {"longMsg_", Py_None},
                                                      {"cloneby_", Py_None},
                                                      {"doSkipSetup_", Py_False},
                                                      {"xrn_", Py_None},
                                                      {"bXTaskTask_", Py_None}});
    return sig;
}

/// _LogItem.__init__: the root's __init__, then the entry's.
PyObject* item_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[9];
    if (!init_signature().parse(args, nargs, kwnames, a)) return nullptr;
    return c_entry([&] {
        py::handle h(self);
        LogItem& it = item(h);
        // Must come before init_item, which cleans the entry up when it rejects an argument and so
        // needs the flag in place.
        init_root(it);
        init_item(h, it, a[0], a[1], a[2], a[3], a[4], a[5], truth(a[6]), a[7], a[8]);
        return py::none().release().ptr();
    });
}

/// The public queries and operations of a log entry, in declaration order.
template <class Cls>
void bind_item_queries(Cls& cls) {
    using P = py::handle;
    auto ro = [&cls](const char* name, auto&& f) { cls.def_property_readonly(name, std::forward<decltype(f)>(f)); };
    using V = py::object (LogItem::*)(py::handle);
    // Calls through a member pointer, which for a virtual function still selects the override of
    // the object's own class. One binding thus serves derived C++ entries as well.
    auto virt = [&ro](const char* name, V fn) { ro(name, [fn](P self) { return (item(self).*fn)(self); }); };
    // The root's cleaned-up flag, read and written on every construction and clean-up: the
    // same member as the root's, reached without the binding layer's cast through a second
    // C++ base (which fails its first attempt with a host exception).
    cls.def_property(
        "_bCleanedUp", [](LogItem& o) -> py::object { return o.flag ? o.flag : py::none(); },
        [](LogItem& o, py::object v) { o.flag = std::move(v); });
    // Public queries, in declaration order.
    ro("isValid", [](const LogItem& it) { return !it.t.is_none(); });
    ro("isInvalid", [](const LogItem& it) { return it.t.is_none(); });
    ro("isFwApiLog", [](const LogItem& it) { return is_fw_api(it.t); });
    // Asks the group member itself, so this covers the fatal group if that member calls itself an
    // error, while isUserError below matches the error group alone.
    ro("isError", [](P self) {
        py::object g = q(self, names().grp);
        return !g.is_none() && is(g, names().is_error);
    });
    ro("isUserError", [](P self) { return group_is(self, ld::kErr); });
    ro("isFatalError", [](P self) { return group_is(self, ld::kFtl); });
    ro("isKPI", [](P self) { return group_is(self, ld::kKpi); });
    ro("isWarning", [](P self) { return group_is(self, ld::kWng); });
    ro("isFreeLog", [](P self) { return group_is(self, ld::kFree); });
    ro("isClone", [](P self) { return q(self, names().is_clone); });
    ro("isPendingResolution", [](P self) { return q(self, names().is_pending); });
    virt("hasErrorImpact", &LogItem::has_error_impact);
    virt("hasNoErrorImpact", &LogItem::has_no_error_impact);
    virt("hasNoImpactByFrcLinkage", &LogItem::has_no_impact_by_frc_linkage);
    ro("uniqueID", [](const LogItem& it) { return it.uid; });
    ro("logType", [](const LogItem& it) { return it.t; });
    virt("errorImpact", &LogItem::error_impact);
    ro("header", [](P self) { return get_header(self); });
    // The long message is a fallback only; when both exist, the short one is the answer.
    ro("message", [](P self) {
        py::object sm = q(self, names().short_message);
        return sm.is_none() ? q(self, names().long_message) : sm;
    });
    ro("shortMessage", [](const LogItem& it) { return it.ms; });
    ro("longMessage", [](const LogItem& it) { return it.ml; });
    ro("dtaskName", [](const LogItem& it) { return it.tn; });
    ro("dtaskUID", [](const LogItem& it) { return it.tid; });
    ro("lineNo", [](const LogItem& it) { return it.no; });
    ro("fileName", [](P self) { return file_name(self); });
    ro("filePath", [](const LogItem& it) { return it.fp; });
    ro("functionName", [](const LogItem& it) { return it.fn; });
    ro("timestampMS", [](const LogItem& it) { return timestamp_ms(it); });
    virt("errorCode", &LogItem::error_code);
    ro("xrNumber", [](P self) { return q(self, names().xr_number); });
    // Never None for a plain entry: a missing phase is answered with the no-phase member, while
    // the record field itself stays None.
    ro("taskXPhase", [](const LogItem& it) {
        return it.xph.is_none() ? py::reinterpret_borrow<py::object>(taskkit::xphase_na()) : it.xph;
    });
    virt("callstack", &LogItem::callstack);
    cls.def(
        "IsMyTaskError", [](P self, P myTID_) { return is_my_task_error(self, myTID_); }, py::arg("myTID_"));
    // A plain negation of IsMyTaskError, so it is also true for entries that are no errors and for
    // a task ID of None.
    cls.def(
        "IsForeignTaskError", [](P self, P myTID_) { return !truth(q(self, names().is_my_task_error)(myTID_)); },
        py::arg("myTID_"));
    cls.def("Clone", [](P self) { return q(self, names().clone)(); });
    ro("_recStr", [](P self) {
        // The direct way for plain entries. Either null, from native() for a derived class or from
        // compact_text for an error, a free or an invalid entry, leads on to the query through the
        // object.
        if (LogItem* it = g_members.native<LogItem>(self, bit(kToString)))
            if (py::object t = compact_text(*it)) return t;
        return q(self, names().to_string)();
    });
    ro("_logLine", [](const LogItem& it) { return it.lr; });
    cls.def("_CleanUpLE", [](P self) { basetypes2::clean_up(self); });
}

/// The class's switches of the entry's form, set by its dependency injection.
template <class Cls>
void bind_item_form(Cls& cls) {
    using P = py::handle;
    cls.def_static("_IsCompactOutputFormatEnabled", [] { return g_compact; });
    cls.def_static(
        "_ClsDepInjection",
        [](P dinjCmd_, P bHLMode_, P bUserFmt_, P uid, P ts, P tn, P tid_, P fn, P fil, P ln, P cs, P rbi, P eu, P ei,
           P xp) {
            cls_dep_injection(dinjCmd_, bHLMode_, bUserFmt_, uid, ts, tn, tid_, fn, fil, ln, cs, rbi, eu, ei, xp);
        },
        py::arg("dinjCmd_"), py::arg("bHLMode_") = py::none(), py::arg("bUserFmt_") = false,
        py::arg("includeUniqueID_") = true, py::arg("includeTimestamp_") = true, py::arg("includeTaskName_") = false,
        py::arg("includeTaskID_") = false, py::arg("includeFuncName_") = true, py::arg("includeFileName_") = true,
        py::arg("includeLineNo_") = true, py::arg("includeCallstack_") = true, py::arg("includeRaisedByInfo_") = true,
        py::arg("includeEuNum_") = py::none(), py::arg("includeErrImp_") = py::none(),
        py::arg("includeExecPhase_") = py::none());
}

/// The hooks and the entry's own operations, in declaration order.
template <class Cls>
void bind_item_hooks(Cls& cls) {
    using P = py::handle;
    auto ro = [&cls](const char* name, auto&& f) { cls.def_property_readonly(name, std::forward<decltype(f)>(f)); };
    using V = py::object (LogItem::*)(py::handle);
    auto virt = [&ro](const char* name, V fn) { ro(name, [fn](P self) { return (item(self).*fn)(self); }); };
    virt("_isClone", &LogItem::is_clone);
    virt("_isPendingResolution", &LogItem::is_pending_resolution);
    ro("_logTypeGrpID", [](const LogItem& it) { return group(it); });
    virt("_xrNumber", &LogItem::xr_number);
    virt("_errorCode2String", &LogItem::error_code_to_string);
    virt("_causedBySystemException", &LogItem::caused_by_system_exception);
    virt("_nestedLogXcp", &LogItem::nested_log_xcp);
    virt("_taskInstance", &LogItem::task_instance);
    cls.def("_Clone", [](P self) { return item(self).clone(self); });
    cls.def(
        "_SetCleanUpPermission",
        [](P self, P bCleanupPermitted_) { item(self).set_cleanup_permission(self, bCleanupPermitted_); },
        py::arg("bCleanupPermitted_"));
    cls.def("_ForceCleanUp", [](P self) { item(self).force_cleanup(self); });
    cls.def(
        "_Adapt",
        [](P self, P logType_, P shortMsg_, P uniqueID_, P bCleanupPermitted_, P eTaskExecPhaseID_, P taskName_,
           P taskID_) {
            LogItem& it = item(self);
            // None means "leave as it is", so a field can't be reset to None this way. Values are
            // stored as given, without the stripping and escaping that setup does.
            auto set = [](py::object& field, P v) {
                if (!v.is_none()) field = py::reinterpret_borrow<py::object>(v);
            };
            set(it.t, logType_);
            set(it.ms, shortMsg_);
            set(it.uid, uniqueID_);
            // Goes through the object because the plain entry ignores the permission and only an
            // override gives it an effect.
            if (!bCleanupPermitted_.is_none()) q(self, names().set_permission)(bCleanupPermitted_);
            set(it.xph, eTaskExecPhaseID_);
            set(it.tn, taskName_);
            set(it.tid, taskID_);
        },
        py::arg("logType_") = py::none(), py::arg("shortMsg_") = py::none(), py::arg("uniqueID_") = py::none(),
        py::arg("bCleanupPermitted_") = py::none(), py::arg("eTaskExecPhaseID_") = py::none(),
        py::arg("taskName_") = py::none(), py::arg("taskID_") = py::none());
    cls.def("_ToString", [](P self) { return to_text(self); });
    cls.def("_CleanUp", [](P self) { item(self).cleanup(self); });
    // Bound under the private name that a host class body would produce. The highlight argument is
    // accepted for the callers' sake and has no effect on the header.
    cls.def(
        mangle("_LogItem", "__GetHeader").c_str(), [](P self, P) { return get_header(self); },
        py::arg("bHighlight_") = false);
}

/// The switches, readable on the class under their private names.
template <class Cls>
void bind_item_switches(Cls& cls) {
    using P = py::handle;
    struct Switch {
        const char* name;
        bool* value;
    };
    // The suffixes and the two pointer arrays below run in parallel: index 4 is "EuNum", g_fw.eu
    // and g_user.eu. This order differs from that of the FmtSet members, so it can't be derived
    // from the struct.
    const char* suffixes[] = {"UniqueID", "Timestamp", "TaskName",  "TaskID",       "EuNum",       "FuncName",
                              "FileName", "LineNo",    "Callstack", "RaisedByInfo", "ErrorImpact", "TExecPhase"};
    bool* fw[] = {&g_fw.uid, &g_fw.ts, &g_fw.tn, &g_fw.tid, &g_fw.eu, &g_fw.fn,
                  &g_fw.fil, &g_fw.ln, &g_fw.cs, &g_fw.rbi, &g_fw.ei, &g_fw.xp};
    bool* user[] = {&g_user.uid, &g_user.ts, &g_user.tn, &g_user.tid, &g_user.eu, &g_user.fn,
                    &g_user.fil, &g_user.ln, &g_user.cs, &g_user.rbi, &g_user.ei, &g_user.xp};
    std::vector<Switch> switches{{"__bLHE", &g_hl}, {"__bCOFE", &g_compact}};
    // Static, so that the names stay valid for as long as the pointers into them are used.
    static std::vector<std::string> keep;
    for (int i = 0; i < 12; ++i) {
        keep.push_back(std::string("__fmttagIncl") + suffixes[i]);
        keep.push_back(std::string("__ufmttagIncl") + suffixes[i]);
    }
    // A separate loop, because pointers may be taken only once all 24 strings are in place; a
    // growing vector moves its strings and would leave earlier c_str() results dangling. Even
    // indices are framework names, odd ones user names: keep[4] is "__fmttagInclTaskName", keep[5]
    // its "__ufmttag" twin.
    for (int i = 0; i < 12; ++i) {
        switches.push_back({keep[2 * i].c_str(), fw[i]});
        switches.push_back({keep[2 * i + 1].c_str(), user[i]});
    }
    for (const Switch& s : switches) {
        bool* v = s.value;
        // Captures the address, not the value, so the class attribute shows the switch as it is
        // now, also after a later injection.
        cls.def_property_readonly_static(mangle("_LogItem", s.name).c_str(), [v](P) { return *v; });
    }
}

void bind_log_item(py::module_& m) {
    auto cls = basetypes2::object_class<LogItem, basetypes2::AbsSlotsObject, logline::RecordProvider>(
        m, "_LogItem", py::custom_type_setup(&item_type_setup<LogItem>));
    // __init__ runs for every log entry: a plain host method (no binding-layer dispatch).
    static std::string init_doc = "__init__($self, " + init_signature().doc.substr(9);
    // The definition and its doc text are static because the interpreter keeps pointers to both.
    // The substr(9) above cuts off "__init__(", which is nine characters long, to put "$self" in
    // front of the parameters.
    static PyMethodDef init_def = {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&item_init)),
                                   METH_FASTCALL | METH_KEYWORDS, init_doc.c_str()};
    set_host_method(cls, init_def);
    bind_item_queries(cls);
    bind_item_form(cls);
    bind_item_hooks(cls);
    bind_item_switches(cls);
    g_item_type.set(cls);
    // Comes last, when the class already carries the queries that the native answers stand for.
    g_members.bind(cls);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The plain entry's answers.

py::object LogItem::is_clone(py::handle) { return py::bool_(false); }
py::object LogItem::is_pending_resolution(py::handle) { return py::bool_(false); }
py::object LogItem::has_error_impact(py::handle) { return py::bool_(false); }
py::object LogItem::has_no_error_impact(py::handle) { return py::bool_(true); }
py::object LogItem::has_no_impact_by_frc_linkage(py::handle) { return py::bool_(false); }
py::object LogItem::error_impact(py::handle) { return py::none(); }
py::object LogItem::error_code(py::handle) { return py::none(); }
py::object LogItem::error_code_to_string(py::handle) { return py::none(); }
py::object LogItem::callstack(py::handle) { return py::none(); }
py::object LogItem::caused_by_system_exception(py::handle) { return py::none(); }
py::object LogItem::nested_log_xcp(py::handle) { return py::none(); }
py::object LogItem::task_instance(py::handle) { return py::none(); }
py::object LogItem::xr_number(py::handle) { return xrn; }

py::object LogItem::clone(py::handle) {
    // A plain entry can't be cloned by this route: the call is reported as a non-fatal error and
    // answers None, which Clone passes on. Copying goes through the cloneby_ argument of __init__.
    report(false, ec::VUE_00038);
    return py::none();
}
// Deliberately without effect: a plain entry has no permission to keep, and force_cleanup below
// simply cleans it up.
void LogItem::set_cleanup_permission(py::handle, py::handle) {}
void LogItem::force_cleanup(py::handle self) { basetypes2::clean_up(self); }
void LogItem::cleanup(py::handle) {
    // The record is not cleaned up here: only this entry's hold on it is dropped. The old
    // values are released after every field is None (a release may run code that reads them).
    LogItem old;
    // Takes a second reference to each value, so the assignments below can't drop the last one.
    // The releases happen when `old` goes out of scope. The flag is not touched, as it belongs to
    // the root.
    copy_from(old, *this);
    t = fp = fn = lr = ml = ms = no = tn = tid = uid = xph = xrn = py::none();
    tst = {};
}

int LogItem::traverse(visitproc visit, void* arg) {
    // Has to name every object field the entry owns; a field missing here hides reference cycles
    // through it from the garbage collector. Py_VISIT skips fields that are still null.
    for (py::object* f : {&flag, &t, &fp, &fn, &lr, &ml, &ms, &no, &tn, &tid, &uid, &xph, &xrn}) Py_VISIT(f->ptr());
    return 0;
}

void LogItem::clear() {
    // The same order as in cleanup: the values are released only after the entry has let go of all
    // of them, since breaking a cycle can run code that comes back to it.
    LogItem old;
    copy_from(old, *this);
    t = fp = fn = lr = ml = ms = no = tn = tid = uid = xph = xrn = py::none();
}

void init_item(py::handle self, LogItem& it, py::handle log_type, py::handle task_name, py::handle task_id,
               py::handle short_msg, py::handle, py::handle cloneby, bool skip_setup, py::handle xrn,
               py::handle xtask_task) {
    // Leaves the entry with nothing but its live flag; no argument is checked, not even the log
    // type.
    if (skip_setup) return;
    if (cloneby.is_none()) return setup(self, it, log_type, task_name, task_id, short_msg, xrn, xtask_task);
    // Subclasses pass as well. The check has to come before item(cloneby), whose cast would throw
    // on a foreign object instead of giving the error report.
    if (!PyObject_TypeCheck(cloneby.ptr(), reinterpret_cast<PyTypeObject*>(g_item_type.ptr()))) {
        basetypes2::clean_up(self);
        return report(true, ec::VFE_00433);
    }
    // Cloning an invalid entry is not reported: the new one just stays without a type and is
    // invalid too. A valid source shares all its values, including its unique ID, timestamp and
    // log line.
    if (!is(cloneby, names().is_valid)) return;
    copy_from(it, item(cloneby));
}

py::object make(py::handle log_type, py::handle task_name, py::handle task_id, py::handle short_msg, py::handle xrn,
                py::handle xtask_task) {
    // Allocates without running __init__, so the root's part and the entry's setup are done by
    // hand, in the same order as in item_init. If setup rejects an argument and its report does
    // not raise, the caller still gets the object, cleaned up and without a type from this call.
    py::object self = pyinternals::allocate(g_item_type);
    LogItem& it = item(self);
    init_root(it);
    setup(self, it, log_type, task_name, task_id, short_msg, xrn, xtask_task);
    return self;
}

py::handle item_type() { return g_item_type; }

bool native_valid(py::handle entry, bool& valid) {
    // False means "not answered" and leaves `valid` untouched; the caller then has to ask the
    // object. It does not mean that the entry is invalid.
    const LogItem* it = g_members.native<LogItem>(entry, bit(kIsValid));
    if (!it) return false;
    valid = !it->t.is_none();
    return true;
}

void settle_task_name(py::handle entry) {
    rv::assert_gil_held();
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(g_item_type.ptr());
    // Objects of other classes are ignored without an error. For entries, call this on the thread
    // whose name the line should carry, before another thread renders the text.
    if (!PyObject_TypeCheck(entry.ptr(), type)) return;
    // a plain entry with its task name (nearly every line): nothing to fill in
    if (Py_TYPE(entry.ptr()) == type && !item(entry).tn.is_none()) return;
    fill_task_name_as_header(entry);
}

bool compact_output_enabled() {
    rv::assert_gil_held();
    return g_compact;
}

RV_MODULE(m) {
    // The base classes must be registered before bind_log_item names them as bases of _LogItem, or
    // creating the class fails; hence the imports come first.
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logrd.logline");
    // Objects every entry uses: log types, and the no-phase answer of taskXPhase.
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logdecls");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit");
    bind_log_item(m);
}

}  // namespace rv::logitem
