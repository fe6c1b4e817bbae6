"""The operator's daily work with varnelcrypt (see tool_support): re-keying and checking many
programs, whole trees of folders, nightly re-runs, a key file named once, and what the tool says
when a key is not the one meant."""

import os
import re
import stat
import time
import unittest

from tool_support import (BOTH_CAUSES, DATA, EMULATOR, KEY, NOT_A_PROGRAM, ON_WINDOWS, ToolTest,
                          as_decoded, read, text_bytes, write)

LINUX = not ON_WINDOWS and not EMULATOR
NEW_KEY = "the shop's new key, 2025"
OTHER_KEY = "another shop's key"
NO_SUCH_FILE = "(The system cannot find the file specified|File not found)" if ON_WINDOWS else \
    "No such file or directory"


def native(*names):
    """A relative path as the tool spells it in its messages."""
    return ("\\" if ON_WINDOWS else "/").join(names)


def programs():
    """The kinds of programs a shop keeps (tests/data/programs) and what decode gives back of
    each: all of it for UTF-16, whose last unit may end in a zero byte; otherwise all but the
    zeros that end its last block, which cannot be told from padding."""
    folder = os.path.join(DATA, "programs")
    rows = {}
    for name in sorted(os.listdir(folder)):
        data = read(os.path.join(folder, name))
        rows[name] = (data, data if name.startswith("utf16") else as_decoded(data))
    # Ending inside a block: a zero byte of the text, then the padding.
    little, big = rows["utf16le_bom.nc"][0][:-2], rows["utf16be_bom.nc"][0][:-2]
    rows["utf16le_short.nc"] = (little, little)
    rows["utf16be_short.nc"] = (big, big)
    return rows


class RightKeyPrograms(ToolTest):
    def test_every_kind_of_program_comes_back_whole_through_each_command(self):
        """Before the mend decode, whose padding rule took any zero at the end, cut the last
        byte off each UTF-16 little-endian program."""
        rows = programs()
        for folder in ("plain", "enc", "copies", "out", "again"):
            os.mkdir(self.path(folder))
        for name, (data, _) in rows.items():
            write(self.path("plain", name), data)
        names = [os.path.join("plain", name) for name in rows]
        self.assert_success(self.run_tool("encode", "-o", "enc", "--", *names, key=KEY))
        encrypted = [os.path.join("enc", name + ".enc") for name in rows]
        self.assert_success(self.run_tool("decode", "-o", "out", "--", *encrypted, key=KEY))
        self.assert_success(self.run_tool("check", "--", *encrypted, key=KEY))
        env = {"VARNELCRYPT_NEW_KEY": NEW_KEY}
        self.assert_success(self.run_tool("rekey", "-o", "copies", "--", *encrypted, key=KEY,
                                          env=env, secrets=(NEW_KEY,)))
        self.assert_success(self.run_tool("rekey", "--", *encrypted, key=KEY, env=env,
                                          secrets=(NEW_KEY,)))
        self.assertEqual(self.files("enc"), self.files("copies"))
        for name in self.files("enc"):
            self.assertEqual(read(self.path("enc", name)), read(self.path("copies", name)))
        self.assert_success(self.run_tool("decode", "-o", "again", "--", *encrypted,
                                          key=NEW_KEY, secrets=(NEW_KEY,)))
        for name, (_, expected) in rows.items():
            with self.subTest(program=name):
                self.assertEqual(read(self.path("out", name)), expected)
                self.assertEqual(read(self.path("again", name)), expected)

    def test_a_window_that_reaches_the_end_of_a_utf16_program(self):
        data = read(os.path.join(DATA, "programs", "utf16le_bom.nc"))
        self.encrypt(data, "u.enc")
        for offset, length in [(400, 100), (410, 6), (414, 2)]:
            with self.subTest(offset=offset, length=length):
                result = self.run_tool("decode", "--offset", str(offset), "--length",
                                       str(length), "u.enc", key=KEY)
                self.assert_success(result)
                self.assertEqual(result.stdout, data[offset:offset + length])


