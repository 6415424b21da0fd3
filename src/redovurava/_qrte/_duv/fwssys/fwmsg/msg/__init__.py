"""Messages of the engine. The message interfaces are re-exported here on first use, so
that importing the package loads no module."""

__all__ = ["_ICoreMessage", "_ICoreMessageHeader"]


def __getattr__(name):
    if name in __all__:
        from redovurava._qrte._duv.fwssys.fwmsg.msg import ifcoremessage

        value = getattr(ifcoremessage, name)
        globals()[name] = value
        return value
    raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))
