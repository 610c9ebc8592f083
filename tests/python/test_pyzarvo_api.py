"""Parameters, settings stores, plug-ins, the device block and data objects of the core binding.

Each scenario runs in its own /usr/bin/python3 process on the fixture of test_pyzarvo (a
temporary folder with a "zarvo.ini": file device on, the simulated hardware library listed).
Data objects and the byte-buffer store come from the test module pyzarvotest, which wraps
them with its own copy of the binding.
"""
import textwrap
import unittest

from test_pyzarvo import ScenarioCase

START = """
import pyzarvotest
pyzarvo.start(["-i", INI])
z = pyzarvo.zarvo
def fails(call, *args):
    try:
        call(*args)
        return None
    except Exception as e:
        return type(e).__name__
"""


class ApiCase(ScenarioCase):
    def api(self, body):
        return self.scenario(START + textwrap.dedent(body))


class ParamTests(ApiCase):
    def test_typed_creators_and_getters(self):
        r, _ = self.api("""
            m = z.createParamMgr()
            cases = [("createChar", 65, "getChar"), ("createByte", 300, "getByte"), ("createBOOL", 5, "getBOOL"),
                     ("createI16", 40000, "getI16"), ("createU16", 70000, "getU16"), ("createI32", -7, "getI32"),
                     ("createU32", 2**32 + 3, "getU32"), ("createI64", -2, "getI64"),
                     ("createU64", 2**40 + 1, "getU64"), ("createU64", -1, "getU64"),
                     ("createFloat", 1.5, "getFloat"), ("createDouble", 0.1, "getDouble")]
            got = []
            for i, (create, value, get) in enumerate(cases):
                p = getattr(m, create)("p%d" % i, "desc", value, None, None, 2)
                got.append([p.type(), getattr(p, get)(), p.flags(), p.name(), p.description()])
            s = m.createString("s", "text", "abc", None, None, 0)
            i64 = m.createI64("i64", "", 0, None, None, 0)
            out(got=got, s=[s.type(), s.getString(), s.byteSize(), s.itemCount()],
                set_i64=i64.setI64(-1), i64=i64.getI64(), count=m.count(),
                names=[p.name() for p in m.params()], missing=m.get("none"), has=[m.hasParam("s"), m.hasParam("x")],
                same=m.get("s").getString(), dup=m.createChar("s", "", 1, None, None, 0),
                aliases=s.getAliasValues(), paramList=m.paramList(), paramList_arg=fails(m.paramList, []),
                wrong_type=m.get("p0").setI32(5))
            other = z.createParamMgr()
            foreign = other.createI32("zz", "", 1, None, None, 0)
            out(remove=m.remove(m.get("p0")), foreign=m.remove(foreign), count_after=m.count(), other=other.destroy(),
                clear=m.clear(), empty=m.params(), empty_count=m.count(), destroy=m.destroy(),
                stale=fails(m.count), exit=pyzarvo.exit())
            """)
        self.assertEqual(r["got"], [
            [0, 65, 2, "p0", "desc"], [1, 44, 2, "p1", "desc"], [10, 1, 2, "p2", "desc"],
            [2, 40000 - 65536, 2, "p3", "desc"], [3, 4464, 2, "p4", "desc"], [4, -7, 2, "p5", "desc"],
            [5, 3, 2, "p6", "desc"], [6, 2**64 - 2, 2, "p7", "desc"], [7, 2**40 + 1, 2, "p8", "desc"],
            [7, 2**64 - 1, 2, "p9", "desc"], [8, 1.5, 2, "p10", "desc"], [9, 0.1, 2, "p11", "desc"]])
        self.assertEqual(r["s"], [11, "abc", 4, 1])
        self.assertEqual((r["set_i64"], r["i64"]), (0, 18446744073709551615))
        self.assertEqual(r["count"], 14)
        self.assertEqual(r["names"][:2], ["p0", "p1"])
        self.assertEqual((r["missing"], r["has"], r["same"], r["dup"]), (None, [1, 0], "abc", None))
        self.assertEqual((r["aliases"], r["paramList"], r["paramList_arg"]), ([], None, "TypeError"))
        self.assertEqual(r["wrong_type"], -1023)
        self.assertEqual((r["remove"], r["foreign"], r["count_after"]), (0, -1016, 13))
        self.assertEqual(r["clear"], 0)
        self.assertEqual((r["empty"], r["empty_count"], r["destroy"], r["stale"]), ([], 0, 0, "ValueError"))
        self.assertEqual(r["exit"], 0)

    def test_change_callables(self):
        r, stderr = self.api("""
            m = z.createParamMgr()
            seen = []
            def note(param, read):
                seen.append([param.name(), read])
            def seven(param, read):
                return 7
            def boom(param, read):
                raise RuntimeError("callable failed")
            def text(param, read):
                return "no int"
            a = m.createI32("a", "", 1, note, note, 0)
            out(get=a.getI32(), set=a.setI32(2), after=a.getI32(), seen=seen)
            b = m.createI32("b", "", 1, seven, seven, 0)
            b.enableChangeFunction(False)
            plain = [b.setI32(3), b.getI32()]
            b.enableChangeFunction(True)
            out(plain=plain, b_get=b.getI32(), b_set=b.setI32(4))
            b.enableChangeFunction(False)
            out(b_kept=b.getI32())
            c = m.createI32("c", "", 5, boom, boom, 0)
            c_set = c.setI32(6)
            c.enableChangeFunction(False)
            out(c_set=c_set, c_kept=c.getI32(), next_call=z.deviceCount() >= 1)
            d = m.createI32("d", "", 5, text, text, 0)
            d_set = d.setI32(6)
            d.enableChangeFunction(False)
            out(d_set=d_set, d_kept=d.getI32())
            e = m.createI32("e", "", 5, note, None, 0)
            out(no_datum=e.setI32(6))
            out(destroy=m.destroy(), exit=pyzarvo.exit())
            """)
        self.assertEqual((r["get"], r["set"], r["after"]), (1, 0, 2))
        self.assertEqual(r["seen"], [["a", 1], ["a", 0], ["a", 1]])
        self.assertEqual((r["plain"], r["b_get"], r["b_set"], r["b_kept"]), ([0, 3], 7, 7, 3))
        self.assertEqual((r["c_set"], r["c_kept"], r["next_call"]), (-2, 5, True))
        self.assertIn("callable failed", stderr)
        self.assertEqual((r["d_set"], r["d_kept"]), (-2, 5))
        self.assertEqual(r["no_datum"], -1)
        self.assertEqual((r["destroy"], r["exit"]), (0, 0))

    def test_serialising_through_lists(self):
        r, _ = self.api("""
            m = z.createParamMgr()
            m.createU16("u", "first", 513, None, None, 0)
            m.createString("s", "second", "xyz", None, None, 0)
            size = m.serializeSize()
            buf = [0] * size
            rc = m.serializeToBuffer(buf, size)
            copy = z.createParamMgr()
            back = copy.deserializeFromBuffer(buf, size)
            p = m.get("u")
            pbuf = [7] * (p.serializeSize() + 2)
            prc = p.serializeToBuffer(pbuf, p.serializeSize())
            short = [9] * 3
            out(rc=rc, head=buf[:4], back=back, values=[copy.get("u").getU16(), copy.get("s").getString()],
                prc=prc, tail=pbuf[-2:], in_range=all(0 <= b <= 255 for b in buf),
                too_big=fails(m.serializeToBuffer, short, 4), short=short,
                too_big_p=fails(p.deserializeFromBuffer, [0] * 4, 5), not_list=fails(m.serializeToBuffer, "abcd", 4),
                small=m.serializeToBuffer([0] * 4, 4), not_int=fails(m.deserializeFromBuffer, [1, "a"], 2))
            out(d1=m.destroy(), d2=copy.destroy(), exit=pyzarvo.exit())
            """)
        self.assertEqual((r["rc"], r["head"], r["back"]), (0, [80, 65, 82, 77], 0))
        self.assertEqual(r["values"], [513, "xyz"])
        self.assertEqual((r["prc"], r["tail"], r["in_range"]), (0, [7, 7], True))
        self.assertEqual((r["too_big"], r["short"], r["too_big_p"], r["not_list"]),
                         ("ValueError", [9, 9, 9], "ValueError", "TypeError"))
        self.assertEqual((r["small"], r["not_int"]), (-1004, "TypeError"))

    def test_text_holders(self):
        r, _ = self.api("""
            m = pyzarvotest.param_list(CORE)
            text = pyzarvotest.string_holder()
            names = pyzarvotest.strlist_holder()
            p = m.createI32("mode", "", 2, None, None, z.ZV_PAR_HAS_ALIASES)
            added = [p.addAliasValue("low", 1), p.addAliasValue("high", 2), p.addAliasValue("low", 3)]
            alias = p.getAliasValueStr(text)
            alias_text = text.get()
            listed = p.getAliasValuesList(names)
            s = m.createString("s", "", "words", None, None, 0)
            value = s.getIString(text)
            out(added=added, alias=alias, alias_text=alias_text, listed=listed, names=names.vect(),
                aliases=p.getAliasValues(), current=p.getAliasValue(), set_alias=p.setAliasValue("low"),
                after=p.getI32(), unknown=p.setAliasValue("none"), value=value, value_text=text.get(),
                bare=fails(s.getIString, type(text)()), wrong=fails(s.getIString, names),
                d=m.destroy(), exit=pyzarvo.exit())
            """)
        self.assertEqual((r["added"], r["alias"], r["alias_text"], r["listed"]), ([0, 0, -1005], 0, "high", None))
        self.assertEqual((r["names"], r["aliases"], r["current"]), (["low", "high"], ["low", "high"], "high"))
        self.assertEqual((r["set_alias"], r["after"], r["unknown"]), (0, 1, -1005))
        self.assertEqual((r["value"], r["value_text"], r["bare"], r["wrong"]), (0, "words", "ValueError", "TypeError"))

    def test_bad_values(self):
        r, _ = self.api("""
            m = z.createParamMgr()
            p = m.createByte("b", "", 1, None, None, 0)
            cases = {
                "byte_33_bits": fails(m.createByte, "x", "", 2**32, None, None, 0),
                "byte_negative_33_bits": fails(m.createByte, "x", "", -2**31 - 1, None, None, 0),
                "u16_65_bits": fails(m.createU16, "x", "", 2**64, None, None, 0),
                "u64_too_negative": fails(m.createU64, "x", "", -2**63 - 1, None, None, 0),
                "char_text": fails(m.createChar, "x", "", "a", None, None, 0),
                "flags_text": fails(m.createI32, "x", "", 1, None, None, "2"),
                "string_int": fails(m.createString, "x", "", 5, None, None, 0),
                "double_text": fails(m.createDouble, "x", "", "1.0", None, None, 0),
                "five_args": fails(m.createI32, "x", "", 1, None, None),
                "setByte_256": fails(p.setByte, 256),
                "setChar_negative": fails(p.setChar, -1),
                "setI64_text": fails(p.setI64, "1"),
                "remove_int": fails(m.remove, 3),
                "settings_int": fails(m.saveToSettings, 3, "x"),
                "bare_param": fails(z.createParamMgr().__class__().count),
            }
            out(cases=cases, count=m.count(), byte=p.getByte(), byte_32_bits=m.createByte("y", "", 2**32 - 1,
                None, None, 0).getByte(), d=m.destroy(), exit=pyzarvo.exit())
            """)
        self.assertEqual(r["cases"], {
            "byte_33_bits": "OverflowError", "byte_negative_33_bits": "OverflowError",
            "u16_65_bits": "OverflowError", "u64_too_negative": "OverflowError", "char_text": "TypeError",
            "flags_text": "TypeError", "string_int": "TypeError", "double_text": "TypeError",
            "five_args": "TypeError", "setByte_256": "OverflowError", "setChar_negative": "OverflowError",
            "setI64_text": "TypeError", "remove_int": "TypeError", "settings_int": "TypeError",
            "bare_param": "ValueError"})
        self.assertEqual((r["count"], r["byte"], r["byte_32_bits"]), (1, 1, 255))