class Rekey(ToolTest):
    program = b"O0042\nG01 X1 Y2 F200\nG02 X3 Y4 R1\nM30\n"

    def keys(self):
        self.key_file(KEY.encode(), "old.key")
        self.key_file(NEW_KEY.encode(), "new.key")
        return ["--key-file", "old.key", "--new-key-file", "new.key"]

    def test_a_file_that_does_not_decrypt_under_the_old_key_stays_byte_identical(self):
        """The pipe of decode into encode left such a file empty (EmptyPrograms)."""
        keys = self.keys()
        self.encrypt(self.program, "a.enc")
        self.encrypt(self.program + b"(b)\n", "b.enc", key=OTHER_KEY)
        self.encrypt(self.program + b"(c)\n", "c.enc")
        if not ON_WINDOWS:
            os.chmod(self.path("a.enc"), 0o640)
        before = os.stat(self.path("b.enc"))
        untouched = read(self.path("b.enc"))
        listing = self.files()
        result = self.run_tool("rekey", *keys, "a.enc", "b.enc", "c.enc")
        self.assert_failure(result, 1, "re-keying 'b.enc': " + NOT_A_PROGRAM,
                            "Either the old key is not the one it was encrypted under",
                            "nothing was written")
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertEqual(read(self.path("b.enc")), untouched)
        after = os.stat(self.path("b.enc"))
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        self.assertEqual(self.files(), listing)
        for name, data in (("a.enc", self.program), ("c.enc", self.program + b"(c)\n")):
            with self.subTest(done=name):
                self.assertEqual(self.run_tool("decode", name, key=NEW_KEY,
                                               secrets=(NEW_KEY,)).stdout, data)
                self.assert_failure(self.run_tool("check", name, key=KEY), 1, NOT_A_PROGRAM)
        if not ON_WINDOWS:
            self.assertEqual(stat.S_IMODE(os.stat(self.path("a.enc")).st_mode), 0o640)

    def test_the_new_key_comes_from_its_file_its_variable_or_nowhere(self):
        self.encrypt(self.program, "a.enc")
        self.key_file(NEW_KEY.encode() + b"\n", "new.key")
        rows = [
            (["--new-key-file", "new.key"], {}, None),
            ([], {"VARNELCRYPT_NEW_KEY": NEW_KEY}, None),
            ([], {}, "no key given: give the new key with --new-key-file FILE, in the "
                     "environment variable VARNELCRYPT_NEW_KEY"),
            ([], {"VARNELCRYPT_NEW_KEY": "k" * 57}, "VARNELCRYPT_NEW_KEY is 57 bytes long"),
            (["--new-key-file", "none.key"], {}, "cannot open the key file 'none.key'"),
            (["--new-key-file="], {}, "--new-key-file: the file name is empty"),
        ]
        for args, env, refused in rows:
            with self.subTest(args=args, env=sorted(env)):
                before = read(self.path("a.enc"))
                result = self.run_tool("rekey", *args, "a.enc", key=KEY, env=env,
                                       secrets=(NEW_KEY,))
                if refused:
                    self.assert_failure(result, 2, refused)
                    self.assertEqual(read(self.path("a.enc")), before)
                    continue
                self.assert_success(result)
                self.assertEqual(self.run_tool("decode", "a.enc", key=NEW_KEY,
                                               secrets=(NEW_KEY,)).stdout, self.program)
                self.encrypt(self.program, "a.enc")

    def test_copies_into_a_folder_leave_the_files_as_they_are(self):
        keys = self.keys()
        self.encrypt(self.program, "a.enc")
        original = read(self.path("a.enc"))
        os.mkdir(self.path("out"))
        self.assert_success(self.run_tool("rekey", *keys, "-o", "out", "a.enc"))
        self.assertEqual(read(self.path("a.enc")), original)
        copy = read(self.path("out", "a.enc"))
        self.assertEqual(self.run_tool("decode", native("out", "a.enc"), key=NEW_KEY,
                                       secrets=(NEW_KEY,)).stdout, self.program)
        self.assert_failure(self.run_tool("rekey", *keys, "-o", "out", "a.enc"), 1,
                            "exists; --force (-f) replaces it")
        self.assert_success(self.run_tool("rekey", *keys, "-u", "-o", "out", "a.enc"))
        self.assertEqual(read(self.path("out", "a.enc")), copy)
        self.assert_success(self.run_tool("rekey", *keys, "-f", "-o", "out", "a.enc"))
        self.assertEqual(self.files("out"), ["a.enc"])

    def test_what_is_not_re_keyed_in_place(self):
        keys = self.keys()
        self.encrypt(self.program, "a.enc")
        write(self.path("odd.enc"), b"1234567")
        rows = [
            (["odd.enc"], 1, "not a file written by this library"),
            (["-"], 2, "standard input ('-') cannot be re-keyed in place"),
            (["missing.enc"], 1, "Could not open input file"),
            (["new.key"], 1, "re-keying 'new.key': it is the key file"),
        ]
        if not ON_WINDOWS:
            os.symlink("a.enc", self.path("link.enc"))
            rows.append((["link.enc"], 1, "it is a symbolic link; re-key the file it leads to"))
        for operands, code, message in rows:
            with self.subTest(operands=operands):
                before = {name: read(self.path(name)) for name in self.files()
                          if not os.path.islink(self.path(name))}
                self.assert_failure(self.run_tool("rekey", *keys, *operands), code, message)
                self.assertEqual({name: read(self.path(name)) for name in self.files()
                                  if not os.path.islink(self.path(name))}, before)
        # Named twice, a file is re-keyed once: again it would be under the new key already.
        result = self.run_tool("rekey", *keys, "a.enc", "a.enc")
        self.assert_success(result)
        self.assertIn("skipped 'a.enc': it is a file given before", result.stderr)
        self.assertEqual(self.run_tool("decode", "a.enc", key=NEW_KEY, secrets=(NEW_KEY,)).stdout,
                         self.program)

    @unittest.skipUnless(LINUX and os.geteuid() == 0, "needs root, to give a file away")
    def test_root_keeps_a_files_owner_group_and_bits(self):
        keys = self.keys()
        self.encrypt(self.program, "theirs.enc")
        os.chown(self.path("theirs.enc"), 54321, 54322)
        os.chmod(self.path("theirs.enc"), 0o664)
        self.assert_success(self.run_tool("rekey", *keys, "theirs.enc"))
        placed = os.stat(self.path("theirs.enc"))
        self.assertEqual((placed.st_uid, placed.st_gid, stat.S_IMODE(placed.st_mode)),
                         (54321, 54322, 0o664))
        self.assertEqual(self.run_tool("decode", "theirs.enc", key=NEW_KEY,
                                       secrets=(NEW_KEY,)).stdout, self.program)


