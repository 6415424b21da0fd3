// Dispatcher service: what the receiving side calls of it.
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/coremessage.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/coremessagehdr.hpp"
#include "rv/toolkit.hpp"

namespace rv::svcdisp {

/// _SvcDispatcher._DeserializeMsg: the message rebuilt from its dump and the payload that
/// travelled beside it (None, the payload object, or custom bytes with their deserialiser),
/// or None after a reported failure. Valid once svcdisp is loaded.
/// `take`: the caller is a receiver's queue entry that holds the dump and no longer needs it once
/// the message is made (a local message it alone holds is then made its message itself).
RV_EXPORT py::object deserialize_msg(py::handle bXMsg_, py::handle msgUID_, py::handle msgDump_, py::handle pldDump_,
                                     py::handle bCustomPL_, py::handle customDesCB_, bool take = false);
/// The dump as bytes for whatever asks for it by name (a dump itself unchanged): a local
/// message, which only the engine's own restore reads, turned into the dump it stands for.
RV_EXPORT py::object dump_bytes(py::handle dump);

/// The function that _SvcDispatcher._DeserializeMsg holds (null until svcdisp is loaded): a
/// caller that finds this very function on a dispatcher calls deserialize_msg directly.
RV_EXPORT py::handle deserialize_msg_function();

/// _RegisterAgentDispatchFilter (`insert`) or _DeregisterAgentDispatchFilter of a dispatcher that
/// keeps the class's own, run in C++: 1 or 0 for its answer; -1 for any other object (ask it by name).
RV_EXPORT int native_agent_filter_request(py::handle disp, py::handle sieve, py::handle agent, py::handle cb,
                                          bool insert);

/// Whether `d` answers _DeserializeMsg and _DispatchMessage with _SvcDispatcher's own (its class
/// and instance replace neither): a caller may then call deserialize_msg and dispatch directly.
RV_EXPORT bool exact_dispatcher(py::handle d);
/// _DispatchMessage(msg) of the dispatcher `disp`: in C++ while it keeps _SvcDispatcher's own,
/// else by name.
RV_EXPORT py::object dispatch(py::handle disp, py::handle msg);
/// dispatch of a message that the caller has just read in C++ and found valid and not internal,
/// with the messaging subsystem found enabled and no Python code run since: `fw` an exact message
/// with an exact header, else an exact API message with an exact API header; `mp` its parts and
/// `hq` its header's answers. The dispatcher takes that reading instead of reading the message again.
RV_EXPORT py::object dispatch_read(py::handle disp, py::handle msg, const coremessage::Parts& mp,
                                   const coremessagehdr::Query& hq, bool fw);

/// `n` accepted messages to the receiver `atid` that it will never process (left in its
/// external queue when its run ended): counted in the process tally and reported at once as
/// the dispatcher's give-ups of that receiver are (one error with the count, together with
/// the dispatcher's own give-ups of it not reported yet). Takes the dispatcher's data mutex
/// when there is a dispatcher; the caller holds no engine lock. Nothing for n <= 0.
RV_EXPORT void give_up_unprocessed(py::handle atid, long long n);

/// A send to the receiver id `atid` refused because no task has that id (the receiver ended, or
/// never was): counted for that receiver's episode and reported as back-pressure is, one error
/// (UE_00203) with the count once no such send came for a while, the episode is old or the
/// dispatcher's run ends. False when no running dispatcher counts it: the caller reports the
/// refusal itself. Takes the dispatcher's data mutex; the caller holds no engine lock. GIL held.
RV_EXPORT bool count_send_to_no_task(py::handle atid);

/// At the end of the run of the runnable `rbl`, on its own thread: when it is the dispatcher,
/// the messages still in its backlog will not be delivered any more and are given up, with their
/// reports (on the dispatcher's thread, while the framework's log output still takes its lines).
/// Nothing for any other runnable. The caller holds no engine lock.
RV_EXPORT void run_ended(py::handle rbl);

}  // namespace rv::svcdisp
