// API message: what other units use of _XMsgCoreImpl in C++.
#pragma once

#include <string>

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskcondition.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmsg/msg/coremessage.hpp"
#include "rv/hostran.hpp"
#include "rv/toolkit.hpp"

namespace rv::xmsgcoreimpl {

/// The class _XMsgCoreImpl (valid once xmsgcoreimpl is imported).
RV_EXPORT py::handle message_type();

/// What a send read of the message it has just made, for its relays that read the same message
/// again while this thread has held the GIL since without a break and no Python code has run:
/// `parts` as outgoing_parts answers them (and unique_id answers `parts.uid`). `msg` null: nothing
/// read (ask the message).
struct BuiltReading {
    PyObject* msg = nullptr;
    coremessage::Parts parts;
};

/// A new _XMsgCoreImpl over `uid`, `header` and `payload` as its constructor builds it; the
/// caller tests its validity with is_valid, or has it answered into `valid` (what is_valid
/// answers, from what the construction found). `header_valid`: the caller has just found the
/// header valid (is_valid), which the construction then does not ask again. `read`, when given,
/// receives the message's parts (BuiltReading) where the construction's own question found the
/// class keeping the members they answer.
RV_EXPORT py::object make_message(py::handle uid, py::handle header, py::handle payload, bool header_valid = false,
                                  bool* valid = nullptr, BuiltReading* read = nullptr);
/// make_message of a message whose payload is made from these parts (the flag bytes and the
/// container of gwimplad::from_local_parts) when it is first asked for, over a header the caller
/// has just found valid: `cont` (the caller's own copy, taken as it is) is kept only by a message
/// that comes out valid.
RV_EXPORT py::object make_message_unmade(py::handle uid, py::handle header, char flag, char skip, py::handle cont,
                                         bool* valid, BuiltReading* read = nullptr);

/// What the message's clean-up does to an exact application payload (an _XPayload of the public
/// message classes, which sit above this unit): takes its container out and empties it when it
/// asks for marshaling, and answers true (an emptied one that nothing else holds is taken, left
/// null, for reuse); false for any other payload (asked by name). Set once by gwimplad at its load.
using PayloadConsumer = bool (*)(py::object& payload);
RV_EXPORT void set_payload_consumer(PayloadConsumer fn);
/// The application payload module's answer of isValidPayload in C++: 1 or 0 for a payload it
/// serves (its exact class keeping its own), -1 for any other (asked by name).
using PayloadValidity = int (*)(py::handle payload);
RV_EXPORT void set_payload_validity(PayloadValidity fn);
/// The application payload module's payload made from a restored payload's parts (its flag
/// bytes and container), as gwimplad::from_local_parts makes it; and whether such a payload, made
/// now, would be taken off and emptied by the clean-up in C++ alone (its class keeping its own
/// members), so that one never made may be let go instead. Set once by gwimplad at its load.
using PayloadMaker = py::object (*)(char flag, char skip, py::handle cont);
using PayloadDroppable = bool (*)();
RV_EXPORT void set_payload_maker(PayloadMaker fn, PayloadDroppable droppable);

/// For an exact _XMsgCoreImpl that keeps its class's own `header`, `uniqueID` and `payload`:
/// those as they are (borrowed), and true; false for any other object (ask it by name).
/// `with_payload` false: `p.payload` is left null, and a restored payload not made yet stays so.
RV_EXPORT bool exact_parts(py::handle msg, coremessage::Parts& p, bool with_payload = true);
/// exact_parts without the payload for a message handed to a receiver's callback, asked once with
/// its class's own isValid: `keeps_valid` tells whether the message keeps that too (then it is
/// valid exactly while its header is: no need to ask valid_over).
RV_EXPORT bool received_parts(py::handle msg, coremessage::Parts& p, bool& keeps_valid);
/// exact_parts as a send reads the message it hands to the dispatcher: a payload not made yet that,
/// made, would ask for marshaling in C++ stays unmade, answered as None (nothing to take off the
/// message: it travels with the message's own parts into its local copy or dump).
RV_EXPORT bool outgoing_parts(py::handle msg, coremessage::Parts& p);

/// `msg.AttachPayload(None)` for an exact _XMsgCoreImpl that keeps its class's own AttachPayload
/// (nothing replaced on the class or the instance): the payload it held, taken off (None when
/// the message is not valid or held none), and true; false, nothing done, for any other object
/// (ask it by name).
RV_EXPORT bool detach_payload_exact(py::handle msg, py::object& payload);

/// The compact byte form of an exact message whose unique id is an integer and whose header is
/// an exact one (the form its pickling names), appended to `out`, with its payload in
/// `payload` (the payload is not part of the form); false, `out` unchanged, for any other.
RV_EXPORT bool append_compact(py::handle msg, std::string& out, py::object& payload);
/// The message restored from the compact form that fills [p, end) exactly, with `payload`
/// attached as it is (nothing checked again); raises ValueError for bytes that hold none.
RV_EXPORT py::object from_compact(const char* p, const char* end, py::handle payload);
/// from_compact for a message whose payload is made from these parts (the flag bytes and the
/// container of gwimplad::from_local_parts) when it is first asked for; a null object, nothing
/// done, before the payload module has set its maker (restore it with from_compact then).
RV_EXPORT py::object from_compact_parts(const char* p, const char* end, char flag, char skip, py::handle cont);
/// The parts of a payload not made yet: its flag bytes and container (null when there are none).
struct UnmadePayload {
    char flag = 0, skip = 0;
    py::object cont;
};
/// A local copy of an exact message that has a compact form (see append_compact), for receivers
/// within this process: a new message of exactly the class with the same cleaned-up flag and
/// unique id and a copy of its header (xmsgheadimpl::local_copy), without a payload; the
/// message's payload in `payload`. A null object for any other message (or a header without such
/// a copy). The copy travels in place of the message's dump: the caller gives it its payload's
/// parts (set_unmade_payload) and hands it only to receiver_copy and the dump's makers.
/// `unmade`: the parts of the message's payload where that was not made yet (`payload` None then).
RV_EXPORT py::object local_copy(py::handle msg, py::object& payload, UnmadePayload& unmade);
/// Gives a local copy the parts its payload is made from when first asked for (as
/// from_compact_parts does): the flag bytes and a new dictionary over the values of `cont`, which
/// are immutable (a new dictionary over them is the receiver's own).
RV_EXPORT void set_unmade_payload(py::handle copy, char flag, char skip, py::handle cont);
/// The message a send hands over, marked while the mark lives (marks of one message nest; the
/// mark is kept in the message, so finding it costs no look-up): the dispatcher may take that
/// message itself as its local copy (move_to_local) instead of making one. Set only where the
/// send's own relays carry the message on, with the GIL held.
///
/// The mark is also the calling thread's innermost hand-over (`current()`) while it lives: the push
/// of its message into a receiver's queue is noted in `pushed`, so that the send can take it back
/// when that receiver's stop began before the send answers (`taken_back_at_stop`).
struct RV_EXPORT HandOverMark {
    explicit HandOverMark(py::handle msg);
    ~HandOverMark();
    HandOverMark(const HandOverMark&) = delete;
    HandOverMark& operator=(const HandOverMark&) = delete;
    /// After a refusal: a moved message that nothing else holds by now (its copy was given up)
    /// is the send's own message again (true then); false where another holder owns it.
    bool take_back();