class SettingsTests(ApiCase):
    def test_round_trip_in_each_store(self):
        r, _ = self.api("""
            import os
            stores = {}
            for kind, ext in [(z.ZV_STGTYPE_INI, "ini"), (z.ZV_STGTYPE_XML, "xml"), (z.ZV_STGTYPE_MCF, "mcf"),
                              (z.ZV_STGTYPE_BIN, "bin")]:
                path = os.path.join(os.getcwd(), "store." + ext)
                open(path, "w").close()  # the ini store saves only into a file that exists
                s = z.createSettings(path, kind)
                s.setString("Group", "text", "hello")
                s.setInt("Group", "int", -12)
                s.setDouble("Group", "double", 2.5)
                s.setBool("Group", "bool", 7)
                saved = s.save()
                t = z.createSettings(path, kind)
                loaded = t.load()
                stores[ext] = [type(s).__name__, saved, loaded, t.getString("Group", "text", "none"),
                               t.getInt("Group", "int", 0), t.getDouble("Group", "double", 0.0),
                               t.getBool("Group", "bool", 0), t.getBool("Group", "absent", 1),
                               t.itemExists("Group", "absent"), t.itemExists("Group", "int"),
                               t.getFilePath() == path, type(t.getPathItems("")).__name__ == "list",
                               s.destroy(), t.destroy(), fails(t.load)]
            out(stores=stores, exit=pyzarvo.exit())
            """)
        for ext, row in r["stores"].items():
            with self.subTest(ext):
                self.assertEqual(row, ["ISettings", 0, 0, "hello", -12, 2.5, 1, 1, 0, 1, True, True, 0, 0,
                                       "ValueError"])

    def test_set_again_replaces_and_add_string_writes_lists(self):
        r, _ = self.api("""
            import os
            path = os.path.join(os.getcwd(), "again.ini")
            open(path, "w").close()
            s = z.createSettings(path, z.ZV_STGTYPE_INI)
            s.setString("G", "text", "first")
            s.setInt("G", "int", 1)
            adds = [s.addString("Plugins", "Plugins", "a.so"), s.addString("Plugins", "Plugins", "b.so")]
            saved = s.save()
            t = z.createSettings(path, z.ZV_STGTYPE_INI)
            loaded = t.load()
            t.setString("G", "text", "second")
            t.setInt("G", "int", 2)
            t.save()
            u = z.createSettings(path, z.ZV_STGTYPE_INI)
            u.load()
            x = z.createSettings(os.path.join(os.getcwd(), "again.xml"), z.ZV_STGTYPE_XML)
            out(adds=adds, saved=saved, loaded=loaded, text=u.getString("G", "text", "none"),
                int=u.getInt("G", "int", 0), plugins=u.getPathItems("Plugins"),
                xml=x.addString("G", "k", "v"), none=fails(s.addString, "G", None, "v"),
                d=[s.destroy(), t.destroy(), u.destroy(), x.destroy()], exit=pyzarvo.exit())
            """)
        self.assertEqual((r["adds"], r["saved"], r["loaded"]), ([0, 0], 0, 0))
        self.assertEqual((r["text"], r["int"]), ("second", 2))
        self.assertEqual(r["plugins"], ["a.so", "b.so"])
        self.assertEqual((r["xml"], r["none"]), (-1026, "TypeError"))

    def test_buffers(self):
        r, _ = self.api("""
            import os
            b = z.createSettings(os.path.join(os.getcwd(), "b.bin"), z.ZV_STGTYPE_BIN)
            b.setBuffer("G", "k", "abc", 3)
            full = [0] * 4
            short = [300, -1]
            empty = []
            ini = z.createSettings(os.path.join(os.getcwd(), "b.ini"), z.ZV_STGTYPE_INI)
            ini.setString("G", "k", "abc")
            out(full=b.getBuffer("G", "k", full), full_list=full, short=b.getBuffer("G", "k", short),
                short_list=short, empty=b.getBuffer("G", "k", empty), empty_list=empty,
                missing=b.getBuffer("G", "none", [0]), ini=ini.getBuffer("G", "k", [0]),
                beyond=fails(b.setBuffer, "G", "k2", "ab", 3), kept=b.itemExists("G", "k2"),
                not_list=fails(b.getBuffer, "G", "k", (0, 0, 0)),
                d=[b.destroy(), ini.destroy()], exit=pyzarvo.exit())
            """)
        self.assertEqual((r["full"], r["full_list"]), (0, [97, 98, 99, 0]))
        self.assertEqual((r["short"], r["short_list"]), (-1004, [44, -1]))
        self.assertEqual((r["empty"], r["empty_list"]), (-1004, []))
        self.assertEqual((r["missing"], r["ini"]), (-1016, -1026))
        self.assertEqual((r["beyond"], r["kept"], r["not_list"]), ("ValueError", 0, "TypeError"))

    def test_byte_buffer_store(self):
        r, _ = self.api("""
            import os
            s = pyzarvotest.settings_bin(CORE, os.path.join(os.getcwd(), "x.bin"))
            s.setInt("G", "i", 42)
            n = s.byteSize(0)
            buf = [0] * n
            saved = s.saveToBinBuffer(buf, n, 0)
            t = pyzarvotest.settings_bin(CORE, os.path.join(os.getcwd(), "y.bin"))
            out(type=type(s).__name__, n=n > 0, saved=saved, loaded=t.loadFromBinBuffer(buf, n, 0),
                value=t.getInt("G", "i", 0), in_range=all(0 <= v <= 255 for v in buf),
                save_beyond=fails(s.saveToBinBuffer, [0] * 2, 3, 0), load_beyond=fails(t.loadFromBinBuffer, buf, n + 1, 0),
                small=s.saveToBinBuffer([0] * 2, 2, 0), not_settings=fails(z.createParamMgr().saveToSettings, s, "x"),
                d=[s.destroy(), t.destroy()], exit=pyzarvo.exit())
            """)
        self.assertEqual((r["type"], r["n"], r["saved"], r["loaded"], r["value"], r["in_range"]),
                         ("ISettingsBin", True, 0, 0, 42, True))
        self.assertEqual((r["save_beyond"], r["load_beyond"], r["small"]), ("ValueError", "ValueError", -1004))
        self.assertEqual(r["not_settings"], "TypeError")

    def test_owner_held_stores_and_plugins(self):
        r, _ = self.api("""
            main = z.zarvoSettings()
            dev = z.device(0)
            user = dev.userSettings()
            out(main_destroy=main.destroy(), main_works=z.zarvoSettings().getInt("Settings", "LogRotateCount", 9),
                same_object_works=main.itemExists("Settings", "FileDevice"),
                user_destroy=user.destroy() if user else None, user_works=user.getInt("x", "y", 3) if user else 3,
                plugins=z.plugins(), plugin=z.plugin("none"),
                plugin_settings=type(z.createPluginSettings("plug", dev, z.ZV_STGTYPE_INI)).__name__,
                plugin_settings_int=fails(z.createPluginSettings, "plug", 1, 0),
                exit=pyzarvo.exit())
            """)
        self.assertEqual((r["main_destroy"], r["main_works"], r["same_object_works"]), (-1026, 0, 1))
        self.assertEqual((r["user_destroy"], r["user_works"]), (-1026, 3))
        self.assertEqual((r["plugins"], r["plugin"]), ([], None))
        self.assertEqual((r["plugin_settings"], r["plugin_settings_int"]), ("ISettings", "TypeError"))


