// The progress line appears only on a terminal: folders done out of all and
// the iterations of a long refinement, cleared at the end; --quiet, or an
// error stream that is not a terminal, shows nothing. It is drawn on events
// (a folder done, 10 000 more iterations), so every line is certain.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "batch_run.h"

namespace {

// Runs the binary in dir with its error stream on a new terminal; returns
// what the terminal received.
std::string terminal_output(const std::string &dir, const std::vector<std::string> &args) {
  process_setup setup;
  setup.argv = {POOLEDHAP_BATCH_BIN};
  setup.argv.insert(setup.argv.end(), args.begin(), args.end());
  setup.dir = dir;
  setup.in = setup.out = stream::null;
  setup.err = stream::terminal;
  return without_time_left(run_process(setup).err);
}

// Each refinement of the five-pool example takes about 125 000 iterations;
// the line is drawn when a folder ends and at every 10 000th iteration, so
// what it shows does not depend on how fast the machine is.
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

// On one thread the folders run one after another, so the line is known
// to the byte from the refinements' iteration counts alone.
std::string expected_progress(const std::vector<std::string> &names, long long iterations) {
  std::string expected;
  const std::string total = "/" + std::to_string(names.size()) + " folders done";
  for (std::size_t k = 0; k < names.size(); k++) {
    for (long long it = 10000; it <= iterations; it += 10000)
      expected += "\r" + std::to_string(k) + total + ", " + names[k] + ": " +
                  std::to_string(it) + " iterations\033[K";
    expected += "\r" + std::to_string(k + 1) + total + "\033[K";
  }
  return expected + "\r\033[K";  // cleared at the end
}

TEST(BatchProgress, ShownOnATerminalUnlessQuiet) {
  temp_dir root_dir;
  const std::string root = root_dir.path();
  std::vector<std::string> names = five_pool_folders(root_dir, 3);
  std::vector<std::string> args = {"--threads", "1", "--summary", "summary.tsv"};
  args.insert(args.end(), names.begin(), names.end());
  std::string shown = terminal_output(root, args);
  std::vector<std::vector<std::string>> summary = table_rows(read_file(root + "/summary.tsv"));
  ASSERT_EQ(summary.size(), 4u);
  long long iterations = std::stoll(summary[1][2]);
  ASSERT_GT(iterations, 20000);
  for (std::size_t k = 2; k < summary.size(); k++) ASSERT_EQ(summary[k][2], summary[1][2]);
  EXPECT_EQ(shown, expected_progress(names, iterations));

  std::vector<std::string> few = {"--threads", "1", names[0], names[1]};
  batch_run piped = run_batch_in(root, few);
  few.push_back("--quiet");
  std::string quiet = terminal_output(root, few);
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(piped.err, "");
}

// Windows: the line is drawn at every 16th window written and at the end,
// showing the windows done out of all (a long table's are known before they
// run) and the last window written. Twenty loci from the generator, windows
// of three moved by one: 18 windows that all end without a message.
TEST(BatchProgress, WindowsShownAtEvery16thWindowAndTheEnd) {
  temp_dir root;
  generate_data_set(root.path(), {"--seed", "3", "--loci", "20", "--pools", "30", "--size", "50",
                                  "--common", "6", "--rare", "2"});
  std::istringstream values(read_file(root / "real_data.txt"));
  std::string table = "pool\tmarker\tchrom\tpos\tcount\tsize\n";
  for (int pool = 0; pool < 30; pool++)
    for (int site = 1; site <= 20; site++) {
      double x;
      values >> x;
      table += "P" + std::to_string(pool) + "\tm" + std::to_string(site) + "\tchr1\t" +
               std::to_string(100 * site) + "\t" + std::to_string(static_cast<int>(100 * x)) +
               "\t50\n";
    }
  write_file(root / "long.tsv", table);
  std::string shown = terminal_output(root.path(), {"--threads", "1", "--table", "long.tsv",
                                                    "--method", "maxent", "--window", "3", "--step",
                                                    "1", "-o", "t.tsv"});
  // A refinement's iterations redraw the line too: only the windows'
  // drawings are counted here.
  std::string windows_drawn;
  for (const std::string &drawing : split(shown, '\r'))
    if (drawing.find(" iterations") == std::string::npos && !drawing.empty())
      windows_drawn += "\r" + drawing;
  std::string expected;
  for (int done : {16, 18})
    expected += "\r" + std::to_string(done) + "/18 windows done, at chr1:" +
                std::to_string(100 * done) + "-" + std::to_string(100 * (done + 2)) + "\033[K";
  // The line is cleared before the tally.
  EXPECT_EQ(windows_drawn, expected + "\r\033[Kpooledhap-batch: long.tsv: 30 pools used, 20 sites "
                                      "used, 18 windows\r\n");
}

}  // namespace
