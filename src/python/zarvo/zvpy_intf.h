// The host-interface table: how separately built extension modules (a plug-in's or a
// device's private interface as a Python type) take and hand back the binding's objects.
// The binding that publishes first in a process sets the attribute __zarvopyintf of
// __main__ to a capsule named "__main__.__zarvopyintf" holding its table; extension modules
// take it at import (zvpy_extension.h) and call the operations below.
//
// The declaration order and the argument types are the contract between the binding and
// every extension module built against this header: operations are only ever added at the
// end, never moved. Every operation runs on the calling thread with the GIL held. A failing
// operation leaves a Python error set and answers null, -1 or 0 (a void operation: check
// PyErr_Occurred()); no C++ exception leaves the table.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zv/IDataFilter.h"
#include "zv/IDataMgr.h"
#include "zv/IDevFile.h"
#include "zv/IDevKilovolt.h"
#include "zv/IDevMotor.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevMpx3.h"
#include "zv/IDevTpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IDevXray.h"
#include "zv/IMenuItem.h"
#include "zv/IMetaData.h"
#include "zv/IMpxPixCfg.h"
#include "zv/IMultiMpxFrame.h"
#include "zv/IObject.h"
#include "zv/IParam.h"
#include "zv/ISettings.h"
#include "zv/ITpx3Clusters.h"
#include "zv/ITpx3Pixels.h"
#include "zv/ITpxPixels.h"
#include "zv/IZarvo.h"
#include "zv/IZvPlugin.h"

namespace zv {
class IParamSet;
}

// The name of the capsule, which is also the dotted path PyCapsule_Import takes.
#define ZVPY_INTF_CAPSULE "__main__.__zarvopyintf"

// A core event listener as the binding's event adapter: called with the event's value and
// the user datum.
using ZvPyEventFunc = void (*)(long value, long user);

class IZarvoPyIntf {
public:
    // Lists of new objects, one per vector item, in order (a device as its most specific type).
    virtual PyObject* DevVectToPyObj(const std::vector<zv::IDev*>& items) = 0;
    virtual PyObject* StrVectToPyObj(const std::vector<std::string>& items) = 0;
    virtual PyObject* IParamVectToPyObj(const std::vector<zv::IParam*>& items) = 0;
    virtual PyObject* IPluginVectToPyObj(const std::vector<zv::IPlugin*>& items) = 0;
    virtual PyObject* IDataFilterVectToPyObj(const std::vector<zv::IDataFilter*>& items) = 0;

    // A pixel configuration as its most specific type; None for null.
    virtual PyObject* GetIMpxPixCfg(zv::IMpxPixCfg* pixCfg) = 0;

    // Acquisition and repeat records: create makes a new object with the defaults whose
    // conversion fills the caller's record; get copies the object's attributes into its record
    // and answers its address.
    virtual PyObject* createMpxAcqParams(zv::_MpxAcqParams* record) = 0;
    virtual zv::_MpxAcqParams* getMpxAcqParams(PyObject* object) = 0;
    virtual PyTypeObject* getMpxAcqParamsType() = 0;
    virtual PyObject* createMpxRepeatParams(zv::_MpxRepeatParams* record) = 0;
    virtual zv::_MpxRepeatParams* getMpxRepeatParams(PyObject* object) = 0;
    virtual PyTypeObject* getMpxRepeatParamsType() = 0;

    // The buffer view RefU32Buff; the device-information record inside a DevInfo object.
    virtual PyObject* createRefU32Buff() = 0;
    virtual PyTypeObject* getRefU32BuffType() = 0;
    virtual PyTypeObject* getDevInfoType() = 0;
    virtual zv::_DevInfo* getDevInfo(PyObject* object) = 0;

    // Private interfaces: register consumes one reference to the type (the caller passes one it
    // owns) and keeps it in __main__.__iddict under the identifier; create calls the type
    // registered for the object's getObjectID() with the pointer in a capsule without name, and
    // answers None when none is registered.
    virtual void registerIObject(uint32_t id, PyTypeObject* type) = 0;
    virtual PyObject* createIObject(zv::IObject* object) = 0;