class DeviceTests(ApiCase):
    def test_device_block(self):
        r, _ = self.api("""
            devs = z.devices()
            d = z.device(0)
            info = z.DevInfo()
            names = [name for name in dir(d) if not name.startswith("__")]
            out(kinds=sorted(set(type(x).__name__ for x in devs)), count=len(devs) == z.deviceCount(),
                first=type(d).__name__, missing=z.device(1000), by_type=[x.deviceType() for x in z.devicesByType(10)],
                restart=d.restartDevice(1, 2), busy=d.isBusy(), info=d.deviceInfo(info), info_name=bool(info.name),
                info_int=fails(d.deviceInfo, 5), full=d.fullName(), full_list=devs[0].fullName(),
                id=type(d.deviceID()).__name__, err=type(d.lastError()).__name__, status=d.deviceStatus(),
                status_text=type(d.deviceStatusText()).__name__, cfg=type(d.defaultConfigFileName()).__name__,
                has_default=d.hasDefaultConfig(), connected=d.isConnected(), destroyCE=d.destroyCE(),
                method_count=len(names))
            out(lock=d.lockDevice(), locked=d.isDeviceLocked(), unlock=d.unlockDevice(0), unlocked=d.isDeviceLocked())
            params = d.parameters()
            out(params=type(params).__name__ if params is not None else None,
                params_destroy=params.destroy() if params is not None else -1026,
                params_works=params.count() >= 0 if params is not None else True,
                destroy=d.destroy(), works=d.fullName() == z.device(0).fullName(), again=z.deviceCount() == len(devs))
            import os
            store = z.createSettings(os.path.join(os.getcwd(), "dev.xml"), z.ZV_STGTYPE_XML)
            out(save=d.saveConfigToSettings(store), load=d.loadConfigFromSettings(store),
                store_int=fails(d.saveConfigToSettings, 1), store_bare=fails(d.saveConfigToSettings, type(store)()),
                d=store.destroy(), exit=pyzarvo.exit())
            """)
        self.assertEqual(r["kinds"], ["IDevFile"])
        self.assertTrue(r["count"])
        self.assertEqual((r["first"], r["missing"]), ("IDev", None))
        self.assertEqual(r["by_type"], [10])
        self.assertEqual((r["restart"], r["busy"], r["info"], r["info_name"], r["info_int"]),
                         (0, 0, 0, True, "TypeError"))
        self.assertEqual(r["full"], r["full_list"])
        self.assertEqual((r["id"], r["err"], r["status_text"], r["cfg"]), ("str", "str", "str", "str"))
        self.assertIn(r["has_default"], (0, 1))
        self.assertIn(r["connected"], (0, 1))
        self.assertEqual((r["status"], r["destroyCE"], r["method_count"]), (0, None, 38))
        self.assertEqual((r["lock"], r["locked"], r["unlock"], r["unlocked"]), (0, 1, 0, 0))
        self.assertEqual((r["params_destroy"], r["params_works"]), (-1026, True))
        self.assertEqual((r["destroy"], r["works"], r["again"]), (-1026, True, True))
        self.assertEqual((r["save"], r["load"], r["store_int"], r["store_bare"]), (0, 0, "TypeError", "ValueError"))

    def test_methods_filling_text_holders(self):
        r, _ = self.api("""
            d = pyzarvotest.device_of(CORE, 0)
            text = pyzarvotest.string_holder()
            rows = {}
            for method, plain in [("fullNameStr", "fullName"), ("deviceIDStr", "deviceID"),
                                  ("lastErrorString", "lastError"), ("deviceStatusTextString", "deviceStatusText"),
                                  ("defaultConfigFileNameString", "defaultConfigFileName")]:
                text.set("before")
                rc = getattr(d, method)(text)
                rows[method] = [rc, text.get() == getattr(d, plain)()]
            out(rows=rows, bare=fails(d.fullNameStr, type(text)()), other=fails(d.fullNameStr, "x"),
                exit=pyzarvo.exit())
            """)
        self.assertEqual(r["rows"], {"fullNameStr": [0, True], "deviceIDStr": [0, True], "lastErrorString": [0, True],
                                     "deviceStatusTextString": [0, True], "defaultConfigFileNameString": [None, True]})
        self.assertEqual((r["bare"], r["other"]), ("ValueError", "TypeError"))

    def test_events_menus_and_raw_data(self):
        r, _ = self.api("""
            d = z.device(0)
            got = []
            def handler(value):
                got.append(value)
            reg = d.registerEvent("LockChanged", handler, handler)
            d.lockDevice()
            d.unlockDevice(0)
            unreg = d.unregisterEvent("LockChanged", handler, handler)
            d.lockDevice()
            d.unlockDevice(0)
            ids = [0]
            empty = []
            add = d.addMenuItem("test", "Item", "Tools", 0, 0, None, lambda: None, ids)
            add_empty = d.addMenuItem("test", "Other", "Tools", 0, 0, None, lambda: None, empty)
            received = [0] * 10
            out(reg=reg >= 0, got=got, unreg=unreg, unknown=type(d.registerEvent("NoSuchEvent", handler, handler)).__name__,
                add=add, id=ids[0], add_empty=add_empty, empty=empty, remove=d.removeMenuItem(ids[0]),
                menu=type(d.menu()).__name__, menu_list=fails(d.addMenuItem, "m", "i", "p", 0, 0, None, None, 5),
                send_beyond=fails(d.sendRawData, [1, 2], 3, 0, 0, 0),
                recv_beyond=fails(d.receiveRawData, [0] * 2, 10, 0, 0, 0),
                send_text=fails(d.sendRawData, "ab", 2, 0, 0, 0),
                send=type(d.sendRawData([300, -1], 2, 0, 0, 0)).__name__,
                recv=type(d.receiveRawData(received, 4, 0, 0, 0)).__name__,
                received=all(isinstance(v, int) and 0 <= v <= 255 for v in received),
                exit=pyzarvo.exit())
            """)
        self.assertTrue(r["reg"])
        self.assertEqual((r["got"], r["unreg"], r["unknown"]), ([1, 0], 0, "int"))
        self.assertEqual(r["add"], 0)
        self.assertNotEqual(r["id"], 0)
        self.assertEqual((r["add_empty"], r["empty"], r["remove"]), (0, [], 0))
        self.assertIn(r["menu"], ("IMenuItem", "NoneType"))
        self.assertEqual(r["menu_list"], "TypeError")
        self.assertEqual((r["send_beyond"], r["recv_beyond"], r["send_text"]), ("ValueError", "ValueError", "TypeError"))
        self.assertEqual((r["send"], r["recv"], r["received"]), ("int", "int", True))


