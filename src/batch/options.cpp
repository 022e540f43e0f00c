// The command line of pooledhap-batch.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "batch.h"
#include "driver_input.h"
#include "version.h"

static const char usage_line[] =
    "usage: pooledhap-batch [OPTIONS] DIR...\n"
    "   or: pooledhap-batch [OPTIONS] --vcf FILE --pool-sizes FILE --window L\n"
    "   or: pooledhap-batch [OPTIONS] --table FILE --window L\n";

static const char help_text[] =
    "Estimates haplotype frequencies from pooled DNA for every folder DIR, each\n"
    "holding para.txt and real_data.txt (read as pooledhap reads them; for ml,\n"
    "also pool_sizes.txt and missing values NA), without prompts. Results are\n"
    "tab-separated tables with a header line; every number reads back to the\n"
    "same double.\n"
    "\n"
    "Options:\n"
    "  -o, --output FILE      haplotype table to FILE (default: standard output):\n"
    "                         folder, index, haplotype, frequency, first_stage\n"
    "                         (ml: se in its place)\n"
    "      --summary FILE     one row per folder to FILE: folder, status (ok,\n"
    "                         refused, error), iterations, stop (converged, range,\n"
    "                         cap; ml: converged, stalled, cap), divergence,\n"
    "                         max_allele_gap, seconds, method, log_likelihood,\n"
    "                         pool_size, pools, loci, message\n"
    "      --method M         ml: the likelihood fit (pool sizes, missing values,\n"
    "                         standard errors; the default for --vcf and --table);\n"
    "                         maxent: pooledhap's estimate (the default for folders)\n"
    "      --ld FILE          one row per pair of loci to FILE: folder, locus_a,\n"
    "                         locus_b, D, D_prime, r2, se_D\n"
    "      --alleles FILE     one row per locus to FILE: folder, locus, frequency,\n"
    "                         se, pool_mean\n"
    "      --min-freq X       only haplotypes whose frequency is at least X, a\n"
    "                         decimal number from 0 to 1 (default: all 2^L)\n"
    "      --folders-from FILE  more folders from FILE, one a line (- for\n"
    "                         standard input)\n"
    "  -0, --null             --folders-from names end with NUL bytes\n"
    "      --counts           real_data.txt holds allele counts, integers 0 to 2n\n"
    "                         (2n_i with a pool_sizes.txt, for ml)\n"
    "      --threads N        threads to use, 1 to 4096 (default: the cores this\n"
    "                         process may use); the results do not depend on it\n"
    "      --shard I/N        only the folders whose position in the sorted list\n"
    "                         is I modulo N (0 <= I < N <= 1000000000)\n"
    "      --max-iterations N stop a refinement or fit after N iterations (stop: cap)\n"
    "      --select D         ml: the point nearest independence whose log-likelihood\n"
    "                         is within D of the maximum (0: the maximum)\n"
    "\n"
    "Windows along the genome, in place of folders:\n"
    "      --vcf FILE         pools from a VCF, VCF.gz or BCF (one sample a pool;\n"
    "                         - for standard input): biallelic SNPs, values from\n"
    "                         FORMAT/AD, else FORMAT/AF or FORMAT/FREQ (read\n"
    "                         depths from FORMAT/DP beside them)\n"
    "      --table FILE       pools from a long table (- for standard input):\n"
    "                         columns pool, marker, and count with size, or freq;\n"
    "                         depth, chrom, pos, ref, alt optional\n"
    "      --window L         L consecutive sites per window (1 to 30)\n"
    "      --step S           a window starts every S-th site (default: L)\n"
    "  -r, --region LIST      only these regions, comma-separated: CHR, CHR:FROM,\n"
    "                         CHR:FROM-TO (a VCF.gz or BCF with its index)\n"
    "  -R, --regions-file FILE  the regions of FILE, one a line: CHR, CHR:FROM-TO\n"
    "                         or CHR FROM [TO]\n"
    "  -s, --samples LIST     only these samples, comma-separated, in this order;\n"
    "                         ^LIST: every sample but these\n"
    "  -f, --apply-filters LIST  only records whose FILTER is in LIST (PASS, or .\n"
    "                         for none)\n"
    "      --min-depth N      a pool with fewer than N reads at a site is missing\n"
    "                         there (needs read depths)\n"
    "      --max-depth N      a pool with more than N reads at a site is missing\n"
    "      --min-maf X        only sites whose minor allele frequency over the\n"
    "                         pools is at least X (0 to 0.5)\n"
    "      --pool-sizes FILE  lines of sample and individuals (# a comment)\n"
    "      --windows FILE     the markers of every window to FILE: window, chrom,\n"
    "                         start, end, position, marker, pos, ref, alt\n"
    "  -q, --quiet            no progress line on the error stream\n"
    "  -h, --help             this text\n"
    "  -V, --version          the version and the inputs this build reads\n"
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

