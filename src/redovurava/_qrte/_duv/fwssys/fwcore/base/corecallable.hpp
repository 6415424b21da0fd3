// Callables: the engine's wrapper of every callback that it stores and invokes later,
// and the classification of the callbacks an application gives. Valid once the corecallable
// module has been imported.
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "rv/toolkit.hpp"

namespace rv::corecallable {

/// _CoreCallable: one callback as the application specified it. Either all four fields are
/// None (invalid) or all hold one successful classification (valid, `kind` not None).
/// Written only by construction and by the clean-up hook.
struct RV_EXPORT CoreCallable : basetypes2::AbsSlotsObject {
    py::object func = py::none();    ///< what an invocation calls
    py::object source = py::none();  ///< the object the callback was made from or is bound to
    py::object kind = py::none();    ///< an _ECIFSpecType member
    py::object name = py::none();    ///< the callback name shown in texts
};

/// The classification of a given callback: (kind, source, callable, name), or
/// (eInvalid, None, None, None). Never raises for bad input; reports instead.
RV_EXPORT py::tuple evaluate_spec(py::handle ifsource, py::handle method_name, bool throwx, bool warn);

/// _CoreCallable.CreateInstance: a valid wrapper, or None (failures reported only where the
/// classification reports them whatever `bThrowx_` says).
RV_EXPORT py::object create_instance(py::handle ifsource, py::handle method_name = py::none(), bool warn = true);

/// A new wrapper made as `_CoreCallable(ifsource)` makes it (valid or not, the same
/// reports), without the call machinery.
RV_EXPORT py::object make(py::handle ifsource);
/// `isValid` of a wrapper: read in C++ for an exact _CoreCallable, by name for anything else.
RV_EXPORT bool is_valid_wrapper(py::handle w);

/// The _CoreCallable class.
RV_EXPORT py::handle callable_class();

}  // namespace rv::corecallable