class DataTests(ApiCase):
    def test_metadata_items(self):
        r, _ = self.api("""
            import ctypes, struct
            f = pyzarvotest.new_frame(CORE, 2, 2)
            add = pyzarvotest.add_metadata
            rows = [("d", 9, 1.25), ("u32x3", 5, [1, 2, 3]), ("text", 11, "abc"), ("empty", 11, ""),
                    ("chars", 0, "hello world, twenty!"), ("u32", 5, 2**32 - 1), ("u32x2", 5, [2**32 - 1] * 2),
                    ("i64", 6, -1), ("u64x2", 7, [-2**63, -2**63]), ("i16", 2, -3), ("f", 8, [0.5, 1.5]),
                    ("bool", 10, 1), ("bytes", 1, "AB"), ("tuple", 9, (1, 2)), ("b300", 1, 300)]
            added = {name: add(f, name, "desc", t, v) for name, t, v in rows}
            items = {name: [f.metaData(name).type(), f.metaData(name).size(), f.metaData(name).data()]
                     for name, _, _ in rows}
            raw = ctypes.create_string_buffer(8)
            small = ctypes.create_string_buffer(2)
            three = ctypes.create_string_buffer(b"\\x01\\x02\\x03", 3)
            add(f, "i32", "", 4, 5)
            out(added=added, items=items, again=add(f, "d", "", 9, 2.0), empty_list=add(f, "e", "", 5, []),
                bad_type=add(f, "bad", "", 12, 1), has=[f.hasMetaData("d"), f.hasMetaData("none")],
                none=f.metaData("none"), raw=f.metaDataRaw("d", ctypes.addressof(raw), 8),
                raw_value=struct.unpack("d", raw.raw)[0], raw_small=f.metaDataRaw("d", ctypes.addressof(small), 2),
                set_raw=f.setMetaDataRaw("i32", ctypes.addressof(three), 3), three=f.metaData("i32").data(),
                names=f.metaDataNames()[:3], count=f.metaDataCount(), item_name=f.metaData("d").name(),
                item_desc=f.metaData("d").desc())
            lst = pyzarvotest.strlist_holder()
            out(names_list=f.metaDataNamesList(lst), listed=lst.size() == f.metaDataCount(),
                remove=f.removeMetaData("d"), remove_again=f.removeMetaData("d"),
                remove_all=f.removeAllMetaData(), left=f.metaDataCount(), destroy=f.destroy(), exit=pyzarvo.exit())
            """)
        self.assertEqual(set(r["added"].values()), {0})
        items = r["items"]
        self.assertEqual(items["d"], [9, 8, 1.25])
        self.assertEqual(items["u32x3"], [5, 12, [1, 2, 3]])
        self.assertEqual(items["text"], [11, 4, "abc"])
        self.assertEqual(items["empty"], [11, 1, ""])
        self.assertEqual(items["chars"], [0, 21, "hello world, twenty!"])
        self.assertEqual(items["u32"], [5, 4, -1])
        self.assertEqual(items["u32x2"], [5, 8, [2**32 - 1] * 2])
        self.assertEqual(items["i64"], [6, 8, 2**64 - 1])
        self.assertEqual(items["u64x2"], [7, 16, [-(2**63)] * 2])
        self.assertEqual(items["i16"], [2, 2, -3])
        self.assertEqual(items["f"], [8, 8, [0.5, 1.5]])
        self.assertEqual(items["bool"], [10, 4, 1])
        self.assertEqual(items["bytes"], [1, 3, [65, 66, 0]])
        self.assertEqual(items["tuple"], [9, 0, []])
        self.assertEqual(items["b300"], [1, 1, 44])
        self.assertEqual((r["again"], r["empty_list"], r["bad_type"]), (-1028, -1, -1005))
        self.assertEqual((r["has"], r["none"]), ([1, 0], None))
        self.assertEqual((r["raw"], r["raw_value"], r["raw_small"]), (0, 1.25, -1004))
        self.assertEqual((r["set_raw"], r["three"]), (0, []))
        self.assertEqual(r["names"], sorted(r["names"]))
        self.assertEqual((r["item_name"], r["item_desc"]), ("d", "desc"))
        self.assertEqual((r["names_list"], r["listed"]), (0, True))
        self.assertEqual((r["remove"], r["remove_again"], r["remove_all"], r["left"], r["destroy"]),
                         (0, -1016, 0, 0, 0))

    def test_data_block(self):
        r, _ = self.api("""
            f = pyzarvotest.new_frame(CORE, 2, 2)
            frame = f.asIMpxFrame(0)
            names = [name for name in dir(f) if not name.startswith("__")]
            out(format=f.dataFormat(5), uid=f.dataFormatUID(), cast=f.canCastToDataFormat(1), frames=f.frameCount(),
                frame=type(frame).__name__, same_id=frame.dataID() == f.dataID(), method_count=len(names),
                frame_methods=set(names) <= set(dir(frame)),
                device=f.device(), set_device_int=fails(f.setDevice, 1), set_device_frame=fails(f.setDevice, frame),
                lock=f.lock(100), locked=f.isLocked(), unlock=f.unlock(), unlocked=f.isLocked(),
                unlock_again=f.unlock(), refs=f.refCount())
            f.incRefCount()
            refs2 = f.refCount()
            first = f.destroy()
            out(refs2=refs2, first=first, alive=f.refCount(), event=f.onEvent(1), last=f.destroy(),
                stale=fails(f.refCount), bad_lock=fails(f.lock, "x"), exit=pyzarvo.exit())
            """)
        self.assertEqual((r["format"], r["uid"], r["cast"], r["frames"]), (1, 1, 1, 1))
        self.assertEqual((r["frame"], r["same_id"], r["method_count"], r["frame_methods"]), ("IMpxFrame", True, 28, True))
        self.assertEqual((r["device"], r["set_device_int"], r["set_device_frame"]), (None, "TypeError", "TypeError"))
        self.assertEqual((r["lock"], r["locked"], r["unlock"], r["unlocked"], r["unlock_again"], r["refs"]),
                         (0, 1, 0, 0, -1018, 1))
        self.assertEqual((r["refs2"], r["first"], r["alive"], r["event"], r["last"], r["stale"]),
                         (2, -1, 1, None, 0, "ValueError"))


