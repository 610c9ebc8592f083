// A test-only extension module for the private-interface modules: recording fakes of the
// nine interfaces, each handed to Python through the binding's createIObject (so that the
// type a wrapper module registered for its object id answers), the calls the fakes were
// given, and the frame script of the simulated hardware library's pixel devices.
#include "zvpy_extension.h"

#include "simlibrary.h"

#include "ibhfilter.h"
#include "idevhelm.h"
#include "iequalization.h"
#include "iffilter.h"
#include "ihuescan.h"
#include "iassaykit.h"
#include "ikavlompx2dev.h"
#include "ipyconsola.h"
#include "itmtmpx2dev.h"
#include "zv/IDev.h"
#include "zv/IMpxFrame.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

// Lets a Python script drive wrapper code against C++ fakes and read back what reached them. The
// script gets a fake from fake() and calls its wrapped methods; a recorded call appends one line
// of text to a shared log and answers a fixed value, and calls() hands the log over and empties
// it. Lines carry the operation's name but not the fake's, so calls to different fakes are told
// apart only by draining the log between them. The import has to obtain the binding interface
// first, because fake() and calls() use it unchecked. set_silent() stands apart: it changes a
// simulated device and touches neither fakes nor log.
IZarvoPyIntf* gZvPyIntf = nullptr;

namespace {

// Grows until calls() empties it, so lines left by an earlier test show up in the next one unless
// they are drained. It has no lock: the fakes append on the thread that calls them.
std::vector<std::string> gCalls;

// The static type of an argument picks the overload and so the form in the log: an int 7 reads 7,
// an unsigned 7 reads 7u. A test can therefore see which type the interface received.
std::string text(int v) { return std::to_string(v); }
std::string text(unsigned v) { return std::to_string(v) + "u"; }
// %g keeps six significant digits and drops trailing zeros: 2.0 reads 2, 0.5 reads 0.5 and
// 1234567.0 reads 1.23457e+06. Expected lines in tests have to be written in that form.
std::string text(double v)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", v);
    return buffer;
}
// Needed as an exact match: without it a bool would be promoted to int and read 1 or 0.
std::string text(bool v) { return v ? "true" : "false"; }
// Only real text gets quotes, so a null pointer (null) differs from the text 'null'. Without this
// overload a text would convert to bool and read true.
std::string text(const char* v) { return v ? std::string("'") + v + "'" : "null"; }
// Shows the device's type, not its identity: a device of type 3 reads dev3, and two devices of one
// type look alike.
std::string text(zv::IDev* v) { return v ? "dev" + std::to_string(v->deviceType()) : "null"; }
// Shows the width only: a frame 256 wide reads frame256 whatever its height.
std::string text(zv::IMpxFrame* v) { return v ? "frame" + std::to_string(v->width()) : "null"; }
std::string text(zv::IString* v) { return v ? "string" : "null"; }

// Builds one line from the arguments in order: setRange on a type 3 device with 0.5 and 2.0 gives
// setRange(dev3,0.5,2), and no arguments give just the name with (). The comma fold runs left to
// right, which is what lets the flag suppress the first comma. A text overload for a further type
// has to stand above this template, or the calls in it may not find it.
template <typename... Args>
void record(const char* name, Args... args)
{
    std::string line = std::string(name) + "(";
    bool first = true;
    ((line += (first ? "" : ",") + text(args), first = false), ...);
    gCalls.push_back(line + ")");
}

// Every int operation answers 7, every bool one true: what the wrappers return is then told
// apart from what they were given.
constexpr int RESULT = 7;