class Check(ToolTest):
    def test_one_line_for_each_file_that_fails_and_nothing_written(self):
        self.encrypt(b"G01 X1\nM30\n", "good.enc")
        self.encrypt(b"G01 X2\nM30\n", "good2.enc")
        self.encrypt(b"G01 X3 Y7 F100\nM30\n", "other.enc", key=OTHER_KEY)
        write(self.path("odd.enc"), b"1234567")
        write(self.path("empty.enc"), b"")
        listing = self.files()
        result = self.run_tool("check", "good.enc", "other.enc", "odd.enc", "empty.enc",
                               "missing.enc", "good2.enc", key=KEY)
        self.assertEqual(result.code, 1, result.shown())
        self.assertEqual(result.stdout, b"")
        lines = result.stderr.splitlines()
        rows = [("other.enc", re.escape(NOT_A_PROGRAM) + ".*" + re.escape(BOTH_CAUSES)),
                ("odd.enc", "not a multiple of 8"),
                ("empty.enc", "it is empty, which decrypts under any key"),
                ("missing.enc", NO_SUCH_FILE)]
        self.assertEqual(len(lines), len(rows), result.stderr)
        for (name, reason), line in zip(rows, lines):
            self.assertRegex(line, "^varnelcrypt: checking '%s': .*%s" % (name, reason))
        self.assertEqual(self.files(), listing)
        verbose = self.run_tool("check", "-v", "good.enc", "other.enc", "good2.enc", key=KEY)
        self.assertEqual(verbose.code, 1)
        self.assertEqual(verbose.text, "'good.enc': OK\n'good2.enc': OK\n")
        quiet = self.run_tool("check", "good.enc", "good2.enc", key=KEY)
        self.assert_success(quiet)
        self.assertEqual((quiet.stdout, quiet.stderr), (b"", ""))


