"""A user-task agent stand-in for tests that connect an application task object to the framework
without the engine's agent: `Agent(xt, cfg)` answers as the agent of an attached task, with the
task object `xt` and its configuration `cfg`.

Imported by its plain name (`from utagentkit import Agent`): the tests folder is on sys.path."""
from redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi import _IUTAgent


class Agent(_IUTAgent):
    _xtInst = property(lambda s: s.xt)
    taskConfig = property(lambda s: s.cfg)
    isAttachedToFW = property(lambda s: True)

    def __init__(self, xt, cfg):
        super().__init__()
        self.xt, self.cfg = xt, cfg