// record() returns nothing, so the comma operator logs the call first and then yields the answer.
// No state is kept: isRunning stays true even after stop, and a loop waiting for it to become
// false would not end.
struct FakeDevhelm : IDevhelm {
    uint32_t getObjectID() override { return OBJECT_ID; }
    const char* getObjectName() override { return "fake"; }
    int showFrame(zv::IDev* d, zv::IMpxFrame* f) override { return record("showFrame", d, f), RESULT; }
    int setOutputFile(zv::IDev* d, const char* n, bool e) override { return record("setOutputFile", d, n, e), RESULT; }
    int setAcqParams(zv::IDev* d, int c, double t) override { return record("setAcqParams", d, c, t), RESULT; }
    int setAcqType(zv::IDev* d, int t) override { return record("setAcqType", d, t), RESULT; }
    int setRepeat(zv::IDev* d, int c, bool e) override { return record("setRepeat", d, c, e), RESULT; }
    int start(zv::IDev* d) override { return record("start", d), RESULT; }
    int stop(zv::IDev* d) override { return record("stop", d), RESULT; }
    bool isRunning(zv::IDev* d) override { return record("isRunning", d), true; }
    int setColorMap(zv::IDev* d, int i) override { return record("setColorMap", d, i), RESULT; }
    int setRange(zv::IDev* d, double a, double b) override { return record("setRange", d, a, b), RESULT; }
    int setWindowAll(zv::IDev* d, int c) override { return record("setWindowAll", d, c), RESULT; }
    int setCurrentSubFrame(zv::IDev* d, int i) override { return record("setCurrentSubFrame", d, i), RESULT; }
    int setAcqMode(zv::IDev* d, int m) override { return record("setAcqMode", d, m), RESULT; }
    // The log keeps the two numbers apart by type: flags 4 and count 2 on a type 3 device read
    // setRepeatFileParams(dev3,4u,2).
    int setRepeatFileParams(zv::IDev* d, unsigned f, int n) override
    {
        return record("setRepeatFileParams", d, f, n), RESULT;
    }
    int setOutputFlags(zv::IDev* d, unsigned f) override { return record("setOutputFlags", d, f), RESULT; }
    int setRefreshParams(zv::IDev* d, bool a, bool b) override { return record("setRefreshParams", d, a, b), RESULT; }
    int lastAcqResult(zv::IDev* d) override { return record("lastAcqResult", d), RESULT; }
    int show(bool v) override { return record("show", v), RESULT; }
};

// The void operations answer nothing, so their log line is the only evidence that the wrapper
// passed them on.
struct FakeEqualization : IEqualization {
    uint32_t getObjectID() override { return OBJECT_ID; }
    const char* getObjectName() override { return "fake"; }
    void showWindow(zv::IDev* d, bool s) override { record("showWindow", d, s); }
    void start(zv::IDev* d) override { record("start", d); }
    void abort(zv::IDev* d) override { record("abort", d); }
    bool isRunning(zv::IDev* d) override { return record("isRunning", d), true; }
    void saveDistribToFile(zv::IDev* d, const char* f) override { record("saveDistribToFile", d, f); }
    void setParameter(zv::IDev* d, const char* n, const char* v) override { record("setParameter", d, n, v); }
    // A device of another kind than Timepix3 stands for one without a window: nothing is written.
    void getResultStr(zv::IDev* d, const char* n, zv::IString* r) const override
    {
        // Logged before the device is looked at, so a test can tell a holder left unwritten from a
        // call that was not made.
        record("getResultStr", d, n, r);
        if (d && d->deviceType() == 3)
            r->set((std::string("result ") + n).c_str());
    }
    // Not recorded. A first text argument "refused" is refused as a wrong value, "busy" as a
    // call that cannot be carried out now, with the operation's name in the reason; anything
    // else is accepted.
    int refusal(zv::IDev*, const char* op, const char* a, const char*, zv::IString* why) const override
    {
        // A null text becomes an empty one, which matches neither keyword and is accepted.
        const std::string first = a ? a : "";
        const int kind = first == "refused" ? RefusedValue : first == "busy" ? RefusedState : CallAccepted;
        // The reason is optional and is left untouched when the call is accepted. For example,
        // operation siStop with first text busy answers RefusedState and the reason "siStop busy".
        if (kind != CallAccepted && why)
            why->set((std::string(op) + " " + first).c_str());
        return kind;
    }
};

// The nine spectral-imaging operations, for either interface.
template <class Base>
struct FakeSpectral : Base {
    // Base depends on the template parameter, so its id has to be qualified; the unqualified name
    // would not be looked up in the base class.
    uint32_t getObjectID() override { return Base::OBJECT_ID; }
    const char* getObjectName() override { return "fake"; }
    int siStart(zv::IDev* d, double a, double m, const char* o, bool p) override
    {
        return record("siStart", d, a, m, o, p), RESULT;
    }
    int siStop(zv::IDev* d) override { return record("siStop", d), RESULT; }
    bool siIsRunning(zv::IDev* d) override { return record("siIsRunning", d), true; }
    int siReplayData(zv::IDev* d, const char* f, const char* o) override { return record("siReplayData", d, f, o), RESULT; }
    int siSaveFrames(zv::IDev* d, const char* f, int fl) override { return record("siSaveFrames", d, f, fl), RESULT; }
    int siSaveSumFrame(zv::IDev* d, const char* f, int z, bool c) override
    {
        return record("siSaveSumFrame", d, f, z, c), RESULT;
    }
    int siSaveSpectra(zv::IDev* d, const char* f) override { return record("siSaveSpectra", d, f), RESULT; }
    int siSetParameters(zv::IDev* d, double a, double b, int n, int s, bool c) override
    {
        return record("siSetParameters", d, a, b, n, s, c), RESULT;
    }
    int siSetMaskNoisyPixels(zv::IDev* d, bool m) override { return record("siSetMaskNoisyPixels", d, m), RESULT; }
};

