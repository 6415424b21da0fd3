// Log records: _ELRType, _EColorCode, the record-provider interface _IRDLogRP and the log
// line _LogLine.
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/logline.hpp"

#include "rv/gc.hpp"
#include "rv/pyinternals.hpp"

namespace rv::logline {
namespace {

// Eight slots for the values 0 to 70 in steps of 10, so LR_WNG (50) sits at index 5. A new record
// type needs a larger table, and the fill loop in bind_record_enums extended with it.
Kept g_lr_types[8];  // by value / 10
// The offset of 1 makes room for NONE (-1) at index 0; YELLOW (4) lands at index 5, the last slot.
Kept g_colors[6];    // by value + 1
Kept g_provider_type;
Kept g_line_type;
Kept g_lr_enum, g_color_enum;

/// One log line: colour, record (a text or a provider) and record type; None after clean-up.
struct LogLine {
    // The fields rest at None and not at a null reference, so is_none() can be asked of them at
    // any time. A record of None is what marks a line as released.
    py::object c = py::none(), r = py::none(), t = py::none();
    // Reports each reference the line owns to the garbage collector. A field added to the line
    // must be visited here and dropped in clear(), or a cycle through it is never collected.
    int traverse(visitproc visit, void* arg) {
        Py_VISIT(c.ptr());
        Py_VISIT(r.ptr());
        Py_VISIT(t.ptr());
        return 0;
    }
    void clear() {
        // Drop the references only after the fields are None: releasing one may run code
        // that reads the line.
        py::object oc = std::move(c), orr = std::move(r), ot = std::move(t);
        c = r = t = py::none();
    }
};

bool is_provider(py::handle rec) {
    int r = PyObject_IsInstance(rec.ptr(), g_provider_type.ptr());
    // -1 means that the check itself raised; without this test it would read as true.
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object rec_to_str(const LogLine& l) {
    // Holds its own reference: asking a provider for its text may run code that cleans up this
    // very line.
    py::object rec = l.r;
    if (PyUnicode_Check(rec.ptr())) return rec;
    if (rec.is_none()) return py::none();
    static const Kept kRecStr = Kept::interned("_recStr");
    // Any object that is neither a str nor None is asked by name, whether or not it derives from
    // _IRDLogRP.
    return rec.attr(kRecStr.get());
}

// Releases the line once: a second call finds the record None and returns. A provider is told
// through _CleanUpLE only when the type is no error: for LR_WNG (50) it is called, while for
// LR_ERR (60) and LR_FTL (70) the line just lets go of the provider, which stays intact for its
// other holders.
void line_clean_up(LogLine& l) {
    if (l.r.is_none()) return;
    py::object rec = l.r, type = l.t;
    bool error_type = !type.is_none() && truth(type.attr("isError"));
    static const Kept kCleanUpLE = Kept::interned("_CleanUpLE");
    // Runs while the fields are still set, so the provider can still read its line. If it raises,
    // the line keeps its three values.
    if (!error_type && is_provider(rec)) rec.attr(kCleanUpLE.get())();
    // As in clear(), the old references die at the return, when the line already reads as
    // released.
    py::object oc = std::move(l.c), orr = std::move(l.r), ot = std::move(l.t);
    l.c = l.r = l.t = py::none();
}

py::object escape(const char* seq) { return py::str(std::string("\x1b") + seq); }

void bind_record_enums(py::module_& m) {
    py::handle int_enum = host("enum", "IntEnum");

    // Builds a predicate for one value. isError is not made with it, being a threshold: 60 and 70
    // both pass, so a fatal type is an error type too, while isFatal holds for 70 alone.
    auto lr_is = [](long long v) { return [v](py::handle self) { return int_value(self) == v; }; };
    py::object lr = ClassBuilder(m, "_ELRType", int_enum)
                        .member("LR_FREE", kLrFree)
                        .member("LR_TRC", kLrTrc)
                        .member("LR_DBG", kLrDbg)
                        .member("LR_INF", kLrInf)
                        .member("LR_KPI", kLrKpi)
                        .member("LR_WNG", kLrWng)
                        .member("LR_ERR", kLrErr)
                        .member("LR_FTL", kLrFtl)
                        .def_property_readonly("isFree", lr_is(kLrFree))
                        .def_property_readonly("isInfo", lr_is(kLrInf))
                        .def_property_readonly("isWarning", lr_is(kLrWng))
                        .def_property_readonly("isError", [](py::handle s) { return int_value(s) >= kLrErr; })
                        .def_property_readonly("isFatal", lr_is(kLrFtl))
                        .unique()
                        .finish();
    // Calling the enumeration with a value looks up the existing member and raises if there is
    // none, so a gap in the steps of 10 would make the import fail.
    for (int v = 0; v <= 70; v += 10) g_lr_types[v / 10].set(lr(v));
    g_lr_enum.set(lr);

    py::object col = ClassBuilder(m, "_EColorCode", int_enum)
                         .member("NONE", kNone)
                         .member("END", kEnd)
                         .member("GREEN", kGreen)
                         .member("BLUE", kBlue)
                         .member("RED", kRed)
                         .member("YELLOW", kYellow)
                         .def_property_readonly("isColor", [](py::handle s) { return int_value(s) > kEnd; })
                         .def_is("isEnd", kEnd)
                         .def_is("isGreen", kGreen)
                         .def_is("isBlue", kBlue)
                         .def_is("isRed", kRed)
                         .def_is("isYellow", kYellow)
                         .def_property_readonly("code",
                                                [](py::handle s) -> py::object {
                                                    // The terminal's escape sequence for each colour.
                                                    // END answers the reset sequence although isColor is
                                                    // false for it; NONE falls to the default and has no
                                                    // sequence.
                                                    switch (int_value(s)) {
                                                        case kGreen:
                                                            return escape("[32m");
                                                        case kBlue:
                                                            return escape("[34m");
                                                        case kRed:
                                                            return escape("[31m");
                                                        case kYellow:
                                                            return escape("[33m");
                                                        case kEnd:
                                                            return escape("[0m");
                                                        default:
                                                            return py::none();
                                                    }
                                                })
                         .unique()
                         .finish();
    for (int v = kNone; v <= kYellow; ++v) g_colors[v + 1].set(col(v));
    g_color_enum.set(col);
}

void bind_log_line(py::module_& m) {
    py::class_<RecordProvider> prov(m, "_IRDLogRP", neutral_state<RecordProvider>());
    def_init(prov, [](py::handle) {});
    // The base answers None for its text, so a line around a provider that does not override
    // _recStr has the text None.
    prov.def_property_readonly("_recStr", [](py::handle) { return py::none(); })
        .def_property_readonly("_logLine", [](py::handle) { return py::none(); })
        .def("_CleanUpLE", [](py::handle) {});
    g_provider_type.set(prov);

    // Lines take part in garbage collection because a provider may refer back to the line that
    // holds it.
    py::class_<LogLine> line(m, "_LogLine", py::custom_type_setup([](PyHeapTypeObject* heap_type) {
                                 gc::type_setup<LogLine>(heap_type);
                                 pyinternals::neutral_state_setup<LogLine>(heap_type);
                             }));
    // Stores the arguments unchecked. A type that is neither None nor has an isError attribute is
    // noticed only when the line is cleaned up.
    def_init(
        line,
        [](LogLine& l, py::object rec_, py::object color_, py::object logType_) {
            l.c = std::move(color_);
            l.r = std::move(rec_);
            l.t = std::move(logType_);
        },
        py::arg("rec_"), py::arg("color_") = py::handle(color(kNone)),
        py::arg("logType_") = py::handle(lr_type(kLrFree)));
    // _recItem hands out the record itself, _recToStr its text; for a str record both are the same
    // object.
    line.def_property_readonly("_recType", [](const LogLine& l) { return l.t; })
        .def_property_readonly("_recColor", [](const LogLine& l) { return l.c; })
        .def_property_readonly("_recToStr", &rec_to_str)
        .def_property_readonly("_recItem", [](const LogLine& l) { return l.r; })
        .def("_CleanUp", &line_clean_up);
    g_line_type.set(line);
}

}  // namespace

// No range check here or in color(): the value must be one of LRType. The division truncates, so
// 35 would answer LR_INF, and 80 would read past the table.
py::handle lr_type(int value) { return g_lr_types[value / 10]; }
py::handle color(int value) { return g_colors[value + 1]; }
py::handle provider_type() { return g_provider_type; }
py::handle line_type() { return g_line_type; }

py::object make_line(py::handle rec, int color_value, int lr_type_value) {
    // Made directly (no argument dispatch): every log entry makes one.
    py::object line = pyinternals::allocate(g_line_type);
    // All three fields are set by hand, since the constructor and its default arguments play no
    // part here.
    LogLine& l = line.cast<LogLine&>();
    l.c = py::reinterpret_borrow<py::object>(color(color_value));
    l.r = py::reinterpret_borrow<py::object>(rec);
    l.t = py::reinterpret_borrow<py::object>(lr_type(lr_type_value));
    return line;
}

// Inside this function `color` and `lr_type` are the parameters and hide the lookup functions of
// the same names.
py::object new_line(py::handle rec, py::handle color, py::handle lr_type) {
    py::object line = pyinternals::allocate(g_line_type);
    LogLine& l = *pyinternals::simple_part<LogLine>(line.ptr());
    l.c = py::reinterpret_borrow<py::object>(color);
    l.r = py::reinterpret_borrow<py::object>(rec);
    l.t = py::reinterpret_borrow<py::object>(lr_type);
    return line;
}

// A subclass must fail this test: it may override the properties or _CleanUp, which reading the
// fields directly would bypass.
bool is_exact_line(py::handle o) { return Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject*>(g_line_type.ptr()); }

py::object line_text(py::handle line) {
    // Spares the attribute lookup on the line only; a provider inside it is still asked for
    // _recStr and may run Python code.
    if (is_exact_line(line)) return rec_to_str(*pyinternals::simple_part<LogLine>(line.ptr()));
    return line.attr(NM("_recToStr"));
}
py::object line_color(py::handle line) {
    // The answer is a reference of its own and stays valid after the line is cleaned up.
    if (is_exact_line(line)) return pyinternals::simple_part<LogLine>(line.ptr())->c;
    return line.attr(NM("_recColor"));
}
py::object line_rtype(py::handle line) {
    if (is_exact_line(line)) return pyinternals::simple_part<LogLine>(line.ptr())->t;
    return line.attr(NM("_recType"));
}
void clean_up_line(py::handle line) {
    if (is_exact_line(line)) return line_clean_up(*pyinternals::simple_part<LogLine>(line.ptr()));
    line.attr(NM("_CleanUp"))();
}

namespace {
/// Whether `o` is a member of exactly the enumeration `enum_type` (its value then read directly).
bool is_member_of(py::handle o, const Kept& enum_type) {
    // Comparing types is enough, as Python does not allow an enumeration that has members to be
    // subclassed.
    return Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject*>(enum_type.ptr());
}
}  // namespace

bool is_error_type(py::handle t) {
    // The value is compared directly, without a Python property call: 60 and 70 answer true, 50
    // false.
    if (is_member_of(t, g_lr_enum)) return int_value(t) >= kLrErr;
    return !t.is_none() && is(t, NM("isError"));
}
bool is_fatal_type(py::handle t) {
    if (is_member_of(t, g_lr_enum)) return int_value(t) == kLrFtl;
    return !t.is_none() && is(t, NM("isFatal"));
}
bool is_color(py::handle c) {
    if (is_member_of(c, g_color_enum)) return int_value(c) > kEnd;
    return !c.is_none() && is(c, NM("isColor"));
}
// True for NONE and END as well, for which is_color answers false. The agent's line_of asks both,
// so END given as a colour becomes NONE.
bool is_color_code(py::handle o) {
    const int r = PyObject_IsInstance(o.ptr(), g_color_enum.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

RV_MODULE(m) {
    // Must come first: bind_log_line reads the NONE and LR_FREE members from the tables for the
    // constructor's default arguments.
    bind_record_enums(m);
    bind_log_line(m);
}

}  // namespace rv::logline
