// The bias-module driver over a scripted module that keeps the last mode it was set to and
// answers for it (range, firmware, calibration date, sense, its known sequence), with seeded
// failures: a refused write of one command, a failed read, a module that says nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "biasmod.h"

namespace {

std::string hex(const uint8_t* bytes, size_t n)
{
    std::string text;
    // Four characters hold the longest piece: a space, two digits and the terminating zero.
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        text += buf;
    }
    return text;
}

// Only the transport and the two log hooks are replaced, so framing, decoding and error handling
// are those of BiasMod. A frame carries the command in byte 1 and its data in bytes 2 to 5; an
// answer carries the mode, the status and four data bytes.
struct ScriptedModule : BiasMod {
    // What the module answers in each mode: two 16-bit values, or the four bytes of the
    // known sequence.
    uint16_t values[5][2] = {{1234, 56}, {100, 1000}, {2021, 0x0C05}, {2019, 0x1F0A}, {0, 0}};
    // Matches what the driver looks for, so a module counts as connected until a test changes a
    // byte.
    uint8_t sequence[4] = {kKnownSequence[0], kKnownSequence[1], kKnownSequence[2], kKnownSequence[3]};
    uint8_t status = 0;
    // Frame bytes range from 0 to 255, so -1 matches none of them and leaves the failure switched
    // off.
    int failWriteOf = -1;       // command number whose write fails
    int failWriteOfMode = -1;   // SetMode with this mode fails
    bool failRead = false;
    bool silent = false;        // readData succeeds without answering

    // Stays in force until the next accepted SetMode and decides what every later read answers.
    uint8_t mode = 0;
    std::vector<std::string> frames;   // every frame written, as hex
    std::vector<std::string> commands; // logCommand lines
    std::vector<std::string> debug;    // logDbg lines

    int writeData(const uint8_t* frame) override
    {
        // The refusal comes before anything is stored: frames lists accepted writes only, and a
        // refused SetMode leaves the old mode. The value -3 differs from the driver's own -1 and
        // -2, so a test can tell when it is passed through.
        if (frame[1] == failWriteOf || (frame[1] == CmdSetMode && frame[2] == failWriteOfMode))
            return -3;
        frames.push_back(hex(frame, 6));
        if (frame[1] == CmdSetMode)
            mode = frame[2];
        return 0;
    }
    int readData(uint8_t* answer) override
    {
        if (failRead)
            return -1;
        if (silent)
            return 0;
        answer[0] = mode;
        answer[1] = status;
        // The known sequence is mode 5, one past the last row of values, so it is handled first
        // and the check below keeps the index within the five rows.
        if (mode == ModeKnownSeq) {
            for (int i = 0; i < 4; ++i)
                answer[2 + i] = sequence[i];
        } else if (mode < 5) {
            // Words go out low byte first: 1234 is 0x04D2 and is sent as D2 04.
            answer[2] = static_cast<uint8_t>(values[mode][0]);
            answer[3] = static_cast<uint8_t>(values[mode][0] >> 8);
            answer[4] = static_cast<uint8_t>(values[mode][1]);
            answer[5] = static_cast<uint8_t>(values[mode][1] >> 8);
        }
        return 0;
    }
    void logCommand(const char* text) override { commands.push_back(text); }
    void logDbg(const char* text) override { debug.push_back(text); }
};