// The setters only log. After setInterpolateBadPixelsEnabled(false) the matching query still
// answers true, so a test checks the logged argument and not the query.
struct FakeBHFilter : IBHFilter {
    uint32_t getObjectID() override { return OBJECT_ID; }
    const char* getObjectName() override { return "fake"; }
    int addMaskFromFile(const char* p, double t, double a) override { return record("addMaskFromFile", p, t, a), RESULT; }
    int addMaskFromAcqData(double t) override { return record("addMaskFromAcqData", t), RESULT; }
    int removeMask(unsigned i) override { return record("removeMask", i), RESULT; }
    int removeAllMasks() override { return record("removeAllMasks"), RESULT; }
    int loadBadPixelsFromFile(const char* p) override { return record("loadBadPixelsFromFile", p), RESULT; }
    int saveBadPixelsToFile(const char* p) override { return record("saveBadPixelsToFile", p), RESULT; }
    int generateBadPixels() override { return record("generateBadPixels"), RESULT; }
    int interpolateBadPixels(zv::IMpxFrame* f) override { return record("interpolateBadPixels", f), RESULT; }
    void setInterpolateBadPixelsEnabled(bool on) override { record("setInterpolateBadPixelsEnabled", on); }
    bool isInterpolateBadPixelsEnabled() override { return record("isInterpolateBadPixelsEnabled"), true; }
    void setUseZeroPixelsAsBad(bool on) override { record("setUseZeroPixelsAsBad", on); }
    bool isUseZeroPixelsAsBadEnabled() override { return record("isUseZeroPixelsAsBadEnabled"), true; }
};

// As with the other filter, the four switches are not stored and their queries answer true
// whatever was set.
struct FakeFFFilter : IFFFilter {
    uint32_t getObjectID() override { return OBJECT_ID; }
    const char* getObjectName() override { return "fake"; }
    int loadCoefficientsFromFile(const char* f, bool a, int i) override
    {
        return record("loadCoefficientsFromFile", f, a, i), RESULT;
    }
    int saveCoefficientsToFile(const char* f, bool a, int i) override
    {
        return record("saveCoefficientsToFile", f, a, i), RESULT;
    }
    int loadCoefficientsFromAcquisition(bool a, int i) override
    {
        return record("loadCoefficientsFromAcquisition", a, i), RESULT;
    }
    bool interpolateBadAndMaskedPixels() const override { return record("interpolateBadAndMaskedPixels"), true; }
    bool useDeviceMaskForBadPixels() const override { return record("useDeviceMaskForBadPixels"), true; }
    bool useZeroPixelsForBadPixels() const override { return record("useZeroPixelsForBadPixels"), true; }
    bool useFFCoeffsForBadPixels() const override { return record("useFFCoeffsForBadPixels"), true; }
    void setInterpolateBadMaskedPixels(bool on) override { record("setInterpolateBadMaskedPixels", on); }
    void setUseDeviceMaskForBadPixels(bool on) override { record("setUseDeviceMaskForBadPixels", on); }
    void setUseZeroPixelsForBadPixels(bool on) override { record("setUseZeroPixelsForBadPixels", on); }
    void setUseFFCoeffsForBadPixels(bool on) override { record("setUseFFCoeffsForBadPixels", on); }
    int loadBadPixelMaskFromFile(const char* f, bool a) override { return record("loadBadPixelMaskFromFile", f, a), RESULT; }
};

// Separates bytes with spaces, since commas already separate arguments: 1, 2, 255 gives [1 2 255].
// A count of zero gives [] without reading the data, so the pointer may then be null.
std::string bytes(const unsigned char* data, size_t count)
{
    std::string line = "[";
    for (size_t i = 0; i < count; ++i)
        line += (i ? " " : "") + std::to_string(data[i]);
    return line + "]";
}