    /// The queue entry a push of this hand-over put into its receiver's queue: held (so that it
    /// is not recycled) and watched until the send answers.
    struct Pushed {
        py::object entry, receiver, task;   ///< the entry, its receiver and that one's driving task (null: none)
        hostran::Count at = 0;              ///< the calling thread's host-ran count right after the push
        unsigned long long changes_at = 0;  ///< the calling thread's count of task state changes then
        bool several = false;               ///< more than one push (a broadcast): none is taken back
        /// Takes the entry back when the receiver's stop began since the push and its run has not
        /// taken it for processing (the pusher's rule): true then.
        bool (*take_back_if_stopped)(const Pushed&) = nullptr;
        /// Ends the watch when the send answers (the pusher's rule: an entry its receiver's run
        /// left unprocessed meanwhile, not taken back, is given up then).
        void (*settle)(const Pushed&) = nullptr;
    };
    /// Notes the push of `entry` into the queue of `receiver`, driven by `task`, with the rules
    /// that take it back and end its watch (called with the GIL held, right after the push):
    /// whether the entry is watched (the first push of the hand-over).
    bool note_push(py::handle entry, py::handle receiver, py::handle task, bool (*take_back_if_stopped)(const Pushed&),
                   void (*settle)(const Pushed&));
    /// After the hand-over answered accepted: whether the receiver's stop began since the push and
    /// the entry was taken back (the send is refused then). Costs two compares while no road of the
    /// host-ran count was taken and no task's state changed on this thread since the push (no
    /// Python code ran, the GIL was kept: nothing can have stopped the receiver).
    bool taken_back_at_stop() const {
        return pushed.entry && !pushed.several &&
               (hostran::now() != pushed.at || taskcondition::changes_made_here() != pushed.changes_at) &&
               pushed.take_back_if_stopped(pushed);
    }
    /// Later, as the send ends: whether a task's state changed on this thread since the push (a
    /// stop the code run since requested) and the entry was taken back. One compare otherwise.
    bool taken_back_at_own_stop() const {
        return pushed.entry && !pushed.several && taskcondition::changes_made_here() != pushed.changes_at &&
               pushed.take_back_if_stopped(pushed);
    }
    /// The calling thread's innermost live mark, or null.
    static HandOverMark* current();

