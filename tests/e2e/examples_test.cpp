// Every example runs as docs/console.md shows it: the same standard output byte
// for byte, the same exit status, and the input files quoted beside it.
//
// A docs/console.md block is a comment line, either
//   <!-- output: examples/NAME (exit status S) -->   or   <!-- file: PATH -->
// then a fence line that starts with ```, then the block's text: every line
// up to the closing line ```, each line with its line end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

// Compares docs/console.md with the real examples and files. The document is parsed into blocks,
// and what is wrong with a marker or its fence is collected as text instead of stopping the parse,
// so the first test can report it all. The parsed result is shared by the tests through readme().
// One test matches output blocks to example names in both directions, one compares quoted files
// with the disk, and a parameterized one runs the tool for each example and looks up its block by
// name.
struct readme_block {
  std::string kind;    // "output" or "file"
  std::string target;  // example name for "output", path from the root for "file"
  int status = 0;      // expected exit status ("output" only)
  std::string text;
  int line = 0;        // line of the comment, for messages
};

struct readme_contents {
  std::vector<readme_block> blocks;
  std::vector<std::string> errors;
};

const char *const output_prefix = "<!-- output: examples/";
const char *const file_prefix = "<!-- file: ";
const char *const comment_end = " -->";

// A string shorter than the prefix needs no size check: compare clips the range to what is there
// and finds it unequal.
bool starts_with(const std::string &s, const std::string &prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The size check must come first, since the unsigned subtraction would wrap for a shorter string
// and compare would throw.
bool ends_with(const std::string &s, const std::string &suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The line ends are dropped, so whoever rebuilds text from these lines must add them back.
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Fills kind, target and status from a comment line; returns an error text,
// empty when the line is a well-formed marker.
std::string parse_marker(const std::string &line, readme_block &block) {
  if (!ends_with(line, comment_end)) return "marker does not end with -->";
  std::string inner;
  if (starts_with(line, output_prefix)) {
    block.kind = "output";
    inner = line.substr(std::strlen(output_prefix),
                        line.size() - std::strlen(output_prefix) - std::strlen(comment_end));
    const std::string status_open = " (exit status ";
    std::size_t at = inner.find(status_open);
    if (at == std::string::npos || !ends_with(inner, ")")) return "no (exit status S)";
    // For "toy (exit status 0)" at is 3, the opening text is 14 long and the whole 19, so the
    // digits start at 17 and have length 19 - 1 - 3 - 14 = 1.
    std::string digits = inner.substr(at + status_open.size(),
                                      inner.size() - 1 - at - status_open.size());
    // std::stoi would throw on an empty string and would accept a sign, leading blanks or trailing
    // letters, so only plain digits get through to it.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
      return "exit status is not a number";
    block.target = inner.substr(0, at);
    block.status = std::stoi(digits);
  } else {
    block.kind = "file";
    block.target = line.substr(std::strlen(file_prefix),
                               line.size() - std::strlen(file_prefix) - std::strlen(comment_end));
  }
  return block.target.empty() ? "marker names nothing" : "";
}

readme_contents parse_readme(const std::string &readme) {
  readme_contents found;
  std::vector<std::string> lines = split_lines(readme);
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (!starts_with(lines[i], output_prefix) && !starts_with(lines[i], file_prefix)) continue;
    readme_block block;
    block.line = static_cast<int>(i) + 1;
    std::string where = "docs/console.md line " + std::to_string(block.line) + ": ";
    std::string error = parse_marker(lines[i], block);
    if (!error.empty()) {
      found.errors.push_back(where + error);
      continue;
    }
    // Only the start of the fence is compared, so a language name may follow the backquotes.
    if (i + 1 >= lines.size() || !starts_with(lines[i + 1], "```")) {
      found.errors.push_back(where + "no fence right after the marker");
      continue;
    }
    std::size_t j = i + 2;
    while (j < lines.size() && lines[j] != "```") block.text += lines[j++] + "\n";
    // i still points at the marker here, so the scan resumes on the next line and later markers
    // are still found.
    if (j >= lines.size()) {
      found.errors.push_back(where + "block is never closed");
      continue;
    }
    found.blocks.push_back(block);
    i = j;
  }
  return found;
}

// The static is built on the first call and lives until the program ends, so pointers to its
// blocks stay valid within a test.
const readme_contents &readme() {
  static const readme_contents contents = parse_readme(read_file(POOLEDHAP_README));
  return contents;
}

// Cuts the last path component, "/a/b/examples" giving "/a/b"; the directory must therefore be
// defined without a trailing slash.
std::string project_root() {
  std::string path = POOLEDHAP_EXAMPLES_DIR;
  return path.substr(0, path.rfind('/'));
}

TEST(ReadmeExamples, EveryExampleHasExactlyOneOutputBlockAndEveryBlockItsExample) {
  for (const std::string &error : readme().errors) ADD_FAILURE() << error;
  std::vector<std::string> names = console_examples();
  ASSERT_FALSE(names.empty()) << "no examples in " << POOLEDHAP_EXAMPLES_DIR;
  std::map<std::string, int> shown;
  for (const readme_block &b : readme().blocks)
    if (b.kind == "output") shown[b.target]++;
  // operator[] adds a zero count for a name with no block, so a missing block fails like a
  // duplicate one. The names added this way are all known and cannot trip the reverse check below.
  for (const std::string &name : names)
    EXPECT_EQ(shown[name], 1) << "examples/" << name << " needs one output block in docs/console.md";
  std::set<std::string> known(names.begin(), names.end());
  for (const auto &s : shown)
    EXPECT_TRUE(known.count(s.first)) << "README shows output of a missing example: " << s.first;
}

TEST(ReadmeExamples, QuotedFilesAreTheFilesOfTheProject) {
  int quoted = 0;
  for (const readme_block &b : readme().blocks) {
    if (b.kind != "file") continue;
    quoted++;
    std::string path = project_root() + "/" + b.target;
    ASSERT_EQ(access(path.c_str(), R_OK), 0) << "docs/console.md line " << b.line << " quotes " << b.target
                                              << ", which does not exist";
    EXPECT_EQ(b.text, read_file(path)) << "docs/console.md line " << b.line << ": " << b.target;
  }
  // Without this, a document with no file blocks would pass, as the loop would compare nothing.
  EXPECT_GT(quoted, 0) << "the worked example's input files are no longer quoted";
}

class ExampleRun : public ::testing::TestWithParam<std::string> {};

TEST_P(ExampleRun, OutputAndExitStatusAreTheReadmes) {
  const std::string dir = std::string(POOLEDHAP_EXAMPLES_DIR) + "/" + GetParam();
  // README.md is only required to be readable; the other three are fed to the run.
  for (const char *name : {"para.txt", "real_data.txt", "keys", "README.md"})
    ASSERT_EQ(access((dir + "/" + name).c_str(), R_OK), 0) << dir << " has no " << name;
  const readme_block *shown = nullptr;
  // With duplicate blocks the last one wins here; the first test is what reports the duplicate.
  for (const readme_block &b : readme().blocks)
    if (b.kind == "output" && b.target == GetParam()) shown = &b;
  ASSERT_NE(shown, nullptr) << "README shows no output for examples/" << GetParam();

  tool_result r = run_tool({{"para.txt", read_file(dir + "/para.txt")},
                            {"real_data.txt", read_file(dir + "/real_data.txt")}},
                           read_file(dir + "/keys"));
  EXPECT_EQ(r.out, shown->text) << "docs/console.md line " << shown->line;
  EXPECT_EQ(r.status, shown->status) << "docs/console.md line " << shown->line;
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleRun, ::testing::ValuesIn(console_examples()),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                           std::string name = info.param;
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "pool-seq" becomes "pool_seq". They must also be unique, so
                           // two examples may not differ in punctuation alone. The cast is needed
                           // because isalnum is undefined for negative char values.
                           std::replace_if(
                               name.begin(), name.end(),
                               [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                               '_');
                           return name;
                         });

}  // namespace
