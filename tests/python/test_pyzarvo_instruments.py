"""Instrument devices of the core binding (motor, X-ray source, bias source) and the
host-interface table that pyzarvo publishes as the capsule "__main__.__zarvopyintf".

Each scenario runs in its own /usr/bin/python3 process on the fixture of test_pyzarvo. The
test extension module pyintftest is built like a plug-in's Python module: it reaches the
binding only through the table (taken at import), registers its type "SimDevice" for the
private interface of the simulated hardware library's devices, and plugs instruments into
the simulated library the core has loaded.
"""
import textwrap
import unittest

from test_pyzarvo import SIMHW, ScenarioCase

START = """
import os, __main__
pyzarvo.start(["-i", INI])
z = pyzarvo.zarvo
import pyintftest as ext
SIMHW = %r
SIM_ID = 0x53494d44
BIAS, MOTOR, XRAY, AUX = 14, 11, 12, 13
def fails(call, *args):
    try:
        call(*args)
        return None
    except Exception as e:
        return type(e).__name__
def message(call, *args):
    try:
        call(*args)
        return None
    except Exception as e:
        return "%%s: %%s" %% (type(e).__name__, e)
def first(device_type):
    return [d for d in z.devices() if d.deviceType() == device_type][0]
def methods(obj):
    return [name for name in type(obj).__dict__ if not name.startswith("__")]
def plug():
    for device_type, name, serial in ((BIAS, "HV", 1), (MOTOR, "Axis", 2), (XRAY, "Tube", 3), (AUX, "Probe", 4)):
        assert ext.add_device(SIMHW, device_type, name, serial)
""" % SIMHW

# The device block every device type begins with.
DEVICE_BLOCK = [
    "restartDevice", "deviceType", "deviceInfo", "isBusy", "registerEvent", "unregisterEvent", "fullNameStr",
    "deviceIDStr", "lockDevice", "unlockDevice", "isDeviceLocked", "isConnected", "reconnect", "parameters",
    "loadFactoryConfig", "loadConfigFromFile", "saveConfigToFile", "loadConfigFromSettings", "saveConfigToSettings",
    "defaultConfigFileNameString", "hasDefaultConfig", "userSettings", "privateInterface", "menu", "addMenuItem",
    "removeMenuItem", "lastErrorString", "deviceStatusTextString", "deviceStatus", "sendRawData", "receiveRawData",
    "destroy", "destroyCE", "defaultConfigFileName", "fullName", "deviceID", "lastError", "deviceStatusText"]

# The 45 wrapper types in the order of the table.
WRAPPED = [
    "IString", "IStrList", "IByteBuff", "IRefByteBuff", "IParam", "IParamMgr", "IParamSet", "IMetaData", "IData",
    "IMpxFrame", "IMultiMpxFrame", "IBinaryMultiMpxFrame", "IFileType", "IZarvoRawDataFile", "IDataFormat",
    "IDataMgr", "IMenuItem", "IDataFilter", "IDataFilterGroup", "IDataFilterMgr", "IDev", "IMpxDacs", "IMpxPixCfg",
    "IDevMpx", "IMpx2MxrPixCfg", "IMpx2TpxPixCfg", "ITpxPixels", "IDevMpx2", "IMpx3PixCfg", "IDevMpx3",
    "ITpx3PixCfg", "ITpx3Pixels", "ITpx3Clusters", "IDevTpx3", "ITpx2PixCfg", "IDevTpx2", "IDevFile", "IDevMotor",
    "IDevXray", "IDevKilovolt", "IPlugin", "ISettings", "ISettingsBin", "IExtSettings", "IZarvo"]


def three(name):
    return ["create" + name, "get" + name, "get" + name + "Type"]


# The operations of the table in declaration order.
TABLE = (["DevVectToPyObj", "StrVectToPyObj", "IParamVectToPyObj", "IPluginVectToPyObj", "IDataFilterVectToPyObj",
          "GetIMpxPixCfg"] + three("MpxAcqParams") + three("MpxRepeatParams") +
         ["createRefU32Buff", "getRefU32BuffType", "getDevInfoType", "getDevInfo", "registerIObject", "createIObject"] +
         [op for b in ("Char", "Byte", "I16", "U16", "I32", "U32", "I64", "Double")
          for op in ("get%sBuff" % b, "get%sBuffType" % b, "delete%sBuff" % b)] +
         ["deleteConstDoubleBuff", "getEventFunc", "getEventFuncType", "getIntptrtFunc", "getIntptrtType",
          "getGlobalIZarvo"] +
         [op for name in WRAPPED for op in three(name)] +
         three("Mpx2TpParams") + three("Mpx3TpParams") + three("Tpx3TpParams"))


