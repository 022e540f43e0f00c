// Runs the real binary in a fresh temporary directory with given files.
#ifndef POOLEDHAP_TEST_RUN_TOOL_H
#define POOLEDHAP_TEST_RUN_TOOL_H

#include <map>
#include <string>
#include <vector>

struct tool_result {
  std::string out;  // everything written to standard output
  int status;       // exit status, or -1 when it did not exit normally
};

// files: name -> content, written into the directory (absent names are not
// created). stdin_text is piped to standard input. extra_args go on the
// command line after the binary.
tool_result run_tool(const std::map<std::string, std::string> &files,
                     const std::string &stdin_text, const std::string &binary = POOLEDHAP_BIN,
                     const std::vector<std::string> &extra_args = {});

std::string read_file(const std::string &path);

// The names of the directories directly below root, sorted.
std::vector<std::string> subdirectories(const std::string &root);

#endif
