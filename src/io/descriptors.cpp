// The standard descriptors: a closed one is taken by /dev/null before any
// file is opened, and standard output is checked once the run is over.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "io_descriptors.h"

int open_standard_descriptors() {
  int output_closed = 0;
#if defined(__unix__) || defined(__APPLE__)
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free descriptor, which is this one.
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      if (opened >= 0) close(opened);
      std::_Exit(1);  // no safe descriptors: nothing can be read or shown
    }
    if (fd == 1) output_closed = 1;
  }
#endif
  return output_closed;
}

int standard_output_failed() { return std::fflush(stdout) != 0 || std::ferror(stdout); }
