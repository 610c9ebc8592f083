// Writes the API listing of the script editor's Function List from the core binding itself:
// one block per binding type (its methods in the binding's order) and one line per named
// constant, so that the listing never drifts from what scripts can call.
#include "apilistformat.h"

#include "zvpy_constants.h"
#include "zvpy_intf.h"
#include "zvpy_zarvo.h"

#include <Python.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <utility>
#include <vector>

// The interpreter keeps its memory until the process ends: not a leak of this program (the
// sanitizer build runs it at build time).
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libpython3\n";
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: makeapilist OUTPUT\n";
        return 2;
    }
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        std::cerr << "makeapilist: the interpreter does not start\n";
        return 1;
    }
    zvpy::zvpy_initialize_zarvo_types();
    zvpy::zvpy_publishIntf();
    PyObject* main = PyImport_AddModule("__main__");
    PyObject* capsule = main ? PyObject_GetAttrString(main, "__zarvopyintf") : nullptr;
    auto* intf = capsule ? static_cast<IZarvoPyIntf*>(PyCapsule_GetPointer(capsule, ZVPY_INTF_CAPSULE)) : nullptr;
    if (!intf) {
        PyErr_Print();
        std::cerr << "makeapilist: no binding table\n";
        return 1;
    }
    const std::vector<std::pair<const char*, PyTypeObject* (IZarvoPyIntf::*)()>> types = {
        {"IString", &IZarvoPyIntf::getIStringType},
        {"IStrList", &IZarvoPyIntf::getIStrListType},
        {"IByteBuff", &IZarvoPyIntf::getIByteBuffType},
        {"IRefByteBuff", &IZarvoPyIntf::getIRefByteBuffType},
        {"IParam", &IZarvoPyIntf::getIParamType},
        {"IParamMgr", &IZarvoPyIntf::getIParamMgrType},
        {"IParamSet", &IZarvoPyIntf::getIParamSetType},
        {"IMetaData", &IZarvoPyIntf::getIMetaDataType},
        {"IData", &IZarvoPyIntf::getIDataType},
        {"IMpxFrame", &IZarvoPyIntf::getIMpxFrameType},
        {"IMultiMpxFrame", &IZarvoPyIntf::getIMultiMpxFrameType},
        {"IBinaryMultiMpxFrame", &IZarvoPyIntf::getIBinaryMultiMpxFrameType},
        {"IFileType", &IZarvoPyIntf::getIFileTypeType},
        {"IZarvoRawDataFile", &IZarvoPyIntf::getIZarvoRawDataFileType},
        {"IDataFormat", &IZarvoPyIntf::getIDataFormatType},
        {"IDataMgr", &IZarvoPyIntf::getIDataMgrType},
        {"IMenuItem", &IZarvoPyIntf::getIMenuItemType},
        {"IDataFilter", &IZarvoPyIntf::getIDataFilterType},
        {"IDataFilterGroup", &IZarvoPyIntf::getIDataFilterGroupType},
        {"IDataFilterMgr", &IZarvoPyIntf::getIDataFilterMgrType},
        {"IDev", &IZarvoPyIntf::getIDevType},
        {"IMpxDacs", &IZarvoPyIntf::getIMpxDacsType},
        {"IMpxPixCfg", &IZarvoPyIntf::getIMpxPixCfgType},
        {"IDevMpx", &IZarvoPyIntf::getIDevMpxType},
        {"IMpx2MxrPixCfg", &IZarvoPyIntf::getIMpx2MxrPixCfgType},
        {"IMpx2TpxPixCfg", &IZarvoPyIntf::getIMpx2TpxPixCfgType},
        {"ITpxPixels", &IZarvoPyIntf::getITpxPixelsType},
        {"IDevMpx2", &IZarvoPyIntf::getIDevMpx2Type},
        {"IMpx3PixCfg", &IZarvoPyIntf::getIMpx3PixCfgType},
        {"IDevMpx3", &IZarvoPyIntf::getIDevMpx3Type},
        {"ITpx3PixCfg", &IZarvoPyIntf::getITpx3PixCfgType},
        {"ITpx3Pixels", &IZarvoPyIntf::getITpx3PixelsType},
        {"ITpx3Clusters", &IZarvoPyIntf::getITpx3ClustersType},
        {"IDevTpx3", &IZarvoPyIntf::getIDevTpx3Type},
        {"ITpx2PixCfg", &IZarvoPyIntf::getITpx2PixCfgType},
        {"IDevTpx2", &IZarvoPyIntf::getIDevTpx2Type},
        {"IDevFile", &IZarvoPyIntf::getIDevFileType},
        {"IDevMotor", &IZarvoPyIntf::getIDevMotorType},
        {"IDevXray", &IZarvoPyIntf::getIDevXrayType},
        {"IDevKilovolt", &IZarvoPyIntf::getIDevKilovoltType},
        {"IPlugin", &IZarvoPyIntf::getIPluginType},
        {"ISettings", &IZarvoPyIntf::getISettingsType},
        {"ISettingsBin", &IZarvoPyIntf::getISettingsBinType},
        {"IExtSettings", &IZarvoPyIntf::getIExtSettingsType},
        {"IZarvo", &IZarvoPyIntf::getIZarvoType},
    };
    std::string text;
    for (const auto& [name, getter] : types) {
        PyTypeObject* type = (intf->*getter)();
        if (!type) {
            PyErr_Print();
            std::cerr << "makeapilist: no type " << name << "\n";
            return 1;
        }
        text += std::string(name) + "\n";
        for (PyMethodDef* m = type->tp_methods; m && m->ml_name; ++m)
            text += "  " + apilist::methodLine(m->ml_name, m->ml_doc ? m->ml_doc : "") + "\n";
        text += "\n";
    }
    for (size_t i = 0; i < zvpy::kConstantCount; ++i) {
        const zvpy::Constant& c = zvpy::kConstants[i];
        text += apilist::constantLine(c.name, c.value, c.text) + "\n";
    }
    const std::string temp = std::string(argv[1]) + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.good()) {
            std::cerr << "makeapilist: cannot write " << temp << "\n";
            return 1;
        }
    }
    if (std::rename(temp.c_str(), argv[1]) != 0) {
        std::cerr << "makeapilist: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
