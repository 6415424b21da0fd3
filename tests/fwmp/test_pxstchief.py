"""Shared-memory tokens: layout and guide, writer, probe and reader, token manager."""
import datetime
import os
import pickle
import re
import types

import pytest

import quarvex
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsdecls import _EPxsTXErrorID as E
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsexchange import _ChildProcExitData
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsfault import _PxsException, _PxsPSException, _PxsTSException
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxstchief import (_FwPxsToken, _FwPxsTokenMgr, _PxsTokenGuide,
                                                             _PxsTokenHeader)
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

pytestmark = pytest.mark.usefixtures("clean_pxs")
OFFSET = 2**31
Mgr = _FwPxsTokenMgr


def text(name, *values):
    t = _CoreTDbEngine.GetText(getattr(_ECoreTextID, name))
    return t.format(*values) if values else t


def prefix():
    return text("eLogMsg_PxsException_TID_009", os.getpid())


def header_size():
    return len(pickle.dumps(_PxsTokenHeader(OFFSET)))


@pytest.fixture
def guide():
    """The registered guide, made by the token manager's injection (tracking on)."""
    assert Mgr._DepInjection(_EDepInjCmd.eInject) is True
    return _PxsTokenGuide._mstr


@pytest.fixture
def blocks():
    """Makes blocks of a given size; removes whatever is left of them afterwards."""
    made = []

    def make(size, name=None):
        tok = _FwPxsToken(name=name or f"qrtet_{os.getpid()}_t{len(made)}_{id(made)}", create=True, size=size)
        made.append(tok)
        return tok

    yield make
    for tok in made:
        tok._CloseUnlink()  # also tells the resource tracker


def on_shm(name):
    return os.path.exists("/dev/shm/" + name)


def exit_data(data, err=E.eSuccess):
    d = _ChildProcExitData()
    d.errorID, d.exitCode, d.exitData = err, 0, data
    return d


def write(tok, payload, g, max_sd):
    """Writes through a token of the same block attached as the child does."""
    return Mgr.OpenToken(tok.name)._WriteClose(payload, g, max_sd)


# ---------------------------------------------------------------------------------------
# Layout and guide


def test_guide_sizes_with_and_without_tracking():
    on = _PxsTokenGuide()
    off = _PxsTokenGuide(bXcpTrackingDisabled_=True, bForce_=True)
    h = header_size()
    assert _PxsTokenGuide._mstr is on
    assert (on._isTrackingProcessXcp, on._maxXcpPayloadSize, off._isTrackingProcessXcp, off._maxXcpPayloadSize) == (
        True, 9728, False, 0)
    assert (on._headerSize, on._headerOffset, on._minProcessSDataSize, on._maxProcessSDataSize) == (
        h, OFFSET, 4, 0x7FF00000)
    assert (on._minTokenPldSize, on._maxTokenPldSize) == (h + 4, h + 2146435584)
    assert on._initialPayload == pickle.dumps(_PxsTokenHeader(OFFSET)) and on._processFailurePayload == pickle.dumps(None)
    assert len(pickle.dumps(_PxsTokenHeader(OFFSET + 512 + 0x7FF00000))) == h
    assert [on._GetProcessPayloadSize(s) for s in (None, 100, 9728)] == [h + 10752, h + 10240, h + 10240]
    assert off._GetProcessPayloadSize(maxSDSize_=100) == h + 612
    with pytest.raises(TypeError):
        on._GetProcessPayloadSize("big")


def test_only_one_guide_registers():
    first = _PxsTokenGuide()
    with pytest.raises(_PxsPSException):
        _PxsTokenGuide(True)
    forced = _PxsTokenGuide(True, True)
    assert _PxsTokenGuide._mstr is first and forced._maxXcpPayloadSize == 0 and _FwPxsToken._GetTokenGuide() is first