class InstrumentCase(ScenarioCase):
    def api(self, body, prelude=START):
        return self.scenario(prelude + textwrap.dedent(body))


class MotorTests(InstrumentCase):
    def test_moves_positions_and_name(self):
        r, _ = self.api("""
            plug()
            m = first(MOTOR)
            s = ext.new_string("")
            moves = [m.moveAbsolute(1.5, 2), m.position(), m.moveRelative(0.5, 0), m.position(),
                     m.moveAbsoluteSteps(40, 1), m.positionSteps(), m.moveRelativeSteps(-5, 0), m.positionSteps()]
            stop = [m.stop(), m.setZero(), m.position(), m.positionSteps()]
            sim = m.privateInterface()
            running = [m.isRunning(), sim.setup("running", True), m.isRunning()]
            out(kind=type(m).__name__, names=methods(m), moves=moves, stop=stop, running=running,
                name=[m.motorNameStr(s), ext.string_text(s), m.motorName()],
                as_dev=[type(m.asIDev()).__name__, m.asIDev().deviceType(), m.deviceType(), m.asIDev() is m.asIDev()],
                via_table=[ext.move(m, 7.25), m.position(), ext.device_name(m.asIDev()), fails(ext.device_name, m)],
                calls=sim.calls(), sim=type(sim).__name__,
                bad=[fails(m.moveAbsolute, "x", 1), fails(m.moveAbsoluteSteps, 1.5, 1), fails(m.motorNameStr, "text"),
                     fails(m.moveRelative, 1.0), fails(ext.move, m.asIDev(), 1.0)],
                destroy=m.destroy(), docs=[type(m).__doc__, m.moveAbsolute.__doc__, m.motorNameStr.__doc__],
                exit=pyzarvo.exit())
            """)
        motor = ["motorNameStr", "moveAbsolute", "moveRelative", "moveAbsoluteSteps", "moveRelativeSteps", "stop",
                 "setZero", "position", "positionSteps", "isRunning", "motorName", "asIDev"]
        self.assertEqual(r["kind"], "IDevMotor")
        self.assertEqual(r["names"], DEVICE_BLOCK + motor)
        self.assertEqual(r["moves"], [0, 1.5, 0, 2.0, 0, 40, 0, 35])
        self.assertEqual(r["stop"], [0, 0, 0.0, 0])
        self.assertEqual(r["running"], [0, None, 1])
        self.assertEqual(r["name"], [0, "Axis", "Axis"])
        self.assertEqual(r["as_dev"], ["IDev", 11, 11, False])
        self.assertEqual(r["via_table"], [0, 7.25, ["Axis 2", 11], "TypeError"])
        # Wait 2 reaches the library as true; 0 as false.
        self.assertEqual(r["calls"], ["moveAbsolute 1.5 wait", "moveRelative 0.5", "moveAbsoluteSteps 40 wait",
                                      "moveRelativeSteps -5", "stop", "setZero", "moveAbsolute 7.25 wait"])
        self.assertEqual(r["sim"], "SimDevice")
        self.assertEqual(r["bad"], ["TypeError"] * 5)
        self.assertEqual(r["destroy"], -1026)
        self.assertEqual(r["docs"], ["IDevMotor object", "moveAbsolute(double dest, bool wait)",
                                     "motorNameStr(IString* name)"])
        self.assertEqual(r["exit"], 0)


class XrayTests(InstrumentCase):
    def test_tube_switching_settings_and_monitors(self):
        r, _ = self.api("""
            plug()
            x = first(XRAY)
            on = [x.isXrayOn(), x.turnXrayOn(), x.isXrayOn(), x.turnXrayOff(), x.isXrayOn()]
            sim = x.privateInterface()
            interlock = [x.isInterlockOn(), sim.setup("interlock", False), x.isInterlockOn()]
            out(kind=type(x).__name__, names=methods(x)[38:], count=len(methods(x)), on=on, interlock=interlock,
                set=[x.setVoltage(35.0), x.voltage(), x.setCurrent(120.5), x.current()],
                monitors=[x.voltageMonitor(), x.currentMonitor(), x.status(), x.temperature()],
                limits=[x.minVoltage(), x.maxVoltage(), x.minCurrent(), x.maxCurrent()],
                as_dev=[type(x.asIDev()).__name__, x.asIDev().deviceType()], calls=sim.calls(),
                bad=[fails(x.setVoltage, "high"), fails(x.setCurrent), fails(x.setVoltage, 1.0, 2.0)],
                doc=x.setVoltage.__doc__, exit=pyzarvo.exit())
            """)
        self.assertEqual((r["kind"], r["count"]), ("IDevXray", 55))
        self.assertEqual(r["names"], [
            "turnXrayOn", "turnXrayOff", "setVoltage", "setCurrent", "isXrayOn", "isInterlockOn", "voltage", "current",
            "voltageMonitor", "currentMonitor", "status", "temperature", "minVoltage", "maxVoltage", "minCurrent",
            "maxCurrent", "asIDev"])
        self.assertEqual(r["on"], [0, 0, 1, 0, 0])
        self.assertEqual(r["interlock"], [1, None, 0])
        self.assertEqual(r["set"], [0, 35.0, 0, 120.5])
        self.assertEqual(r["monitors"], [39.5, 99.0, 3, 31.5])
        self.assertEqual(r["limits"], [10.0, 50.0, 1.0, 200.0])
        self.assertEqual(r["as_dev"], ["IDev", 12])
        self.assertEqual(r["calls"], ["turnXrayOn", "turnXrayOff", "setVoltage 35", "setCurrent 120.5"])
        self.assertEqual(r["bad"], ["TypeError"] * 3)
        self.assertEqual(r["doc"], "setVoltage(double voltage)")


