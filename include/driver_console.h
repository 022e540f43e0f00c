// Run driver, the console: the only reads of standard input. Standard
// output is flushed before every read.
#ifndef POOLEDHAP_DRIVER_CONSOLE_H
#define POOLEDHAP_DRIVER_CONSOLE_H

void wait_for_key();
void wait_for_quit();

#endif
