// A study of 200 folders in one run, some refused and some with bad data:
// each folder gets what the console tool gives it, a bad one stops no other,
// each bad one (and each refinement stopped at the cap) has one message on
// the error stream, and the thread count changes no byte of the tables.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "batch_run.h"

namespace {

// What the console tool makes of a folder: "ok" with its report lines,
// "refused", or "error" with its message as one line.
struct console_outcome {
  std::string status, lines;
};

const char prompt[] =
    "Please setup the parameters in para.txt, and import the data into real_data.txt.\n";

console_outcome run_console(const std::map<std::string, std::string> &files) {
  std::string out = run_tool(files, "\nq\n").out;
  if (out.find("Quabb FALSE!") != std::string::npos) return {"refused", ""};
  if (out.find("entropy= ") != std::string::npos) return {"ok", console_lines(out)};
  if (out.compare(0, sizeof prompt - 1, prompt) == 0) out.erase(0, sizeof prompt - 1);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return {"error", out};
}

// Every twentieth folder from the 3rd on is refused (a locus fixed in all
// pools); five others in twenty hold bad files; the rest are drawn data.
std::map<std::string, std::string> folder_files(int i, std::mt19937 &rng) {
  int L = 2 + i % 3, N = 8 + i % 9, n = i % 2 ? 50 : 25;
  drawn_data_set d = draw_data_set(rng, L, N, n);
  std::string para = para_text(n, N, L);
  switch (i % 20) {
    case 3:
      for (std::vector<int> &row : d.counts) row[0] = n;
      break;
    case 7:
      return {{"real_data.txt", frequency_text(d)}};
    case 11:
      return {{"para.txt", para}};
    case 13: {
      std::string text = frequency_text(d);
      return {{"para.txt", para}, {"real_data.txt", text.replace(text.find('\n') + 1, 8, "NA")}};
    }
    case 17:
      return {{"para.txt", para_text(n, N, 0)}, {"real_data.txt", frequency_text(d)}};
    case 19: {
      std::string text = frequency_text(d);
      return {{"para.txt", para}, {"real_data.txt", text.substr(0, text.size() / 2)}};
    }
  }
  return {{"para.txt", para}, {"real_data.txt", frequency_text(d)}};
}

int messages_naming(const std::string &err, const std::string &folder) {
  int count = 0;
  for (const std::string &line : split(err, '\n'))
    if (line.compare(0, 17 + folder.size() + 2, "pooledhap-batch: " + folder + ": ") == 0) count++;
  return count;
}

// Refinements of drawn data often take a million iterations; a cap keeps the
// run short, and the folders that end before it are checked against the
// console tool, which then ends as soon.
const char cap[] = "5000";

TEST(BatchMany, TwoHundredFoldersWithRefusedAndBadOnes) {
  temp_dir root_dir;
  const std::string root = root_dir.path();
  std::mt19937 rng(20261222);
  std::vector<std::string> names;
  std::map<std::string, std::map<std::string, std::string>> files;
  for (int i = 0; i < 200; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "set-%03d", i);
    files[name] = folder_files(i, rng);
    root_dir.add(name, files[name]);
    names.push_back(name);
  }
  std::vector<std::string> args = {"--max-iterations", cap, "--summary", "summary.tsv"};
  args.insert(args.end(), names.begin(), names.end());
  batch_run all = run_batch_in(root, args);
  std::string summary = read_file(root + "/summary.tsv");
  args.insert(args.begin(), "--threads=1");
  batch_run one = run_batch_in(root, args);
  std::string summary_one = read_file(root + "/summary.tsv");

  EXPECT_EQ(all.status, 1);
  std::vector<std::vector<std::string>> haplotypes = table_rows(all.out);
  std::vector<std::vector<std::string>> rows = table_rows(summary);
  ASSERT_EQ(rows.size(), 201u);
  int bad = 0, warned = 0, compared = 0;
  for (std::size_t i = 0; i < names.size(); i++) {
    SCOPED_TRACE(names[i]);
    const std::vector<std::string> &row = rows[i + 1];
    ASSERT_EQ(row.size(), 13u);
    EXPECT_EQ(row[0], names[i]);
    bool capped = row[1] == "ok" && row[3] == "cap";
    bad += row[1] != "ok";
    // An ok row speaks only to warn of a cap.
    EXPECT_EQ(messages_naming(all.err, names[i]), row[1] == "ok" && !capped ? 0 : 1);
    if (capped) {
      warned++;
      EXPECT_EQ(row[2], cap);
      continue;
    }
    console_outcome want = run_console(files[names[i]]);
    compared++;
    EXPECT_EQ(row[1], want.status);
    if (want.status == "ok") {
      EXPECT_EQ(batch_lines(haplotypes, row, names[i]), want.lines);
    } else if (want.status == "error") {
      // A file that cannot be opened is the console's message with the
      // system's reason.
      bool file_missing = want.lines.compare(0, 3, "Can") == 0;
      EXPECT_EQ(row.back(), want.lines + (file_missing ? " (No such file or directory)" : ""));
    }
  }
  EXPECT_GE(bad, 50);  // the 50 made bad or refused, and any drawn one refused
  EXPECT_LE(bad, 120);
  EXPECT_GE(compared - bad, 40);  // good folders checked against the console
  EXPECT_EQ(split(all.err, '\n').size(), static_cast<std::size_t>(bad + warned));

  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.out, all.out);
  EXPECT_EQ(without_seconds(summary_one), without_seconds(summary));
}

}  // namespace

namespace {

// Fewer folders than threads: each runs with the threads inside its
// estimate, and the bytes are those of one thread.
TEST(BatchMany, FewLargeFoldersGiveTheSameTablesWithThreadsInside) {
  temp_dir root_dir;
  const std::string root = root_dir.path();
  std::mt19937 rng(11);
  for (const char *name : {"a", "b"}) {
    drawn_data_set d = draw_data_set(rng, 12, 40, 100, 40);
    root_dir.add(name, {{"para.txt", para_text(100, 40, 12)}, {"real_data.txt", frequency_text(d)}});
  }
  std::vector<std::string> args = {"--max-iterations", "30", "--summary", "s.tsv", "a", "b"};
  args.insert(args.begin(), "--threads=1");
  batch_run one = run_batch_in(root, args);
  std::string summary_one = read_file(root + "/s.tsv");
  args[0] = "--threads=4";
  batch_run four = run_batch_in(root, args);
  std::string summary_four = read_file(root + "/s.tsv");
  EXPECT_EQ(table_rows(one.out).size(), 2u * 4096 + 1);
  EXPECT_EQ(four.out, one.out);
  EXPECT_EQ(without_seconds(summary_four), without_seconds(summary_one));
}

}  // namespace
