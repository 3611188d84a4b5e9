// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// What an interruption leaves. SIGINT, SIGTERM and SIGHUP end a run at once, as their
// default action does, but first the file of the member being written is removed (a
// partial file stamped with the current time would pass for a newer copy), and a progress
// bar on the terminal gets its line end. The process then ends by the signal itself, so
// that its parent sees it killed by that signal.
//
// The handler does only what a signal handler may: it removes a path kept in a buffer of
// its own, writes a fixed line end to standard error, restores the default action and
// raises the signal again. Whichever thread the signal reaches, the work is done on the
// thread that installed the handler, the one that writes the files and draws the bar
// (the workers that decode ahead do neither): another thread passes the signal on to it.
#pragma once

namespace platform {

// Installs the handler for SIGINT, SIGTERM and SIGHUP, except for a signal the process
// was started with ignored (nohup's SIGHUP): that one stays ignored. Part of
// prepare_process, on the main thread.
void install_interrupt_handlers();

// A function that creates or truncates a file and returns its descriptor, or -1.
using CreateFile = int (*)(const char* path);

// Creates the file of the member about to be written, through `create`, and returns the
// descriptor (or -1, with errno as `create` left it). From the moment `create` is called
// until release_output_file, an interruption removes the file at `path`, whether the run
// created it or truncated a file that was there (whose old contents are then lost
// already); a file that `create` did not open (it failed, or refused what stood there)
// is left alone. The path is taken as given: the programs never change directory. A
// path of PATH_MAX bytes or more is refused as open(2) refuses it (ENAMETOOLONG).
int guard_output_file(const char* path, CreateFile create);

// The member's file is closed, complete or as the run leaves it: an interruption from
// here on keeps it. Nothing happens when no file is guarded.
void release_output_file();

// The console's progress bar stands on the terminal (true) or was taken away (false):
// while it stands, an interruption ends its line, so that the shell's prompt starts on
// a line of its own.
void note_progress_bar(bool drawn);

}  // namespace platform
