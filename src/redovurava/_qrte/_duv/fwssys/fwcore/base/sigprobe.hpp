// Signature checks: callback kinds, the signature of a user callback, and the checks of a
// callback's parameter list against what the engine passes it. Also the helpers that give
// the engine's own C++ callbacks a signature that host inspection can read.
#pragma once

#include <string>
#include <utility>

#include "rv/toolkit.hpp"

namespace rv::sigprobe {

/// Predefined callback kinds (values of _EPredefinedCallableID).
enum class CallbackKind { DontCare = 0, SetupXtbl, TearDownXtbl, RunXtbl, ProcExtMsg, ProcIntMsg, XProcessTgt };

/// The member of _EPredefinedCallableID for `kind` (imports sigprobe on first use).
RV_EXPORT py::object callback_kind(CallbackKind kind);

/// _CallableSignature.CheckSignature: whether `callable` fits the callback kind; a misfit is
/// logged as a user error when `log_on_error`.
RV_EXPORT bool check_signature(py::handle kind, py::handle callable, bool log_on_error = true);

/// _CallableSignature.CheckSignatureParamsCount: whether `callable` has at least
/// `min_count` parameters and, unless `ignore_tail`, no required one right after them.
RV_EXPORT bool check_params_count(py::handle callable, py::handle min_count, bool ignore_tail,
                                  bool log_on_error = false);

/// A C++ function that host signature inspection can read. pybind11 functions carry no text
/// signature, so `inspect` refuses them and every signature check fails for them. `params`
/// is the parameter list as written in Python, "(msg_, flag_=True)"; for a method it starts
/// with a plain `self` (not `$self`: the bound pybind11 function would drop one more
/// parameter). Pass `py::is_method(cls)` (and `py::sibling`) in `extra` for methods.
template <class F, class... Extra>
py::cpp_function inspectable_function(const char* name, const char* params, F&& f, const Extra&... extra) {
    py::options options;
    options.disable_function_signatures();
    std::string doc = std::string(name) + params + "\n--\n\n";
    return py::cpp_function(std::forward<F>(f), py::name(name), py::doc(doc.c_str()), extra...);
}

/// Binds an instance method `name` on the pybind11 class `cls` with an inspectable
/// signature (see inspectable_function; `params` starts with `self`).
template <class Cls, class F, class... Extra>
void def_inspectable(Cls& cls, const char* name, const char* params, F&& f, const Extra&... extra) {
    cls.attr(name) = inspectable_function(name, params, std::forward<F>(f), py::is_method(cls),
                                          py::sibling(py::getattr(cls, name, py::none())), extra...);
}

}  // namespace rv::sigprobe