class Recursive(ToolTest):
    def tree(self):
        """The programs of a tree, by their paths as the tool spells them."""
        programs = {("src", "a.nc"): b"G01 X1\n",
                    ("src", "sub", "b.nc"): b"G02 X2 R1\n",
                    ("src", "sub", "deeper", "c.nc"): b"G03 X3 R1\n",
                    # One name in two folders.
                    ("src", "x", "p.nc"): b"G01 Y1\n",
                    ("src", "y", "p.nc"): b"G01 Y2\n"}
        for parts, data in programs.items():
            os.makedirs(self.path(*parts[:-1]), exist_ok=True)
            write(self.path(*parts), data)
        return programs

    def walked(self, top):
        """Every file below top, as a tuple of names."""
        found = []
        for folder, _, names in os.walk(self.path(top)):
            relative = os.path.relpath(folder, self.path(top))
            parts = () if relative == "." else tuple(relative.split(os.sep))
            found += [parts + (name,) for name in names]
        return sorted(found)

    def test_a_tree_is_mirrored_under_the_output_folder(self):
        programs = self.tree()
        encrypted = sorted(parts[:-1] + (parts[-1] + ".enc",) for parts in programs)
        write(self.path("secret.nc"), b"a program outside the tree")
        left_out = []
        if LINUX:
            os.symlink(self.path("secret.nc"), self.path("src", "link.nc"))
            os.symlink(self.path("src", "sub"), self.path("src", "linked"))
            os.mkfifo(self.path("src", "sub", "fifo.nc"))
            link = "it is a symbolic link, which a recursive walk never follows"
            left_out = [("src/link.nc", link), ("src/linked", link),
                        ("src/sub/fifo.nc", "it is a FIFO, which a recursive walk never reads")]
        os.mkdir(self.path("out"))
        result = self.run_tool("encode", "-r", "-o", "out", "src", key=KEY, timeout=60)
        self.assert_success(result)
        self.assertEqual(self.walked("out"), encrypted)
        for name, why in left_out:
            self.assertIn("skipped '%s': %s" % (name, why), result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), len(left_out), result.stderr)
        # Decode takes what ends in .enc: a note beside the programs is no input.
        write(self.path("out", "src", "README.txt"), b"what the shop keeps here")
        os.mkdir(self.path("plain"))
        result = self.run_tool("decode", "-r", "-o", "plain", native("out", "src"), key=KEY)
        self.assert_success(result)
        self.assertEqual(result.stderr, "")
        self.assertEqual(self.walked("plain"), sorted(programs))
        for parts, data in programs.items():
            self.assertEqual(read(self.path("plain", *parts)), data)
        # The current folder's files go into DIR itself.
        os.mkdir(self.path("flat"))
        self.assert_success(self.run_tool("decode", "-r", "-o", self.path("flat"), ".", key=KEY,
                                          cwd=self.path("out", "src")))
        self.assertEqual(self.walked("flat"), sorted(parts[1:] for parts in programs))
        # Checked and re-keyed in place, the tree keeps its files.
        self.assert_success(self.run_tool("check", "-r", "out", key=KEY))
        self.assert_success(self.run_tool("rekey", "-r", "out", key=KEY,
                                          env={"VARNELCRYPT_NEW_KEY": NEW_KEY},
                                          secrets=(NEW_KEY,)))
        self.assertEqual(self.walked("out"), sorted(encrypted + [("src", "README.txt")]))
        self.assert_success(self.run_tool("check", "-r", "out", key=NEW_KEY, secrets=(NEW_KEY,)))

    def test_recursive_and_update_want_an_output_folder(self):
        self.tree()
        for args in (["encode", "-r", "src", "out"], ["decode", "-u", "in.enc", "out"],
                     ["encode", "--recursive", "src", "out"]):
            with self.subTest(args=args):
                option = "--update" if "-u" in args else "--recursive"
                self.assert_failure(self.run_tool(*args, key=KEY), 2,
                                    option + " works with --output-dir (-o) only")

    def test_without_recursive_a_folder_is_refused_as_before(self):
        self.tree()
        os.mkdir(self.path("out"))
        result = self.run_tool("encode", "-o", "out", "src", key=KEY)
        self.assert_failure(result, 1, "Could not open input file: it is a directory")
        self.assertEqual(self.files("out"), [])

    @unittest.skipUnless(LINUX, "POSIX folders and links")
    def test_a_link_in_a_shared_output_tree_is_not_followed(self):
        """The folders under DIR are made or entered one name at a time, by the rule for
        OUT's folder: another user's link there never takes root's outputs elsewhere."""
        self.tree()
        os.mkdir(self.path("shared"))
        os.chmod(self.path("shared"), 0o777)
        os.mkdir(self.path("victim"), 0o700)
        os.symlink(self.path("victim"), self.path("shared", "src"))
        result = self.run_tool("encode", "-r", "-o", "shared", "src", key=KEY)
        self.assert_failure(result, 1, "cannot open the folder 'shared/src': the symbolic link "
                            "'src' is in a folder that others may write in")
        self.assertEqual(len(result.stderr.splitlines()), 5, result.stderr)
        self.assertEqual(self.files("victim"), [])
        # A folder to walk that is reached through such a link is no folder to walk.
        os.symlink(self.path("src"), self.path("shared", "tree"))
        os.mkdir(self.path("out"))
        result = self.run_tool("encode", "-r", "-o", "out", native("shared", "tree"), key=KEY)
        self.assert_failure(result, 1, "the symbolic link 'tree' is in a folder that others may "
                            "write in")
        self.assertEqual(self.files("out"), [])