class KilovoltTests(InstrumentCase):
    def test_channels_sense_limits_and_refresh(self):
        r, _ = self.api("""
            plug()
            k = first(BIAS)
            s = ext.new_string("")
            sim = k.privateInterface()
            refresh = [k.isSensorRefreshSupported(), k.doSensorRefresh(), k.sensorRefreshString(s), ext.string_text(s),
                       k.sensorRefresh(), k.setSensorRefresh("1,2;3,4"), k.sensorRefresh()]
            count = [k.count(), type(k.count()).__name__]
            sim.setup("channels", 3)
            count.append(k.count())
            sim.setup("refreshText", "")
            out(kind=type(k).__name__, names=methods(k)[38:], count=count, refresh=refresh,
                set=[k.setVoltage(1, 150.0), k.voltage(1), k.voltage(0)],
                sense=[k.voltageSense(1), k.currentSense(1)],
                limits=[k.minVoltage(0), k.maxVoltage(0), k.minVoltage(1), k.maxVoltage(1)],
                polarity=k.getPolarity(), empty=k.sensorRefresh(),
                as_dev=[type(k.asIDev()).__name__, k.asIDev().deviceType()], calls=sim.calls(),
                bad=[fails(k.voltage, 1.0), fails(k.setVoltage, 0), fails(k.sensorRefreshString, "x"),
                     fails(k.setSensorRefresh, 5), fails(k.minVoltage)],
                docs=[k.setVoltage.__doc__, k.setSensorRefresh.__doc__], exit=pyzarvo.exit())
            """)
        self.assertEqual(r["kind"], "IDevKilovolt")
        self.assertEqual(r["names"], [
            "setVoltage", "voltage", "count", "voltageSense", "currentSense", "minVoltage", "maxVoltage",
            "isSensorRefreshSupported", "doSensorRefresh", "sensorRefreshString", "setSensorRefresh", "getPolarity",
            "asIDev", "sensorRefresh"])
        self.assertEqual(r["count"], [2, "int", 3])
        self.assertEqual(r["refresh"], [1, 0, 0, "0,0;5,1", "0,0;5,1", 0, "1,2;3,4"])
        self.assertEqual(r["set"], [0, 150.0, 0.0])
        self.assertEqual(r["sense"], [13.5, 1.25])
        self.assertEqual(r["limits"], [-500.0, 0.0, 0.0, 500.0])
        self.assertEqual(r["polarity"], -1)
        # A source that writes no description gives an empty str.
        self.assertEqual(r["empty"], "")
        self.assertEqual(r["as_dev"], ["IDev", 14])
        self.assertEqual(r["calls"], ["doSensorRefresh", "setSensorRefresh 1,2;3,4", "setVoltage 1 150"])
        self.assertEqual(r["bad"], ["TypeError"] * 5)
        self.assertEqual(r["docs"], ["setVoltage(u32 index, double voltage)",
                                     "setSensorRefresh(const char* refreshString)"])


