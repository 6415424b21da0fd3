"""quarvex: the public interface of the redovurava task framework."""
from quarvex._qvxapi import _ApiRequest, _EApiRequestID, CompoundTUID, EExecutionCmdID, ELineEnding, EProcessStartMethodID, ERtePolicyID, EXmpPredefinedID, EXmsgPredefinedID, ILcFailure, IMessage, IMessageHeader, IPayload, IPhasedXF, IPhasedXFRef, IPTException, IPTWrappedException, IRCCommTask, IRCTask, IRteConfig, ITask, ITaskError, ITaskException, ITaskProfile, IXPayload, override

__all__ = ["CompoundTUID", "EExecutionCmdID", "ELineEnding", "EProcessStartMethodID", "ERtePolicyID", "EXmpPredefinedID", "EXmsgPredefinedID", "ILcFailure", "IMessage", "IMessageHeader", "IPayload", "IPhasedXF", "IPhasedXFRef", "IPTException", "IPTWrappedException", "IRCCommTask", "IRCTask", "IRteConfig", "ITask", "ITaskError", "ITaskException", "ITaskProfile", "IXPayload", "override"]

# The public calls (one function per API request) and the public classes, found on first use.
from quarvex._qvxcalls import *  # noqa: E402,F401,F403
from quarvex._qvxcalls import __all__ as _calls, _PUBLIC_CLASS_NAMES, __getattr__, __version__  # noqa: E402

__all__ += _calls + list(_PUBLIC_CLASS_NAMES)