    PyObject* msg;
    Py_ssize_t holders;             ///< the references to the message as the hand-over began
    bool moved = false;             ///< the dispatcher took the message as its local copy: the send no longer owns it
    HandOverMark* prev = nullptr;   ///< the message's mark before this one
    void* at = nullptr;             ///< the message's C++ part that holds the mark (null: not marked)
    HandOverMark* outer = nullptr;  ///< the thread's innermost mark before this one
    Pushed pushed;
};

/// The message `msg` itself as its local copy (see local_copy), its payload's parts its own: for
/// the message of exactly the class that its innermost hand-over mark marks, while nothing but
/// the send holds it, its header (which has a local copy) or its dictionary (which `plain`
/// accepts; or it has no payload); a null object, nothing done, otherwise.
RV_EXPORT py::object move_to_local(py::handle msg, bool (*plain)(PyObject* dict));
/// The clean-up of the message `msg` a send handed over, answered taken, and still owns, while its
/// hand-over mark `mark` watches the pushed entry: for exactly the class keeping its clean-up, the
/// payload's part first (its values' finalisers, a payload's members asked by name may run
/// application code) and, where the receiver's stop was requested on this thread since the push
/// and the entry was taken back (taken_back_at_own_stop), the text of the message's header, for the
/// refusal's report; then the rest. A null object where the send stays taken.
RV_EXPORT py::object clean_up_taken(py::handle msg, const HandOverMark& mark);
/// Whether `obj` is a local copy not handed to a receiver yet.
RV_EXPORT bool is_local_copy(py::handle obj);
/// A receiver's own message from the local copy `copy`: with `take` and the caller's the only
/// reference, the copy itself (no longer a local copy then); else a new message like it with a
/// header and a dictionary of its own. A null object for anything that is no local copy.
RV_EXPORT py::object receiver_copy(py::handle copy, bool take);
/// The clean-up's taking off of the payload of an exact message restored by from_compact_parts
/// whose payload was never asked for (the payload object never made) and whose container nothing
/// else holds: its parts let go, and true; false, nothing done, for any other message (detach
/// its payload with detach_payload_exact or by name).
RV_EXPORT bool drop_unmade_payload(py::handle msg);
/// A receiver's CleanUp of the message it was handed, for an exact message that keeps its own
/// AttachPayload and clean-up (the root's CleanUp, the class's _CleanUp and flag) and holds no
/// payload to take off (none, or parts of one never made that nothing else holds): the protocol
/// run in C++ with one question, and true; false, nothing done, for any other (take its payload
/// off and call its CleanUp as for any message).
RV_EXPORT bool clean_up_received(py::handle msg);
/// Hands back a message that its last holder has cleaned up: kept for the next restore from the
/// compact form (`msg` left null) when it is of exactly the class and only `msg` holds it, else
/// left as it is.
RV_EXPORT void give_back(py::object& msg);

/// Whether `msg` is an _XMsgCoreImpl (subclasses included) that is valid: an exact message
/// read in C++, anything else through its `isValid`.
RV_EXPORT bool is_valid(py::handle msg);
/// is_valid, where the caller has just found `valid_header` valid (is_valid of the header): an
/// exact message that keeps its class's own isValid and holds that header is valid without
/// asking the header again. A null `valid_header`: is_valid.
RV_EXPORT bool valid_over(py::handle msg, py::handle valid_header);

/// The unique id and the header of a message made by make_message (None when it is not valid).
RV_EXPORT py::object unique_id(py::handle msg);
RV_EXPORT py::object header(py::handle msg);

}  // namespace rv::xmsgcoreimpl
