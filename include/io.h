// The folder readers both front ends share: para.txt and real_data.txt, the
// limits of a run, the workspace of the estimate, the standard descriptors.
#ifndef POOLEDHAP_IO_H
#define POOLEDHAP_IO_H

#include "io_descriptors.h"
#include "io_input.h"
#include "io_parameters.h"
#include "io_workspace.h"
#include "run_error.h"

#endif
