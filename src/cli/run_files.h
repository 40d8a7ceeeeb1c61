// run_files.h: the two files of a run, each opened once for the whole run.
//
// The input is opened once and read through that descriptor to its end. A regular
// output (or a name that does not exist yet) is written to a new temporary file in
// the output's directory, created exclusively, and renamed over the output name
// only when the run has finished; until then an existing output is untouched, and
// on any failure, exit or fatal signal before that the temporary file is removed.
// The directory is opened once, and the temporary is created, renamed and removed
// relative to it, so that the directory may be renamed during the run.
// Outputs that are not regular files (/dev/null, a device, a named pipe) are
// written directly. The finished output gets the input's permission bits,
// modification time and, where allowed, owner and group.
#pragma once

#include <sys/stat.h>

struct RunFiles {
    int in_fd = -1;
    int out_fd = -1;
    struct stat in_info = {};
    bool direct = false;        // the output is written in place, not through a temporary
    bool replaces = false;      // the output name held a file before the run
    const char* out_name = nullptr;
    int dir_fd = -1;            // the output's directory
    const char* out_base = nullptr;  // the output's name within that directory
    int error_number = 0;       // errno of the system call behind the last refusal or failure (0: none)
};

// install_output_cleanup: removes a pending temporary file at exit and on SIGINT,
// SIGTERM, SIGHUP, SIGPIPE and SIGXFSZ (which then end the process as the signal
// would). Call once, before open_run_files.
void install_output_cleanup();

// open_run_files: opens the input for reading and the output (or its temporary) for
// writing; with out_name nullptr there is no output (the check mode writes nothing).
// Returns nullptr, or the message of the refusal: "file input error.", "file output
// error.", "input and output are the same file." or "output is the standard output
// of this run." Nothing has been written when it refuses.
const char* open_run_files(RunFiles& files, const char* in_name, const char* out_name);

// open_standard_files: filter mode's files, standard input and standard output.
// `closed_at_start` has bit fd set for each of 0, 1 and 2 that was closed when the
// process began (and has been opened on /dev/null since). Returns nullptr, or the
// refusal: "file input error." (standard input was closed), "file output error."
// (standard output was closed), "input and output are the same file." (one regular
// file on both) or, when compressing, "compressed data not written to a terminal."
const char* open_standard_files(RunFiles& files, unsigned closed_at_start, bool compressing);

// commit_output: closes the input, gives the output the input's mode and times,
// writes it to stable storage and puts it in place under its name. Returns false
// when any of that fails; the temporary is then removed.
bool commit_output(RunFiles& files);

// discard_output: closes both files and removes the temporary (a direct output is
// left as it is).
void discard_output(RunFiles& files);
