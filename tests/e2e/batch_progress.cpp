// The progress line appears only on a terminal: folders done out of all and
// the iterations of a long refinement, cleared at the end; --quiet, or an
// error stream that is not a terminal, shows nothing.
#include <gtest/gtest.h>

#include <string>

#include "batch_run.h"

namespace {

// Runs the binary in dir with its error stream on a new terminal; returns
// what the terminal received.
std::string terminal_output(const std::string &dir, const std::vector<std::string> &args) {
  process_spec spec;
  spec.argv = {POOLEDHAP_BATCH_BIN};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.dir = dir;
  spec.in = spec.out = stream::null;
  spec.err = stream::terminal;
  return run_process(spec).err;
}

// Each refinement of the five-pool example takes about 125 000 iterations,
// a tenth of a second or more; the line is drawn every quarter second, and
// shows the iterations once they pass 10 000.
std::vector<std::string> five_pool_folders(const temp_dir &root_dir, int count) {
  std::string example = std::string(POOLEDHAP_EXAMPLES_DIR) + "/five-pools";
  std::vector<std::string> names;
  for (int i = 0; i < count; i++) {
    names.push_back("five-" + std::to_string(i));
    root_dir.add(names.back(), {{"para.txt", read_file(example + "/para.txt")},
                                     {"real_data.txt", read_file(example + "/real_data.txt")}});
  }
  return names;
}

TEST(BatchProgress, ShownOnATerminalUnlessQuiet) {
  temp_dir root_dir;
  const std::string root = root_dir.path();
  std::vector<std::string> names = five_pool_folders(root_dir, 12);
  std::vector<std::string> args = {"--threads", "1"};
  args.insert(args.end(), names.begin(), names.end());
  std::string shown = terminal_output(root, args);
  std::vector<std::string> few = {"--threads", "1", names[0], names[1], names[2], names[3]};
  batch_run piped = run_batch_in(root, few);
  few.push_back("--quiet");
  std::string quiet = terminal_output(root, few);
  EXPECT_NE(shown.find("/12 folders done"), std::string::npos) << shown;
  EXPECT_NE(shown.find(" iterations\033[K"), std::string::npos) << shown;
  EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K");  // cleared at the end
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(piped.err, "");
}

}  // namespace
