// Run driver: the console tool's front end, by concern.
#ifndef POOLEDHAP_DRIVER_H
#define POOLEDHAP_DRIVER_H

#include "driver_console.h"
#include "driver_input.h"
#include "driver_parameters.h"
#include "driver_report.h"
#include "driver_workspace.h"
#include "run_error.h"

#endif