static const long long max_shards = 1000000000;
static const long long max_iterations = 1000000000000000000LL;

static int usage_error(const std::string &message) {
  std::fprintf(stderr, "pooledhap-batch: %s\n%sTry 'pooledhap-batch --help' for more information.\n",
               message.c_str(), usage_line);
  return 2;
}

// Whole-text integers only: no blanks, no trailing characters.
static int parse_integer(const char *text, long long low, long long high, long long &value) {
  if (*text == '\0' || *text == ' ' || *text == '\t') return 0;
  char *end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return 0;
  value = v;
  return 1;
}

// A decimal number from 0 to 1, in the form the input files take (no
// hexadecimal, no words for infinity or not-a-number), without a minus sign.
static int parse_decimal(const char *text, double most, double &value) {
  if (*text == '-' || !is_decimal_number(text)) return 0;
  double v = std::strtod(text, nullptr);  // an exponent too large gives HUGE_VAL
  if (!(v >= 0.0 && v <= most)) return 0;
  value = v;
  return 1;
}

static int parse_fraction(const char *text, double &value) { return parse_decimal(text, 1.0, value); }

static const int max_window = 30;  // the loci a data set may have

// "A,B,C": no empty names.
static std::vector<std::string> split_list(const std::string &text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string name = text.substr(start, comma == std::string::npos ? comma : comma - start);
    if (name.empty()) return {};
    names.push_back(name);
    if (comma == std::string::npos) return names;
    start = comma + 1;
  }
}

static int parse_shard(const char *text, int &index, int &count) {
  const char *slash = std::strchr(text, '/');
  if (slash == nullptr) return 0;
  std::string first(text, slash);
  long long i, n;
  if (!parse_integer(first.c_str(), 0, max_shards - 1, i) ||
      !parse_integer(slash + 1, 1, max_shards, n))
    return 0;
  if (i >= n) return 0;
  index = static_cast<int>(i);
  count = static_cast<int>(n);
  return 1;
}

// The value of an option, from "--name=value" or the next argument.
static int option_value(int argc, char **argv, int &i, const char *inline_value,
                        const char *&value) {
  if (inline_value != nullptr) {
    value = inline_value;
    return 1;
  }
  if (i + 1 >= argc) return 0;
  value = argv[++i];
  return 1;
}

static int set_valued_option(const std::string &name, const char *value, batch_options &o) {
  long long v;
  if (name == "-o" || name == "--output") {
    o.output = value;
  } else if (name == "--summary") {
    o.summary = value;
  } else if (name == "--folders-from") {
    o.folder_lists.push_back(value);
  } else if (name == "--alleles") {
    o.alleles = value;
  } else if (name == "--ld") {
    o.ld = value;
  } else if (name == "--method") {
    std::string m = value;
    if (m != "ml" && m != "maxent")
      return usage_error("--method needs ml or maxent, not '" + m + "'");
    o.method_ml = m == "ml";
    o.method_given = 1;
  } else if (name == "--min-freq") {
    if (!parse_fraction(value, o.min_freq))
      return usage_error("--min-freq needs a decimal number from 0 to 1, not '" +
                         std::string(value) + "'");
    o.has_min_freq = 1;
  } else if (name == "--threads") {
    if (!parse_integer(value, 1, 4096, v))
      return usage_error("--threads needs a whole number from 1 to 4096, not '" +
                         std::string(value) + "'");
    o.threads = static_cast<int>(v);
  } else if (name == "--shard") {
    if (!parse_shard(value, o.shard_index, o.shard_count))
      return usage_error("--shard needs I/N with 0 <= I < N <= 1000000000, not '" +
                         std::string(value) + "'");
  } else if (name == "--max-iterations") {
    if (!parse_integer(value, 1, max_iterations, v))
      return usage_error("--max-iterations needs a whole number from 1 to " +
                         std::to_string(max_iterations) + ", not '" + std::string(value) + "'");
    o.max_iterations = v;
  } else if (name == "--select") {
    if (!parse_decimal(value, 1000.0, o.select_drop))
      return usage_error("--select needs a decimal number from 0 to 1000, not '" +
                         std::string(value) + "'");
  } else if (name == "--vcf") {
    o.vcf = value;
  } else if (name == "--table") {
    o.table = value;
  } else if (name == "-r" || name == "--region") {
    std::vector<std::string> regions = split_list(value);
    if (regions.empty())
      return usage_error("--region needs CHR, CHR:FROM or CHR:FROM-TO, separated by commas, not '" +
                         escape_name(value) + "'");
    o.regions.insert(o.regions.end(), regions.begin(), regions.end());
  } else if (name == "-R" || name == "--regions-file") {
    o.region_files.push_back(value);
  } else if (name == "-f" || name == "--apply-filters") {
    o.filters = split_list(value);
    if (o.filters.empty())
      return usage_error("--apply-filters needs FILTER names separated by commas (PASS, . for "
                         "none), not '" + escape_name(value) + "'");
  } else if (name == "--min-depth" || name == "--max-depth") {
    if (!parse_integer(value, 0, max_iterations, v))
      return usage_error(name + " needs a whole number of reads from 0, not '" +
                         escape_name(value) + "'");
    (name == "--min-depth" ? o.filter.min_depth : o.filter.max_depth) = static_cast<double>(v);
  } else if (name == "--min-maf") {
    double x;
    if (!parse_fraction(value, x) || x > 0.5)
      return usage_error("--min-maf needs a decimal number from 0 to 0.5, not '" +
                         escape_name(value) + "'");
    o.filter.min_maf = x;
  } else if (name == "--pool-sizes") {
    o.pool_sizes = value;
  } else if (name == "--windows") {
    o.windows = value;
  } else if (name == "-s" || name == "--samples") {
    o.exclude_samples = value[0] == '^';
    o.samples = split_list(value + o.exclude_samples);
    if (o.samples.empty())
      return usage_error("--samples needs names separated by commas, not '" +
                         escape_name(value) + "'");
    for (std::size_t k = 0; k < o.samples.size(); k++)
      for (std::size_t m = 0; m < k; m++)
        if (o.samples[m] == o.samples[k])
          return usage_error("--samples names " + escape_name(o.samples[k]) +
                             " twice; each pool enters the estimate once");
  } else if (name == "--window" || name == "--step") {
    if (!parse_integer(value, 1, name == "--window" ? max_window : 1000000000, v))
      return usage_error(name + " needs a whole number from 1 to " +
                         std::to_string(name == "--window" ? max_window : 1000000000) +
                         ", not '" + value + "'");
    (name == "--window" ? o.window : o.step) = static_cast<int>(v);
  }
  return 0;
}