class Update(ToolTest):
    def test_a_rerun_skips_what_is_up_to_date_and_redoes_what_changed(self):
        for name, data in (("a.nc", b"G01 X1\n"), ("b.nc", b"G01 X2\n")):
            write(self.path(name), data)
        os.mkdir(self.path("enc"))
        self.assert_success(self.run_tool("encode", "-o", "enc", "a.nc", "b.nc", key=KEY))
        made = {name: os.stat(self.path("enc", name)).st_mtime_ns for name in self.files("enc")}
        result = self.run_tool("encode", "-u", "-o", "enc", "a.nc", "b.nc", key=KEY)
        self.assert_success(result)
        self.assertEqual(result.stderr, "")
        self.assertEqual({name: os.stat(self.path("enc", name)).st_mtime_ns
                          for name in self.files("enc")}, made)
        # b.nc changed since: its output alone is made again, and without --force.
        write(self.path("b.nc"), b"G01 X2 Y3\n")
        later = time.time() + 60
        os.utime(self.path("b.nc"), (later, later))
        self.assert_failure(self.run_tool("encode", "-o", "enc", "a.nc", "b.nc", key=KEY), 1,
                            "exists; --force (-f) replaces it, --update (-u) one older than its "
                            "input")
        self.assert_success(self.run_tool("encode", "-u", "-o", "enc", "a.nc", "b.nc", key=KEY))
        self.assertEqual(os.stat(self.path("enc", "a.nc.enc")).st_mtime_ns, made["a.nc.enc"])
        self.assertEqual(self.run_tool("decode", native("enc", "b.nc.enc"), key=KEY).stdout,
                         b"G01 X2 Y3\n")
        # The same for decode.
        os.mkdir(self.path("plain"))
        encrypted = [native("enc", "a.nc.enc"), native("enc", "b.nc.enc")]
        self.assert_success(self.run_tool("decode", "-o", "plain", *encrypted, key=KEY))
        write(self.path("plain", "a.nc"), b"edited by hand")
        self.assert_success(self.run_tool("decode", "-u", "-o", "plain", *encrypted, key=KEY))
        self.assertEqual(read(self.path("plain", "a.nc")), b"edited by hand")

    @unittest.skipUnless(LINUX, "POSIX folder modes")
    def test_in_a_folder_others_may_write_in_no_output_is_taken_as_up_to_date(self):
        """There someone else could have put a newer file of their own at the output, to be
        left in place of root's."""
        write(self.path("a.nc"), b"G01 X1\n")
        os.mkdir(self.path("shared"))
        os.chmod(self.path("shared"), 0o777)
        write(self.path("shared", "a.nc.enc"), b"someone else's 8 bytes")
        later = time.time() + 60
        os.utime(self.path("shared", "a.nc.enc"), (later, later))
        self.assert_success(self.run_tool("encode", "-u", "-o", "shared", "a.nc", key=KEY))
        self.assertEqual(self.run_tool("decode", native("shared", "a.nc.enc"), key=KEY).stdout,
                         b"G01 X1\n")

    @unittest.skipUnless(LINUX, "a symbolic link")
    def test_an_output_that_is_a_link_tells_no_time(self):
        write(self.path("a.nc"), b"G01 X1\n")
        os.mkdir(self.path("enc"))
        write(self.path("elsewhere"), b"not to be touched")
        os.symlink(self.path("elsewhere"), self.path("enc", "a.nc.enc"))
        self.assert_failure(self.run_tool("encode", "-u", "-o", "enc", "a.nc", key=KEY), 1,
                            "exists; --force (-f) replaces it")
        self.assertEqual(read(self.path("elsewhere")), b"not to be touched")


