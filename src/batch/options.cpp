// The command line of pooledhap-batch.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "batch.h"
#include "ml_bootstrap.h"
#include "io_input.h"
#include "long_window.h"
#include "version.h"

// The synopsis stands apart from the help text because two callers print it: usage_error puts it
// under its message on the error stream, and print_help puts it first on standard output. It ends
// with its own newline, so both formats go straight on after it.
static const char usage_line[] =
    "usage: pooledhap-batch [OPTIONS] DIR...\n"
    "   or: pooledhap-batch [OPTIONS] --vcf FILE --pool-sizes FILE --window L\n"
    "   or: pooledhap-batch [OPTIONS] --table FILE --window L\n";

// The text of --help around the options' own lines, which the table gives.
static const char help_intro[] =
    "Estimates haplotype frequencies from pooled DNA for every folder DIR, each\n"
    "holding para.txt and real_data.txt (read as pooledhap reads them; for ml,\n"
    "also pool_sizes.txt and missing values NA), without prompts. Results are\n"
    "tab-separated tables with a header line; every number reads back to the\n"
    "same double.\n"
    "\n"
    "Options:\n";

// No code prints this by name. The --vcf entry of the options table carries it as its heading, and
// print_help writes it just before that entry, so it must stay with whichever entry comes first
// among the window options.
static const char windows_heading[] = "\nWindows along the genome, in place of folders:\n";

// The doubled backslashes print as single ones, so the escapes appear as a reader would see them
// in a table. The exit statuses promised here have to agree with the code: usage_error returns the
// 2 for a usage error.
static const char help_outro[] =
    "\n"
    "Window tables begin with window, chrom, start, end. A table named *.gz is\n"
    "written BGZF-compressed (tabix -S1 -s2 -b3 -e4 indexes a window table).\n"
    "Tables are written beside their files and renamed over them at the end;\n"
    "a table that is an input, another output, or holds rows of folders that\n"
    "this run does not have is refused. Folder names are escaped (\\\\, \\t, \\n,\n"
    "\\r, \\xHH); see the manual page.\n"
    "\n"
    "Exit status: 0 when every folder gave an estimate, 1 when any folder was\n"
    "refused or failed (its message is on the error stream and in the summary)\n"
    "or an output could not be written, 2 for a usage error or a refused run\n"
    "(maxent on windows of unequal pools or with missing values among them).\n";

// Both numbers of --shard are stored as int. This bound keeps them in range: the count is at most
// 1000000000 and the index one less.
static const long long max_shards = 1000000000;
// Below the largest long long (about 9.2e18), so the bound itself can be compared and printed
// exactly. It also limits --seed and the two depth options, not just the iterations.
static const long long max_iterations = 1000000000000000000LL;

// Returns 2 so that a caller can print the message and give up in one return statement. The 2
// travels up through parse_batch_options unchanged and becomes the exit status.
static int usage_error(const std::string &message) {
  std::fprintf(stderr, "pooledhap-batch: %s\n%sTry 'pooledhap-batch --help' for more information.\n",
               message.c_str(), usage_line);
  return 2;
}

// Whole-text integers only: no blanks, no trailing characters.
static int parse_integer(const char *text, long long low, long long high, long long &value) {
  // strtoll converts nothing from an empty text and leaves end at the terminator, so "" would pass
  // the checks below as 0. It also skips leading blanks by itself, so a blank has to be refused
  // before the call.
  if (*text == '\0' || *text == ' ' || *text == '\t') return 0;
  char *end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an error left by an
  // earlier call would look like a failed conversion.
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  // errno catches a number too large for long long, which strtoll clamps to the nearest limit. A
  // character left at end catches texts such as "12x". On failure value is left as it was, so an
  // option's earlier setting is not overwritten.
  if (errno != 0 || *end != '\0' || v < low || v > high) return 0;
  value = v;
  return 1;
}

// A decimal number from 0 to most, in the form the input files take (no
// hexadecimal, no words for infinity or not-a-number), without a minus sign.
static int parse_bounded_decimal(const char *text, double most, double &value) {
  // The sign is tested on its own, so "-0" is refused too, although its value would pass the range
  // test.
  if (*text == '-' || !is_decimal_number(text)) return 0;
  double v = std::strtod(text, nullptr);  // an exponent too large gives HUGE_VAL
  // Written as a negated "is within range" so that a not-a-number, for which both comparisons are
  // false, would be refused as well. HUGE_VAL from an overflowing exponent is above any finite
  // limit, so 1e999 fails even when most is the largest double.
  if (!(v >= 0.0 && v <= most)) return 0;
  value = v;
  return 1;
}

static int parse_fraction(const char *text, double &value) { return parse_bounded_decimal(text, 1.0, value); }

static const int max_window = long_settings.most_loci;  // a long window's SNPs
static const int max_maxent_window = 30;                // the loci a data set may have

// "A,B,C": no empty names.
static std::vector<std::string> split_list(const std::string &text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    // Without a further comma the length passed is npos, which makes substr take the rest of the
    // text.
    std::string name = text.substr(start, comma == std::string::npos ? comma : comma - start);
    // One empty name voids the whole list, so callers can take an empty result as malformed input.
    // "A,,B", "A," and "" all return no names. For "A," the second round starts at the end of the
    // text and finds an empty name there.
    if (name.empty()) return {};
    names.push_back(name);
    if (comma == std::string::npos) return names;
    start = comma + 1;
  }
}

