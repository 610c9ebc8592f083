// A test-only extension module that puts the FTDI chip simulator under a Python process: its
// library is loaded with this module, which the script imports with RTLD_GLOBAL before the
// core starts, so that a hardware library the core loads later calls the simulator's ftdi_*
// functions. plug_ostrel puts a Tammet readout with the ostrel-family firmware on the bus.
#include <Python.h>

#include "ftdisim.h"
#include "ostrelboard.h"

#include <memory>
#include <vector>

namespace {

std::vector<std::shared_ptr<ftdisim::Chip>> gChips;

// plug_ostrel(description, adcChannel, adcValue): a serial-firmware board whose ADC channel
// reads the value.
PyObject* plug_ostrel(PyObject*, PyObject* args)
{
    const char* description = nullptr;
    unsigned int channel = 0;
    unsigned int value = 0;
    if (!PyArg_ParseTuple(args, "sII", &description, &channel, &value))
        return nullptr;
    auto board = std::make_shared<ftdisim::OstrelBoard>(false);
    if (channel >= board->adc.size()) {
        PyErr_Format(PyExc_ValueError, "no ADC channel %u", channel);
        return nullptr;
    }
    board->adc[channel] = static_cast<uint16_t>(value);
    auto chip = std::make_shared<ftdisim::Chip>(0x0403, 0x6010, description);
    chip->setHandler(board);
    ftdisim::plug(chip);
    gChips.push_back(chip);
    Py_RETURN_NONE;
}

PyMethodDef functions[] = {
    {"plug_ostrel", plug_ostrel, METH_VARARGS, "plug_ostrel(description, adcChannel, adcValue)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef makeModuleDef()
{
    PyModuleDef def{};
    def.m_base = PyModuleDef_HEAD_INIT;
    def.m_name = "pyftdisimtest";
    def.m_doc = "The FTDI chip simulator under a Python process";
    def.m_size = -1;
    def.m_methods = functions;
    return def;
}

PyModuleDef moduleDef = makeModuleDef();

} // namespace

PyMODINIT_FUNC PyInit_pyftdisimtest()
{
    return PyModule_Create(&moduleDef);
}