if __name__ == "__main__":
    unittest.main()


class FrameTests(ApiCase):
    def test_pixels_as_lists(self):
        r, _ = self.api("""
            m = z.dataMgr()
            f = m.createFrame(2, 2, 2)
            f.setData([-1, 0, 1, 32767])
            i16 = f.data()
            f.setData([70000, 0, 0, 0])
            wrapped = f.data()
            f.setData((5, 6, 7, 8))
            from_tuple = f.data()
            bad = {"short": fails(f.setData, [1, 2, 3]), "int": None, "str_item": fails(f.setData, [1, 2, "x", 4])}
            try:
                f.setData(5)
            except TypeError as e:
                bad["int"] = str(e)
            u32 = m.createFrame(2, 2, 5)
            u32.fillWithZeros()
            kept = [fails(u32.setData, [1, 2, "x", 4]), u32.data()]
            u32.setData([2**32 - 1, 2**32 + 7, 0, 1])
            d = m.createFrame(2, 2, 9)
            d.setData([1.5, 2.5, 3.5, 4])
            u64 = m.createFrame(1, 2, 7)
            u64.setData([-1, 2**40])
            empty = m.createFrame(0, 0, 5)
            out(i16=i16, wrapped=wrapped, from_tuple=from_tuple, after_bad=f.data(), bad=bad, kept=kept,
                u32=u32.data(), double=d.data(), u64=u64.data(), empty=[empty.size(), empty.data(), empty.setData([])],
                refused_type=m.createFrame(256, 256, 3), big=[m.createFrame(256, 256, 2).width(), m.createFrame(256, 256, 2).frameType()],
                exit=pyzarvo.exit())
            """)
        self.assertEqual((r["i16"], r["wrapped"], r["from_tuple"]), ([-1, 0, 1, 32767], [4464, 0, 0, 0], [5, 6, 7, 8]))
        self.assertEqual(r["bad"], {"short": "ValueError", "int": "expected a list", "str_item": "TypeError"})
        self.assertEqual(r["after_bad"], [5, 6, 7, 8])
        self.assertEqual(r["kept"], ["TypeError", [0, 0, 0, 0]])
        self.assertEqual(r["u32"], [2**32 - 1, 7, 0, 1])
        self.assertEqual(r["double"], [1.5, 2.5, 3.5, 4.0])
        self.assertEqual(r["u64"], [-1, 2**40])
        self.assertEqual(r["empty"], [0, [], None])
        self.assertEqual((r["refused_type"], r["big"]), (None, [256, 2]))

    def test_arithmetic_statistics_and_mask(self):
        r, _ = self.api("""
            m = z.dataMgr()
            f = m.createFrame(2, 2, 9)
            f.setData([1, 2, 3, 4])
            g = f.duplicateFrame()
            dup = [type(g).__name__, g.data(), g.dataID() != f.dataID()]
            codes = [f.addToFrame(g), f.multiplyWithValue(3), f.substractFromFrame(g), f.multiplyWithFrame(g),
                     f.divideWithFrame(g), f.multiplyWithFrame(g)]
            after = f.data()
            stats = [g.max(), g.min(), g.minNonZero(), g.mean(), g.sum(), g.median(), g.nonZeroCount(),
                     g.nonMaskedCount(), g.aboveValueCount(2.5), g.fractile(0.5, 100)]
            counts = [0.0] * 6
            g.histogram(0, 4, 4, counts)
            mask = [1, 0, 1, 1, 9]
            masked = [g.setMask(mask, 4), g.ignoreMasked(1), g.isIgnoringMasked(), g.nonMaskedCount(), g.max()]
            out(dup=dup, codes=codes, after=after, stats=stats, counts=counts, masked=masked,
                max_arg=fails(g.max, None), hist_beyond=fails(g.histogram, 0, 4, 7, [0.0] * 6),
                hist_negative=fails(g.histogram, 0, 4, -1, []), mask_beyond=fails(g.setMask, [1] * 4, 5),
                mask_wrong=g.setMask([1] * 5, 5), add_int=fails(f.addToFrame, 1), add_data=fails(f.addToFrame, g.asIData()),
                chip=g.chipRegion(0), device_frame=g.isDeviceFrame(), times=[g.setAcqTime(0.25), g.acqTime(),
                g.setStartTime(7.5), g.startTime()], dims=[g.width(), g.height(), g.size(), g.byteSize(), g.frameType()],
                resize=[g.resize(3, 1), g.size()], settype=[g.setFrameType(5), g.frameType(), g.setFrameType(3)],
                init=[g.init(1, 1, 7), g.data()], destroy=[g.destroy(), f.destroy()], exit=pyzarvo.exit())
            """)
        self.assertEqual(r["dup"], ["IMpxFrame", [1.0, 2.0, 3.0, 4.0], True])
        self.assertEqual(r["codes"], [0] * 6)
        self.assertEqual(r["after"], [5.0, 20.0, 45.0, 80.0])
        self.assertEqual(r["stats"][:5], [4.0, 1.0, 1.0, 2.5, 10.0])
        self.assertEqual((r["stats"][6], r["stats"][8]), (4, 2))
        self.assertEqual(sum(r["counts"][:4]), 4.0)
        self.assertEqual(r["counts"][4:], [0.0, 0.0])
        self.assertEqual(r["masked"], [0, 0, 1, 3, 4.0])
        self.assertEqual((r["max_arg"], r["hist_beyond"], r["hist_negative"], r["mask_beyond"]),
                         ("TypeError", "ValueError", "ValueError", "ValueError"))
        self.assertEqual((r["mask_wrong"], r["add_int"], r["add_data"]), (-1005, "TypeError", "TypeError"))
        self.assertEqual((r["chip"], r["device_frame"]), (-1026, 0))
        self.assertEqual(r["times"], [0, 0.25, 0, 7.5])
        self.assertEqual(r["dims"], [2, 2, 4, 32, 9])
        self.assertEqual(r["resize"], [0, 3])
        self.assertEqual(r["settype"][:2], [0, 5])
        self.assertNotEqual(r["settype"][2], 0)
        self.assertEqual(r["init"], [0, [0]])
        self.assertEqual(r["destroy"], [0, 0])

    def test_names_subframes_and_metadata(self):
        r, _ = self.api("""
            m = z.dataMgr()
            f = m.createFrame(2, 1, 5)
            f.setFrameName("main")
            s = f.addSubFrame("toa")
            f.addSubFrame("tot")
            subs = f.subFrames()
            info = [f.frameName(), f.subFrameCount(), [x.frameName() for x in subs], s.isSubFrame(), f.isSubFrame()]
            removed = [f.removeSubFrame(0), f.subFrameCount(), f.removeSubFrame(5)]
            f.removeAllSubFrames()
            meta = [f.addMetaData("gain", "g", 9, 1.25), f.addMetaData("ids", "", 5, [1, 2, 3]),
                    f.addMetaData("ids", "", 5, [4]), f.addMetaData("none", "", 5, []), f.metaData("ids").data()]
            out(info=info, removed=removed, left=f.subFrameCount(), meta=meta, idata=type(f.asIData()).__name__,
                method_count=len([n for n in dir(f) if not n.startswith("__")]), exit=pyzarvo.exit())
            """)
        self.assertEqual(r["info"], ["main", 2, ["toa", "tot"], 1, 0])
        self.assertEqual(r["removed"][1], 1)
        self.assertEqual(r["removed"][0], 0)
        self.assertNotEqual(r["removed"][2], 0)
        self.assertEqual(r["left"], 0)
        self.assertEqual(r["meta"], [0, 0, -1028, -1, [1, 2, 3]])
        self.assertEqual((r["idata"], r["method_count"]), ("IData", 84))


