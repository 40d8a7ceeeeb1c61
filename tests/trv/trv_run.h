// Runs of the built trv (and of shell commands around it) for the trv tests, with
// standard output and standard error captured apart, and any of the standard
// descriptors on a pseudo-terminal.
#pragma once

#include <string>
#include <vector>

#include "test_util.h"

// How a run is started. Standard input comes from `input` (through a file), or
// `input_file`, or is /dev/null; `*_on_terminal` puts that descriptor on a fresh
// pseudo-terminal (in raw mode) whose output the result collects.
struct TrvSetup {
    std::string cwd;
    const Bytes* input = nullptr;
    std::string input_file;
    bool in_on_terminal = false;
    bool out_on_terminal = false;
    bool err_on_terminal = false;
};

// The outcome: exit code (128 + signal), standard output and standard error as
// written (or as the terminal received them).
struct TrvRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// run_trv: runs TRV_BIN with `args` (no shell).
TrvRun run_trv(const std::vector<std::string>& args, const TrvSetup& setup = {});

// run_shell: runs `command` with /bin/sh in `cwd`, standard error collected apart;
// $TRV in the command is the built trv.
TrvRun run_shell(const std::string& command, const std::string& cwd);

// restored: the bytes a compressed buffer restores to through the library (either
// format, any concatenation); `ok` says whether it restored without a fault.
Bytes restored(const Bytes& packed, bool* ok = nullptr);
