// Folder lists too long for a command line come from a file or standard
// input, and a table is never replaced by a run that would drop its rows
// (the xargs way of cutting a list into pieces).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch_run.h"

namespace {

const std::string binary = std::string("'") + POOLEDHAP_BATCH_BIN + "'";

// A shell command in dir, both output streams captured.
batch_run shell_in(const std::string &dir, const std::string &command) {
  process_setup setup;
  setup.argv = {"sh", "-c", command};
  setup.dir = dir;
  setup.in = stream::null;
  return run_process(setup);
}

void three_folders(const temp_dir &dir) {
  std::mt19937 rng(13);
  for (const char *name : {"a", "b", "line\nbreak"}) {
    drawn_data_set d = draw_data_set(rng, 2, 10, 40);
    dir.add(name, {{"para.txt", para_text(d.n, d.N, d.L)}, {"real_data.txt", frequency_text(d)}});
  }
}

TEST(BatchFolderLists, ListsGiveTheTablesOfTheArguments) {
  temp_dir scratch;
  three_folders(scratch);
  std::string root = scratch.path();
  batch_run arguments = run_batch_in(root, {"-q", "--max-iterations", "300", "a", "b", "line\nbreak"});
  write_file(root + "/list.txt", "b\na\n");
  struct list_case {
    const char *what;
    std::string command;
  };
  const list_case cases[] = {
      {"a file of lines and an argument",
       binary + " -q --max-iterations 300 --folders-from list.txt 'line\nbreak'"},
      {"NUL-separated on standard input",
       "printf 'line\\nbreak\\0a\\0b\\0' | " + binary + " -q --max-iterations 300 -0 --folders-from -"},
      {"the last name without its separator",
       "printf 'a\\0line\\nbreak\\0b' | " + binary + " -q --max-iterations=300 --null --folders-from=-"},
  };
  for (const list_case &c : cases) {
    SCOPED_TRACE(c.what);
    batch_run r = shell_in(root, c.command);
    EXPECT_EQ(r.status, arguments.status);
    EXPECT_EQ(r.out, arguments.out);
    EXPECT_EQ(r.err, arguments.err);
  }
  batch_run empty_name = shell_in(root, "printf 'a\\n\\nb\\n' | " + binary + " -q --folders-from -");
  EXPECT_EQ(empty_name.status, 2);
  EXPECT_NE(empty_name.err.find("pooledhap-batch: the folder list standard input has an empty "
                                "name (entry 2)\n"),
            std::string::npos);
}

TEST(BatchFolderLists, ARunThatWouldDropRowsOfATableIsRefused) {
  temp_dir scratch;
  three_folders(scratch);
  std::string root = scratch.path();
  // xargs runs the program once per piece of the list: the second piece
  // would replace the first one's table.
  batch_run pieces = shell_in(root, "printf 'a\\nb\\n' | xargs -n 1 " + binary +
                                        " -q --max-iterations 300 -o t.tsv --summary s.tsv");
  std::string first = read_file(root + "/t.tsv");
  EXPECT_EQ(pieces.status, 123);  // xargs: an invocation failed
  EXPECT_EQ(pieces.err,
            "pooledhap-batch: t.tsv holds rows of folder a, which this run does not have; they "
            "would be lost (remove it, name another file, or give every folder, e.g. with "
            "--folders-from)\n");
  EXPECT_EQ(first, run_batch_in(root, {"-q", "--max-iterations", "300", "a"}).out);
  // The whole list at once replaces it; so does the same run again.
  for (int run = 0; run < 2; run++) {
    batch_run whole = shell_in(root, "printf 'a\\nb\\n' | " + binary +
                                         " -q --max-iterations 300 -o t.tsv --summary s.tsv "
                                         "--folders-from -");
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(read_file(root + "/t.tsv"),
              run_batch_in(root, {"-q", "--max-iterations", "300", "a", "b"}).out);
  }
  // A file that is no table of this program is left alone.
  write_file(root + "/notes.txt", "my notes\n");
  batch_run notes = run_batch_in(root, {"-q", "-o", "notes.txt", "a"});
  EXPECT_EQ(notes.status, 2);
  EXPECT_EQ(notes.err, "pooledhap-batch: notes.txt exists and is not a table that this run "
                       "writes (remove it, name another file, or give every folder, e.g. with "
                       "--folders-from)\n");
  EXPECT_EQ(read_file(root + "/notes.txt"), "my notes\n");
}

}  // namespace