// Reads "I/N". The part before the slash is copied to get its own terminator, and the part after
// it already ends with the argument. A second slash, as in "1/2/3", fails in parse_integer as a
// trailing character.
static int parse_shard(const char *text, int &index, int &count) {
  const char *slash = std::strchr(text, '/');
  if (slash == nullptr) return 0;
  std::string first(text, slash);
  long long i, n;
  if (!parse_integer(first.c_str(), 0, max_shards - 1, i) ||
      !parse_integer(slash + 1, 1, max_shards, n))
    return 0;
  // The index counts from 0, so "7/8" names the last of eight shards and "8/8" is refused. index
  // and count are written together after every test has passed.
  if (i >= n) return 0;
  index = static_cast<int>(i);
  count = static_cast<int>(n);
  return 1;
}

// The value of an option, from "--name=value" or the next argument.
static int option_value(int argc, char **argv, int &i, const char *inline_value,
                        const char *&value) {
  // An inline value counts even when it is empty: "--output=" passes a pointer to an empty text,
  // which differs from nullptr, and the next argument is not touched.
  if (inline_value != nullptr) {
    value = inline_value;
    return 1;
  }
  if (i + 1 >= argc) return 0;
  // i is the caller's loop variable, taken by reference. Advancing it here keeps the main loop
  // from reading the value again as a folder or an option. The next argument is taken even if it
  // begins with a dash.
  value = argv[++i];
  return 1;
}

// Declared ahead because the options table names this function and the function in turn walks the
// table.
static int print_help(const batch_option &, const char *, batch_options &);

// The return value 1 means the command line has been answered. It ends the parsing at once, so
// later arguments are not looked at, and the program turns it into exit status 0.
static int print_version(const batch_option &, const char *, batch_options &) {
  // Which inputs this build reads: VCF/BCF and .gz tables come with htslib.
  std::printf("pooledhap-batch %s\n%s\n", POOLEDHAP_VERSION,
              compressed_tables_available()
                  ? "reads: folders, long tables, sync files (plain or .gz), VCF/BCF (--vcf); "
                    "writes .gz tables"
                  : "reads: folders, long tables, sync files (plain); not VCF/BCF, .gz sync "
                    "files nor .gz tables (built without htslib)");
  return 1;
}

// Setters share one convention: 0 to go on, 1 when the option has answered the command line, 2
// after a usage error. method_given records that the choice was made, since parse_batch_options
// later picks ml for genome inputs unless it is set.
static int store_method(const batch_option &, const char *value, batch_options &o) {
  std::string m = value;
  if (m != "ml" && m != "maxent") return usage_error("--method needs ml or maxent, not '" + m + "'");
  o.method_ml = m == "ml";
  o.method_given = 1;
  return 0;
}

// 0 is a valid threshold, so the value alone cannot tell whether the option was given.
// has_min_freq records that, and the --ld-distance check relies on it.
static int store_min_freq(const batch_option &, const char *value, batch_options &o) {
  if (!parse_fraction(value, o.min_freq))
    return usage_error("--min-freq needs a decimal number from 0 to 1, not '" + std::string(value) +
                       "'");
  o.has_min_freq = 1;
  return 0;
}

static int store_threads(const batch_option &, const char *value, batch_options &o) {
  long long v;
  if (!parse_integer(value, 1, 4096, v))
    return usage_error("--threads needs a whole number from 1 to 4096, not '" + std::string(value) +
                       "'");
  o.threads = static_cast<int>(v);
  return 0;
}

// parse_shard writes both fields or neither, so a refused text cannot leave an index from one
// option beside a count from another.
static int store_shard(const batch_option &, const char *value, batch_options &o) {
  if (!parse_shard(value, o.shard_index, o.shard_count))
    return usage_error("--shard needs I/N with 0 <= I < N <= 1000000000, not '" +
                       std::string(value) + "'");
  return 0;
}

static int store_max_iterations(const batch_option &, const char *value, batch_options &o) {
  long long v;
  if (!parse_integer(value, 1, max_iterations, v))
    return usage_error("--max-iterations needs a whole number from 1 to " +
                       std::to_string(max_iterations) + ", not '" + std::string(value) + "'");
  o.max_iterations = v;
  return 0;
}

// The later checks on this option compare select_drop with 0, so --select 0, which asks for the
// estimate itself, is accepted wherever the option could be left out.
static int store_select(const batch_option &, const char *value, batch_options &o) {
  if (!parse_bounded_decimal(value, 1000.0, o.select_drop))
    return usage_error("--select needs a decimal number from 0 to 1000, not '" +
                       std::string(value) + "'");
  return 0;
}

