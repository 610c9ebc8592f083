// Lists standing for native arrays, views of core memory (RefU32Buff, RefI16Buff,
// RefDoubleBuff) and the record types with attributes (DevInfo and the acquisition, repeat,
// test-pulse and Timepix2 settings records). Everything here runs with the GIL held.
#pragma once

#include "zvpy_wrapper.h"

#include "zv/IDev.h"
#include "zv/IDevMpx.h"
#include "zv/IDevMpx2.h"
#include "zv/IDevMpx3.h"
#include "zv/IDevTpx2.h"
#include "zv/IDevTpx3.h"
#include "zv/IHwDevTpx2.h"

namespace zvpy {

// ---- list buffers -------------------------------------------------------------------------
// get<T>Buff: a new array with one element per list item (the low bits of each int, or the
// float); a list item that is not a number raises TypeError naming its index.
// delete<T>Buff: writes the array back into the list item by item and frees it; 0.
char* getCharBuff(PyObject* list);
PyTypeObject* getCharBuffType();
int deleteCharBuff(PyObject* list, char* array);
unsigned char* getByteBuff(PyObject* list);
PyTypeObject* getByteBuffType();
int deleteByteBuff(PyObject* list, unsigned char* array);
short* getI16Buff(PyObject* list);
PyTypeObject* getI16BuffType();
int deleteI16Buff(PyObject* list, short* array);
unsigned short* getU16Buff(PyObject* list);
PyTypeObject* getU16BuffType();
int deleteU16Buff(PyObject* list, unsigned short* array);
int* getI32Buff(PyObject* list);
PyTypeObject* getI32BuffType();
int deleteI32Buff(PyObject* list, int* array);
unsigned int* getU32Buff(PyObject* list);
PyTypeObject* getU32BuffType();
int deleteU32Buff(PyObject* list, unsigned int* array);
long long* getI64Buff(PyObject* list);
PyTypeObject* getI64BuffType();
int deleteI64Buff(PyObject* list, long long* array);
double* getDoubleBuff(PyObject* list);
PyTypeObject* getDoubleBuffType();
int deleteDoubleBuff(PyObject* list, double* array);
// Frees a read-only array without writing back.
int deleteConstDoubleBuff(PyObject* list, const double* array);

// ---- buffer views -------------------------------------------------------------------------
PyObject* createRefU32Buff();
PyTypeObject* getRefU32BuffType();
PyTypeObject* getRefI16BuffType();
PyTypeObject* getRefDoubleBuffType();
void initRefBuffTypes();

// ---- records ------------------------------------------------------------------------------
PyTypeObject* getDevInfoType();
void initDevInfoType();
// The record inside the object: what a device writes there is what the attributes show.
zv::_DevInfo* getDevInfo(PyObject* object);

// create<R>: a new object with the defaults whose conversion fills the caller's record.
// get<R>: copies the attributes into the target record and returns its address; a file
// name that is not a str, or a list attribute that is no sequence, raises TypeError.
PyObject* createMpxAcqParams(zv::_MpxAcqParams* record);
zv::_MpxAcqParams* getMpxAcqParams(PyObject* object);
PyTypeObject* getMpxAcqParamsType();
void initMpxAcqParamsType();

PyObject* createMpxRepeatParams(zv::_MpxRepeatParams* record);
zv::_MpxRepeatParams* getMpxRepeatParams(PyObject* object);
PyTypeObject* getMpxRepeatParamsType();
void initMpxRepeatParamsType();

PyObject* createMpx2TpParams(zv::_Mpx2TpParams* record);
zv::_Mpx2TpParams* getMpx2TpParams(PyObject* object);
PyTypeObject* getMpx2TpParamsType();
void initMpx2TpParamsType();

PyObject* createMpx3TpParams(zv::_Mpx3TpParams* record);
zv::_Mpx3TpParams* getMpx3TpParams(PyObject* object);
PyTypeObject* getMpx3TpParamsType();
void initMpx3TpParamsType();

PyObject* createTpx3TpParams(zv::_Tpx3TpParams* record);
zv::_Tpx3TpParams* getTpx3TpParams(PyObject* object);
PyTypeObject* getTpx3TpParamsType();
void initTpx3TpParamsType();

PyObject* createTpx2TpParams(zv::_Tpx2TpParams* record);
zv::_Tpx2TpParams* getTpx2TpParams(PyObject* object);
PyTypeObject* getTpx2TpParamsType();
void initTpx2TpParamsType();

PyObject* createTpx2AdvStg(zv::_Tpx2AdvStg* record);
// Shows the record in the object's attributes (preampOutSel as a new list of 32 ints).
void putTpx2AdvStg(PyObject* object, const zv::_Tpx2AdvStg* record);
zv::_Tpx2AdvStg* getTpx2AdvStg(PyObject* object);
PyTypeObject* getTpx2AdvStgType();
void initTpx2AdvStgType();

} // namespace zvpy