class MultiFrameTests(ApiCase):
    def test_binary_multiframe(self):
        r, _ = self.api("""
            import os
            m = z.dataMgr()
            b = pyzarvotest.new_multiframe(CORE, 2, 2, 3)
            info = [type(b).__name__, b.dataFormat(), b.frameCount(), b.multiFrameFormat(), b.width(), b.height(),
                    b.frameType(), b.bufferSize(), b.savedFrameCount()]
            first, again = b.asIMpxFrame(0), b.asIMpxFrame(0)
            frames = [first.data(), b.asIMpxFrame(2).data(), first.dataID() != again.dataID(), b.asIMpxFrame(3),
                      first.metaDataNames()[:2], first.destroy(), again.destroy()]
            as_data = b.asIData()
            path = os.path.abspath("frames.bmf")
            saved = [b.save(path, m.fileTypeIDFromFileName(path), 0), m.frameCountInFile(path), b.getCountInFile(path)]
            found = m.dataLocked(b.dataID())
            seen = [type(found).__name__, found.frameCount(), type(found.asIData()).__name__, found.asIData().dataFormat(),
                    found.unlock(), fails(m.saveData, found, "x.bmf", 0),
                    len([n for n in dir(found) if not n.startswith("__")]), len([n for n in dir(b) if not n.startswith("__")])]
            counts = [b.setSavedFrameCount(2), b.savedFrameCount(), b.setFrameCount(4), b.init(1, 1, 5, 8, 0), b.frameCount(),
                      b.setFrameCount(2), b.clear(), b.frameCount(), b.init(1, 1, 12, 8, 0)]
            out(info=info, frames=frames, as_data=[type(as_data).__name__, as_data.dataFormat()], saved=saved, seen=seen,
                counts=counts, destroy=b.destroy(), exit=pyzarvo.exit())
            """)
        self.assertEqual(r["info"], ["IBinaryMultiMpxFrame", 5, 3, 1, 2, 2, 5, 48, 0])
        self.assertEqual(r["frames"], [[1, 1, 1, 1], [3, 3, 3, 3], True, None, ["Acq time", "Start time"], 0, 0])
        self.assertEqual(r["as_data"], ["IData", 5])
        self.assertEqual(r["saved"], [0, 3, 3])
        self.assertEqual(r["seen"], ["IMultiMpxFrame", 3, "IData", 5, 0, "TypeError", 37, 40])
        self.assertEqual(r["counts"][:3], [0, 2, -1005])
        self.assertEqual(r["counts"][3:8], [0, 0, 0, None, 0])
        self.assertEqual(r["counts"][8], -1005)
        self.assertEqual(r["destroy"], 0)

