// Log manager state: _LogChiefData, the counters, booked entries, configuration, first
// fatal error, pending task id, subsequent exception, API lock, request watch and the
// log-reader agent of the log manager.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "rv/sync.hpp"

namespace rv::logchiefdata {

/// The API lock: re-entrant, counted per owner. A take waits with the GIL released. Only the
/// owner gives levels back: an unlock by a thread that holds no level changes nothing, and
/// a full unlock gives back the caller's own levels only, so a lock another thread holds
/// lives on until that thread unlocks. Shared with the data's holders: it outlives the
/// release of the state, so a holder can still give its levels back afterwards.
class RV_EXPORT ApiLock {
public:
    /// Takes one level (GIL held on entry and return; released only to block).
    void lock();
    /// Gives one of the caller's levels back; false when the caller holds none.
    bool unlock();
    /// Gives every level of the caller back.
    void unlock_all();
    /// The levels the calling thread holds (0 when another thread or nobody holds it).
    int my_level() const;
    /// The levels of the current holder (0 while free).
    int level() const { return l_.level(); }

private:
    RecursiveLock l_{lockorder::Rank::log_chief};  // the toolkit's re-entrant lock
};

/// Per log-type group counters (keys: absolute log-type values 0..76), updated from every
/// logging thread without a lock. A key never counted reads 0.
struct RV_EXPORT Counter {
    static constexpr int kKeys = 77;
    std::atomic<long long> value[kKeys] = {};
    std::atomic<bool> present[kKeys] = {};

    void inc(int key) {
        present[key].store(true, std::memory_order_relaxed);
        value[key].fetch_add(1, std::memory_order_relaxed);
    }
    long long get(int key) const { return value[key].load(std::memory_order_relaxed); }
    void set(int key, long long v) {
        value[key].store(v, std::memory_order_relaxed);
        present[key].store(true, std::memory_order_relaxed);
    }
    void clear() {
        for (int k = 0; k < kKeys; ++k) {
            present[k].store(false, std::memory_order_relaxed);
            value[k].store(0, std::memory_order_relaxed);
        }
    }
};

/// What one thread's error request keeps while its error report is processed: the pending task
/// id and the subsequent exception (a fatal request the processing itself made meanwhile).
struct ThreadPending {
    py::object task_id = py::none();
    py::object sub_seq = py::none();
};

/// The C++ state of _LogChiefData. Its fields are touched with the GIL held; the counters,
/// the pending state and the API lock also without the API lock. The pending state is the
/// calling thread's own: an error report is processed with the API lock given back, so each
/// thread's requests see only the report their own thread processes.
struct RV_EXPORT LogChiefData : basetypes2::AbsSlotsObject {
    py::object counter = py::none();  ///< __c: the _LogTypeCounter object (None once released)
    Counter* cnt = nullptr;           ///< its counters
    py::object ffl = py::none();      ///< __f
    std::shared_ptr<ApiLock> api;     ///< __l (null before construction and after the release)
    py::object max_ms = py::none();   ///< __m
    /// __p and __s, per thread (the host thread's ident); a thread's slot goes once both are None.
    std::unordered_map<unsigned long, ThreadPending> pending;
    py::object items = py::none();  ///< __al
    py::object watch = py::none();  ///< __sw
    py::object cfg = py::none();    ///< __cfg
    py::object rda = py::none();    ///< __rda
    /// The length of `items` at which the next booking first drops the entries that nothing
    /// but the list holds any more (see add_log_item).
    Py_ssize_t next_sweep = 0;

    ~LogChiefData() override;

    bool valid() const { return !cfg.is_none(); }
    /// LockApi / UnlockApi (nothing on a released state, except that a holder may still
    /// give back its own levels).
    void lock_api();
    void unlock_api(bool full = false);
    /// The calling thread's pending task id (None when not set); set; clear.
    py::object pending_task_id() const;
    void set_pending_task_id(py::handle id);
    void clear_pending_task_id() { set_pending_task_id(py::none()); }
    /// The calling thread's subsequent exception (None when not set); set; taken (None left).
    py::object sub_seq() const;
    void set_sub_seq(py::handle x);
    py::object take_sub_seq();
    /// Every thread's subsequent exception taken, every pending task id cleared.
    std::vector<py::object> take_all_pending();
    /// LMPrint.
    void lm_print(py::handle buf, py::handle color);
    /// AddLogItem. Once the list has doubled since the last look, the booking first releases
    /// the plain entries that only the list still holds (the clean-up the release would give
    /// them, given now), so that the list keeps what others can still reach, not every error
    /// of the run. Call with the API lock held.
    void add_log_item(py::handle le, bool add_only);
    /// UpdateMaxLogTime.
    void update_max_log_time(bool err_journal_time, bool restart);
};

/// The class _LogChiefData (valid once logchiefdata is imported).
RV_EXPORT py::handle data_type();

/// The C++ part of a _LogChiefData object, or null for anything else.
RV_EXPORT LogChiefData* data_of(py::handle obj);

}  // namespace rv::logchiefdata
