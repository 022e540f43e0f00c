// Untidy but legal input files must give exactly the run of the tidy ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

namespace {

// The five pools of three loci, as the tidy file holds them.
const std::vector<std::string> five_pool_values = {"0.25", "0.50", "0.10", "0.30", "0.45",
                                                   "0.15", "0.29", "0.55", "0.20", "0.35",
                                                   "0.40", "0.05", "0.20", "0.60", "0.12"};
// Layouts that vary only the data share this text; its 5 pools of 3 loci match the 15 values
// above.
const char *const tidy_para = "pool size    >>100\npool number  >>5\nloci         >>3\n";

// The values, each followed by the separator that sep(i) gives for value i.
template <typename Separator>
std::string values_with(const std::vector<std::string> &values, Separator sep) {
  std::string text;
  // The last value gets a separator too, so the text ends with whatever sep returns for the last
  // index.
  for (std::size_t i = 0; i < values.size(); i++) text += values[i] + sep(i);
  return text;
}

std::string rows_ending_with(const std::string &line_end) {
  // With three loci to a row, values 2, 5, 8, 11 and 14 close a row and get line_end; the others
  // are followed by a tab.
  return values_with(five_pool_values,
                     [&](std::size_t i) { return i % 3 == 2 ? line_end : std::string("\t"); });
}

struct layout {
  const char *what;
  std::string para, data;
};

// Each entry changes one of the two files and keeps the other tidy, so a failure points to one
// kind of untidiness. A rewritten number must keep its value, as 55e-2 does for 0.55, or the
// output could rightly differ.
std::vector<layout> legal_layouts() {
  const std::string tidy_data = rows_ending_with("\n");
  return {
      {"CRLF line ends", tidy_para, rows_ending_with("\r\n")},
      {"all values on one line", tidy_para,
       values_with(five_pool_values, [](std::size_t i) { return i == 14 ? "\n" : " "; })},
      {"form feeds and vertical tabs", tidy_para,
       values_with(five_pool_values,
                   [](std::size_t i) { return i % 3 == 0 ? "\f" : i % 3 == 1 ? "\v\t" : " \f\v\n"; })},
      {"exponent notation", tidy_para,
       "2.5e-1\t5E-1\t1.0e-01\n3e-1\t4.5E-1\t1.5e-1\n2.9e-1\t55e-2\t0.2e0\n"
       "3.5e-1\t4e-1\t5e-2\n2E-1\t6.0e-1\t1.2e-1\n"},
      {"leading plus and no digit before the point", tidy_para,
       "+0.25\t+.50\t.10\n+.30\t0.45\t+0.15\n.29\t.55\t+.2\n0.35\t+0.40\t.05\n+0.20\t.6\t+0.12\n"},
      {"values after the last one read", tidy_para, tidy_data + "0.33\t0.44\t1.5\n0.66\n"},
      {"blank lines first, trailing zeros, no final line end", tidy_para,
       "\n\n  \t0.2500\t0.500000\t0.1\n0.3\t0.45\t0.150\n0.29\t0.55\t0.2\n0.35\t0.4\t0.05\n"
       "0.20\t0.60\t0.12"},
      {"labels without padding", "pool size>>100\npool number>>5\nloci>>3\n", tidy_data},
      {"labels with more padding and blanks after >>",
       "pool size       >>   100\npool number     >>\t5\nloci  >>  +3\n", tidy_data},
      {"a tab inside the labels", "pool\tsize    >>100\npool\tnumber  >>5\nloci\t>>3\n", tidy_data},
      {"CRLF, blank lines and text after the last field",
       "pool size    >>100\r\n\r\n  pool number  >>5\r\n\t\r\nloci         >>3\r\nnotes: five pools\r\n",
       tidy_data},
  };
}

TEST(LegalLayouts, GiveTheSameRunAsTheTidyFiles) {
  const std::vector<layout> layouts = legal_layouts();
  // The reference is the stored run five-pools; the tidy files themselves are not run here. The
  // parameters and values above must therefore stay equivalent to that run's inputs.
  const std::string keys = golden_stdin("five-pools");
  std::vector<std::function<tool_result()>> jobs;
  for (const layout &l : layouts)
    jobs.push_back([&l, &keys] {
      // The job holds references to its layout and to the keys. Both outlive it, because
      // run_concurrently returns only after collecting every result, and layouts is not resized
      // meanwhile.
      return run_tool({{"para.txt", l.para}, {"real_data.txt", l.data}}, keys);
    });
  std::vector<tool_result> results = run_concurrently(jobs);
  const std::string expected = golden_stdout("five-pools");
  // Results come back in the order of the jobs, so index i names the same layout in both vectors.
  for (std::size_t i = 0; i < layouts.size(); i++) {
    SCOPED_TRACE(layouts[i].what);
    EXPECT_EQ(results[i].out, expected);
    EXPECT_EQ(results[i].status, 0);
  }
}

}  // namespace
