// Argument parser: the module redovurava._qrte._duv.fwssys.fwcore.base.coreargparser.
//
// _CoreArgParser is the host's argparse.ArgumentParser that records its errors (a count and
// the text of the last one) instead of ending the process. With its exit-on-error switch off
// (the default) an argument error of the host parser comes back from Parse as a recorded
// error, an error reported through the `error` hook is recorded and raised as the host's
// general Exception, and `exit` writes its message (if any) to the standard error stream and
// returns: nothing ends the process. With the switch on both hooks behave as the host's own.
// The parser parses only the list it is given; Parse without a list falls back to the host's
// default source, which the engine never asks for.
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"

namespace rv::coreargparser {
namespace {

Kept g_namespace_type;

struct Names {
    Kept c = Kept::interned("_CoreArgParser__c"), m = Kept::interned("_CoreArgParser__m"),
         bx = Kept::interned("_CoreArgParser__bX"), prog = Kept::interned("prog"),
         parse_args = Kept::interned("parse_args"), exit = Kept::interned("exit"),
         print_usage = Kept::interned("print_usage"), print_message = Kept::interned("_print_message"),
         error = Kept::interned("error"), argument_name = Kept::interned("argument_name");
};
const Names& names() {
    static const Names n;
    return n;
}

py::object get(py::handle self, const Kept& name) { return self.attr(name.get()); }
void put(py::handle self, const Kept& name, py::handle value) { self.attr(name.get()) = value; }

/// Counts one error and keeps its text.
void record(py::handle self, py::handle text) {
    put(self, names().c, get(self, names().c) + py::int_(1));
    put(self, names().m, text);
}

py::object stderr_stream() { return host_module("sys").attr("stderr"); }

void init_parser(py::handle self, py::object prog_, py::object usage_, py::object description_, py::object epilog_,
                 py::object parents_, py::object formatterClass_, py::object prefixChars_,
                 py::object fromfilePrefixChars_, py::object argumentDefault_, py::object conflictHandler_,
                 py::object bAddHelp_, py::object bAllowAbbrev_, py::object bExitOnError_) {
    put(self, names().c, py::int_(0));
    put(self, names().m, py::none());
    put(self, names().bx, py::bool_(truth(bExitOnError_)));
    py::dict kw;
    kw["prog"] = prog_;
    kw["usage"] = usage_;
    kw["description"] = description_;
    kw["epilog"] = epilog_;
    kw["parents"] = parents_;
    kw["formatter_class"] = formatterClass_;
    kw["prefix_chars"] = prefixChars_;
    kw["fromfile_prefix_chars"] = fromfilePrefixChars_;
    kw["argument_default"] = argumentDefault_;
    kw["conflict_handler"] = conflictHandler_;
    kw["add_help"] = bAddHelp_;
    kw["allow_abbrev"] = bAllowAbbrev_;
    // The host parser has the exit-on-error setting from 3.9 on.
    if (truth(basetypes::system_info().attr("_IsPythonVersionCompatible")(3, 9))) kw["exit_on_error"] = bExitOnError_;
    host("argparse", "ArgumentParser").attr("__init__")(self, **kw);
}

py::object parse(py::handle self, py::object args_, py::object namespace_) {
    py::object ns = namespace_.is_none() ? g_namespace_type.get()() : namespace_;
    try {
        py::dict kw;
        kw["args"] = args_;
        kw["namespace"] = ns;
        return get(self, names().parse_args)(**kw);
    } catch (py::error_already_set& e) {
        if (!e.matches(host("argparse", "ArgumentError"))) throw;
        // An error that names no argument (an unknown option or word, a missing required
        // option...) goes to the error hook, as the host parser does with its exit-on-error
        // switch on; the host raises it instead from 3.13 on when the switch is off.
        if (e.value().attr(names().argument_name.get()).is_none())
            get(self, names().error)(py::str(e.value()));
        else
            record(self, py::str(e.value()));
        return ns;
    }
}

void error_hook(py::handle self, py::object message) {
    py::object fmt = host("gettext", "gettext")("%(prog)s: error: %(message)s\n");
    py::dict args;
    args["prog"] = get(self, names().prog);
    args["message"] = message;
    py::object text = fmt.attr("__mod__")(args);
    record(self, text);
    if (!truth(get(self, names().bx))) raise(PyExc_Exception, text);
    get(self, names().print_usage)(stderr_stream());
    get(self, names().exit)(2, text);
}

void exit_hook(py::handle self, py::object status, py::object message) {
    if (!message.is_none() && truth(message)) get(self, names().print_message)(message, stderr_stream());
    if (truth(get(self, names().bx))) host("sys", "exit")(status);
}

void bind_namespace(py::module_& m) {
    g_namespace_type.set(ClassBuilder(m, "_ParsedNamespace", host("builtins", "object")).finish());
}

void bind_parser(py::module_& m) {
    const py::object N = py::none();
    py::object cls =
        ClassBuilder(m, "_CoreArgParser", host("argparse", "ArgumentParser"))
            .slots({"__c", "__m", "__bX"})
            .def_property_readonly("isErrorFree",
                                   [](py::handle self) { return compare(get(self, names().c), py::int_(1), Py_LT); })
            .def_property_readonly("errorMessage", [](py::handle self) { return get(self, names().m); })
            .def_init(&init_parser, py::arg("prog_") = N, py::arg("usage_") = N, py::arg("description_") = N,
                      py::arg("epilog_") = N, py::arg("parents_") = py::list(),
                      py::arg("formatterClass_") = host("argparse", "HelpFormatter"), py::arg("prefixChars_") = "-",
                      py::arg("fromfilePrefixChars_") = N, py::arg("argumentDefault_") = N,
                      py::arg("conflictHandler_") = "error", py::arg("bAddHelp_") = false,
                      py::arg("bAllowAbbrev_") = false, py::arg("bExitOnError_") = false)
            .def("GetUsage", [](py::handle self) { return self.attr("format_usage")(); })
            .def("GetHelp", [](py::handle self) { return self.attr("format_help")(); })
            .def("AddArgument", [](py::handle self, py::args args_,
                                   py::kwargs kwargs_) { self.attr("add_argument")(*args_, **kwargs_); })
            .def("Parse", &parse, py::arg("args_") = N, py::arg("namespace_") = N)
            .def("ClearError",
                 [](py::handle self) {
                     put(self, names().c, py::int_(0));
                     put(self, names().m, py::none());
                 })
            .finish();
    // The host parser's hooks, replaced.
    py::object override = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes").attr("override");
    cls.attr("error") =
        override(py::cpp_function(&error_hook, py::name("error"), py::is_method(cls), py::arg("message")));
    cls.attr("exit") = override(py::cpp_function(&exit_hook, py::name("exit"), py::is_method(cls),
                                                 py::arg("status") = 0, py::arg("message") = N));
}

}  // namespace

RV_MODULE(m) {
    bind_namespace(m);
    bind_parser(m);
}

}  // namespace rv::coreargparser
