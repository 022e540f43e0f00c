/*
 * Runs a binary through the shell in a new temporary directory and returns its standard output and
 * exit status. run_tool writes the input files and the standard input there, redirects the streams
 * to files, and reads the output back before it deletes the directory.
 */
#include "run_tool.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> subdirectories(const std::string &root) {
  std::vector<std::string> names;
  if (DIR *d = opendir(root.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.' && e->d_type == DT_DIR) names.push_back(e->d_name);
    // Reached only when opendir succeeded; a root that cannot be opened gives an empty list.
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

static void write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

tool_result run_tool(const std::map<std::string, std::string> &files,
                     const std::string &stdin_text, const std::string &binary,
                     const std::vector<std::string> &extra_args) {
  char dir_template[] = "/tmp/pooledhap_test_XXXXXX";
  std::string dir = mkdtemp(dir_template);
  for (const auto &f : files) write_file(dir + "/" + f.first, f.second);
  write_file(dir + "/.stdin", stdin_text);
  // The cd comes first, so a relative binary path is resolved inside the new directory.
  std::string command = "cd '" + dir + "' && '" + binary + "'";
  for (const auto &a : extra_args) command += " '" + a + "'";
  command += " < .stdin > .stdout";
  int raw = std::system(command.c_str());
  tool_result r;
  // The status is the shell's, which passes on that of the program it ran last.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_file(dir + "/.stdout");
  std::system(("rm -rf '" + dir + "'").c_str());
  return r;
}
