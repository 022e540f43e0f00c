// Folder names reach the tables, the error stream and the terminal escaped,
// so that no byte of a name can break a row or drive the terminal, and a
// script can get the name back; one folder named twice is refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "batch_run.h"

namespace {

// The tables' rule, written out again: backslash, tab, line feed and
// carriage return by their letters, other control bytes, DEL, C1 controls
// and bytes that are not well-formed UTF-8 as \xhh.
std::string unescape(const std::string &field) {
  std::string raw;
  for (std::size_t i = 0; i < field.size(); i++) {
    if (field[i] != '\\') {
      raw.push_back(field[i]);
      continue;
    }
    char c = field[++i];
    if (c == 'x') {
      raw.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      raw.push_back(c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c);
    }
  }
  return raw;
}

// No control byte (C0, DEL, or C1 in UTF-8) and nothing that is not UTF-8.
bool safe_for_a_terminal(const std::string &text) {
  for (std::size_t i = 0; i < text.size(); i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\t') continue;  // the tables' own separators
    if (c < 0x20 || c == 0x7f) return false;
    if (c < 0x80) continue;
    int length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (length == 0 || i + length > text.size()) return false;
    if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) return false;
    for (int k = 1; k < length; k++)
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    i += length - 1;
  }
  return true;
}

std::string small_data_set_para() { return para_text(40, 6, 2); }
const char small_data[] = "0.1 0.5\n0.2 0.4\n0.3 0.6\n0.25 0.45\n0.15 0.55\n0.2 0.5\n";

TEST(BatchNames, NamesAreEscapedReversiblyInTablesAndMessages) {
  struct name_case {
    std::string raw, shown;
  };
  const name_case cases[] = {
      {"tab\there", "tab\\there"},
      {"line\nfeed", "line\\nfeed"},
      {"carriage\rreturn", "carriage\\rreturn"},
      {"back\\slash", "back\\\\slash"},
      {"esc\x1b]0;title\x07", "esc\\x1b]0;title\\x07"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},             // UTF-8 as it is
      {"csi\xc2\x9b" "2J", "csi\\xc2\\x9b2J"},    // a C1 control in UTF-8
      {"latin1\xe9", "latin1\\xe9"},              // not UTF-8
      {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
      {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
  };
  temp_dir scratch;
  std::string root = scratch.path();
  std::vector<std::string> args = {"-q", "--max-iterations", "300", "--summary", "summary.tsv"};
  for (const name_case &c : cases) {
    scratch.add(c.raw, {{"para.txt", small_data_set_para()}, {"real_data.txt", small_data}});
    args.push_back(c.raw);
  }
  // One that fails, so that its name reaches the error stream.
  scratch.add("fails\x1b[2J", {{"para.txt", para_text(0, 6, 2)}});
  args.push_back("fails\x1b[2J");
  batch_run r = run_batch_in(root, args);
  std::string summary = read_file(root + "/summary.tsv");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\npooledhap-batch: fails\\x1b[2J: para.txt: pool size is 0, but it must "
                       "be from 1 to 1073741823\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("\npooledhap-batch: esc\\x1b]0;title\\x07: refinement stopped"),
            std::string::npos);
  std::set<std::string> shown;
  for (const auto &row : table_rows(summary)) shown.insert(row[0]);
  for (const name_case &c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_TRUE(shown.count(c.shown));
    EXPECT_EQ(unescape(c.shown), c.raw);
  }
  for (const auto &row : table_rows(r.out)) EXPECT_EQ(row.size(), 5u);
  EXPECT_TRUE(safe_for_a_terminal(r.out));
  EXPECT_TRUE(safe_for_a_terminal(summary));
  EXPECT_TRUE(safe_for_a_terminal(r.err));
}

// Random bytes (but '/' and NUL, which no name holds) come back whole.
TEST(BatchNames, RandomNamesComeBackFromTheTable) {
  temp_dir scratch;
  std::string root = scratch.path();
  std::mt19937 rng(8);
  std::vector<std::string> names;
  std::vector<std::string> args = {"-q", "--max-iterations", "300"};
  for (int i = 0; i < 20; i++) {
    std::string name = std::to_string(i);
    for (int k = 0; k < 6; k++) {
      char c = static_cast<char>(rng() % 256);
      if (c != '/' && c != '\0') name.push_back(c);
    }
    scratch.add(name, {{"para.txt", small_data_set_para()}, {"real_data.txt", small_data}});
    names.push_back(name);
    args.push_back(name);
  }
  batch_run r = run_batch_in(root, args);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(safe_for_a_terminal(r.out));
  std::set<std::string> back;
  std::vector<std::vector<std::string>> rows = table_rows(r.out);
  for (std::size_t i = 1; i < rows.size(); i++) {
    ASSERT_EQ(rows[i].size(), 5u);
    back.insert(unescape(rows[i][0]));
  }
  EXPECT_EQ(back, std::set<std::string>(names.begin(), names.end()));
}

TEST(BatchNames, OneFolderNamedTwiceIsRefused) {
  struct duplicate_case {
    std::vector<std::string> folders;
    const char *message;
  };
  const duplicate_case cases[] = {
      {{"a", "b", "a"}, "folder a is named twice"},
      {{"a", "./a"}, "folders ./a and a are the same folder"},
      {{"a/", "link"}, "folders a/ and link are the same folder"},
      {{"gone", "gone"}, "folder gone is named twice"},
  };
  temp_dir scratch;
  std::string root = scratch.path();
  for (const char *name : {"a", "b"})
    scratch.add(name, {{"para.txt", small_data_set_para()}, {"real_data.txt", small_data}});
  symlink("a", (root + "/link").c_str());
  for (const duplicate_case &c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"-q", "-o", "t.tsv"};
    args.insert(args.end(), c.folders.begin(), c.folders.end());
    batch_run r = run_batch_in(root, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("pooledhap-batch: ") + c.message + "\n");
    EXPECT_EQ(access((root + "/t.tsv").c_str(), F_OK), -1);
  }
}

}  // namespace
