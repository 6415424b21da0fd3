"""Log-reader agent (today's console stand-in): one singleton; each line, or a record's text,
written to stdout, in its colour only on a terminal."""
import io

from redovurava._qrte._duv.fwssys.fwcore.logrd.logline import _EColorCode as Col, _ELRType, _LogLine
from redovurava._qrte._duv.fwssys.fwcore.logrd.logrdenvoy import _LogRDEnvoy


class Tty(io.StringIO):
    def isatty(self):
        return True


def test_lines_reach_the_console(capsys, monkeypatch):
    agent = _LogRDEnvoy._GetInstance()
    assert agent is _LogRDEnvoy._GetInstance()
    agent._PutLR("plain")
    agent._PutLR(_LogLine("record", Col.RED, _ELRType.LR_ERR), color_=Col.RED)
    assert capsys.readouterr().out == "plain\nrecord\n"
    tty = Tty()
    monkeypatch.setattr("sys.stdout", tty)
    agent._PutLR("red", color_=Col.RED)
    agent._PutLR("none")
    assert tty.getvalue() == f"{Col.RED.code}red{Col.END.code}\nnone\n"