@pytest.mark.parametrize("value, expected", [
    (None, 10240), ("big", 10240), (0, 10240), (-1, 10240), (10240.0, 10240), (1, 4), (4, 4), (5000, 5000),
    (0x7FF00000, 0x7FF00000), (0x7FF00000 + 1, 0x7FF00000), (True, 4),
])
def test_default_supplied_data_size(monkeypatch, value, expected):
    monkeypatch.setattr(quarvex, "EXmpPredefinedID", types.SimpleNamespace(DefaultSuppliedDataMaxSize=value))
    assert _PxsTokenGuide(bForce_=True)._defaultProcessSDataSize == expected


def test_public_default_is_a_positive_integer():
    assert quarvex.EXmpPredefinedID.DefaultSuppliedDataMaxSize > 0
    assert _PxsTokenGuide(bForce_=True)._defaultProcessSDataSize == int(quarvex.EXmpPredefinedID.DefaultSuppliedDataMaxSize)


# ---------------------------------------------------------------------------------------
# Token manager


def test_dep_injection(monkeypatch):
    assert Mgr._DepInjection(_EDepInjCmd.eDeInject) is True and _PxsTokenGuide._mstr is None
    assert Mgr._DepInjection(_EDepInjCmd.eInject, True) is True
    first = _PxsTokenGuide._mstr
    assert Mgr.IsXcpTrackingDisabled() is False and _PxsException._PxsException__MAX_XPS is None
    assert Mgr._DepInjection(_EDepInjCmd.eReInject, False) is False and Mgr._DepInjection(_EDepInjCmd.eInject) is False
    assert Mgr._DepInjection(dinjCmd_=_EDepInjCmd.eDeInject) is True and _PxsTokenGuide._mstr is first
    _PxsTokenGuide._mstr = None
    assert Mgr._DepInjection(_EDepInjCmd.eFinalize, bXcpTrackingDisabled_=False) is True
    assert Mgr.IsXcpTrackingDisabled() is True and _PxsException._PxsException__MAX_XPS == 9728


@pytest.mark.parametrize("size, accepted", [
    (None, True), (4, True), (3, False), (0x7FF00000, True), (0x7FF00000 + 1, False), (True, False),
    (10240.0, False), ("10240", False), (10240, True),
])
def test_check_supplied_data_size(guide, size, accepted):
    checked = guide._defaultProcessSDataSize if size is None else size
    msg = None if accepted else text("eLogMsg_PxsTokenMgr_TID_005", checked, 4, 0x7FF00000)
    result = Mgr.CheckSuppliedDataSize(size) if size is not None else Mgr.CheckSuppliedDataSize()
    assert result == (checked, msg) and result[0] is checked or size is None
    assert type(result[0]) is type(checked)