    // List buffers: get<T>Buff makes an array of one element per list item; delete<T>Buff
    // writes it back into the list and frees it (0); the const form frees without writing back.
    virtual char* getCharBuff(PyObject* list) = 0;
    virtual PyTypeObject* getCharBuffType() = 0;
    virtual int deleteCharBuff(PyObject* list, char* buffer) = 0;
    virtual unsigned char* getByteBuff(PyObject* list) = 0;
    virtual PyTypeObject* getByteBuffType() = 0;
    virtual int deleteByteBuff(PyObject* list, unsigned char* buffer) = 0;
    virtual short* getI16Buff(PyObject* list) = 0;
    virtual PyTypeObject* getI16BuffType() = 0;
    virtual int deleteI16Buff(PyObject* list, short* buffer) = 0;
    virtual unsigned short* getU16Buff(PyObject* list) = 0;
    virtual PyTypeObject* getU16BuffType() = 0;
    virtual int deleteU16Buff(PyObject* list, unsigned short* buffer) = 0;
    virtual int* getI32Buff(PyObject* list) = 0;
    virtual PyTypeObject* getI32BuffType() = 0;
    virtual int deleteI32Buff(PyObject* list, int* buffer) = 0;
    virtual unsigned int* getU32Buff(PyObject* list) = 0;
    virtual PyTypeObject* getU32BuffType() = 0;
    virtual int deleteU32Buff(PyObject* list, unsigned int* buffer) = 0;
    virtual long long* getI64Buff(PyObject* list) = 0;
    virtual PyTypeObject* getI64BuffType() = 0;
    virtual int deleteI64Buff(PyObject* list, long long* buffer) = 0;
    virtual double* getDoubleBuff(PyObject* list) = 0;
    virtual PyTypeObject* getDoubleBuffType() = 0;
    virtual int deleteDoubleBuff(PyObject* list, double* buffer) = 0;
    virtual int deleteConstDoubleBuff(PyObject* list, const double* buffer) = 0;

    // Callbacks: the event adapter (null for None) and the plain user datum (the object itself,
    // with one reference that is never given back).
    virtual ZvPyEventFunc getEventFunc(PyObject* function) = 0;
    virtual PyTypeObject* getEventFuncType() = 0;
    virtual long getIntptrtFunc(PyObject* object) = 0;
    virtual PyTypeObject* getIntptrtType() = 0;

    // The core the binding was published for.
    virtual zv::IZarvo* getGlobalIZarvo() = 0;

