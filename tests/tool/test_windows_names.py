"""What Windows changes, run under Wine: UTF-16 arguments, environment and console, names the
ANSI code page cannot spell, NUL and CON, wildcards expanded by the tool itself."""

import os
import pty
import select
import signal
import subprocess
import time
import unittest

from tool_support import EMULATOR, KEY, ON_WINDOWS, PROGRAM, ToolTest, read, write


@unittest.skipUnless(ON_WINDOWS, "the Windows build")
class Names(ToolTest):
    def test_a_name_outside_the_code_page_reaches_its_own_file(self):
        """Best fit once turned the fullwidth 'ｐａｒｔ.nc' into 'part.nc', and a fullwidth
        backslash into a folder separator."""
        write(self.path("part.nc"), b"G01 X1 (the other file)\n")
        rows = [("ｐａｒｔ.nc", "ｏｕｔ.enc"), ("Прог.nc", "Прог.enc"), ("Prüfteil.nc", "Prüf.enc"),
                ("part.nc", "..＼escape.enc")]
        for name, out in rows:
            with self.subTest(name=name):
                data = ("G01 X2 (%s)\n" % name).encode("utf-8") if name != "part.nc" else \
                    read(self.path("part.nc"))
                write(self.path(name), data)
                result = self.run_tool("encode", name, out, key=KEY)
                self.assert_success(result)
                self.assertIn(out, self.files())
                back = self.run_tool("decode", out, key=KEY)
                self.assert_success(back)
                self.assertEqual(back.stdout, data)
        self.assertEqual(read(self.path("part.nc")), b"G01 X1 (the other file)\n")
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.folder),
                                                     "escape.enc")))

    def test_keys_from_the_environment_are_utf8_as_on_linux(self):
        write(self.path("in.nc"), b"G01 X1 Y2\n")
        rows = [("Ключ", None), ("Замок", None), ("café", None), ("café", "windows-1252"),
                ("ｋｅｙ", None)]
        seen = {}
        for key, encoding in rows:
            with self.subTest(key=key, encoding=encoding):
                extra = ["--key-encoding", encoding] if encoding else []
                self.assert_success(self.run_tool("encode", "-f", *extra, "in.nc", "env.enc",
                                                  key=key))
                key_bytes = key.encode("cp1252" if encoding else "utf-8")
                write(self.path("k.key"), key_bytes)
                self.assert_success(self.run_tool("encode", "-f", "--key-file", "k.key", "in.nc",
                                                  "file.enc"))
                self.assertEqual(read(self.path("env.enc")), read(self.path("file.enc")))
                seen[(key, encoding)] = read(self.path("env.enc"))
        # Two Cyrillic keys once collapsed to question marks alike.
        self.assertEqual(len(set(seen.values())), len(rows))

    def test_nul_and_con_are_devices(self):
        write(self.path("in.nc"), b"G01 X1\n")
        self.assert_success(self.run_tool("encode", "in.nc", "in.enc", key=KEY))
        for args in (["encode", "in.nc", "NUL"], ["decode", "in.enc", "NUL"],
                     ["decode", "in.enc", "nul"]):
            with self.subTest(args=args):
                self.assert_success(self.run_tool(*args, key=KEY))
        # CON is the console's output: written straight when there is one, else refused
        # plainly; never a file called CON.
        result = self.run_tool("decode", "in.enc", "CON", key=KEY)
        if result.code != 0:
            self.assert_failure(result, 1, "'CON'")
        self.assertEqual(self.files(), ["in.enc", "in.nc"])

    def test_wildcards_are_expanded_on_the_long_names(self):
        for name in ("a.nc", "b.nc", "c.ngc", "part.encrypted"):
            write(self.path(name), b"G01 X1 (%s)\n" % name.encode())
        os.mkdir(self.path("enc"))
        os.mkdir(self.path("plain"))
        self.assert_success(self.run_tool("encode", "-o", "enc", "*.nc", "?.ngc", key=KEY))
        self.assertEqual(self.files("enc"), ["a.nc.enc", "b.nc.enc", "c.ngc.enc"])
        write(self.path("enc", "decoy.encrypted"), b"12345678")  # PART~1.ENC by its short name
        self.assert_success(self.run_tool("decode", "-o", "plain", "enc\\*.enc", key=KEY))
        self.assertEqual(self.files("plain"), ["a.nc", "b.nc", "c.ngc"])
        result = self.run_tool("decode", "-o", "plain", "*.none.enc", key=KEY)
        self.assert_failure(result, 1, "no file matches '*.none.enc'")


@unittest.skipUnless(ON_WINDOWS and EMULATOR, "Wine's console on a terminal")
class Console(ToolTest):
    def spawn(self, *args):
        master, slave = pty.openpty()
        process = subprocess.Popen(self.command(args), cwd=self.folder, env=self.environment(),
                                   stdin=slave, stdout=subprocess.PIPE, stderr=slave,
                                   start_new_session=True)
        os.close(slave)
        self.addCleanup(os.close, master)
        self.addCleanup(lambda: process.poll() is None and os.killpg(process.pid,
                                                                     signal.SIGKILL))
        return process, master

    def read_until(self, master, wanted, seen, timeout=60):
        deadline = time.time() + timeout
        while wanted not in seen and time.time() < deadline:
            ready, _, _ = select.select([master], [], [], 0.3)
            if ready:
                try:
                    seen += os.read(master, 4096)
                except OSError:
                    break
        return seen

    def test_a_key_typed_at_the_console_is_hidden_and_read_as_utf16(self):
        write(self.path("in.nc"), b"G01 X1 Y2\n")
        key = "Schlüssel-Ключ"
        process, master = self.spawn("encode", "in.nc", "typed.enc")
        seen = self.read_until(master, b"Key (typing is not shown):", b"")
        self.assertIn(b"Key (typing is not shown):", seen)
        time.sleep(0.3)
        os.write(master, key.encode("utf-8") + b"\r")
        seen = self.read_until(master, b"Same key again:", seen)
        self.assertIn(b"Same key again:", seen)
        time.sleep(0.3)
        os.write(master, key.encode("utf-8") + b"\r")
        process.stdout.read()
        process.stdout.close()
        process.wait(timeout=60)
        self.assertEqual(process.returncode, 0, seen)
        self.assertNotIn(key.encode("utf-8"), seen)
        self.assert_success(self.run_tool("encode", "in.nc", "env.enc", key=key))
        self.assertEqual(read(self.path("typed.enc")), read(self.path("env.enc")))


if __name__ == "__main__":
    unittest.main()
