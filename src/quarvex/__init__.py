"""quarvex: the public interface of the redovurava task framework."""
from quarvex._qvxapi import _ApiRequest, _EApiRequestID, CompoundTUID, EExecutionCmdID, ELineEnding, EProcessStartMethodID, ERtePolicyID, EXmpPredefinedID, EXmsgPredefinedID, ILcFailure, IMessage, IMessageHeader, IPayload, IPTException, IPTWrappedException, IRCCommTask, IRCTask, IRteConfig, ITask, ITaskError, ITaskException, IXPayload, override

__all__ = ["CompoundTUID", "EExecutionCmdID", "ELineEnding", "EProcessStartMethodID", "ERtePolicyID", "EXmpPredefinedID", "EXmsgPredefinedID", "ILcFailure", "IMessage", "IMessageHeader", "IPayload", "IPTException", "IPTWrappedException", "IRCCommTask", "IRCTask", "IRteConfig", "ITask", "ITaskError", "ITaskException", "IXPayload", "override"]
