// Puts the process-wide model state back to its start values, as a run begins, so
// that unit tests of the models start from a known state in one process.
#pragma once

// start_models: settings of the speed digit at memory level 0, fresh graphs (speed
// modes 0 and 1: all five), counters, mixer, byte statistics and history.
void start_models(int speed_digit);
