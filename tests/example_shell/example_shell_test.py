#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The Pelmora developers
"""Runs docs/example_shell.py on the demo archives, so that the example keeps working.

    example_shell_test.py --corvune PATH --tessick PATH --make-demo PATH --shell PATH

Each case runs in a fresh directory holding what make_demo writes, with TZ=UTC, and
compares everything the example shell prints (its own lines and the program's words,
which share its standard output) and its exit code with what a person sees. Standard
output is a pipe here, so no bar is drawn and the last percentage is reported at the
end, and the answers read from standard input are echoed.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

paths = None  # the command-line options: the programs, make_demo and the shell

VMS_QUESTION = "Pelmora Unzip: VMS.TXT:  stored in VMS format.  Extract anyway?\n"


class ExampleShell(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name
        subprocess.run([paths.make_demo, self.dir], check=True)

    def file(self, name):
        return os.path.join(self.dir, name)

    def shell(self, *args, answers=b""):
        """Runs the example shell; the programs are found through PATH, as a person would."""
        programs = {os.path.dirname(p) for p in (paths.corvune, paths.tessick)}
        env = dict(os.environ, TZ="UTC", PATH=os.pathsep.join([*programs, os.environ.get("PATH", "")]))
        env.pop("SHELL_CHANNEL", None)
        return subprocess.run([sys.executable, paths.shell, *args], cwd=self.dir, input=answers,
                              capture_output=True, env=env, timeout=300)

    def check(self, run, stdout, code):
        self.assertEqual(run.stdout.decode("cp1252"), stdout)
        self.assertEqual(run.returncode, code)

    def test_corvune_tests_the_demo_zip(self):
        # Corvune writes its "Testing:" words on standard output itself; the percentages
        # (all of them during the first member) come while its line is still open, and
        # must not break it.
        run = self.shell("corvune", "-t", "demo.zip", "1", "*", "2")
        self.check(run,
                   "Demo archive for corvune.\n"
                   "  Testing: readme.txt              OK\n"
                   "  Testing: docs/                   OK\n"
                   "  Testing: docs/guide.txt          OK\n"
                   "  Testing: docs/words.txt          OK\n"
                   "No Errors\n"
                   "progress: 100%\n"
                   "exit code 0\n", 0)
        self.assertEqual(run.stderr, b"[demo.zip] comment:\n")

    def test_tessick_extracts_the_demo_arj_with_paths(self):
        os.mkdir(self.file("docs"))  # x keeps the stored paths; their directories must exist
        run = self.shell("tessick", "x", "demo.arj", "1", "2")
        self.check(run, "No Errors\nNo Errors\nNo Errors\nprogress: 100%\nexit code 0\n", 0)
        # The same texts as in demo.zip; README.TXT is a text member, written with CR LF.
        with zipfile.ZipFile(self.file("demo.zip")) as z:
            for member, name in [("README.TXT", "README.TXT"), ("DOCS/GUIDE.TXT", "docs/guide.txt"),
                                 ("DOCS/WORDS.TXT", "docs/words.txt")]:
                expected = z.read(member)
                if name == "README.TXT":
                    expected = expected.replace(b"\n", b"\r\n")
                with open(self.file(name), "rb") as f:
                    self.assertEqual(f.read(), expected, name)

    def test_ok_box_waits_for_enter(self):
        with open(self.file("demo.arj"), "rb") as f:
            data = bytearray(f.read())
        data[data.index(b"This archive shows")] ^= 0x20  # README.TXT is stored: its CRC fails
        with open(self.file("bad.arj"), "wb") as f:
            f.write(data)
        self.check(self.shell("tessick", "t", "bad.arj", "1", answers=b"\n"),
                   "Oprax: CRC Error\n"
                   "[OK] press Enter \n"
                   "No errors found in file \nbad.arj\n"
                   "Found     1 error(s)!\n"
                   "exit code 1\n", 1)

    def test_yes_no_box_reads_one_line_and_leaves_the_rest_to_the_program(self):
        # A member that needs version 2.0 of host 2 (VMS): the high byte of "version
        # needed" is at offset 5 of the local header and offset 7 of the central one.
        info = zipfile.ZipInfo("VMS.TXT", date_time=(2025, 4, 15, 17, 35, 0))
        with zipfile.ZipFile(self.file("vms.zip"), "w") as z:
            z.writestr(info, "Made on VMS.\n")
        with open(self.file("vms.zip"), "rb") as f:
            data = bytearray(f.read())
        data[data.index(b"PK\3\4") + 5] = 2
        data[data.index(b"PK\1\2") + 7] = 2
        with open(self.file("vms.zip"), "wb") as f:
            f.write(data)
        extracted = VMS_QUESTION + "[y/n] y\n Extracting: VMS.TXT                \nNo Errors\nexit code 0\n"
        cases = [
            # answers, file there before, stdout, exit code, file after
            (b"n\n", None, VMS_QUESTION + "[y/n] n\nNo Errors\nexit code 1\n", 1, None),
            (b"y\n", None, extracted, 0, b"Made on VMS.\n"),
            # The second line answers Corvune's own replace question (on its stderr): the
            # shell must have read no further than its own line.
            (b"y\ny\n", b"old\n", extracted, 0, b"Made on VMS.\n"),
        ]
        for answers, before, stdout, code, after in cases:
            with self.subTest(answers=answers, before=before):
                if os.path.exists(self.file("VMS.TXT")):
                    os.remove(self.file("VMS.TXT"))
                if before is not None:
                    with open(self.file("VMS.TXT"), "wb") as f:
                        f.write(before)
                self.check(self.shell("corvune", "-x", "vms.zip", "1", answers=answers), stdout, code)
                if after is None:
                    self.assertFalse(os.path.exists(self.file("VMS.TXT")))
                else:
                    with open(self.file("VMS.TXT"), "rb") as f:
                        self.assertEqual(f.read(), after)

    def test_a_broken_record_ends_the_shell(self):
        # A stand-in program that writes something that is not a record, then one that
        # is: the shell stops at the first, so the second finds the channel closed.
        program = ("import os, sys\n"
                   "fd = int(os.environ['SHELL_CHANNEL'][3:])\n"
                   "os.write(fd, b'HELLO\\n')\n"
                   "try:\n"
                   "    os.write(fd, b'BEEP 48\\n'); reply = os.read(fd, 10)\n"
                   "except OSError:\n"
                   "    reply = b''\n"
                   "sys.exit(3 if reply else 4)\n")
        run = self.shell(sys.executable, "-c", program)
        self.check(run, "", 125)
        self.assertIn(b"broke the protocol: an unknown record b'HELLO\\n'", run.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for option in ("--corvune", "--tessick", "--make-demo", "--shell"):
        parser.add_argument(option, required=True)
    paths, rest = parser.parse_known_args()
    for name, value in vars(paths).items():
        setattr(paths, name, os.path.abspath(value))  # the cases run in other directories
    unittest.main(argv=[sys.argv[0], *rest])
