# Every deliverable of the engine, one line each: its dotted module path. Its source unit
# is src/<dotted/path>.cpp and defines the module with RV_MODULE(m).
# AT_LOAD marks the service modules whose C++ interface other units call (error codes,
# texts, logging, ...): they are loaded, in this order, when the engine library is first
# loaded, so that no call path ever imports one. Their classes derive only from classes of
# other AT_LOAD modules, and their init fetches no text (the text table is made by the
# first fetch).
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.types.basetypes AT_LOAD)
rv_deliverable(redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes AT_LOAD)
rv_deliverable(redovurava._qrte._duv.fwtdb.coretextid AT_LOAD)
rv_deliverable(redovurava._qrte._duv.fwtdb.coretextdef AT_LOAD)
rv_deliverable(redovurava._qrte._duv.fwtdb.coretdbengine AT_LOAD)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.logrd.logline AT_LOAD)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.logrd.logrdenvoy AT_LOAD)
rv_deliverable(redovurava._qrte._duv.fwssys.fwerrh.logs.qvxexception AT_LOAD)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.logging.vlogfront AT_LOAD)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.logging.logfront AT_LOAD)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.logging.rlogfront AT_LOAD)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.types.basetypes2 UNITS profile atomicint bitmask serdes)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.base.basekit AT_LOAD)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.base.timekit)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.base.corecallable)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.base.sigprobe AT_LOAD)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.base.gdeadline)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit UNITS ids threads vocab)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard)
rv_deliverable(redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.logging.logdecls AT_LOAD)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.logging.alogchief AT_LOAD)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.logging.logitem)
rv_deliverable(redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal)
rv_deliverable(redovurava._qrte._duv.fwssys.fwerrh.logs.logfault)
rv_deliverable(redovurava._qrte._duv.fwssys.fwmt.api.xlogfrontbase)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb UNITS pylocks)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresg)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres)
rv_deliverable(redovurava._qrte._duv.fwssys.assys.ifs.ifcoretask)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.acoretask)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegatedefines)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegateclient)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.config.corestartupconfig)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.logging.logchiefdata)
rv_deliverable(redovurava._qrte._duv.fwssys.fwerrh.coreerrhrp)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.logging.logchief)

# The public interface layer.
rv_deliverable(quarvex._qvxapi)