static int store_prior_sd(const batch_option &, const char *value, batch_options &o) {
  // The word has to be matched first, because the decimal parser takes no words for infinity. A
  // plain 0 passes that parser and needs the separate test above 0; refusing it also keeps 0 free
  // as the mark of an option not given, which parse_batch_options tests.
  if (std::strcmp(value, "inf") == 0)
    o.prior_sd = std::numeric_limits<double>::infinity();
  else if (!parse_bounded_decimal(value, std::numeric_limits<double>::max(), o.prior_sd) ||
           !(o.prior_sd > 0.0))
    return usage_error("--prior-sd needs a decimal number above 0 or inf, not '" +
                       escape_name(value) + "'");
  return 0;
}

// Counting starts at 1, so a bootstrap of 0 can stand for "not asked for" in the checks that end
// parse_batch_options.
static int store_bootstrap(const batch_option &, const char *value, batch_options &o) {
  long long v;
  if (!parse_integer(value, 1, bootstrap_most_replicates, v))
    return usage_error("--bootstrap needs a whole number from 1 to " +
                       std::to_string(bootstrap_most_replicates) + ", not '" +
                       std::string(value) + "'");
  o.bootstrap = static_cast<int>(v);
  return 0;
}

// 0 is a valid seed, so seed_given is what tells that the option was used. Without it, --seed 0
// without --bootstrap could not be refused.
static int store_seed(const batch_option &, const char *value, batch_options &o) {
  long long v;
  if (!parse_integer(value, 0, max_iterations, v))
    return usage_error("--seed needs a whole number from 0 to " + std::to_string(max_iterations) +
                       ", not '" + std::string(value) + "'");
  o.seed = static_cast<unsigned long long>(v);
  o.seed_given = 1;
  return 0;
}

// Regions add up over repeated options, unlike --samples and --apply-filters, where the last one
// replaces those before it. The regions of --regions-file are appended to the same list once the
// command line has been checked.
static int store_regions(const batch_option &, const char *value, batch_options &o) {
  std::vector<std::string> regions = split_list(value);
  if (regions.empty())
    return usage_error("--region needs CHR, CHR:FROM or CHR:FROM-TO, separated by commas, not '" +
                       escape_name(value) + "'");
  o.regions.insert(o.regions.end(), regions.begin(), regions.end());
  return 0;
}

static int store_samples(const batch_option &, const char *value, batch_options &o) {
  // The comparison gives 0 or 1, and the next line uses that as the number of characters to skip.
  // "^a,b" sets exclude_samples to 1 and leaves the names a and b; "a,b" sets 0 and is read from
  // its first character.
  o.exclude_samples = value[0] == '^';
  o.samples = split_list(value + o.exclude_samples);
  if (o.samples.empty())
    return usage_error("--samples needs names separated by commas, not '" + escape_name(value) +
                       "'");
  // Compares each name with those before it and reports the first repeat. The work grows with the
  // square of the list. The test also applies to an excluding list.
  for (std::size_t k = 0; k < o.samples.size(); k++)
    for (std::size_t m = 0; m < k; m++)
      if (o.samples[m] == o.samples[k])
        return usage_error("--samples names " + escape_name(o.samples[k]) +
                           " twice; each pool enters the estimate once");
  return 0;
}

// The names are stored as given, without checking them against any known set, so a misspelt filter
// name passes here.
static int store_filters(const batch_option &, const char *value, batch_options &o) {
  o.filters = split_list(value);
  if (o.filters.empty())
    return usage_error("--apply-filters needs FILTER names separated by commas (PASS, . for "
                       "none), not '" + escape_name(value) + "'");
  return 0;
}

// --min-depth and --max-depth.
static int store_depth(const batch_option &option, const char *value, batch_options &o) {
  // One setter serves both options, and the table entry passed in tells which field to write. A
  // limit of 0 is stored as 0 and counts as given, because the table tests these fields with >= 0.
  long long v;
  std::string name = option.long_name;
  if (!parse_integer(value, 0, max_iterations, v))
    return usage_error(name + " needs a whole number of reads from 0, not '" + escape_name(value) +
                       "'");
  (name == "--min-depth" ? o.filter.min_depth : o.filter.max_depth) = static_cast<double>(v);
  return 0;
}

static int store_min_maf(const batch_option &, const char *value, batch_options &o) {
  // Parsed into a local first, because parse_fraction accepts values up to 1 and the limit here is
  // 0.5. A value such as 0.7 is refused without reaching the options.
  double x;
  if (!parse_fraction(value, x) || x > 0.5)
    return usage_error("--min-maf needs a decimal number from 0 to 0.5, not '" +
                       escape_name(value) + "'");
  o.filter.min_maf = x;
  return 0;
}

// --window and --step.
static int store_sites(const batch_option &option, const char *value, batch_options &o) {
  long long v;
  std::string name = option.long_name;
  // The limits differ because a window is bounded by what the fit can take, while a step is
  // bounded just to fit an int. The message prints the limit that applied.
  long long most = name == "--window" ? max_window : 1000000000;
  if (!parse_integer(value, 1, most, v))
    return usage_error(name + " needs a whole number from 1 to " + std::to_string(most) +
                       ", not '" + value + "'");
  (name == "--window" ? o.window : o.step) = static_cast<int>(v);
  return 0;
}

static int store_ld_distance(const batch_option &, const char *value, batch_options &o) {
  if (!parse_integer(value, 1, 1000000000, o.ld_distance))
    return usage_error("--ld-distance needs a whole number of bp from 1 to 1000000000, not '" +
                       std::string(value) + "'");
  return 0;
}

