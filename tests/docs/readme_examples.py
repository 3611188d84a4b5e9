#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The Pelmora developers
"""Runs the README's terminal examples and compares what a terminal shows.

Every ```console block of the README holds commands ("$ " lines) each followed by what a
person sees. The commands run in order, starting in a scratch folder that holds the demo files of
`make_demo` ("cd DIR" moves on to another folder), each through `sh -c` on a pseudo-terminal, with the programs found through
PATH and TZ=UTC. The bytes the terminal receives are played onto a screen (carriage
return, backspace, line feed), so a progress bar that is drawn and taken away again
leaves nothing, as on a real terminal. When the screen shows one of the programs'
questions, the answer written after it in the README is typed.

Usage: readme_examples.py README BUILD_DIR [--show]
  --show  print what each command showed instead of comparing
"""
import os
import pty
import re
import select
import subprocess
import sys
import tempfile

# Questions the programs ask at a terminal; the README line holds the prompt and then
# the typed answer.
PROMPTS = ("[N]one, [r]ename: ", "new name: ", " [y/n] ", "Continue? (y/n/^C) ")


def examples(readme):
    """(command, expected lines) pairs, in the README's order."""
    blocks = re.findall(r"^```console\n(.*?)^```", open(readme, encoding="utf-8").read(), re.S | re.M)
    pairs = []
    for block in blocks:
        for line in block.splitlines():
            if line.startswith("$ "):
                pairs.append((line[2:], []))
            elif pairs:
                pairs[-1][1].append(line.rstrip())
    return pairs


def screen(data):
    """The lines a terminal shows after these bytes, trailing blanks dropped."""
    lines, column = [""], 0
    for ch in data.decode("cp1252", errors="replace"):
        if ch == "\n":
            lines.append("")
            column = 0
        elif ch == "\r":
            column = 0
        elif ch == "\b":
            column = max(column - 1, 0)
        elif ch != "\a":
            line = lines[-1].ljust(column)
            lines[-1] = line[:column] + ch + line[column + 1:]
            column += 1
    lines = [line.rstrip() for line in lines]
    while lines and not lines[-1]:
        lines.pop()
    return lines


def answers_in(expected):
    found = []
    for line in expected:
        for prompt in PROMPTS:
            if prompt in line:
                found.append(line.split(prompt, 1)[1])
    return found


def run(command, cwd, env, answers):
    master, slave = pty.openpty()
    child = subprocess.Popen(["sh", "-c", command], cwd=cwd, env=env, stdin=slave, stdout=slave,
                             stderr=slave, close_fds=True, start_new_session=True,
                             preexec_fn=lambda: os.umask(0o022))
    os.close(slave)
    data = b""
    while True:
        ready, _, _ = select.select([master], [], [], 30)
        if not ready:
            child.kill()
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal closes when the last program on it ends
            break
        if not chunk:
            break
        data += chunk
        shown = screen(data)
        if answers and shown and shown[-1].endswith(tuple(p.rstrip() for p in PROMPTS)) \
                and data.endswith(tuple(p.encode() for p in PROMPTS)):
            os.write(master, answers.pop(0).encode() + b"\n")
    os.close(master)
    child.wait()
    return screen(data)


def main():
    readme, build = sys.argv[1], os.path.abspath(sys.argv[2])
    show = "--show" in sys.argv[3:]
    env = dict(os.environ, TZ="UTC", LC_ALL="C")
    env.pop("SHELL_CHANNEL", None)
    env["PATH"] = os.pathsep.join([os.path.join(build, "corvune"), os.path.join(build, "tessick"), env.get("PATH", "")])
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        subprocess.run([os.path.join(build, "tools", "make_demo"), scratch], check=True)
        pairs = examples(readme)
        if not pairs:
            print("no examples found")
            return 1
        cwd = scratch
        for command, expected in pairs:
            if command.startswith("cd "):  # the folder the next commands run in
                cwd = os.path.normpath(os.path.join(cwd, command[3:]))
                shown = []
            else:
                shown = run(command, cwd, env, answers_in(expected))
            if show:
                print("$ " + command)
                print("\n".join(shown))
            elif shown != expected:
                failures += 1
                print(f"$ {command}\n--- the README shows:\n" + "\n".join(expected) + "\n--- the terminal showed:\n" + "\n".join(shown))
    if not show:
        print(f"{len(pairs)} examples, {failures} differ")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