// Sends nothing: records what it was given and answers as a board would, the command's
// acknowledgement, the data asked for (200, 201, ...) and the data acknowledgement.
struct FakeTammet : HwTammet::ITmtMpx2Dev {
    uint32_t getObjectID() override { return kObjectId; }
    const char* getObjectName() override { return "fake"; }
    double getADCValue(uint32_t channel, bool scaled) override
    {
        // The cast picks the unsigned overload whatever type uint32_t stands for on the platform.
        record("getADCValue", static_cast<unsigned>(channel), scaled);
        // Two different answers show that the scaled flag arrived as well as being logged.
        return scaled ? 1.25 : 1024.0;
    }
    int sendTammetCommand(uint8_t cmd, const unsigned char params[3], const unsigned char* out, size_t outLength,
                          unsigned char* ack, unsigned char* in, size_t inLength, unsigned char* completion,
                          double timeout) override
    {
        // Built by hand because record() cannot know a buffer's length. Command 5 with parameters
        // 1, 2, 3, no output and timeout 0.5 reads sendTammetCommand(5,[1 2 3],[],0.5). The length
        // asked for is not logged; it shows in the data returned.
        gCalls.push_back("sendTammetCommand(" + std::to_string(cmd) + "," + bytes(params, 3) + "," +
                         bytes(out, outLength) + "," + text(timeout) + ")");
        // Three bytes are written to both buffers on every call, so neither may be null or
        // shorter. Command 5 gives the acknowledgement 5, 6, 7 and the completion 240, 241, 242,
        // so swapped buffers show up.
        for (int i = 0; i < 3; ++i) {
            ack[i] = static_cast<unsigned char>(cmd + i);
            completion[i] = static_cast<unsigned char>(0xF0 + i);
        }
        // The cast wraps past 255, so byte 56 is 0 again. With a length of zero the buffer is not
        // touched.
        for (size_t i = 0; i < inLength; ++i)
            in[i] = static_cast<unsigned char>(200 + i);
        // Answers 0 here instead of RESULT.
        return 0;
    }
};

struct FakeKavlo : IKavloMpx2Dev {
    uint32_t getObjectID() override { return OBJECT_ID; }
    const char* getObjectName() override { return "fake"; }
    int sendCmdAndWaitForResp(char cmd, char* indata, uint32_t insize, char* outdata, uint32_t outsize,
                              double timeout) override
    {
        // Plain char may be signed, so command and input go through unsigned char: 0x90 reads 144
        // and not -112. Command 16 with input 1, 2, an output size of 4 and timeout 1.0 reads
        // sendCmdAndWaitForResp(16,[1 2],4,1).
        gCalls.push_back("sendCmdAndWaitForResp(" + std::to_string(static_cast<unsigned char>(cmd)) + "," +
                         bytes(reinterpret_cast<unsigned char*>(indata), insize) + "," + std::to_string(outsize) + "," +
                         text(timeout) + ")");
        // Counts down from 250 (250, 249, 248), so the reply cannot be mistaken for an echo of a
        // rising input. These bytes are negative where char is signed, which tests that the
        // wrapper hands them on as bytes.
        for (uint32_t i = 0; i < outsize; ++i)
            outdata[i] = static_cast<char>(250 - i);
        return RESULT;
    }
};

struct FakePyconsola : IPyconsola {
    uint32_t getObjectID() override { return PYCONSOLA_OBJECT_ID; }
    const char* getObjectName() override { return "fake"; }
    // Waits, as the plug-in waits for its GUI thread, for a thread that needs the interpreter
    // lock: a wrapper that kept the lock during the call would never return.
    int showWindow() override
    {
        // Runs while the wrapper is expected to have released the interpreter lock, so neither
        // record() nor anything else in this method may use Python objects.
        record("showWindow");
        std::thread needsLock([] {
            PyGILState_STATE state = PyGILState_Ensure();
            PyGILState_Release(state);
        });
        // Returns only once the helper thread has held the lock, so a wrapper that keeps it shows
        // up as a hang and not as a failed check. Only showWindow tests this; the two run
        // operations merely log.
        needsLock.join();
        return RESULT;
    }
    int runScript(const char* p) override { return record("runScript", p), RESULT; }
    int runZipModule(const char* p) override { return record("runZipModule", p), RESULT; }
};