// A text value stored as it is or appended to a list, a flag set, and the
// test of whether the command line gave an option.
#define STORE(field)                                                           \
  [](const batch_option &, const char *value, batch_options &o) {              \
    o.field = value;                                                           \
    return 0;                                                                  \
  }
// For options that may be repeated: each use adds one entry, in command-line order.
#define APPEND(field)                                                          \
  [](const batch_option &, const char *value, batch_options &o) {              \
    o.field.push_back(value);                                                  \
    return 0;                                                                  \
  }
// For flags. The value parameter is unnamed because flags have no value name in the table, and the
// parsers then pass nullptr.
#define SET(field)                                                             \
  [](const batch_option &, const char *, batch_options &o) {                   \
    o.field = 1;                                                               \
    return 0;                                                                  \
  }
// Makes the test that check_combination uses to refuse an option whose input is absent. An entry
// with nullptr in its place is skipped there, so a new option with a scope of its own needs a test
// here for its misuse to be noticed.
#define GIVEN(test) [](const batch_options &o) -> int { return test; }

// One entry per option, in the order: short name, long name, value name, help text, heading,
// scope, test for being given, setter. A value name of nullptr makes the option a flag, and '\0'
// means no short name. The parser, the help text and the combination checks all read this table,
// so an option added here is parsed and documented at once. The order of entries is the order of
// --help.
static const batch_option options_table[] = {
    {'o', "--output", "FILE",
     "haplotype table to FILE (default: standard output):\n"
     "folder, index, haplotype, frequency, first_stage\n"
     "(ml: se in its place)",
     nullptr, scope_any, nullptr, STORE(output)},
    {'\0', "--summary", "FILE",
     "one row per folder to FILE: folder, status (ok,\n"
     "refused, error), iterations, stop (converged, range,\n"
     "cap; ml: converged, stalled, cap), divergence,\n"
     "max_allele_gap, seconds, method, log_likelihood,\n"
     "pool_size, pools, loci, message",
     nullptr, scope_any, nullptr, STORE(summary)},
    {'\0', "--method", "M",
     "ml: the likelihood fit (pool sizes, missing values,\n"
     "standard errors; the default for --vcf and --table);\n"
     "maxent: pooledhap's estimate (the default for folders)",
     nullptr, scope_any, nullptr, store_method},
    {'\0', "--ld", "FILE",
     "one row per pair of loci to FILE: folder, locus_a,\n"
     "locus_b, D, D_prime, r2, se_D",
     nullptr, scope_any, nullptr, STORE(ld)},
    {'\0', "--alleles", "FILE",
     "one row per locus to FILE: folder, locus, frequency,\n"
     "se, pool_mean, lower, upper (ml: a 95 % interval)",
     nullptr, scope_any, nullptr, STORE(alleles)},
    {'\0', "--min-freq", "X",
     "only haplotypes whose frequency is at least X, a\n"
     "decimal number from 0 to 1 (default: all 2^L)",
     nullptr, scope_any, nullptr, store_min_freq},
    {'\0', "--folders-from", "FILE",
     "more folders from FILE, one a line (- for\n"
     "standard input)",
     nullptr, scope_any, nullptr, APPEND(folder_lists)},
    {'0', "--null", nullptr, "--folders-from names end with NUL bytes", nullptr, scope_any,
     nullptr, SET(null_separated)},
    {'\0', "--counts", nullptr,
     "real_data.txt holds allele counts, integers 0 to 2n\n"
     "(2n_i with a pool_sizes.txt, for ml)",
     nullptr, scope_any, nullptr, SET(counts)},
    {'\0', "--threads", "N",
     "threads to use, 1 to 4096 (default: the cores this\n"
     "process may use); the results do not depend on it",
     nullptr, scope_any, nullptr, store_threads},
    {'\0', "--shard", "I/N",
     "only the folders whose position in the sorted list\n"
     "is I modulo N (0 <= I < N <= 1000000000)",
     nullptr, scope_any, nullptr, store_shard},
    {'\0', "--max-iterations", "N", "stop a refinement or fit after N iterations (stop: cap)",
     nullptr, scope_any, nullptr, store_max_iterations},
    {'\0', "--select", "D",
     "ml: the point nearest independence whose log-likelihood\n"
     "is within D of the estimate's (0: the estimate)",
     nullptr, scope_any, nullptr, store_select},
    {'\0', "--prior-sd", "S",
     "ml: the normal prior's standard deviation on each\n"
     "exponent, a decimal number above 0, or inf for the\n"
     "plain maximum (default 10)",
     nullptr, scope_any, nullptr, store_prior_sd},
    {'\0', "--bootstrap", "B",
     "ml: B refits on pools drawn with replacement; the\n"
     "haplotype table gains lower and upper, a 95 % interval\n"
     "(up to 8 loci)",
     nullptr, scope_any, nullptr, store_bootstrap},
    {'\0', "--seed", "S", "the pools the bootstrap draws (default 1)", nullptr, scope_any,
     nullptr, store_seed},
    {'\0', "--vcf", "FILE",
     "pools from a VCF, VCF.gz or BCF (one sample a pool;\n"
     "- for standard input): biallelic SNPs, values from\n"
     "FORMAT/AD, else FORMAT/AF or FORMAT/FREQ (read\n"
     "depths from FORMAT/DP beside them)",
     windows_heading, scope_any, nullptr, STORE(vcf)},
    {'\0', "--table", "FILE",
     "pools from a long table (- for standard input):\n"
     "columns pool, marker, and count with size, or freq;\n"
     "depth, chrom, pos, ref, alt optional",
     nullptr, scope_any, nullptr, STORE(table)},
    {'\0', "--sync", "FILE",
     "pools from a sync file (.gz too; - for standard\n"
     "input): A:T:C:G:N:DEL read counts, a pool a column",
     nullptr, scope_any, nullptr, STORE(sync)},
    {'\0', "--window", "L",
     "L consecutive sites per window (1 to 64; above 12,\n"
     "the likelihood fit of a candidate list; maxent: 30)",
     nullptr, scope_windows, GIVEN(o.window > 0), store_sites},
    {'\0', "--step", "S", "a window starts every S-th site (default: L)", nullptr, scope_windows,
     GIVEN(o.step > 0), store_sites},
    {'\0', "--ld-distance", "BP",
     "in place of windows: every pair of SNPs at most BP\n"
     "apart, each from its own two-SNP fit, to --ld FILE",
     nullptr, scope_windows, GIVEN(o.ld_distance > 0), store_ld_distance},
    {'r', "--region", "LIST",
     "only these regions, comma-separated: CHR, CHR:FROM,\n"
     "CHR:FROM-TO (a VCF.gz or BCF with its index)",
     nullptr, scope_vcf, GIVEN(!o.regions.empty()), store_regions},
    {'R', "--regions-file", "FILE",
     "the regions of FILE, one a line: CHR, CHR:FROM-TO\n"
     "or CHR FROM [TO]",
     nullptr, scope_vcf, GIVEN(!o.region_files.empty()), APPEND(region_files)},
    {'s', "--samples", "LIST",
     "only these samples, comma-separated, in this order;\n"
     "^LIST: every sample but these",
     nullptr, scope_vcf_sync, GIVEN(!o.samples.empty()), store_samples},
    {'f', "--apply-filters", "LIST",
     "only records whose FILTER is in LIST (PASS, or .\n"
     "for none)",
     nullptr, scope_vcf, GIVEN(!o.filters.empty()), store_filters},
    {'\0', "--min-depth", "N",
     "a pool with fewer than N reads at a site is missing\n"
     "there (needs read depths)",
     nullptr, scope_site_filter, GIVEN(o.filter.min_depth >= 0.0), store_depth},
    {'\0', "--max-depth", "N", "a pool with more than N reads at a site is missing", nullptr,
     scope_site_filter, GIVEN(o.filter.max_depth >= 0.0), store_depth},
    {'\0', "--min-maf", "X",
     "only sites whose minor allele frequency over the\n"
     "pools is at least X (0 to 0.5)",
     nullptr, scope_site_filter, GIVEN(o.filter.min_maf >= 0.0), store_min_maf},
    {'\0', "--pool-sizes", "FILE", "lines of sample and individuals (# a comment)", nullptr,
     scope_windows, GIVEN(!o.pool_sizes.empty()), STORE(pool_sizes)},
    {'\0', "--windows", "FILE",
     "the markers of every window to FILE: window, chrom,\n"
     "start, end, position, marker, pos, ref, alt",
     nullptr, scope_windows, GIVEN(!o.windows.empty()), STORE(windows)},
    {'q', "--quiet", nullptr, "no progress line on the error stream", nullptr, scope_any, nullptr,
     SET(quiet)},
    {'h', "--help", nullptr, "this text", nullptr, scope_any, nullptr, print_help},
    {'V', "--version", nullptr, "the version and the inputs this build reads", nullptr, scope_any, nullptr, print_version},
};