class KeyFileVariable(ToolTest):
    def encrypted(self, args=(), env=None):
        self.assert_success(self.run_tool("encode", "-f", *args, "in.nc", "out.enc", env=env,
                                          secrets=("key b", "key c")))
        return read(self.path("out.enc"))

    def test_the_key_sources_come_in_their_order(self):
        write(self.path("in.nc"), b"G01 X1 Y1\n")
        self.key_file(KEY.encode(), "a.key")
        self.key_file(b"key b", "b.key")
        under = {}
        for key in (KEY, "key b", "key c"):
            under[key] = self.encrypted(env={"VARNELCRYPT_KEY": key})
        rows = [
            (["--key-file", "a.key"], {"VARNELCRYPT_KEY_FILE": "b.key",
                                        "VARNELCRYPT_KEY": "key c"}, KEY),
            ([], {"VARNELCRYPT_KEY_FILE": "b.key", "VARNELCRYPT_KEY": "key c"}, "key b"),
            ([], {"VARNELCRYPT_KEY_FILE": "", "VARNELCRYPT_KEY": "key c"}, "key c"),
        ]
        for args, env, used in rows:
            with self.subTest(args=args, env=env):
                self.assertEqual(self.encrypted(args, env), under[used])

    def test_a_key_file_named_by_the_variable_is_held_to_the_same_rules(self):
        write(self.path("in.nc"), b"G01 X1 Y1\n")
        self.key_file(KEY.encode(), "a.key")
        rows = [(["encode", "in.nc", "out.enc"], {"VARNELCRYPT_KEY_FILE": "none.key"}, 2,
                 re.compile("cannot open the key file 'none.key' \\(VARNELCRYPT_KEY_FILE\\): " +
                            NO_SUCH_FILE)),
                (["encode", "-f", "in.nc", "a.key"], {"VARNELCRYPT_KEY_FILE": "a.key"}, 1,
                 "OUT is the key file")]
        if not ON_WINDOWS:
            write(self.path("open.key"), KEY.encode())
            os.chmod(self.path("open.key"), 0o666)
            rows.append((["encode", "in.nc", "out.enc"], {"VARNELCRYPT_KEY_FILE": "open.key"}, 2,
                         "others may write in it (mode 0666)"))
        for args, env, code, message in rows:
            with self.subTest(env=env):
                self.assert_failure(self.run_tool(*args, env=env), code, message)
                self.assertNotIn("out.enc", self.files())
                self.assertEqual(read(self.path("a.key")), KEY.encode())


class KeysThatExplainThemselves(ToolTest):
    def test_a_utf16_key_file_says_to_save_it_as_utf8(self):
        """Before the mend each said that it "holds a zero byte"."""
        write(self.path("in.nc"), b"G01\n")
        text = KEY + "\r\n"
        rows = [("little-endian with its mark", b"\xff\xfe" + text.encode("utf-16-le")),
                ("big-endian with its mark", b"\xfe\xff" + text.encode("utf-16-be")),
                ("little-endian without a mark", KEY.encode("utf-16-le")),
                ("big-endian without a mark", KEY.encode("utf-16-be"))]
        for kind, content in rows:
            with self.subTest(kind):
                self.key_file(content, "notepad.key")
                self.assert_failure(self.run_tool("encode", "--key-file", "notepad.key", "in.nc",
                                                  "out.enc"), 2,
                                    "the key file 'notepad.key' is in UTF-16 (what Notepad calls "
                                    "\"Unicode\"); save it as UTF-8")
                self.assertNotIn("out.enc", self.files())

    def test_a_refused_key_that_ends_in_blanks_says_so(self):
        program = b"G01 X1 Y2\nG00 Z5\nM30\n"
        self.encrypt(program, "part.enc")
        self.key_file(KEY.encode() + b"  \n", "spaces.key")
        self.key_file(KEY.encode() + b"\n\n", "blank.key")
        rows = [
            (["decode", "--key-file", "spaces.key", "part.enc"], {},
             "(the key file 'spaces.key' ends in 2 spaces, which are part of the key)"),
            (["check", "--key-file", "blank.key", "part.enc"], {},
             "(the key file 'blank.key' ends in a blank line, whose line ending is part of the "
             "key)"),
            (["decode", "part.enc"], {"VARNELCRYPT_KEY": KEY + "\t"},
             "(VARNELCRYPT_KEY ends in a tab, which is part of the key)"),
            (["decode", "part.enc"], {"VARNELCRYPT_KEY_FILE": "spaces.key"},
             "(the key file 'spaces.key' (VARNELCRYPT_KEY_FILE) ends in 2 spaces"),
        ]
        for args, env, doubt in rows:
            with self.subTest(args=args, env=sorted(env)):
                result = self.run_tool(*args, env=env)
                self.assert_failure(result, 1, NOT_A_PROGRAM, BOTH_CAUSES + " " + doubt)
        # Under the key it was encrypted with, blanks and all, nothing is said.
        self.encrypt(program, "spaced.enc", key=KEY + "  ")
        result = self.run_tool("decode", "--key-file", "spaces.key", "spaced.enc")
        self.assert_success(result)
        self.assertEqual((result.stdout, result.stderr), (program, ""))