TEST(BiasMod, VoltsAndPulseCommandsFrameTheirData)
{
    struct Case {
        const char* what;
        int (*send)(BiasMod&);
        const char* frame;
        const char* logLine;
    };
    // Voltages are sent as tenths cut toward zero: 50.07 becomes 500, or 0x01F4, sent as F4 01,
    // and -1.5 becomes -15, sent as F1 FF. A null log line means the command must not reach
    // logCommand.
    const Case cases[] = {
        {"50.07 V", [](BiasMod& m) { return m.setVolts(50.07); }, "AA 02 F4 01 00 00", "Bias set volts = 50.070000"},
        {"-1.5 V", [](BiasMod& m) { return m.setVolts(-1.5); }, "AA 02 F1 FF 00 00", "Bias set volts = -1.500000"},
        {"0 V", [](BiasMod& m) { return m.setVolts(0.0); }, "AA 02 00 00 00 00", "Bias set volts = 0.000000"},
        {"pulse", [](BiasMod& m) { return m.setPulse(0x1234, 7); }, "AA 05 34 12 07 00",
         "Bias Set pulse pulseSample = 4660, pulseIndex = 7"},
        {"write pulse", [](BiasMod& m) { return m.writePulse(12.39, 300); }, "AA 06 7B 00 2C 01",
         "Bias Write pulse sampleValue = 12.390000, sampleDelayMs = 300"},
        {"run pulse", [](BiasMod& m) { return m.runPulse(3); }, "AA 07 03 00 00 00", "Bias run pulse = 3"},
        {"load enable", [](BiasMod& m) { return m.loadEnable(0x02); }, "AA 08 02 00 00 00", "Bias load enable = 1"},
        {"load disable", [](BiasMod& m) { return m.loadEnable(0); }, "AA 08 00 00 00 00", "Bias load enable = 0"},
        {"raw", [](BiasMod& m) { return m.setRaw(0x80); }, "AA 01 80 00 00 00", nullptr},
        {"flag raw", [](BiasMod& m) { return m.setFlagRaw(1); }, "AA 03 01 00 00 00", nullptr},
        {"unknown command", [](BiasMod& m) { return m.sendCommand(12, 1, 2, 3, 4); }, "AA 0C 01 02 03 04", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new module for each case, so that exactly one frame and at most one log line can be
        // there.
        ScriptedModule m;
        EXPECT_EQ(c.send(m), 0);
        EXPECT_EQ(m.frames, std::vector<std::string>{c.frame});
        if (c.logLine)
            EXPECT_EQ(m.commands, std::vector<std::string>{c.logLine});
        else
            EXPECT_TRUE(m.commands.empty());
    }
    // The debug log, unlike the command log, also takes raw commands; a number without a name
    // leaves the name empty.
    ScriptedModule m;
    m.setVolts(50.07);
    m.sendCommand(12, 1, 2, 3, 4);
    EXPECT_EQ(m.debug, (std::vector<std::string>{"CMD  [CMD=02, DATA=F4 01 00 00] (cmd=SetVolts)",
                                                 "CMD  [CMD=0C, DATA=01 02 03 04] (cmd=)"}));
}

TEST(BiasMod, InitializeReadsWhatTheModuleAnswersForEachMode)
{
    ScriptedModule m;
    EXPECT_EQ(m.initialize(), 0);
    EXPECT_TRUE(m.connected);
    // The first word is the year and the second packs day and month: 0x0C05 is day 12, month 5.
    EXPECT_EQ(m.firmware, "Firmware 12.05.2021");
    EXPECT_EQ(m.calibDate, "CalibDate 31.10.2019");
    // Range words are tenths as well, so 100 and 1000 read as 10.0 and 100.0.
    EXPECT_DOUBLE_EQ(m.rangeMin, 10.0);
    EXPECT_DOUBLE_EQ(m.rangeMax, 100.0);
    // Each read sets its mode, then asks for the answer; the flags are cleared last.
    EXPECT_EQ(m.frames, (std::vector<std::string>{"AA 04 05 00 00 00", "AA 00 00 00 00 00", "AA 04 02 00 00 00",
                                                  "AA 00 00 00 00 00", "AA 04 03 00 00 00", "AA 00 00 00 00 00",
                                                  "AA 04 01 00 00 00", "AA 00 00 00 00 00", "AA 03 00 00 00 00"}));
    EXPECT_EQ(m.commands, (std::vector<std::string>{"Bias check if connected", "Bias read firmware",
                                                    "Bias read calib date", "Bias read range"}));
    // Each read logs three lines, two commands and then the response, which puts the responses at
    // indexes 2, 5 and so on. The known sequence is printed as four bytes, other modes as two
    // words.
    EXPECT_EQ(m.debug[2], "RESP [MOD=05, STATUS=00 DATA=42 49 41 53] (mod=KnownSeq, status=[])");
    EXPECT_EQ(m.debug[5], "RESP [MOD=02, STATUS=00 DATA=07E5 0C05] (mod=Firmware, status=[])");

    // The status accompanies every answer without blocking it: the sense values are still taken
    // while two bits are set.
    m.status = 0x03;
    m.updateSense();
    EXPECT_DOUBLE_EQ(m.senseVolts, 123.4);
    EXPECT_DOUBLE_EQ(m.senseCurrent, 5.6);
    EXPECT_EQ(m.commands.back(), "Bias read sense");
    EXPECT_EQ(m.debug.back(), "RESP [MOD=00, STATUS=03 DATA=04D2 0038] (mod=Default, status=[BadCmd PolarityNeg ])");
}

TEST(BiasMod, FailuresAndSilence)
{
    struct Result {
        int initialize;
        bool connected;
        std::string firmware, calibDate;
        double minimum, maximum;
        bool flagsCleared;
        bool operator==(const Result&) const = default;
    };
    struct Case {
        const char* what;
        void (*seed)(ScriptedModule&);
        Result expected;
    };
    // A refused mode gives -1 and a failed answer -2. When only the range is refused, what was
    // read before it is kept. A wrong sequence clears connected but is no error, and the remaining
    // reads still take place.
    const Case cases[] = {
        {"reads fail", [](ScriptedModule& m) { m.failRead = true; }, {-2, false, "", "", 0.0, 0.0, true}},
        {"range mode refused", [](ScriptedModule& m) { m.failWriteOfMode = BiasMod::ModeRange; },
         {-1, true, "Firmware 12.05.2021", "CalibDate 31.10.2019", 0.0, 0.0, true}},
        {"answer request refused", [](ScriptedModule& m) { m.failWriteOf = BiasMod::CmdNoCmd; },
         {-2, false, "", "", 0.0, 0.0, true}},
        {"every write refused", [](ScriptedModule& m) { m.failWriteOf = BiasMod::CmdSetMode; },
         {-1, false, "", "", 0.0, 0.0, true}},
        {"wrong sequence", [](ScriptedModule& m) { m.sequence[3] = 0; },
         {0, false, "Firmware 12.05.2021", "CalibDate 31.10.2019", 10.0, 100.0, true}},
        // The base's reading: an answer of zeros.
        {"silent module", [](ScriptedModule& m) { m.silent = true; },
         {0, false, "Firmware 00.00.0000", "CalibDate 00.00.0000", 0.0, 0.0, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedModule m;
        c.seed(m);
        Result r;
        r.initialize = m.initialize();
        r.connected = m.connected;
        r.firmware = m.firmware;
        r.calibDate = m.calibDate;
        r.minimum = m.rangeMin;
        r.maximum = m.rangeMax;
        // Compares the last accepted frame, so it holds only if clearing the flags came after all
        // the reads, even the failed ones.
        r.flagsCleared = !m.frames.empty() && m.frames.back() == "AA 03 00 00 00 00";
        EXPECT_EQ(r, c.expected);
    }
    // A failed command write is returned as it is, without a frame sent.
    ScriptedModule m;
    m.failWriteOf = BiasMod::CmdSetVolts;
    EXPECT_EQ(m.setVolts(10), -3);
    EXPECT_TRUE(m.frames.empty());
    // The value -1 cannot come from a zeroed result, so finding it again shows that the failed
    // read left the output alone.
    double v = -1, i = -1;
    m.failRead = true;
    EXPECT_EQ(m.readSense(&v, &i), -2);
    EXPECT_EQ(v, -1);
    // At this level the read's own -1 comes back, where readSense reports -2.
    EXPECT_EQ(m.readFrame(nullptr, nullptr, nullptr, nullptr), -1);
}

TEST(BiasMod, BaseWithoutATransport)
{
    // The base's own transport reports success and delivers nothing. The range is therefore
    // overwritten with zeros and initialize returns 0, but the known sequence does not match, so
    // the module does not count as connected.
    BiasMod m;
    double minimum = -1, maximum = -1;
    EXPECT_EQ(m.readRange(&minimum, &maximum), 0);
    EXPECT_EQ(minimum, 0.0);
    EXPECT_EQ(maximum, 0.0);
    EXPECT_FALSE(m.checkBiasModuleConnected());
    EXPECT_EQ(m.initialize(), 0);
    EXPECT_FALSE(m.connected);
}

TEST(BiasMod, StatusBitsText)
{
    // Names appear from bit 0 upward, each followed by a space, hence the one before the closing
    // bracket; 0x80 is bit 7, the last name.
    EXPECT_EQ(BiasMod::getStatusBitsString(0x00), "[]");
    EXPECT_EQ(BiasMod::getStatusBitsString(0x03), "[BadCmd PolarityNeg ]");
    EXPECT_EQ(BiasMod::getStatusBitsString(0x80), "[Reserved2 ]");
    EXPECT_EQ(BiasMod::getStatusBitsString(0xFF),
              "[BadCmd PolarityNeg Spark1 RawData LutsErr LoadEnabled Reserved1 Reserved2 ]");
}

} // namespace