#undef STORE
#undef APPEND
#undef SET
#undef GIVEN

// Counted from the array itself, so adding an entry needs no other change.
static const int option_count = sizeof options_table / sizeof options_table[0];

// Hands the table to callers outside this file, with its length, since the pointer alone does not
// carry one. The table is static, so the pointer stays valid for the whole run.
const batch_option *batch_option_table(int &count) {
  count = option_count;
  return options_table;
}

// The help text's column of descriptions; a longer name is followed by two
// blanks.
static const std::size_t help_column = 25;

static std::string option_help(const batch_option &option) {
  // An option without a short name gets four blanks, the width of "-o, ", so that the long names
  // line up.
  std::string line = std::string("  ") +
                     (option.short_name ? std::string("-") + option.short_name + ", " : "    ") +
                     option.long_name;
  if (option.value_name != nullptr) line += std::string(" ") + option.value_name;
  // Pads up to the description column: "  -o, --output FILE" has 19 characters and gets 6 blanks.
  // "  -f, --apply-filters LIST" has 26 and gets two. Testing the size first also keeps the
  // unsigned subtraction from wrapping round to a huge count.
  line += std::string(line.size() < help_column ? help_column - line.size() : 2, ' ');
  for (const char *c = option.help; *c != '\0'; c++) {
    line.push_back(*c);
    // Continuation lines start at the fixed column, even where a long name pushed the first line
    // further right. The help texts in the table therefore hold bare newlines and no indentation
    // of their own.
    if (*c == '\n') line += std::string(help_column, ' ');
  }
  return line + "\n";
}

