# Every deliverable of the engine, one line each: its dotted module path. Its source unit
# is src/<dotted/path>.cpp and defines the module with RV_MODULE(m).
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.types.basetypes)
rv_deliverable(redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes)
rv_deliverable(redovurava._qrte._duv.fwtdb.coretextid)
rv_deliverable(redovurava._qrte._duv.fwtdb.coretextdef)
rv_deliverable(redovurava._qrte._duv.fwtdb.coretdbengine)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.logging.vlogfront)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.logging.logfront)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.logging.rlogfront)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.types.basetypes2 UNITS profile atomicint bitmask serdes)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.base.basekit)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.base.timekit)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.base.corecallable)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.base.sigprobe)
rv_deliverable(redovurava._qrte._duv.fwssys.fwerrh.qvxexception)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.base.gdeadline)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit)
rv_deliverable(redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard)
rv_deliverable(redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi)

# The public interface layer.
rv_deliverable(quarvex._qvxapi)
