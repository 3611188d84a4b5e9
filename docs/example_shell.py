#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The Pelmora developers
"""A small controlling shell for corvune and tessick, for a person at a terminal.

    example_shell.py PROGRAM ARGS...
    for example:  example_shell.py corvune -t demo.zip 1 '*' 2
                  example_shell.py tessick x demo.arj 1 2

The shell owns two windows: handle 1 is its main window, where text lines are printed,
and handle 2 its progress window, drawn as a bar. The programs learn the handles from
their own command line, so pass them there (1 as the shell window, 2 as the progress
window) as in the examples; texts for any other handle are printed as "[window N] text".

It starts PROGRAM with the shell channel (one socket, SHELL_CHANNEL=fd:N), prints what
arrives, asks the person at the keyboard when a message box comes, and when the program
is done prints how it ended and exits with its exit code. 125 means the channel carried
something that is not a record, 127 that PROGRAM was not found. The channel is
described in docs/shell-protocol.md in the source tree, in
/usr/share/doc/pelmora-extractors/shell-protocol.md.gz when installed from the package.
refshell (tools/refshell.cpp, man refshell) is the reference shell used by the tests.
"""
import os
import re
import signal
import socket
import subprocess
import sys

MAIN_WINDOW, PROGRESS_WINDOW = 1, 2
WM_SETTEXT = 12  # the message number of a percentage for the progress window
MB_YESNO, IDOK, IDYES, IDNO = 4, 1, 6, 7
MAX_TEXT = 16 << 20  # longer texts are taken as a broken record, as refshell does
USAGE = __doc__.split("\n\n")[1]  # the command line and the examples above

# Record headers: decimal numbers without sign or leading blanks, one blank between.
SEND = re.compile(rb"SEND ([0-9]+) ([0-9]+) ([0-9]+)\n")
BOX = re.compile(rb"BOX ([0-9]+) ([0-9]+) ([0-9]+)\n")
BEEP = re.compile(rb"BEEP ([0-9]+)\n")

out = sys.stdout
out.reconfigure(errors="replace")  # a character the terminal cannot show becomes "?"
on_terminal = out.isatty()
keyboard_echoes = os.isatty(0)  # a terminal shows the answer as it is typed


class BadRecord(Exception):
    pass