static int print_help(const batch_option &, const char *, batch_options &) {
  std::string text = help_intro;
  for (const batch_option &option : options_table) {
    if (option.heading != nullptr) text += option.heading;
    text += option_help(option);
  }
  text += help_outro;
  // The text goes in as an argument, not as the format: it contains percent signs ("a 95 %
  // interval"), which printf would otherwise read as conversions.
  std::printf("%s\n%s", usage_line, text.c_str());
  return 1;
}

// The option of "--name" or "-X"; nullptr when there is none.
static const batch_option *find_option(const std::string &name) {
  // Names must match in full; a shortened long name is not recognised. The size test limits the
  // short form to exactly a dash and one letter, and entries without a short name are passed over
  // before their '\0' is compared.
  for (const batch_option &option : options_table) {
    if (name == option.long_name) return &option;
    if (option.short_name && name.size() == 2 && name[0] == '-' && name[1] == option.short_name)
      return &option;
  }
  return nullptr;
}

// "-qo FILE", "-oFILE", "-qoFILE": flags bundled behind one dash, as
// getopt reads them; an option that takes a value takes the rest of the
// argument, or else the next one.
static int unknown_option(const std::string &name) {
  return usage_error("unknown option '" + name + "'");
}

// The option's value from inline_value or the next argument, stored.
static int take_value(const batch_option &option, const std::string &name, int argc, char **argv,
                      int &i, const char *inline_value, batch_options &o) {
  const char *value;
  if (!option_value(argc, argv, i, inline_value, value))
    return usage_error("option '" + name + "' needs a value");
  // The entry is handed to its own setter because some setters serve two options and read the long
  // name to tell them apart.
  return option.set(option, value, o);
}

static int parse_short_options(int argc, char **argv, int &i, batch_options &o) {
  const char *arg = argv[i];
  // Flags are applied one by one until an option with a value ends the bundle. In "-qoFILE", q
  // sets quiet, then o takes "FILE"; in "-qo" nothing follows o, so nullptr is passed and the next
  // argument is used. No equals sign is stripped here: "-o=x" gives the value "=x".
  for (int k = 1; arg[k] != '\0'; k++) {
    std::string name = std::string("-") + arg[k];
    const batch_option *option = find_option(name);
    if (option == nullptr) return unknown_option(name);
    if (option->value_name != nullptr)
      return take_value(*option, name, argc, argv, i, arg[k + 1] != '\0' ? arg + k + 1 : nullptr,
                        o);
    int status = option->set(*option, nullptr, o);
    // Stops on 1 as well as on errors, so the letters behind -h or -V are not read.
    if (status != 0) return status;
  }
  return 0;
}

// Splits a long option at its first equals sign, so "--output=a=b" gives the value "a=b". The
// value points into argv, not into name, and so stays valid when name is cut back to the part
// before the sign.
static int parse_option(int argc, char **argv, int &i, batch_options &o) {
  if (argv[i][1] != '-') return parse_short_options(argc, argv, i, o);
  std::string name = argv[i];
  const char *inline_value = nullptr;
  std::size_t equals = name.find('=');
  if (equals != std::string::npos) {
    inline_value = argv[i] + equals + 1;
    name.resize(equals);
  }
  const batch_option *option = find_option(name);
  if (option != nullptr && option->value_name != nullptr)
    return take_value(*option, name, argc, argv, i, inline_value, o);
  if (inline_value != nullptr) return usage_error("option '" + name + "' takes no value");
  if (option == nullptr) return unknown_option(name);
  return option->set(*option, nullptr, o);
}

// One name a line, or (with -0) one name before each NUL byte; a last name
// without its separator counts too.
static int read_folder_list(const std::string &source, int null_separated,
                            std::vector<std::string> &folders) {
  int from_input = source == "-";
  std::FILE *file = from_input ? stdin : std::fopen(source.c_str(), "rb");
  std::string shown = from_input ? "standard input" : source;
  if (file == nullptr)
    return usage_error("cannot read the folder list " + shown + ": " + std::strerror(errno));
  // Names are taken byte for byte up to the separator, without trimming blanks. With NUL as
  // separator a name may contain newlines.
  char separator = null_separated ? '\0' : '\n';
  std::string name;
  long long entry = 0;
  int c, empty_entry = 0;
  while ((c = std::getc(file)) != EOF) {
    if (c != separator) {
      name.push_back(static_cast<char>(c));
      continue;
    }
    entry++;
    // Remembers the first empty entry and reads on; the refusal comes after the file is closed.
    // For the lines "a", "" and "b" it holds 2. A newline at the very end of the file does not
    // make an empty entry, because no separator follows it.
    if (name.empty() && !empty_entry) empty_entry = static_cast<int>(entry < 2147483647 ? entry : 0);
    folders.push_back(name);
    name.clear();
  }
  // getc returns EOF both at the end and on a read error, and ferror tells them apart. It must be
  // asked before fclose, after which the stream can no longer be used.
  int failed = std::ferror(file);
  if (!name.empty()) folders.push_back(name);
  if (!from_input) std::fclose(file);
  if (failed) return usage_error("cannot read the folder list " + shown);
  if (empty_entry)
    return usage_error("the folder list " + shown + " has an empty name (entry " +
                       std::to_string(empty_entry) + ")");
  return 0;
}

