// Start options: the module redovurava._qrte._duv.fwssys.fwcore.config.svcoptionsimpl.
//
// _SvcOptionsImpl parses the list of start options that the application hands to the
// framework start (never the process's own command line; None stands for an empty list)
// with the framework's argument parser, against the table of its six options, and answers
// the queries on the parsed options. The option tables, the parser and its usage text are
// built once per process, by the first construction, into class attributes, and shared by
// every later instance. Failures are reported through the vanilla logging and leave the
// instance invalid (cleaned up with the pass it was given); a failed parse leaves the shared
// parser error-free again. No lock: instances are made one at a time while the framework is
// set up, and only read afterwards.
#include "redovurava/_qrte/_duv/fwssys/fwcore/config/svcoptionsimpl.hpp"

#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcxphase.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/ec.hpp"

namespace rv::svcoptionsimpl {
namespace {

using basetypes2::ProtAbsSlotsObject;

Kept g_type, g_id_type, g_spec_type, g_parser_type, g_policy_type, g_prot_init, g_xlog_error_ec, g_log_level;

struct Names {
    Kept usage = Kept::interned("_SvcOptionsImpl__USAGE"), parser = Kept::interned("_SvcOptionsImpl__PARSER"),
         unsupported = Kept::interned("_SvcOptionsImpl__ALL_OPT_UNSUPPORTED"),
         spec_table = Kept::interned("_SvcOptionsImpl__ALL_OPT_SPEC_TABLE"),
         name_table = Kept::interned("_SvcOptionsImpl__ALL_OPT_NAME_TABLE"), is_valid = Kept::interned("isValid"),
         is_error_free = Kept::interned("isErrorFree"), error_message = Kept::interned("errorMessage"),
         parse = Kept::interned("Parse"), clear_error = Kept::interned("ClearError"),
         get_usage = Kept::interned("GetUsage"), add_argument = Kept::interned("AddArgument"),
         decode = Kept::interned("Decode"), is_enclosing = Kept::interned("IsEnclosing"),
         log_level = Kept::interned("log_level"), fw_log_level = Kept::interned("fw_log_level"),
         no_timestamp = Kept::interned("disable_log_timestamp"),
         no_highlighting = Kept::interned("disable_log_highlighting"),
         no_callstack = Kept::interned("disable_log_callstack"),
         no_preamble = Kept::interned("suppress_start_preamble"),
         owner_request = Kept::interned("CleanUpByOwnerRequest");
};
const Names& names() {
    static const Names n;
    return n;
}

enum OptionID : int {
    kUserLogLevel = 0,
    kFwLogLevel,
    kDisableLogTimestamp,
    kDisableLogHighlighting,
    kDisableLogCallstack,
    kSuppressStartPreamble,
    kOptionCount
};

py::object text(tid::Id id) { return coretdbengine::get_text(id); }

py::object class_value(const Kept& name) { return g_type.get().attr(name.get()); }
void set_class_value(const Kept& name, py::handle value) { g_type.get().attr(name.get()) = value; }

bool is_inst(py::handle o, py::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

/// A failing set-up step: the lifecycle setup failure, then the forced internal-error line.
void setup_failure(ec::Code code) {
    py::handle c = coreerrorcodes::code(code);
    lcxphase::check_set_setup_failure(c);
    vlogfront::log_oec(true, c);
}

void xlog_error(ec::Code code, py::handle msg) { g_xlog_error_ec.get()(coreerrorcodes::code(code), msg); }

/// A start's options refused before the start: the application's error, on the logging interface.
void refuse_options(ec::Code code, py::handle msg) { logfront::xlog_error_ec(coreerrorcodes::code(code), msg); }

// ---------------------------------------------------------------------------------------
// _FwStartOptionSpec.

struct FwStartOptionSpec {
    py::object name = py::none(), help = py::none(), dflt = py::none(), supported = py::none(), choices = py::none();
};

void bind_spec(py::module_& m) {
    py::class_<FwStartOptionSpec> cls(m, "_FwStartOptionSpec", neutral_state<FwStartOptionSpec>());
    def_init(
        cls,
        [](py::handle self, py::object name_, py::object default_, py::object help_, py::object bSupported_) {
            self.cast<FwStartOptionSpec&>() = FwStartOptionSpec{name_, help_, default_, bSupported_, py::none()};
        },
        py::arg("name_"), py::arg("default_"), py::arg("help_"), py::arg("bSupported_") = true);
    cls.def_property_readonly("optionName", [](const FwStartOptionSpec& s) { return s.name; })
        .def_property_readonly("optionHelp", [](const FwStartOptionSpec& s) { return s.help; })
        .def_property_readonly("optionDefault", [](const FwStartOptionSpec& s) { return s.dflt; })
        .def_property(
            "isSupported", [](const FwStartOptionSpec& s) { return s.supported; },
            [](FwStartOptionSpec& s, py::object bSupported_) { s.supported = bSupported_; })
        .def_property(
            "optionChoices", [](const FwStartOptionSpec& s) { return s.choices; },
            [](FwStartOptionSpec& s, py::object choices_) { s.choices = choices_; });
    g_spec_type.set(cls);
}

// ---------------------------------------------------------------------------------------
// The option tables.

struct Row {
    OptionID id;
    tid::Id name, help;
    bool text_default;  ///< the default is the text `level`; else false
    tid::Id level;
};
const Row kRows[kOptionCount] = {
    {kUserLogLevel, tid::eSvcOptionsImpl_ArgSpec_Name_UserLogLevel, tid::eSvcOptionsImpl_ArgSpec_Help_UserLogLevel,
     true, tid::eMisc_LogLevel_Info},
    {kFwLogLevel, tid::eSvcOptionsImpl_ArgSpec_Name_FwLogLevel, tid::eSvcOptionsImpl_ArgSpec_Help_FwLogLevel, true,
     tid::eMisc_LogLevel_Error},
    {kDisableLogTimestamp, tid::eSvcOptionsImpl_ArgSpec_Name_DisableLogTimestamp,
     tid::eSvcOptionsImpl_ArgSpec_Help_DisableLogTimestamp, false, tid::eInvalidText},
    {kDisableLogHighlighting, tid::eSvcOptionsImpl_ArgSpec_Name_DisableLogHighlighting,
     tid::eSvcOptionsImpl_ArgSpec_Help_DisableLogHighlighting, false, tid::eInvalidText},
    {kDisableLogCallstack, tid::eSvcOptionsImpl_ArgSpec_Name_DisableLogCallstack,
     tid::eSvcOptionsImpl_ArgSpec_Help_DisableLogCallstack, false, tid::eInvalidText},
    {kSuppressStartPreamble, tid::eSvcOptionsImpl_ArgSpec_Name_SuppressStartPreamble,
     tid::eSvcOptionsImpl_ArgSpec_Help_SuppressStartPreamble, false, tid::eInvalidText},
};

/// The per-option step: one row of the option table, made visible as soon as it exists.
py::object add_row(const Row& r) {
    py::dict name_table = class_value(names().name_table);
    py::object dflt = r.text_default ? text(r.level) : py::object(py::bool_(false));
    py::dict kw;
    kw["name_"] = name_table[py::int_(static_cast<int>(r.id))];
    kw["default_"] = dflt;
    kw["help_"] = text(r.help);
    kw["bSupported_"] = true;
    py::object spec = g_spec_type.get()(**kw);
    if (class_value(names().spec_table).is_none()) set_class_value(names().spec_table, py::dict());
    py::dict table = class_value(names().spec_table);
    table[py::int_(static_cast<int>(r.id))] = spec;
    return std::move(table);
}

py::object get_options_spec_table(py::handle policy);

py::object get_option_spec(py::handle optID_) {
    py::object table = get_options_spec_table(py::none());
    if (table.is_none()) return table;
    py::object key = py::int_(int_value(optID_));
    return table.attr("get")(key);
}

/// The option tables, built on their first use.
py::object options_spec_table() {
    py::object table = class_value(names().spec_table);
    if (!table.is_none()) return table;
    py::dict name_table;
    for (const Row& r : kRows) name_table[py::int_(static_cast<int>(r.id))] = text(r.name);
    set_class_value(names().name_table, name_table);
    for (const Row& r : kRows) table = add_row(r);
    py::handle ids = g_id_type.get();
    get_option_spec(ids.attr("eUserLogLevel")).attr("optionChoices") =
        text(tid::eSvcOptionsImpl_ArgSpec_Choices_UserLogLevel).attr("split")();
    get_option_spec(ids.attr("eFwLogLevel")).attr("optionChoices") =
        text(tid::eSvcOptionsImpl_ArgSpec_Choices_FwLogLevel).attr("split")();
    py::list unsupported;
    for (py::handle spec : py::dict(table).attr("values")())
        if (!truth(spec.attr("isSupported"))) unsupported.append(spec.attr("optionName"));
    set_class_value(names().unsupported, py::len(unsupported) ? py::object(unsupported) : py::object(py::none()));
    return table;
}

/// The option tables; their first build asks for a valid startup policy.
py::object get_options_spec_table(py::handle policy) {
    py::object table = class_value(names().spec_table);
    if (!table.is_none()) return table;
    if (!is_inst(policy, g_policy_type.get()) || !truth(policy.attr(names().is_valid.get()))) {
        setup_failure(ec::FE_LCSF_009);
        return py::none();
    }
    return options_spec_table();
}

// ---------------------------------------------------------------------------------------
// Parser, cleaning and parsing.

/// The width the host's help formatter gives itself (the terminal's columns, less 2), read once for
/// every formatter the parser makes: each argument added makes one for its metavar check, and the
/// host's own reading of the terminal's size would import its file utilities for it. The columns
/// are those the host's terminal size query gives: COLUMNS where it is a positive number, else the
/// size of the terminal of the standard output stream the interpreter started with, else 80.
py::object formatter_width() {
    long columns = 0;
    py::object given = host_module("os").attr("environ").attr("get")("COLUMNS");
    if (!given.is_none()) {
        try {
            columns = py::int_(given).cast<long>();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    if (columns <= 0) {
        try {
            py::object fd = host_module("sys").attr("__stdout__").attr("fileno")();
            columns = host("os", "get_terminal_size")(fd).attr("columns").cast<long>();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_OSError)) throw;
        }
        if (columns <= 0) columns = 80;
    }
    return py::int_(columns - 2);
}

py::object build_parser() {
    py::object parser = class_value(names().parser);
    if (!parser.is_none()) return parser;
    py::object prog = text(tid::eSvcOptionsImpl_ParserProgName);
    if (prog.is_none()) {
        setup_failure(ec::FE_LCSF_006);
        return py::none();
    }
    std::vector<std::pair<py::object, py::dict>> args;
    py::dict table = get_options_spec_table(py::none());
    for (py::handle spec : table.attr("values")()) {
        py::object dflt = spec.attr("optionDefault");
        tid::Id action = tid::eMisc_PyParserArgAction_Store;
        if (PyBool_Check(dflt.ptr()))
            action = truth(dflt) ? tid::eMisc_PyParserArgAction_StoreFalse : tid::eMisc_PyParserArgAction_StoreTrue;
        py::dict d;
        d["action"] = text(action);
        d["default"] = dflt;
        d["help"] = spec.attr("optionHelp");
        py::object choices = spec.attr("optionChoices");
        if (!choices.is_none()) d["choices"] = choices;
        args.emplace_back(spec.attr("optionName"), std::move(d));
    }
    py::dict kw;
    kw["prog_"] = prog;
    kw["argumentDefault_"] = py::none();
    kw["bAddHelp_"] = false;
    kw["bExitOnError_"] = false;
    kw["formatterClass_"] =
        host("functools", "partial")(host("argparse", "HelpFormatter"), py::arg("width") = formatter_width());
    parser = g_parser_type.get()(**kw);
    if (!truth(parser.attr(names().is_error_free.get()))) {
        setup_failure(ec::FE_LCSF_008);
        return py::none();
    }
    py::object add = parser.attr(names().add_argument.get());
    for (auto& [name, d] : args) add(name, **d);
    py::object usage = parser.attr(names().get_usage.get())();
    py::object unsupported = class_value(names().unsupported);
    if (!unsupported.is_none())
        usage = text(tid::eLogMsg_SvcOptionsImpl_TID_094).attr("format")(usage, py::str(" ").attr("join")(unsupported));
    set_class_value(names().usage, usage);
    set_class_value(names().parser, parser);
    return parser;
}

/// The cleaned start options: a new list of the stripped elements up to the first comment
/// element, or None (reported) for options that are neither None nor a list of texts. A bad
/// element is reported with the whole list, or, with `name_element`, by itself.
py::object clean_options(py::handle opts, bool name_element = false) {
    if (opts.is_none()) return py::list();
    if (!PyList_Check(opts.ptr())) {
        xlog_error(ec::UE_00188,
                   text(tid::eLogMsg_SvcOptionsImpl_TID_097).attr("format")(py::type::of(opts).attr("__name__")));
        return py::none();
    }
    py::list res;
    py::list given = py::reinterpret_borrow<py::list>(opts);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(given.ptr()); ++i) {
        py::object e = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(given.ptr(), i));
        py::object stripped = PyUnicode_Check(e.ptr()) ? e.attr("strip")() : py::object(py::none());
        if (stripped.is_none() || py::len(stripped) == 0) {
            if (name_element)
                refuse_options(ec::UE_00189,
                               text(tid::eLogMsg_SvcOptionsImpl_TID_099).attr("format")(py::repr(e), opts));
            else
                xlog_error(ec::UE_00189, text(tid::eLogMsg_SvcOptionsImpl_TID_098).attr("format")(opts));
            return py::none();
        }
        if (truth(stripped.attr("startswith")(basetypes::common_defines().attr("_CHAR_SIGN_HASH")))) break;
        res.append(stripped);
    }
    return std::move(res);
}

/// The options' text of a report: the cleaned words joined by blanks, a dash for none.
py::object options_text(py::handle cleaned) {
    return py::len(cleaned) == 0 ? py::object(basetypes::common_defines().attr("_CHAR_SIGN_DASH"))
                                 : py::object(py::str(" ").attr("join")(cleaned));
}

/// The reason of a parse that the shared parser refused, without the parser's name in front,
/// and the parser error-free again. The host parser raises its argument error for a bad value
/// (and, from 3.12 on, for more); what it hands to its error hook (an ambiguous abbreviation
/// before 3.12) comes back as the hook's general exception, its text headed by the parser's name.
py::object refused_parse_reason(py::handle parser, py::error_already_set& e) {
    py::object reason = py::str(e.value()).attr("strip")();
    py::object head = text(tid::eSvcOptionsImpl_ParserProgName) + py::str(": error: ");
    if (!e.matches(host("argparse", "ArgumentError"))) reason = reason.attr("removeprefix")(head);
    if (!truth(parser.attr(names().is_error_free.get()))) parser.attr(names().clear_error.get())();
    return reason;
}

py::object parse_options(py::handle cleaned) {
    py::object parser = class_value(names().parser);
    auto error_free = [&] { return truth(parser.attr(names().is_error_free.get())); };
    if (parser.is_none() || !error_free()) return py::none();
    py::object rec = py::none();
    try {
        rec = parser.attr(names().parse.get())(cleaned);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        xlog_error(ec::UE_00190, text(tid::eLogMsg_SvcOptionsImpl_TID_092).attr("format")(e.value()));
    }
    py::object opts_text = options_text(cleaned);
    if (!rec.is_none() && error_free()) return rec;
    py::object usage = class_value(names().usage);
    py::object msg;
    if (error_free()) {
        msg = text(tid::eLogMsg_SvcOptionsImpl_TID_093).attr("format")(opts_text, usage);
    } else {
        msg = text(tid::eLogMsg_SvcOptionsImpl_TID_096)
                  .attr("format")(opts_text, parser.attr(names().error_message.get()), usage);
        parser.attr(names().clear_error.get())();
    }
    xlog_error(ec::UE_00191, msg);
    return py::none();
}

// ---------------------------------------------------------------------------------------
// _SvcOptionsImpl.

struct SvcOptionsImpl : ProtAbsSlotsObject {
    py::object ao = py::none(), pns = py::none();
};

SvcOptionsImpl& opts(py::handle self) { return self.cast<SvcOptionsImpl&>(); }
bool valid(const SvcOptionsImpl& s) { return !s.pns.is_none(); }

void init_options(py::handle self, py::object ppass_, py::object startupPolicy_, py::object startOptions_) {
    SvcOptionsImpl& s = opts(self);
    s.ao = py::none();
    s.pns = py::none();
    g_prot_init.get()(self, ppass_);
    auto build = [&]() -> bool {
        if (class_value(names().parser).is_none()) {
            if (get_options_spec_table(startupPolicy_).is_none()) return false;
            if (build_parser().is_none()) return false;
        }
        py::object cleaned = clean_options(startOptions_);
        if (cleaned.is_none()) return false;
        py::object rec = parse_options(cleaned);
        if (rec.is_none()) return false;
        s.ao = cleaned;
        s.pns = rec;
        return true;
    };
    if (!build()) self.attr(names().owner_request.get())(ppass_);
}

py::object field(const SvcOptionsImpl& s, const Kept& name) { return s.pns.attr(name.get()); }

bool flag(const SvcOptionsImpl& s, const Kept& name) { return valid(s) && truth(field(s, name)); }

bool fw_level_enabled(const SvcOptionsImpl& s, py::handle level) {
    py::object word = valid(s) ? field(s, names().fw_log_level) : py::object(py::none());
    py::object decoded = g_log_level.get().attr(names().decode.get())(word);
    if (decoded.is_none()) return false;
    return truth(decoded.attr(names().is_enclosing.get())(level));
}

bool silent_fw_level(const SvcOptionsImpl& s) {
    return valid(s) && !fw_level_enabled(s, g_log_level.get().attr("eWarning"));
}

void bind_options(py::module_& m) {
    auto cls = basetypes2::object_class<SvcOptionsImpl, ProtAbsSlotsObject>(m, "_SvcOptionsImpl");
    g_type.set(cls);
    for (const Kept* k :
         {&names().usage, &names().parser, &names().unsupported, &names().spec_table, &names().name_table})
        cls.attr(k->get()) = py::none();
    def_init(cls, &init_options, py::arg("ppass_"), py::arg("startupPolicy_"), py::arg("startOptions_"));
    auto value = [](const SvcOptionsImpl& s, const Kept& name) {
        return valid(s) ? field(s, name) : py::object(py::none());
    };
    cls.def_property_readonly("_isValid", [](const SvcOptionsImpl& s) { return valid(s); })
        .def_property_readonly("_isLogTimestampDisabled",
                               [](const SvcOptionsImpl& s) { return flag(s, names().no_timestamp); })
        .def_property_readonly("_isLogHighlightingDisabled",
                               [](const SvcOptionsImpl& s) { return flag(s, names().no_highlighting); })
        .def_property_readonly("_isLogCallstackDisabled",
                               [](const SvcOptionsImpl& s) { return flag(s, names().no_callstack); })
        .def_property_readonly(
            "_isSuppressStartPreambleEnabled",
            [](const SvcOptionsImpl& s) { return valid(s) && (silent_fw_level(s) || flag(s, names().no_preamble)); })
        .def_property_readonly("_isUserSuppressFwWarningsEnabled", [](py::handle) { return false; })
        .def_property_readonly("_userLogLevel",
                               [value](const SvcOptionsImpl& s) { return value(s, names().log_level); })
        .def_property_readonly("_fwLogLevel",
                               [value](const SvcOptionsImpl& s) { return value(s, names().fw_log_level); })
        .def_property_readonly("_isReleaseModeEnabled", [](py::handle) { return true; })
        .def_property_readonly("_fwStartOptionsList", [](const SvcOptionsImpl& s) { return s.ao; })
        .def("_IsSilentFwLogLevel", [](const SvcOptionsImpl& s) { return silent_fw_level(s); })
        .def(
            "_IsFwLogLevelEnabled",
            [](const SvcOptionsImpl& s, py::handle loglevl_) { return fw_level_enabled(s, loglevl_); },
            py::arg("loglevl_"))
        .def("_ToString",
             [](const SvcOptionsImpl& s) -> py::object {
                 if (!valid(s)) return py::none();
                 return basetypes::common_defines().attr("_STR_EMPTY");
             })
        .def_property_readonly(mangle("_SvcOptionsImpl", "__isInvalid").c_str(),
                               [](const SvcOptionsImpl& s) { return !valid(s); })
        .def("_CleanUpByOwnerRequest",
             [](SvcOptionsImpl& s) {
                 if (!s.ao.is_none()) s.ao.attr("clear")();
                 s.ao = py::none();
                 s.pns = py::none();
             })
        .def_static(mangle("_SvcOptionsImpl", "__GetOptionsSpecTable").c_str(), &get_options_spec_table,
                    py::arg("startupPolicy_") = py::none())
        .def_static(mangle("_SvcOptionsImpl", "__GetOptionSpec").c_str(), &get_option_spec, py::arg("optID_"))
        .def_static("_GetUsage", [] { return class_value(names().usage); })
        .def_static("_GetUnsupportedOptionsNameList", [] { return class_value(names().unsupported); });
}

void bind_option_ids(py::module_& m) {
    g_id_type.set(ClassBuilder(m, "_EFwStartOptionID", basetypes::fw_int_enum())
                      .member("eUserLogLevel", kUserLogLevel)
                      .member("eFwLogLevel", kFwLogLevel)
                      .member("eDisableLogTimestamp", kDisableLogTimestamp)
                      .member("eDisableLogHighlighting", kDisableLogHighlighting)
                      .member("eDisableLogCallstack", kDisableLogCallstack)
                      .member("eSuppressStartPreamble", kSuppressStartPreamble)
                      .unique()
                      .finish());
}

}  // namespace