# Control bytes that no program holds.
FORBIDDEN = set(range(0x01, 0x08)) | set(range(0x0E, 0x11)) | set(range(0x15, 0x1A)) | \
    set(range(0x1B, 0x20))


class LineCheck(ToolTest):
    def test_a_line_under_a_wrong_key_is_refused_unless_binary(self):
        """Before the mend it printed the wrong key's bytes to the terminal, with status 0."""
        program = b"N10 G01 X12.5 Y-3.25 F800 (" + b"FINISHING PASS " * 10 + b")\n"
        write(self.path("line.nc"), program)
        self.assert_success(self.run_tool("encode", "line.nc", "line.enc", key=KEY))
        line = read(self.path("line.enc")).hex()
        self.assertEqual(self.run_tool("line", line, key=KEY).stdout, program)
        # A wrong key whose text has an end, and a control byte no program holds before it.
        for attempt in range(100):
            wrong = "wrong key %d" % attempt
            plain = self.run_tool("decode", "--binary", "--keep-padding", "line.enc",
                                  key=wrong, secrets=(wrong,)).stdout
            text = plain[:plain.find(b"\0")]
            if b"\0" in plain and FORBIDDEN & set(text) and not text.startswith((b"\xff\xfe",
                                                                                b"\xfe\xff")):
                break
        else:
            self.fail("no wrong key gave a text with an end")
        result = self.run_tool("line", line, key=wrong, secrets=(wrong,))
        self.assert_failure(result, 1, "decrypting the line: " + NOT_A_PROGRAM,
                            "or it is not a line this library wrote; --binary prints it all the "
                            "same")
        self.assertEqual(result.stdout, b"")
        shown = self.run_tool("line", "--binary", line, key=wrong, secrets=(wrong,))
        self.assert_success(shown)
        self.assertEqual(shown.stdout, text + (b"" if text.endswith(b"\n") else b"\n"))


@unittest.skipUnless(LINUX, "a Linux process stopped and let go on")
class OnePass(ToolTest):
    """Decode reads a file once, checked as it goes; a file whose times are older than any step
    of the file system's clock shows a rewrite in its times, which the end of the reading
    compares with its start."""

    def test_a_file_rewritten_in_place_meanwhile_is_refused(self):
        first, second = text_bytes(6000000, 1), text_bytes(6000000, 2)
        self.encrypt(second, "second.enc")
        rewrite = read(self.path("second.enc"))
        for args, out in ((["decode", "part.enc", "out.nc"], "out.nc"), (["rekey", "part.enc"], None)):
            with self.subTest(command=args[0]):
                self.encrypt(first, "part.enc")
                # Past the coarsest step of a file system's clock: the times tell a change.
                time.sleep(3.2)
                finish = self.stopped(args, lambda percent: percent >= 20,
                                      {"VARNELCRYPT_NEW_KEY": NEW_KEY})
                with open(self.path("part.enc"), "r+b") as f:
                    f.write(rewrite)
                code, rest = finish()
                self.assertEqual(code, 1, rest)
                self.assertIn("IN changed while it was being read", rest)
                self.assertEqual(read(self.path("part.enc")), rewrite)
                if out:
                    self.assertNotIn(out, self.files())


if __name__ == "__main__":
    unittest.main()
