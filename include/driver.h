// Run driver: the console tool's front end, on the shared folder readers.
#ifndef POOLEDHAP_DRIVER_H
#define POOLEDHAP_DRIVER_H

#include "driver_console.h"
#include "driver_report.h"
#include "io.h"

// The whole run, as main performs it; returns the exit status. The one
// place where the console tool prints a failure, waits after it and ends.
int run_pooledhap();

#endif