bool check_start_options(py::handle opts) {
    rv::assert_gil_held();
    loaded(g_type, "svcoptionsimpl");
    // A parser that cannot be built is the start's failure, reported there.
    if (class_value(names().parser).is_none() && (options_spec_table().is_none() || build_parser().is_none()))
        return true;
    py::object parser = class_value(names().parser);
    if (!truth(parser.attr(names().is_error_free.get()))) return true;
    py::object cleaned = clean_options(opts, true);
    if (cleaned.is_none()) return false;
    py::object extras;
    try {
        // The known options are parsed, the others handed back: so an unknown one is found the
        // same way whether the host parser would end in its error hook or raise for it.
        extras = parser.attr("parse_known_args")(cleaned)[py::int_(1)];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object reason = refused_parse_reason(parser, e);
        refuse_options(ec::UE_00191,
                       text(tid::eLogMsg_SvcOptionsImpl_TID_101).attr("format")(options_text(cleaned), reason));
        return false;
    }
    if (py::len(extras) == 0) return true;
    py::list known;
    for (const Row& r : kRows) known.append(text(r.name));
    refuse_options(ec::UE_00191,
                   text(tid::eLogMsg_SvcOptionsImpl_TID_100)
                       .attr("format")(py::str(" ").attr("join")(extras), py::str(", ").attr("join")(known)));
    return false;
}

RV_MODULE(m) {
    py::module_ bt2 = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase");
    g_prot_init.set(bt2.attr("_ProtAbsSlotsObject").attr("__init__"));
    g_parser_type.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.coreargparser").attr("_CoreArgParser"));
    g_policy_type.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.config.corestartuppolicy").attr("_CoreStartupPolicy"));
    g_xlog_error_ec.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.vlogfront").attr("_XLogErrorEC"));
    g_log_level.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logdecls").attr("_ELogLevel"));
    bind_option_ids(m);
    bind_spec(m);
    bind_options(m);
}

}  // namespace rv::svcoptionsimpl