class TableTests(InstrumentCase):
    def test_declaration_order_and_the_wrapper_types(self):
        r, _ = self.api("""
            plug()
            rows = ext.table_slots()
            types = ext.wrapper_types()
            by_serial = {d.deviceID(): d for d in z.devices()}
            out(names=[name for name, _ in rows], slots=[slot for _, slot in rows],
                types=[[name, doc] for name, doc, _ in types],
                same=[types[44][2] is type(z), types[20][2] is type(first(AUX)), types[37][2] is type(first(MOTOR)),
                      types[38][2] is type(first(XRAY)), types[39][2] is type(first(BIAS))],
                nulls=ext.null_objects(), exit=pyzarvo.exit())
            """)
        self.assertEqual(len(TABLE), 192)
        self.assertEqual(r["names"], TABLE)
        self.assertEqual(r["slots"], list(range(192)))
        self.assertEqual(r["types"], [[name, name + " object"] for name in WRAPPED])
        self.assertEqual(r["same"], [True] * 5)
        self.assertEqual(r["nulls"], [None] * 5)

    def test_devices_frames_strings_and_lists_through_the_table(self):
        r, _ = self.api("""
            plug()
            listed = [type(d).__name__ for d in ext.devices()]
            f = ext.new_frame(2, 3)
            filled = [type(f).__name__, f.fillWithValue(4), f.width(), f.height()]
            values = [1, 2, 3]
            s = ext.new_string("start")
            m = first(MOTOR)
            out(listed=listed, scripts=[type(d).__name__ for d in z.devices()],
                kinds=[ext.device_name(d.asIDev())[1] for d in (first(MOTOR), first(XRAY), first(BIAS))] +
                      [ext.device_name(first(AUX))[1]],
                frame=filled + [ext.frame_sum(f), f.destroy()],
                string=[ext.string_text(s), m.motorNameStr(s), ext.string_text(s)],
                doubled=[ext.doubled(values), values, fails(ext.doubled, (1, 2)), fails(ext.doubled, ["x"])],
                wrong=[fails(ext.frame_sum, m), fails(ext.device_name, f), fails(ext.move, first(BIAS), 1.0)],
                core_devices=[type(d).__name__ for d in m.privateInterface().coreDevices()],
                exit=pyzarvo.exit())
            """)
        self.assertEqual(r["listed"], r["scripts"])
        self.assertEqual(sorted(r["listed"]), sorted(["IDevFile", "IDevKilovolt", "IDevMotor", "IDevXray", "IDev"]))
        self.assertEqual(r["kinds"], [11, 12, 14, 13])
        self.assertEqual(r["frame"], ["IMpxFrame", None, 2, 3, 24.0, 0])
        self.assertEqual(r["string"], ["start", 0, "Axis"])
        self.assertEqual(r["doubled"], [6, [2, 4, 6], "TypeError", "TypeError"])
        self.assertEqual(r["wrong"], ["TypeError"] * 3)
        self.assertEqual(r["core_devices"], ["IDevMotor"])