def test_created_token_is_empty_and_named(guide):
    before = datetime.datetime.now()
    tok = Mgr.CreateToken(3)
    after = datetime.datetime.now()
    try:
        m = re.fullmatch(rf"qrtet_{os.getpid()}_3__(\d\d)_(\d\d)_(\d\d)__(\d\d\d)", tok.name)
        assert m and tok._tokenName == tok.name and on_shm(tok.name)
        stamp = before.replace(hour=int(m[1]), minute=int(m[2]), second=int(m[3]), microsecond=int(m[4]) * 1000)
        assert before.replace(microsecond=before.microsecond // 1000 * 1000) <= stamp <= after
        assert tok.size == guide._GetProcessPayloadSize() and oct(os.stat("/dev/shm/" + tok.name).st_mode)[-3:] == "600"
        assert bytes(tok.buf[: guide._headerSize]) == guide._initialPayload
        assert tok._IsReadyToLoad() is E.eDontCare
        neg = Mgr.CreateToken(puid_=-3, maxSDSize_=100)
        assert f"_{os.getpid()}_-3__" in neg.name and neg.size == guide._headerSize + 10240
        neg._CloseUnlink()
    finally:
        tok._CloseUnlink()
    assert not on_shm(tok.name)


def test_create_token_name_clash_leaves_the_existing_block(guide):
    # Blocks of every name that a creation for this process uid can take in the next seconds.
    now = datetime.datetime.now()
    names = set()
    for ms in range(-50, 3000):
        t = now + datetime.timedelta(milliseconds=ms)
        names.add(f"qrtet_{os.getpid()}_clash__{t:%H_%M_%S}__{t.microsecond // 1000:>03d}")
    try:
        for name in names:
            with open("/dev/shm/" + name, "xb") as f:
                f.write(b"abc")
        _PxsException._DepInjection(9728)
        with pytest.raises(_PxsPSException) as info:
            Mgr.CreateToken("clash")
        name = next(n for n in names if n in info.value.message)
        assert info.value.code == E.eCreateRteToken
        assert info.value.message.startswith(text("eLogMsg_PxsTokenMgr_TID_001", name, "FileExistsError", ""))
        assert info.value.message.endswith(text("eLogMsg_PxsTokenMgr_TID_002", name))
        with open("/dev/shm/" + name, "rb") as f:
            assert f.read() == b"abc"
    finally:
        for name in names:
            os.unlink("/dev/shm/" + name)


def test_failed_creation_removes_its_block_and_failed_attach_keeps_it(guide, monkeypatch):
    import mmap

    _PxsException._DepInjection(9728)
    tok = Mgr.CreateToken("keep")

    def no_map(*args, **kwargs):
        raise OSError(12, "no room")

    monkeypatch.setattr(mmap, "mmap", no_map)
    try:
        with pytest.raises(_PxsPSException) as created:
            Mgr.CreateToken("gone")
        with pytest.raises(_PxsTSException) as opened:
            Mgr.OpenToken(tok.name)
    finally:
        monkeypatch.undo()
    assert created.value.code == E.eCreateRteToken and "OSError" in created.value.message
    assert not [n for n in os.listdir("/dev/shm") if n.startswith(f"qrtet_{os.getpid()}_gone_")]
    assert opened.value.code == E.eOpenRteToken
    assert opened.value.message == text("eLogMsg_PxsTokenMgr_TID_004", tok.name, "OSError", "[Errno 12] no room")
    assert on_shm(tok.name) and tok._IsReadyToLoad() is E.eDontCare
    tok._CloseUnlink()


@pytest.mark.parametrize("name", ["", "   ", None, 42])
def test_open_token_refuses_names(guide, name):
    _PxsException._DepInjection(9728)
    with pytest.raises(_PxsTSException) as info:
        Mgr.OpenToken(name)
    assert info.value.code == E.eOpenRteToken
    assert info.value.message == text("eLogMsg_PxsTokenMgr_TID_003", name)


def test_open_token_strips_the_name_and_reports_a_missing_block(guide):
    _PxsException._DepInjection(9728)
    tok = Mgr.CreateToken(5)
    try:
        other = Mgr.OpenToken(tokeName_=f"  {tok.name}\n")
        assert other.name == tok.name and other.size == tok.size
        other._Close()
        with pytest.raises(_PxsTSException) as info:
            Mgr.OpenToken(" qrtet_none ")
        assert info.value.message.startswith(text("eLogMsg_PxsTokenMgr_TID_004", "qrtet_none", "FileNotFoundError", ""))
    finally:
        tok._CloseUnlink()


# ---------------------------------------------------------------------------------------
# Token object, writer and reader


def test_close_and_unlink_do_nothing(guide, blocks):
    tok = blocks(guide._minTokenPldSize)
    tok.buf[:2] = b"ok"
    assert tok.close() is None and tok.unlink() is None
    assert bytes(tok.buf[:2]) == b"ok" and on_shm(tok.name)
    tok._Close()
    tok._Close()
    assert tok.buf is None and tok.size == guide._minTokenPldSize
    tok._CloseUnlink()
    tok._CloseUnlink()
    assert not on_shm(tok.name)


def test_written_exit_data_and_untouched_rest(guide):
    tok = Mgr.CreateToken(1)
    h = guide._headerSize
    tok.buf[h:] = b"\xee" * (tok.size - h)
    data = sized_data(300)
    assert write(tok, data, guide, 10240) is None
    assert pickle.loads(bytes(tok.buf[:h]))._sz == OFFSET + 300
    assert bytes(tok.buf[h: h + 300]) == pickle.dumps(data) and set(bytes(tok.buf[h + 300:])) == {0xEE}
    assert tok._IsReadyToLoad() is E.eSuccess
    got = tok._ReadUnlink()
    assert type(got) is _ChildProcExitData and got.exitData == data.exitData and got.isProcessSucceeded
    assert not on_shm(tok.name)


class NotRebuilt:
    """Pickles, but its image does not rebuild: the __init__ it names needs two arguments."""

    def __init__(self, a, b):
        self.a, self.b = a, b

    def __reduce__(self):
        return NotRebuilt, (self.a,)


def sized_data(n):
    """Exit data whose image is exactly n bytes long."""
    d = exit_data(b"")
    k = n - len(pickle.dumps(d))
    while k >= 0:
        d.exitData = b"x" * k
        if len(pickle.dumps(d)) == n:
            return d
        k -= 1
    raise AssertionError(f"no exit data of {n} bytes")


@pytest.mark.parametrize("case", ["limit", "limit+1", "room", "room+1", "unserialisable", "not-rebuilt",
                                  "untracked-over"])
def test_writer_outcomes(guide, blocks, case):
    _PxsException._DepInjection(9728)
    h = guide._headerSize
    room = 2000
    tok = blocks(h + room)
    g = guide if case != "untracked-over" else _PxsTokenGuide(True, True)
    limit = 1000 if case.startswith("limit") or case.startswith("untracked") else 5000
    payload = {
        "limit": sized_data(1000), "limit+1": sized_data(1001), "room": sized_data(room),
        "room+1": sized_data(room + 1), "unserialisable": exit_data(lambda: None), "not-rebuilt": exit_data(NotRebuilt(1, 2)),
        "untracked-over": sized_data(1001),
    }[case]
    err = write(tok, payload, g, limit)
    got = tok._ReadUnlink()
    if case in ("limit", "room"):
        assert err is None and type(got) is _ChildProcExitData
        return
    assert type(err) is _PxsTSException
    if case == "untracked-over":
        assert err.code is None and err.message is None and got is None  # budget 0, failure payload
        return
    assert err.code == E.eWriteRteToken and type(got) is _PxsTSException
    expected = {
        "limit+1": prefix() + text("eLogMsg_PxsException_TID_015", 1001, 1000),
        "room+1": prefix() + text("eLogMsg_PxsException_TID_004", room + 1, room),
        "unserialisable": prefix() + text("eLogMsg_PxsException_TID_005"),
        "not-rebuilt": prefix() + text("eLogMsg_PxsException_TID_005"),  # the reader could not rebuild it
    }[case]
    assert err.message == expected == got.message and got.code == 47
    if case == "unserialisable":
        assert err.isCausedByException and issubclass(err.reasonType, Exception)
    if case == "not-rebuilt":
        assert err.reasonType is TypeError


@pytest.mark.parametrize("payload", [None, "text", _PxsTSException("m", 47, None, 9728)])
def test_writer_takes_only_exit_data(guide, payload):
    _PxsException._DepInjection(9728)
    tok = Mgr.CreateToken(2)
    child = Mgr.OpenToken(tok.name)
    err = child._WriteClose(tknPld_=payload, tkng_=guide, maxSDSize_=100)
    assert err.code == 47 and err.message == text("eLogMsg_PxsException_TID_014", tok.name, tok.size,
                                                  guide._minTokenPldSize)
    assert child.buf is None and bytes(tok.buf[: guide._headerSize]) == guide._initialPayload
    tok._CloseUnlink()


def test_writer_token_size_bound(guide, blocks):
    small = blocks(guide._minTokenPldSize - 1)
    exact = blocks(guide._minTokenPldSize)
    assert write(small, sized_data(250), guide, 1000) is not None
    untracked = _PxsTokenGuide(True, True)  # its substitute is the failure payload, which just fits
    err = write(exact, sized_data(250), untracked, 1000)
    assert err is not None and exact._ReadUnlink() is None


def test_writer_header_and_copy_failures(guide, blocks):
    _PxsException._DepInjection(9728)
    tok = blocks(guide._headerSize + 500)
    odd = types.SimpleNamespace(**{k: getattr(guide, k) for k in dir(guide) if k.startswith("_") and not k.startswith("__")})
    odd._headerSize = guide._headerSize + 1
    odd._minTokenPldSize = guide._minTokenPldSize
    err = write(tok, sized_data(250), odd, 1000)
    assert err.message == prefix() + text("eLogMsg_PxsException_TID_006", guide._headerSize + 1, guide._headerSize)
    assert bytes(tok.buf[: guide._headerSize]) == b"\0" * guide._headerSize  # nothing written
    child = Mgr.OpenToken(tok.name)
    child._Close()
    err = child._WriteClose(sized_data(250), guide, 1000)
    assert err.message == prefix() + text("eLogMsg_PxsException_TID_008", guide._headerSize + 250)
    assert err.isCausedByException


def test_reader_outcomes(guide, blocks):
    _PxsException._DepInjection(9728)
    h = guide._headerSize

    def read(tok):
        msg = tok._ReadUnlink()
        assert not on_shm(tok.name)
        return msg

    fresh = Mgr.CreateToken(9)
    got = read(fresh)
    assert got.code == 48 and got.message == prefix() + text("eLogMsg_PxsException_TID_012", fresh.size, h, 0)
    assert read(fresh).message == prefix() + text("eLogMsg_PxsException_TID_011", fresh.size)  # no view left

    garbage = blocks(h + 100)
    garbage.buf[:h] = b"\x01" * h
    assert garbage._IsReadyToLoad() is E.eLowLevelTokenError
    got = read(garbage)
    assert got.message == prefix() + text("eLogMsg_PxsException_TID_011", h + 100) and got.isCausedByException

    for size, readable in ((guide._minTokenPldSize - 1, False), (guide._minTokenPldSize, True)):
        tok = blocks(size)
        tok.buf[:h] = pickle.dumps(_PxsTokenHeader(OFFSET + 4))
        tok.buf[h:] = pickle.dumps(None)[: size - h]
        got = read(tok)
        assert (got is None) == readable
        if not readable:
            assert got.message == prefix() + text("eLogMsg_PxsException_TID_010", size)

    for p, readable in ((300, True), (301, False)):
        tok = blocks(h + 300)
        tok.buf[h:] = pickle.dumps(sized_data(300))
        tok.buf[:h] = pickle.dumps(_PxsTokenHeader(OFFSET + p))
        got = read(tok)
        assert (type(got) is _ChildProcExitData) == readable
        if not readable:
            assert got.message == prefix() + text("eLogMsg_PxsException_TID_012", h + 300, h, 301)

    broken = blocks(h + 100)
    broken.buf[:h] = pickle.dumps(_PxsTokenHeader(OFFSET + 10))
    broken.buf[h:h + 10] = b"\x80\x04garbage!"
    got = read(broken)
    assert got.message == prefix() + text("eLogMsg_PxsException_TID_013", h + 100, h, 10) and got.isCausedByException


def test_header_without_size_field_and_missing_guide(guide, blocks):
    h = guide._headerSize
    tok = blocks(h + 10)
    image = pickle.dumps(("not a header", 1234567))
    tok.buf[: len(image)] = image
    assert tok._IsReadyToLoad() is E.eLowLevelTokenError
    with pytest.raises(AttributeError):
        tok._ReadUnlink()
    assert on_shm(tok.name) and tok.buf is not None
    _PxsTokenGuide._mstr = None
    assert tok._IsReadyToLoad() is E.eLowLevelTokenError
    with pytest.raises(AttributeError):
        tok._ReadUnlink()
    assert on_shm(tok.name)