// One static instance per kind: asking twice gives the same object, and it stays alive until the
// process ends, so a Python object may keep pointing to it. An unknown kind gives null, which
// fake() turns into a ValueError.
zv::IObject* fakeOf(const std::string& kind)
{
    static FakeDevhelm devhelm;
    static FakeEqualization equalization;
    static FakeSpectral<IHuescan> huescan;
    static FakeSpectral<IAssaykit> assaykit;
    static FakeBHFilter bh;
    static FakeFFFilter ff;
    static FakeTammet tammet;
    static FakeKavlo kavlo;
    static FakePyconsola pyconsola;
    if (kind == "devhelm")
        return &devhelm;
    if (kind == "equalization")
        return &equalization;
    if (kind == "huescan")
        return &huescan;
    if (kind == "assaykit")
        return &assaykit;
    if (kind == "bh")
        return &bh;
    if (kind == "ff")
        return &ff;
    if (kind == "tammet")
        return static_cast<HwTammet::ITmtMpx2Dev*>(&tammet);
    if (kind == "kavlo")
        return &kavlo;
    if (kind == "pyconsola")
        return &pyconsola;
    return nullptr;
}

// fake(kind): the fake's Python object as the binding's createIObject makes it (None when no
// module registered its object id).
PyObject* fake(PyObject*, PyObject* args)
{
    const char* kind = nullptr;
    if (!PyArg_ParseTuple(args, "s", &kind))
        return nullptr;
    zv::IObject* object = fakeOf(kind);
    if (!object) {
        PyErr_Format(PyExc_ValueError, "no fake %s", kind);
        return nullptr;
    }
    return gZvPyIntf->createIObject(object);
}

// calls(): what the fakes were asked since the last call, in order.
PyObject* calls(PyObject*, PyObject*)
{
    // The list has to be made before the log is cleared, or it would come out empty.
    PyObject* list = gZvPyIntf->StrVectToPyObj(gCalls);
    gCalls.clear();
    return list;
}

// set_silent(libraryPath, item): the n-th declared device of the simulated library (from 0)
// never reports the end of an acquisition, not even after a stop.
PyObject* set_silent(PyObject*, PyObject* args)
{
    const char* path = nullptr;
    unsigned int item = 0;
    if (!PyArg_ParseTuple(args, "sI", &path, &item))
        return nullptr;
    simhw::ISimHwLib* lib = simLibrary(path);
    // A null return requires a Python exception to be set, so this relies on simLibrary having
    // raised one.
    if (!lib)
        return nullptr;
    // Declared devices have consecutive serials: item 0 is the first serial itself, item 2 the one
    // two above it.
    const uint32_t serial = simhw::DECLARED_FIRST_SERIAL + item;
    simhw::ISimDev* dev = lib->device(serial);
    // An unknown serial and a device without a pixel setup end in the same ValueError.
    if (!dev || !dev->pixelSetup()) {
        PyErr_Format(PyExc_ValueError, "no simulated pixel device %u", serial);
        return nullptr;
    }
    // Stays in the device's script; nothing in this module sets it back, so later tests on the
    // same device are affected too.
    dev->pixelSetup()->script.end = simhw::AcqScript::End::Silent;
    Py_RETURN_NONE;
}

// Python keeps pointers into this table, so it must outlive the module; the null entry marks its
// end.
PyMethodDef functions[] = {
    {"fake", fake, METH_VARARGS, "fake(kind)"},
    {"calls", calls, METH_NOARGS, "calls()"},
    {"set_silent", set_silent, METH_VARARGS, "set_silent(libraryPath, item)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef makeModuleDef()
{
    PyModuleDef def{};
    def.m_base = PyModuleDef_HEAD_INIT;
    def.m_name = "pyprivtest";
    def.m_doc = "Recording fakes of the private interfaces";
    // -1 tells Python that the module keeps its state in globals, here the log and the interface
    // pointer, and so does not support sub-interpreters.
    def.m_size = -1;
    def.m_methods = functions;
    return def;
}

// Needs static lifetime, because the module object goes on referring to it after the import.
PyModuleDef moduleDef = makeModuleDef();

} // namespace

PyMODINIT_FUNC PyInit_pyprivtest()
{
    gZvPyIntf = zvpyImportIntf("pyprivtest");
    // Without the interface the import itself fails, so no script can reach a function that would
    // use the null pointer.
    return gZvPyIntf ? PyModule_Create(&moduleDef) : nullptr;
}
