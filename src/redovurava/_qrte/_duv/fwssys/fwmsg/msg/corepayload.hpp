// Message payload: _CorePayload, the named parameters a message carries, and the pickling
// helpers that the message classes share.
#pragma once

#include "quarvex/_qvxapi.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"

namespace rv::corepayload {

/// _CorePayload's C++ part. `d` is the container (a dict or dict subclass, None without
/// one); `bS` the marshaling flag as stored (True, False or None while unset).
struct RV_EXPORT CorePayload : basetypes2::AbsSlotsObject, quarvex::IPayload {
    py::object d = py::none();
    py::object bS = py::none();

    bool IsIncludingParameter(py::object paramkey_) override;
    py::object GetParameter(py::object paramkey_) override;
    py::object DetachContainer() override;
};

/// A new _CorePayload as `_CorePayload(cont, bShallowCopy_, bSkipSerDes_)` makes it, without
/// the call machinery (valid once corepayload is imported).
RV_EXPORT py::object make_payload(py::handle cont, bool shallow_copy, bool skip_serdes);
/// A _CorePayload in the neutral state (its root not initialised, no container), as the class's
/// allocation makes it: a cleaned-up one handed back where one is kept (valid once corepayload is
/// imported). The caller fills its state.
RV_EXPORT py::object neutral_payload();
/// Hands back a payload that its last holder has cleaned up: kept for neutral_payload (`p` left
/// null) when it is an exact _CorePayload that only `p` holds, else left as it is.
RV_EXPORT void give_back(py::object& p);
/// The class _CorePayload (valid once corepayload is imported).
RV_EXPORT py::handle payload_type();
/// The C++ part of `obj` when it is a _CorePayload (subclasses included), else null.
RV_EXPORT CorePayload* payload_part(py::handle obj);
/// The C++ part of `obj` when it is a _CorePayload (subclasses included) that answers
/// `isValidPayload` with the class's own (it holds while `d` is not None), else null (ask it
/// by name).
RV_EXPORT CorePayload* valid_query_part(py::handle obj);

/// The parameter operations of _CorePayload that a caller may run on the C++ part.
enum class PayloadOp { kIncludingParameter, kGetParameter, kDetachContainer };
/// The C++ part of `obj` when it is a _CorePayload (subclasses included) that answers `op`
/// with the class's own, else null (call it by name).
RV_EXPORT CorePayload* operation_part(py::handle obj, PayloadOp op);
/// The C++ part of `obj` when it is an exact _CorePayload that keeps its own pickled form (its
/// whole state is then the part), else null.
RV_EXPORT CorePayload* whole_state_part(py::handle obj);

/// Pickling of engine objects whose state is a C++ part: what a Python subclass adds to
/// it (its instance dictionary and the values of its own slots), None when it adds nothing;
/// and the restoring of that state on an object made by its class's __new__.
RV_EXPORT py::object subclass_state(py::handle self);
RV_EXPORT void restore_subclass_state(py::handle self, py::handle extra);
/// `copyreg.__newobj__`: rebuilds an object through its class's __new__ without running
/// __init__ (what `__reduce_ex__` of these classes names).
RV_EXPORT py::handle newobj();

}  // namespace rv::corepayload