static int takes_value(const std::string &name) {
  return name == "-o" || name == "--output" || name == "--summary" || name == "--ld" ||
         name == "--alleles" || name == "--method" || name == "--folders-from" ||
         name == "--min-freq" || name == "--threads" || name == "--shard" ||
         name == "--max-iterations" || name == "--select" || name == "--vcf" || name == "--table" ||
         name == "--region" || name == "--pool-sizes" || name == "--windows" ||
         name == "--samples" || name == "--window" || name == "--step" || name == "-r" ||
         name == "-R" || name == "--regions-file" || name == "-s" || name == "-f" ||
         name == "--apply-filters" || name == "--min-depth" || name == "--max-depth" ||
         name == "--min-maf";
}

// Returns 0 when the argument was a flag, 1 after --help or --version, 2 on
// an unknown one.
static int set_flag(const std::string &name, batch_options &o) {
  if (name == "--counts") {
    o.counts = 1;
  } else if (name == "-q" || name == "--quiet") {
    o.quiet = 1;
  } else if (name == "-0" || name == "--null") {
    o.null_separated = 1;
  } else if (name == "-h" || name == "--help") {
    std::printf("%s\n%s", usage_line, help_text);
    return 1;
  } else if (name == "-V" || name == "--version") {
    // Which inputs this build reads: VCF/BCF and .gz tables come with htslib.
    std::printf("pooledhap-batch %s\n%s\n", POOLEDHAP_VERSION,
                compressed_tables_available()
                    ? "reads: folders, long tables, VCF/BCF (--vcf), .gz tables"
                    : "reads: folders, long tables; not VCF/BCF nor .gz tables (built without "
                      "htslib)");
    return 1;
  } else {
    return usage_error("unknown option '" + name + "'");
  }
  return 0;
}

// "-qo FILE", "-oFILE", "-qoFILE": flags bundled behind one dash, as
// getopt reads them; an option that takes a value takes the rest of the
// argument, or else the next one.
static int parse_short_options(int argc, char **argv, int &i, batch_options &o) {
  const char *arg = argv[i];
  for (int k = 1; arg[k] != '\0'; k++) {
    std::string name = std::string("-") + arg[k];
    if (takes_value(name)) {
      const char *value;
      if (!option_value(argc, argv, i, arg[k + 1] != '\0' ? arg + k + 1 : nullptr, value))
        return usage_error("option '" + name + "' needs a value");
      return set_valued_option(name, value, o);
    }
    int status = set_flag(name, o);
    if (status != 0) return status;
  }
  return 0;
}