class DataMgrTests(ApiCase):
    def test_save_and_load_each_frame_format(self):
        r, _ = self.api("""
            import os
            m = z.dataMgr()
            types = m.fileTypes()
            listed = [[t.id(), t.name(), t.extension(), t.parameters()] for t in types]
            results = {}
            for ext, ftype in (("txt", 5), ("zbf", 5), ("zmf", 9), ("plog", 2), ("zbf", 2), ("zbf", 7)):
                f = m.createFrame(3, 2, ftype)
                f.setData([0, 1, 2, 3, 40, 5])
                f.addMetaData("Acq time", "s", 9, 0.5)
                path = os.path.abspath("frame_%d.%s" % (ftype, ext))
                save = m.saveData(f.asIData(), path, 0)
                back = m.loadFrame(path, 0)
                results["%s/%d" % (ext, ftype)] = [save, m.isFrameFile(path), m.frameCountInFile(path),
                    m.fileTypeIDFromFileName(path) == m.fileTypeFromFileName(path).id(),
                    back and [type(back).__name__, back.width(), back.height(), back.data()]]
                if back:
                    back.destroy()
                f.destroy()
            f = m.createFrame(2, 1, 5)
            by_type = m.fileTypeFromID(m.fileTypeIDFromFileName("x.zbf"))
            out(listed=listed, results=results, missing=[m.loadFrame("missing.zbf", 0), m.loadData("missing.zbf", 0),
                m.isDataFile("missing.zbf"), m.fileTypeFromID(12345), m.fileTypeFromFileName("x.unknown")],
                save_frame=fails(m.saveData, f, "y.zbf", 0), by_type=[by_type.extension(), by_type.isDataSupported(f.asIData()),
                by_type.saveData(f.asIData(), os.path.abspath("z.zbf"), 0), type(by_type.loadData(os.path.abspath("z.zbf"), 0)).__name__],
                load_data=type(m.loadData(os.path.abspath("z.zbf"), 0)).__name__, exit=pyzarvo.exit())
            """)
        self.assertTrue(all(isinstance(t[0], int) and t[1] and t[2] and t[3] is None for t in r["listed"]))
        for key, got in r["results"].items():
            with self.subTest(key):
                self.assertEqual(got[:4], [0, 1, 1, True])
                self.assertEqual(got[4][:3], ["IMpxFrame", 3, 2])
                self.assertEqual([int(v) for v in got[4][3]], [0, 1, 2, 3, 40, 5])
        self.assertEqual(r["missing"], [None, None, 0, None, None])
        self.assertEqual(r["save_frame"], "TypeError")
        self.assertEqual(r["by_type"], ["zbf", 1, 0, "IMpxFrame"])
        self.assertEqual(r["load_data"], "IMpxFrame")

    def test_registry_and_locks(self):
        r, _ = self.api("""
            m = z.dataMgr()
            f = m.createFrame(2, 2, 5)
            locked = m.dataLocked(f.dataID())
            state = [type(locked).__name__, locked.isLocked(), locked.unlock(), locked.isLocked()]
            last = m.lastDataLocked()
            last_id = last.dataID() == f.dataID()
            last.unlock()
            zbf = m.fileTypeFromFileName("a.zbf")
            out(state=state, last=last_id, unknown=m.dataLocked(987654), remove=[m.removeData(f.asIData()),
                m.dataLocked(f.dataID()), m.removeDataByID(987654)], created=type(m.createDataFromDataFormatID(1)).__name__,
                register=[m.registerFileType("zbx", zbf), m.fileTypeFromFileName("b.zbx").id() == zbf.id(),
                m.unregisterFileType("zbx", zbf), m.fileTypeFromFileName("b.zbx")],
                register_bad=fails(m.registerFileType, "q", f), destroy_arg=f.destroy(), exit=pyzarvo.exit())
            """)
        self.assertEqual(r["state"], ["IMpxFrame", 1, 0, 0])
        self.assertTrue(r["last"])
        self.assertEqual(r["unknown"], None)
        self.assertEqual(r["remove"], [0, None, 0])
        self.assertEqual(r["created"], "IMpxFrame")
        self.assertEqual(r["register"], [0, True, 0, None])
        self.assertEqual(r["register_bad"], "TypeError")


