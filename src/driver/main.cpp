// pooledhap: haplotype frequencies from pooled allele frequencies.
#include "driver.h"

int main() { return run_pooledhap(); }