class Progress:
    """The progress window: a bar drawn where the cursor stands.

    The program shares our standard output and may be in the middle of a line of its
    own (corvune writes "  Testing: name " and then the percentages come), so the bar
    is redrawn by backing over it with backspaces rather than with "\\r", which would
    wipe out the program's words. It is taken away at 100 and before any other output.
    Without a terminal nothing is drawn (a line of ours would land in the middle of the
    program's); the last percentage is reported once the program is done.
    """

    def __init__(self):
        self.width = 0  # characters of the bar now on the screen
        self.last = None  # the last percentage received

    def show(self, percent):
        self.last = percent
        if not on_terminal:
            return
        if percent >= 100:
            self.erase()  # the run of percentages is complete
            return
        bar = "[%-20s] %3d%%" % ("#" * (percent // 5), percent)
        out.write("\b" * self.width + bar)
        self.width = len(bar)

    def erase(self):
        if self.width:
            out.write("\b" * self.width + " " * self.width + "\b" * self.width)
            self.width = 0


def text_of(raw):
    # Texts are the programs' 8-bit Windows-1252 bytes; they may hold LF, shown as is.
    return raw.decode("cp1252", errors="replace")


def read_text(channel, length):
    """Reads a text of `length` bytes and the LF that closes the record."""
    if length > MAX_TEXT:
        raise BadRecord("a text of %d bytes" % length)
    data = channel.read(length + 1)
    if len(data) != length + 1:
        raise BadRecord("the channel ended inside a record")
    if data[-1:] != b"\n":
        raise BadRecord("a text not followed by LF")
    return data[:-1]


def read_keyboard_line():
    """Reads one line from the keyboard, a byte at a time.

    The program reads its own questions from the same standard input (corvune's
    "replace? [y]es, [n]o, ..."), so we must not take a byte beyond our line:
    sys.stdin and input() read ahead into a buffer when standard input is a pipe or a
    file, and the program would lose its answers. Returns None at end of input.
    """
    line = b""
    while True:
        byte = os.read(0, 1)
        if byte in (b"", b"\n"):
            break
        line += byte
    if not keyboard_echoes:
        out.write(text_of(line) + "\n")  # show the answer that was read from a file or pipe
    return line if line or byte else None


def message_box(style, caption, text):
    out.write("%s: %s\n" % (text_of(caption), text_of(text)))
    if style & 0x0F == MB_YESNO:
        out.write("[y/n] ")
        out.flush()
        answer = read_keyboard_line()
        return IDYES if answer and answer[:1] in (b"y", b"Y") else IDNO  # end of input: No
    out.write("[OK] press Enter ")
    out.flush()
    read_keyboard_line()
    return IDOK  # every reply means OK to the program, whatever it is


def handle(header, channel, progress):
    """Handles one record; returns the number to reply."""
    match = SEND.fullmatch(header)
    if match:
        hwnd, msg, length = (int(n) for n in match.groups())
        text = read_text(channel, length)
        if hwnd == PROGRESS_WINDOW and msg == WM_SETTEXT and text.isdigit():
            progress.show(int(text))
            return 0
        progress.erase()
        if hwnd == MAIN_WINDOW:
            out.write(text_of(text) + "\n")
        else:
            out.write("[window %d] %s\n" % (hwnd, text_of(text)))
        return 0  # the programs ignore the result of a SEND
    match = BOX.fullmatch(header)
    if match:
        style, caption_length, text_length = (int(n) for n in match.groups())
        both = read_text(channel, caption_length + text_length)  # caption, then text
        progress.erase()
        return message_box(style, both[:caption_length], both[caption_length:])
    match = BEEP.fullmatch(header)
    if match:
        if on_terminal:
            out.write("\a")
        return 0
    raise BadRecord("an unknown record %r" % header)


def main(argv):
    if len(argv) < 2:
        sys.stderr.write("usage:\n%s\n(1 is the shell window, 2 the progress window)\n" % USAGE)
        return 2
    # One socket, both directions. The program gets its end as an inherited descriptor
    # (pass_fds keeps it open across exec) and must not get ours (Popen closes every
    # other descriptor); we close its end here, so that when the program exits the
    # channel reaches end of input for us.
    ours, theirs = socket.socketpair()
    env = dict(os.environ, SHELL_CHANNEL="fd:%d" % theirs.fileno())
    try:
        child = subprocess.Popen(argv[1:], pass_fds=[theirs.fileno()], env=env)
    except OSError as error:
        sys.stderr.write("example_shell: cannot run %s: %s\n" % (argv[1], error.strerror))
        return 127 if isinstance(error, FileNotFoundError) else 126
    theirs.close()
    # Ctrl-C is for the program (it shares our terminal); we stay to report its end.
    signal.signal(signal.SIGINT, signal.SIG_IGN)

    channel = ours.makefile("rb")  # only the program writes here, so reading ahead is safe
    progress = Progress()
    failure = None
    while True:
        header = channel.readline(257)  # a header is never longer than 256 bytes
        if not header:
            break  # end of input: the program is done (or closed the channel)
        try:
            reply = handle(header, channel, progress)
        except BadRecord as error:
            failure = str(error)
            break
        # Our output must be out before the program goes on writing to the same stdout.
        out.flush()
        try:
            ours.sendall(b"%d\n" % reply)
        except OSError:
            break  # the program has gone away
    progress.erase()
    out.flush()
    # Closing our end makes every later record of the program fail at once, so it cannot
    # block on us: it takes the channel as broken (later lines dropped, boxes answered OK
    # or No) and runs to its end.
    channel.close()
    ours.close()
    code = child.wait()
    if failure:
        sys.stderr.write("example_shell: %s broke the protocol: %s\n" % (argv[1], failure))
        return 125
    if progress.last is not None and not on_terminal:
        out.write("progress: %d%%\n" % progress.last)
    if code < 0:
        out.write("killed by signal %d\n" % -code)
        return 128 - code
    out.write("exit code %d\n" % code)
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv))