// Standard input holds one file: a second reader would find it used up.
static int check_standard_input(const batch_options &o) {
  // Holds the first option found reading standard input, so that the message can name both when a
  // second turns up. Several "-" for one option count as one here; for --folders-from,
  // parse_batch_options refuses the repeat itself.
  std::string reading_input;
  const std::pair<const char *, int> from_input[] = {
      {"--folders-from", std::count(o.folder_lists.begin(), o.folder_lists.end(), "-") > 0},
      {"--vcf", o.vcf == "-"},
      {"--sync", o.sync == "-"},
      {"--table", o.table == "-"},
      {"--pool-sizes", o.pool_sizes == "-"},
      {"--regions-file", std::count(o.region_files.begin(), o.region_files.end(), "-") > 0}};
  for (const auto &given : from_input) {
    if (!given.second) continue;
    if (!reading_input.empty())
      return usage_error(reading_input + " - and " + given.first +
                         " - both read standard input; give one of them a file");
    reading_input = given.first;
  }
  return 0;
}

// Folders or one genome input, and the options that go with each.
static int check_combination(const batch_options &o) {
  // Any one of the three genome inputs turns the run from folders to windows or pairs. The tests
  // that follow are ordered so that the exclusion of two inputs is reported before any option that
  // goes with just one of them.
  int genome = !o.vcf.empty() || !o.table.empty() || !o.sync.empty();
  if (!o.vcf.empty() && !o.table.empty()) return usage_error("--vcf and --table exclude each other");
  if (!o.sync.empty() && (!o.vcf.empty() || !o.table.empty()))
    return usage_error(std::string("--sync and --") + (o.vcf.empty() ? "table" : "vcf") +
                       " exclude each other");
  // Options of the VCF alone, of the VCF and sync files, then of every window
  // input.
  if (o.vcf.empty())
    for (const batch_option &option : options_table)
      if (option.scope == scope_vcf && option.given != nullptr && option.given(o))
        return usage_error(std::string(option.long_name) + " is for --vcf");
  // --samples works with two kinds of input, so it has a scope of its own and is refused only when
  // both are absent.
  if (o.vcf.empty() && o.sync.empty())
    for (const batch_option &option : options_table)
      if (option.scope == scope_vcf_sync && option.given != nullptr && option.given(o))
        return usage_error(std::string(option.long_name) + " is for --vcf and --sync");
  // For folders, every window and site-filter option that was given is refused by name. The
  // function returns here, so everything below may assume exactly one genome input.
  if (!genome) {
    for (option_scope scope : {scope_windows, scope_site_filter})
      for (const batch_option &option : options_table)
        if (option.scope == scope && option.given != nullptr && option.given(o))
          return usage_error(std::string(option.long_name) + " needs --vcf, --sync or --table");
    if (o.folders.empty()) return usage_error("no folder given");
    return 0;
  }
  // A limit below 0 counts as not given, so the two are compared only when both are set. Equal
  // limits are accepted.
  if (o.filter.min_depth >= 0.0 && o.filter.max_depth >= 0.0 &&
      o.filter.min_depth > o.filter.max_depth)
    return usage_error("--min-depth is above --max-depth");
  if (!o.folders.empty())
    return usage_error("folders and --" +
                       std::string(!o.vcf.empty() ? "vcf" : !o.sync.empty() ? "sync" : "table") +
                       " exclude each other ('" + escape_name(o.folders[0]) + "')");
  if (o.ld_distance > 0) {
    // Pairs, not windows: only the pair table and the summary.
    if (o.window > 0 || o.step > 0)
      return usage_error("--ld-distance fits every pair on its own; leave out --window and --step");
    // The pairs go to the --ld table, and -o is refused below, so without --ld the run would have
    // nowhere to write its result.
    if (o.ld.empty()) return usage_error("--ld-distance writes its pairs to --ld FILE");
    for (const auto &other : {std::make_pair("-o", !o.output.empty()),
                              std::make_pair("--alleles", !o.alleles.empty()),
                              std::make_pair("--windows", !o.windows.empty()),
                              std::make_pair("--min-freq", o.has_min_freq != 0),
                              std::make_pair("--select", o.select_drop != 0.0)})
      if (other.second)
        return usage_error(std::string(other.first) +
                           " is for windows; --ld-distance writes the pair table (--ld) and "
                           "the summary");
    // method_given has to be part of this test: the default of ml for genome inputs is set after
    // this function returns, so method_ml alone could still be unset in a run that is about to use
    // ml.
    if (o.method_given && !o.method_ml) return usage_error("--ld-distance is for --method ml");
  } else if (o.window == 0) {
    return usage_error("--window L (or --ld-distance BP) is needed with --vcf, --sync and --table");
  }
  if (o.counts) return usage_error("--counts is for folders; a table says count or freq");
  // A count of 1 means the whole set, so --shard 0/1 passes here.
  if (o.shard_count > 1) return usage_error("--shard is for folders; split windows with --region");
  if (!o.vcf.empty() && o.pool_sizes.empty())
    return usage_error("--vcf needs --pool-sizes FILE (sample and individuals per line)");
  if (!o.sync.empty() && o.pool_sizes.empty())
    return usage_error("--sync needs --pool-sizes FILE (pool and individuals per line; the pools "
                       "are named 1 to N in column order, or by a #chrom header line)");
  return 0;
}