class CapsuleTests(InstrumentCase):
    def test_import_before_start_fails_clearly_and_works_after(self):
        r, _ = self.scenario("""
            import __main__
            try:
                import pyintftest
                out(before="imported")
            except ImportError as e:
                out(before=str(e))
            out(capsule_before=hasattr(__main__, "__zarvopyintf"))
            out(rc=pyzarvo.start(["-i", INI]))
            import pyintftest
            out(after=type(pyintftest.devices()).__name__, capsule=repr(__main__.__zarvopyintf),
                own=pyintftest.wrapper_types()[44][2] is type(pyzarvo.zarvo))
            out(exit=pyzarvo.exit(), gone=hasattr(__main__, "__zarvopyintf"), zarvo=pyzarvo.zarvo is None,
                main_zarvo=hasattr(__main__, "zarvo"))
            out(again=pyzarvo.start(["-i", INI]), back=hasattr(__main__, "__zarvopyintf"),
                devices=len(pyintftest.devices()) >= 1, last=pyzarvo.exit())
            """)
        self.assertIn("pyintftest needs the core binding's table __main__.__zarvopyintf", r["before"])
        self.assertIn("pyzarvo.start()", r["before"])
        self.assertFalse(r["capsule_before"])
        self.assertEqual(r["rc"], 0)
        self.assertEqual(r["after"], "list")
        self.assertIn('capsule object "__main__.__zarvopyintf"', r["capsule"])
        self.assertTrue(r["own"])
        # exit() takes the capsule away and pyzarvo.zarvo becomes None; a new start publishes
        # again and the module imported before reaches the new core.
        self.assertEqual((r["exit"], r["gone"], r["zarvo"], r["main_zarvo"]), (0, False, True, False))
        self.assertEqual((r["again"], r["back"], r["devices"], r["last"]), (0, True, True, 0))

    def test_private_interface_types_and_reregistration(self):
        r, _ = self.api("""
            plug()
            m = first(MOTOR)
            first_kind = [type(m.privateInterface()).__name__, type(ext.private_of(m.asIDev())).__name__,
                          __main__.__iddict[SIM_ID] is ext.SimDevice]
            class Other:
                def __init__(self, capsule):
                    self.capsule = type(capsule).__name__
            ext.register_type(SIM_ID, Other)
            second = m.privateInterface()
            second = [type(second).__name__, second.capsule, type(ext.private_of(m.asIDev())).__name__]
            class Broken:
                def __init__(self, capsule):
                    raise RuntimeError("refused " + type(capsule).__name__)
            ext.register_type(SIM_ID, Broken)
            out(first=first_kind, second=second,
                broken=[message(m.privateInterface), message(ext.private_of, m.asIDev())],
                file_device=first(10).privateInterface(), exit=pyzarvo.exit())
            """)
        self.assertEqual(r["first"], ["SimDevice", "SimDevice", True])
        # A second registration of the identifier replaces the first.
        self.assertEqual(r["second"], ["Other", "PyCapsule", "Other"])
        self.assertEqual(r["broken"], ["RuntimeError: refused PyCapsule"] * 2)
        self.assertIsNone(r["file_device"])

    def test_a_second_binding_leaves_the_first_capsule(self):
        r, _ = self.api("""
            import pyzarvotest
            capsule = __main__.__zarvopyintf
            z2 = pyzarvotest.publish_binding(CORE)
            out(same=__main__.__zarvopyintf is capsule, second=[type(z2).__name__, type(z2) is type(z), z2.deviceCount() == z.deviceCount()],
                table=ext.wrapper_types()[44][2] is type(z), exit=pyzarvo.exit(), gone=hasattr(__main__, "__zarvopyintf"))
            """)
        self.assertEqual(r["same"], True)
        self.assertEqual(r["second"], ["IZarvo", False, True])
        self.assertTrue(r["table"])
        self.assertEqual((r["exit"], r["gone"]), (0, False))

    def test_a_capsule_published_first_by_another_binding_stays(self):
        r, _ = self.scenario("""
            import __main__
            import pyzarvotest
            z0 = pyzarvotest.publish_binding("")
            capsule = __main__.__zarvopyintf
            import pyintftest
            out(rc=pyzarvo.start(["-i", INI]), same=__main__.__zarvopyintf is capsule,
                other_table=pyintftest.wrapper_types()[44][2] is type(pyzarvo.zarvo))
            out(exit=pyzarvo.exit(), kept=getattr(__main__, "__zarvopyintf", None) is capsule, zarvo=pyzarvo.zarvo is None)
            """)
        self.assertEqual((r["rc"], r["same"], r["other_table"]), (0, True, False))
        self.assertEqual((r["exit"], r["kept"], r["zarvo"]), (0, True, True))


class StaleTests(InstrumentCase):
    def test_objects_of_a_removed_device_refuse_to_call_it(self):
        r, _ = self.api("""
            plug()
            m = first(MOTOR)
            idev = m.asIDev()
            k = first(BIAS)
            k_dev = k.asIDev()
            removed = ext.unplug(SIMHW, 2)
            out(unplug=removed, motor=message(m.position), idev=message(idev.deviceType),
                as_argument=fails(z.createPluginSettings, "x", idev, 0), via_table=message(ext.device_name, idev),
                private=fails(m.privateInterface), listed=sorted(d.deviceType() for d in z.devices()),
                other=k.count())
            ext.add_device(SIMHW, MOTOR, "Axis2", 5)
            m2 = first(MOTOR)
            out(replugged=[m2.motorName(), m2.moveAbsolute(3.0, 1), m2.position(), fails(m.position)])
            out(exit=pyzarvo.exit(), after_exit=[message(k.count), fails(m2.position), fails(ext.device_name, k_dev)])
            """)
        self.assertEqual(r["unplug"], 0)
        self.assertEqual(r["motor"], "ValueError: IDevMotor object: its device was removed (unplugged, or the core ended)")
        self.assertEqual(r["idev"], "ValueError: IDev object: its device was removed (unplugged, or the core ended)")
        self.assertEqual(r["as_argument"], "ValueError")
        self.assertEqual(r["via_table"], r["idev"])
        self.assertEqual(r["private"], "ValueError")
        self.assertNotIn(11, r["listed"])
        self.assertEqual(r["other"], 2)
        self.assertEqual(r["replugged"], ["Axis", 0, 3.0, "ValueError"])
        self.assertEqual(r["exit"], 0)
        self.assertEqual(r["after_exit"][0],
                         "ValueError: IDevKilovolt object: its device was removed (unplugged, or the core ended)")
        self.assertEqual(r["after_exit"][1:], ["ValueError", "ValueError"])


if __name__ == "__main__":
    unittest.main()