class RawFileTests(ApiCase):
    def test_raw_data_file(self):
        r, _ = self.api("""
            import os
            path = os.path.abspath("raw.zrd")
            w = pyzarvotest.raw_file(CORE, 1)
            written = [type(w).__name__, w.open(path, 1), w.writeRawData(list(range(250, 266)), 16, 0),
                       fails(w.writeRawData, [1, 2], 3, 0), w.writeRawData([7, 8, 300], 2, 16), w.dataFormat(),
                       type(w.dataParameters()).__name__, w.close(), w.destroy(), fails(w.close)]
            rd = pyzarvotest.raw_file(CORE, 0)
            part = [0] * 16
            whole = [0] * 18
            read = [rd.open(os.path.abspath("missing.zrd"), 0), rd.open(path, 0), rd.rawDataSize(),
                    rd.readRawData(part, 8, 0), part, fails(rd.readRawData, part, 17, 0), rd.readRawData(whole, 18, 0),
                    whole[16:], rd.readRawData([0] * 4, 4, 100), rd.destroy()]
            out(written=written, read=read, exit=pyzarvo.exit())
            """)
        w = r["written"]
        self.assertEqual(w[:5], ["IZarvoRawDataFile", 0, 0, "ValueError", 0])
        self.assertEqual(w[6:], ["IParamMgr", 0, 0, "ValueError"])
        read = r["read"]
        self.assertEqual(read[:3], [-1010, 0, 18])
        self.assertEqual(read[3:5], [0, [250, 251, 252, 253, 254, 255, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0]])
        self.assertEqual(read[5:8], ["ValueError", 0, [7, 8]])
        self.assertEqual(read[8:], [-1011, 0])

class MenuFilterTests(ApiCase):
    def test_menu_items(self):
        r, _ = self.api("""
            seen = []
            ids = [0]
            add = z.addMenuItem("pytest", "Item", "Tools", 0, 0, None, lambda *args: seen.append(len(args)), ids)
            root = z.zarvoMenu()
            item = pyzarvotest.menu_item(CORE, ["Tools", "Item"])
            tools = pyzarvotest.menu_item(CORE, ["Tools"])
            out(add=add, root=[root.isMenu(), root.name(), root.parent(), root.childrenCount() > 0, root.hasChild("Tools"),
                root.hasChild("Nothing"), root.children(), fails(root.children, [])],
                item=[item.isMenu(), item.isSeparator(), item.isEnabled(), item.menuItemID() == ids[0], item.name(),
                item.module(), item.parent().name(), tools.isMenu(), tools.childrenCount()],
                call=[item.callFunc(), item.callFunc()], seen=seen, missing=pyzarvotest.menu_item(CORE, ["Tools", "None"]),
                exit=pyzarvo.exit())
            """)
        self.assertEqual(r["add"], 0)
        self.assertEqual(r["root"], [1, "ZarvoMenu", None, True, 1, 0, None, "TypeError"])
        self.assertEqual(r["item"], [0, 0, 1, True, "Item", "pytest", "Tools", 1, 1])
        self.assertEqual((r["call"], len(r["seen"]), r["missing"]), ([None, None], 2, None))

    def test_filter_manager_and_groups(self):
        r, _ = self.api("""
            fm = z.filterMgr()
            m = z.dataMgr()
            empty = [fm.filterCount(), fm.filters(), fm.filterByName("grp")]
            g = fm.createFilterGroup("grp")
            f = m.createFrame(2, 2, 5)
            f.setData([1, 2, 3, 4])
            group = [type(g).__name__, g.filterType(), g.filterName(), fails(g.filterNameStr, "x"), g.filterCount(),
                     g.addFilter("no such filter"), g.filters(), fails(g.filterList, []), g.filterDescription(), g.removeAllFilters(),
                     g.isDataSupported(f.asIData()), g.applyFilterReplace(f.asIData(), 0), f.data(),
                     fails(g.applyFilter, f, 0), g.hasConfigGUI(), g.createNewInstance(), g.parameters()]
            found = fm.filterByName("grp")
            out(empty=empty, group=group, found=[type(found).__name__, found.filterType(), found.filterName(),
                len(fm.filters()), [x.filterName() for x in fm.filters()]], add_group=fails(fm.addFilter, g),
                add_int=fails(fm.addFilter, 1), device_int=fails(fm.deviceFilters, 1, 0), exit=pyzarvo.exit())
            """)
        self.assertEqual(r["empty"], [0, [], None])
        self.assertEqual(r["group"][:3], ["IDataFilterGroup", 3, "grp"])
        self.assertEqual(r["group"][3:10], ["TypeError", 0, -1005, [], "TypeError", "", 0])
        self.assertEqual(r["group"][11:], [0, [1, 2, 3, 4], "TypeError", 0, None, None])
        self.assertEqual(r["found"], ["IDataFilter", 3, "grp", 1, ["grp"]])
        self.assertEqual((r["add_group"], r["add_int"], r["device_int"]), ("TypeError", "TypeError", "TypeError"))