static int parse_option(int argc, char **argv, int &i, batch_options &o) {
  if (argv[i][1] != '-') return parse_short_options(argc, argv, i, o);
  std::string name = argv[i];
  const char *inline_value = nullptr;
  std::size_t equals = name.find('=');
  if (equals != std::string::npos) {
    inline_value = argv[i] + equals + 1;
    name.resize(equals);
  }
  if (takes_value(name)) {
    const char *value;
    if (!option_value(argc, argv, i, inline_value, value))
      return usage_error("option '" + name + "' needs a value");
    return set_valued_option(name, value, o);
  }
  if (inline_value != nullptr) return usage_error("option '" + name + "' takes no value");
  return set_flag(name, o);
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
    if (name.empty() && !empty_entry) empty_entry = static_cast<int>(entry < 2147483647 ? entry : 0);
    folders.push_back(name);
    name.clear();
  }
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
  std::string reading_input;
  const std::pair<const char *, int> from_input[] = {
      {"--folders-from", std::count(o.folder_lists.begin(), o.folder_lists.end(), "-") > 0},
      {"--vcf", o.vcf == "-"},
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
  int genome = !o.vcf.empty() || !o.table.empty();
  if (!o.vcf.empty() && !o.table.empty()) return usage_error("--vcf and --table exclude each other");
  // Options of the VCF alone, then of both window inputs.
  const std::pair<const char *, int> vcf_only[] = {
      {"--region", !o.regions.empty()},
      {"--regions-file", !o.region_files.empty()},
      {"--samples", !o.samples.empty()},
      {"--apply-filters", !o.filters.empty()}};
  const std::pair<const char *, int> windows_only[] = {
      {"--window", o.window > 0},
      {"--step", o.step > 0},
      {"--pool-sizes", !o.pool_sizes.empty()},
      {"--windows", !o.windows.empty()},
      {"--min-depth", o.filter.min_depth >= 0.0},
      {"--max-depth", o.filter.max_depth >= 0.0},
      {"--min-maf", o.filter.min_maf >= 0.0}};
  if (o.vcf.empty())
    for (const auto &given : vcf_only)
      if (given.second) return usage_error(std::string(given.first) + " is for --vcf");
  if (!genome) {
    for (const auto &given : windows_only)
      if (given.second) return usage_error(std::string(given.first) + " needs --vcf or --table");
    if (o.folders.empty()) return usage_error("no folder given");
    return 0;
  }
  if (o.filter.min_depth >= 0.0 && o.filter.max_depth >= 0.0 &&
      o.filter.min_depth > o.filter.max_depth)
    return usage_error("--min-depth is above --max-depth");
  if (!o.folders.empty())
    return usage_error("folders and --" + std::string(o.vcf.empty() ? "table" : "vcf") +
                       " exclude each other ('" + escape_name(o.folders[0]) + "')");
  if (o.window == 0) return usage_error("--window L is needed with --vcf and --table");
  if (o.counts) return usage_error("--counts is for folders; a table says count or freq");
  if (o.shard_count > 1) return usage_error("--shard is for folders; split windows with --region");
  if (!o.vcf.empty() && o.pool_sizes.empty())
    return usage_error("--vcf needs --pool-sizes FILE (sample and individuals per line)");
  return 0;
}

// A table named *.gz is written BGZF-compressed, through htslib.
static int check_compressed_outputs(const batch_options &o) {
  for (const std::string *path : {&o.output, &o.summary, &o.ld, &o.alleles, &o.windows})
    if (is_compressed_name(*path) && !compressed_tables_available())
      return usage_error("a table named " + escape_name(*path) +
                         " is written BGZF-compressed, which needs htslib: this pooledhap-batch "
                         "was built without it (Debian: apt-get install libhts-dev pkg-config, "
                         "then build again); or name the table without .gz");
  return 0;
}

int parse_batch_options(int argc, char **argv, batch_options &options) {
  int only_folders = 0;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (only_folders || arg[0] != '-' || arg[1] == '\0') {
      if (arg[0] == '\0') return usage_error("a folder name is empty");
      options.folders.push_back(arg);
    } else if (std::strcmp(arg, "--") == 0) {
      only_folders = 1;
    } else {
      int status = parse_option(argc, argv, i, options);
      if (status != 0) return status;
    }
  }
  if (int status = check_standard_input(options)) return status;
  int lists_from_input = 0;
  for (const std::string &list : options.folder_lists) {
    if (list == "-" && lists_from_input++)
      return usage_error("--folders-from - can be given only once");
    int status = read_folder_list(list, options.null_separated, options.folders);
    if (status != 0) return status;
  }
  if (options.folders.empty() && !options.folder_lists.empty() && options.vcf.empty() &&
      options.table.empty())
    return usage_error("no folder given (the folder lists are empty)");
  int status = check_combination(options);
  if (status != 0) return status;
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
  if (!options.method_given && (!options.vcf.empty() || !options.table.empty()))
    options.method_ml = 1;
  if (!options.method_ml && options.select_drop != 0.0)
    return usage_error("--select is for --method ml");
  return check_compressed_outputs(options);
}