// A table named *.gz is written BGZF-compressed, through htslib.
static int check_compressed_outputs(const batch_options &o) {
  // Tests every output path, including those left empty, before any work starts, so that a missing
  // htslib is reported at once and not after the fits.
  for (const std::string *path : {&o.output, &o.summary, &o.ld, &o.alleles, &o.windows})
    if (is_compressed_name(*path) && !compressed_tables_available())
      return usage_error("a table named " + escape_name(*path) +
                         " is written BGZF-compressed, which needs htslib: this pooledhap-batch "
                         "was built without it (Debian: apt-get install libhts-dev pkg-config, "
                         "then build again); or name the table without .gz");
  return 0;
}

// Works in a fixed order: arguments, folder lists, combinations, region files, the default method,
// and last the limits that depend on the method. Returns 0 to run, 1 when --help or --version has
// answered, 2 after a refusal. The options may be partly filled when it does not return 0, so
// callers should use them only on 0.
int parse_batch_options(int argc, char **argv, batch_options &options) {
  int only_folders = 0;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    // A lone "-" is taken as a folder name, not as an option. Folders and options may be mixed;
    // after "--" every argument is a folder, which lets a name begin with a dash.
    if (only_folders || arg[0] != '-' || arg[1] == '\0') {
      if (arg[0] == '\0') return usage_error("a folder name is empty");
      options.folders.push_back(arg);
    } else if (std::strcmp(arg, "--") == 0) {
      only_folders = 1;
    } else {
      // i is passed by reference and may come back advanced by one, when the option took the next
      // argument as its value.
      int status = parse_option(argc, argv, i, options);
      if (status != 0) return status;
    }
  }
  // Must come before the lists are read: reading one from standard input uses it up, and a clash
  // with another option could then be noticed too late.
  if (int status = check_standard_input(options)) return status;
  int lists_from_input = 0;
  for (const std::string &list : options.folder_lists) {
    // The post-increment lets the first "-" through with 0 and refuses the second.
    if (list == "-" && lists_from_input++)
      return usage_error("--folders-from - can be given only once");
    // The lists are read after the whole command line, so -0 applies to them wherever it stands.
    // Their names are appended behind the folders given as arguments.
    int status = read_folder_list(list, options.null_separated, options.folders);
    if (status != 0) return status;
  }
  // Asked before check_combination, which would report the same state as "no folder given" without
  // saying that the lists were read and held nothing.
  if (options.folders.empty() && !options.folder_lists.empty() && options.vcf.empty() &&
      options.table.empty() && options.sync.empty())
    return usage_error("no folder given (the folder lists are empty)");
  int status = check_combination(options);
  if (status != 0) return status;
  // Opened only after the combination check, so a region file without --vcf is refused unread. Its
  // regions join those of --region in one list, and from here on the source of a region no longer
  // matters.
  for (const std::string &file : options.region_files) {
    try {
      std::vector<std::string> regions = read_region_file(file);
      options.regions.insert(options.regions.end(), regions.begin(), regions.end());
    } catch (const run_error &e) {
      return usage_error(std::string("--regions-file: ") + e.what());
    } catch (const std::bad_alloc &) {
      std::fprintf(stderr, "pooledhap-batch: out of memory while reading --regions-file %s\n",
                   escape_name(file).c_str());
      return 2;
    }
  }
  // Pooled sequencing has pools of different sizes and sites without reads,
  // which only the likelihood fit takes.
  if (!options.method_given &&
      (!options.vcf.empty() || !options.table.empty() || !options.sync.empty()))
    options.method_ml = 1;
  // The tests on the method come after the default is settled. Placed earlier, they would refuse
  // --select or --prior-sd on a VCF run that leaves out --method and gets ml.
  if (!options.method_ml && options.select_drop != 0.0)
    return usage_error("--select is for --method ml");
  if (!options.method_ml && options.prior_sd != 0.0)
    return usage_error("--prior-sd is for --method ml");
  if (!options.method_ml && options.window > max_maxent_window)
    return usage_error("--method maxent takes windows of at most " +
                       std::to_string(max_maxent_window) + " SNPs");
  // Applies to ml windows longer than the full pairwise family reaches. Folders pass, because
  // check_combination has refused --window for them.
  if (options.window > long_settings.full_family_most_loci && options.select_drop != 0.0)
    return usage_error("--select is for windows of at most " +
                       std::to_string(long_settings.full_family_most_loci) +
                       " SNPs (the full pairwise family)");
  if (!options.method_ml && options.bootstrap != 0)
    return usage_error("--bootstrap is for --method ml");
  if (options.seed_given && options.bootstrap == 0)
    return usage_error("--seed is for --bootstrap");
  return check_compressed_outputs(options);
}