    // The 45 wrapper types, IString first and IZarvo last: create<X> a new wrapper (None for
    // null), get<X> the pointer inside a wrapper (the caller checks its type first, "O!" with
    // get<X>Type), get<X>Type the type object.
    virtual PyObject* createIString(zv::IString* pointer) = 0;
    virtual zv::IString* getIString(PyObject* object) = 0;
    virtual PyTypeObject* getIStringType() = 0;
    virtual PyObject* createIStrList(zv::IStrList* pointer) = 0;
    virtual zv::IStrList* getIStrList(PyObject* object) = 0;
    virtual PyTypeObject* getIStrListType() = 0;
    virtual PyObject* createIByteBuff(zv::IByteBuff* pointer) = 0;
    virtual zv::IByteBuff* getIByteBuff(PyObject* object) = 0;
    virtual PyTypeObject* getIByteBuffType() = 0;
    virtual PyObject* createIRefByteBuff(zv::IRefByteBuff* pointer) = 0;
    virtual zv::IRefByteBuff* getIRefByteBuff(PyObject* object) = 0;
    virtual PyTypeObject* getIRefByteBuffType() = 0;
    virtual PyObject* createIParam(zv::IParam* pointer) = 0;
    virtual zv::IParam* getIParam(PyObject* object) = 0;
    virtual PyTypeObject* getIParamType() = 0;
    virtual PyObject* createIParamMgr(zv::IParamMgr* pointer) = 0;
    virtual zv::IParamMgr* getIParamMgr(PyObject* object) = 0;
    virtual PyTypeObject* getIParamMgrType() = 0;
    virtual PyObject* createIParamSet(zv::IParamSet* pointer) = 0;
    virtual zv::IParamSet* getIParamSet(PyObject* object) = 0;
    virtual PyTypeObject* getIParamSetType() = 0;
    virtual PyObject* createIMetaData(zv::IMetaData* pointer) = 0;
    virtual zv::IMetaData* getIMetaData(PyObject* object) = 0;
    virtual PyTypeObject* getIMetaDataType() = 0;
    virtual PyObject* createIData(zv::IData* pointer) = 0;
    virtual zv::IData* getIData(PyObject* object) = 0;
    virtual PyTypeObject* getIDataType() = 0;
    virtual PyObject* createIMpxFrame(zv::IMpxFrame* pointer) = 0;
    virtual zv::IMpxFrame* getIMpxFrame(PyObject* object) = 0;
    virtual PyTypeObject* getIMpxFrameType() = 0;
    virtual PyObject* createIMultiMpxFrame(zv::IMultiMpxFrame* pointer) = 0;
    virtual zv::IMultiMpxFrame* getIMultiMpxFrame(PyObject* object) = 0;
    virtual PyTypeObject* getIMultiMpxFrameType() = 0;
    virtual PyObject* createIBinaryMultiMpxFrame(zv::IBinaryMultiMpxFrame* pointer) = 0;
    virtual zv::IBinaryMultiMpxFrame* getIBinaryMultiMpxFrame(PyObject* object) = 0;
    virtual PyTypeObject* getIBinaryMultiMpxFrameType() = 0;
    virtual PyObject* createIFileType(zv::IFileType* pointer) = 0;
    virtual zv::IFileType* getIFileType(PyObject* object) = 0;
    virtual PyTypeObject* getIFileTypeType() = 0;
    virtual PyObject* createIZarvoRawDataFile(zv::IZarvoRawDataFile* pointer) = 0;
    virtual zv::IZarvoRawDataFile* getIZarvoRawDataFile(PyObject* object) = 0;
    virtual PyTypeObject* getIZarvoRawDataFileType() = 0;
    virtual PyObject* createIDataFormat(zv::IDataFormat* pointer) = 0;
    virtual zv::IDataFormat* getIDataFormat(PyObject* object) = 0;
    virtual PyTypeObject* getIDataFormatType() = 0;
    virtual PyObject* createIDataMgr(zv::IDataMgr* pointer) = 0;
    virtual zv::IDataMgr* getIDataMgr(PyObject* object) = 0;
    virtual PyTypeObject* getIDataMgrType() = 0;
    virtual PyObject* createIMenuItem(zv::IMenuItem* pointer) = 0;
    virtual zv::IMenuItem* getIMenuItem(PyObject* object) = 0;
    virtual PyTypeObject* getIMenuItemType() = 0;
    virtual PyObject* createIDataFilter(zv::IDataFilter* pointer) = 0;
    virtual zv::IDataFilter* getIDataFilter(PyObject* object) = 0;
    virtual PyTypeObject* getIDataFilterType() = 0;
    virtual PyObject* createIDataFilterGroup(zv::IDataFilterGroup* pointer) = 0;
    virtual zv::IDataFilterGroup* getIDataFilterGroup(PyObject* object) = 0;
    virtual PyTypeObject* getIDataFilterGroupType() = 0;
    virtual PyObject* createIDataFilterMgr(zv::IDataFilterMgr* pointer) = 0;
    virtual zv::IDataFilterMgr* getIDataFilterMgr(PyObject* object) = 0;
    virtual PyTypeObject* getIDataFilterMgrType() = 0;
    virtual PyObject* createIDev(zv::IDev* pointer) = 0;
    virtual zv::IDev* getIDev(PyObject* object) = 0;
    virtual PyTypeObject* getIDevType() = 0;
    virtual PyObject* createIMpxDacs(zv::IMpxDacs* pointer) = 0;
    virtual zv::IMpxDacs* getIMpxDacs(PyObject* object) = 0;
    virtual PyTypeObject* getIMpxDacsType() = 0;
    virtual PyObject* createIMpxPixCfg(zv::IMpxPixCfg* pointer) = 0;
    virtual zv::IMpxPixCfg* getIMpxPixCfg(PyObject* object) = 0;
    virtual PyTypeObject* getIMpxPixCfgType() = 0;
    virtual PyObject* createIDevMpx(zv::IDevMpx* pointer) = 0;
    virtual zv::IDevMpx* getIDevMpx(PyObject* object) = 0;
    virtual PyTypeObject* getIDevMpxType() = 0;
    virtual PyObject* createIMpx2MxrPixCfg(zv::IMpx2MxrPixCfg* pointer) = 0;
    virtual zv::IMpx2MxrPixCfg* getIMpx2MxrPixCfg(PyObject* object) = 0;
    virtual PyTypeObject* getIMpx2MxrPixCfgType() = 0;
    virtual PyObject* createIMpx2TpxPixCfg(zv::IMpx2TpxPixCfg* pointer) = 0;
    virtual zv::IMpx2TpxPixCfg* getIMpx2TpxPixCfg(PyObject* object) = 0;
    virtual PyTypeObject* getIMpx2TpxPixCfgType() = 0;
    virtual PyObject* createITpxPixels(zv::ITpxPixels* pointer) = 0;
    virtual zv::ITpxPixels* getITpxPixels(PyObject* object) = 0;
    virtual PyTypeObject* getITpxPixelsType() = 0;
    virtual PyObject* createIDevMpx2(zv::IDevMpx2* pointer) = 0;
    virtual zv::IDevMpx2* getIDevMpx2(PyObject* object) = 0;
    virtual PyTypeObject* getIDevMpx2Type() = 0;
    virtual PyObject* createIMpx3PixCfg(zv::IMpx3PixCfg* pointer) = 0;
    virtual zv::IMpx3PixCfg* getIMpx3PixCfg(PyObject* object) = 0;
    virtual PyTypeObject* getIMpx3PixCfgType() = 0;
    virtual PyObject* createIDevMpx3(zv::IDevMpx3* pointer) = 0;
    virtual zv::IDevMpx3* getIDevMpx3(PyObject* object) = 0;
    virtual PyTypeObject* getIDevMpx3Type() = 0;
    virtual PyObject* createITpx3PixCfg(zv::ITpx3PixCfg* pointer) = 0;
    virtual zv::ITpx3PixCfg* getITpx3PixCfg(PyObject* object) = 0;
    virtual PyTypeObject* getITpx3PixCfgType() = 0;
    virtual PyObject* createITpx3Pixels(zv::ITpx3Pixels* pointer) = 0;
    virtual zv::ITpx3Pixels* getITpx3Pixels(PyObject* object) = 0;
    virtual PyTypeObject* getITpx3PixelsType() = 0;
    virtual PyObject* createITpx3Clusters(zv::ITpx3Clusters* pointer) = 0;
    virtual zv::ITpx3Clusters* getITpx3Clusters(PyObject* object) = 0;
    virtual PyTypeObject* getITpx3ClustersType() = 0;
    virtual PyObject* createIDevTpx3(zv::IDevTpx3* pointer) = 0;
    virtual zv::IDevTpx3* getIDevTpx3(PyObject* object) = 0;
    virtual PyTypeObject* getIDevTpx3Type() = 0;
    virtual PyObject* createITpx2PixCfg(zv::ITpx2PixCfg* pointer) = 0;
    virtual zv::ITpx2PixCfg* getITpx2PixCfg(PyObject* object) = 0;
    virtual PyTypeObject* getITpx2PixCfgType() = 0;
    virtual PyObject* createIDevTpx2(zv::IDevTpx2* pointer) = 0;
    virtual zv::IDevTpx2* getIDevTpx2(PyObject* object) = 0;
    virtual PyTypeObject* getIDevTpx2Type() = 0;
    virtual PyObject* createIDevFile(zv::IDevFile* pointer) = 0;
    virtual zv::IDevFile* getIDevFile(PyObject* object) = 0;
    virtual PyTypeObject* getIDevFileType() = 0;
    virtual PyObject* createIDevMotor(zv::IDevMotor* pointer) = 0;
    virtual zv::IDevMotor* getIDevMotor(PyObject* object) = 0;
    virtual PyTypeObject* getIDevMotorType() = 0;
    virtual PyObject* createIDevXray(zv::IDevXray* pointer) = 0;
    virtual zv::IDevXray* getIDevXray(PyObject* object) = 0;
    virtual PyTypeObject* getIDevXrayType() = 0;
    virtual PyObject* createIDevKilovolt(zv::IDevKilovolt* pointer) = 0;
    virtual zv::IDevKilovolt* getIDevKilovolt(PyObject* object) = 0;
    virtual PyTypeObject* getIDevKilovoltType() = 0;
    virtual PyObject* createIPlugin(zv::IPlugin* pointer) = 0;
    virtual zv::IPlugin* getIPlugin(PyObject* object) = 0;
    virtual PyTypeObject* getIPluginType() = 0;
    virtual PyObject* createISettings(zv::ISettings* pointer) = 0;
    virtual zv::ISettings* getISettings(PyObject* object) = 0;
    virtual PyTypeObject* getISettingsType() = 0;
    virtual PyObject* createISettingsBin(zv::ISettingsBin* pointer) = 0;
    virtual zv::ISettingsBin* getISettingsBin(PyObject* object) = 0;
    virtual PyTypeObject* getISettingsBinType() = 0;
    virtual PyObject* createIExtSettings(zv::IExtSettings* pointer) = 0;
    virtual zv::IExtSettings* getIExtSettings(PyObject* object) = 0;
    virtual PyTypeObject* getIExtSettingsType() = 0;
    virtual PyObject* createIZarvo(zv::IZarvo* pointer) = 0;
    virtual zv::IZarvo* getIZarvo(PyObject* object) = 0;
    virtual PyTypeObject* getIZarvoType() = 0;

    // Test-pulse records, as the acquisition record above.
    virtual PyObject* createMpx2TpParams(zv::_Mpx2TpParams* record) = 0;
    virtual zv::_Mpx2TpParams* getMpx2TpParams(PyObject* object) = 0;
    virtual PyTypeObject* getMpx2TpParamsType() = 0;
    virtual PyObject* createMpx3TpParams(zv::_Mpx3TpParams* record) = 0;
    virtual zv::_Mpx3TpParams* getMpx3TpParams(PyObject* object) = 0;
    virtual PyTypeObject* getMpx3TpParamsType() = 0;
    virtual PyObject* createTpx3TpParams(zv::_Tpx3TpParams* record) = 0;
    virtual zv::_Tpx3TpParams* getTpx3TpParams(PyObject* object) = 0;
    virtual PyTypeObject* getTpx3TpParamsType() = 0;

protected:
    // Nobody deletes the table: it lives as long as the library of the binding.
    ~IZarvoPyIntf() = default;
};
