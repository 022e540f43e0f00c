// pooledhap-batch: the estimate of the console tool for many folders at
// once, or for windows along the genome, without prompts, with
// tab-separated tables: its options and their table, one data set or
// window, the rows of the tables, output files that are complete or absent,
// and the job sources that feed the shared pipeline (batch_pipeline.h).
#ifndef POOLEDHAP_BATCH_H
#define POOLEDHAP_BATCH_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "genome.h"
#include "maxent.h"
#include "ml.h"
#include "pool_data.h"
#include "run_error.h"

struct batch_options {
  std::string output;   // haplotype table; empty: standard output
  std::string summary;  // summary table; empty: none
  std::string ld;       // pair table (--ld); empty: none
  std::string alleles;  // allele table (--alleles); empty: none
  // --method ml, the default for --vcf and --table; 0: maxent, the console
  // tool's estimate, the default for folders.
  int method_ml = 0;
  int method_given = 0;  // --method was on the command line
  int has_min_freq = 0;
  double min_freq = 0.0;
  int counts = 0;
  int threads = 0;  // 0: the cores the process may use
  int shard_index = 0, shard_count = 1;
  int quiet = 0;
  long long max_iterations = 0;  // 0: the refinement's own cap
  double select_drop = 0.0;      // ml: the selection stage's drop (0: the maximum)
  int bootstrap = 0;             // ml: replicates of the bootstrap over pools (0: none)
  unsigned long long seed = 1;   // of the bootstrap's draws
  int seed_given = 0;
  double prior_sd = 0.0;         // ml: --prior-sd (infinity: none); 0: the fit's default
  std::vector<std::string> folders;       // the arguments, then the lists' names
  std::vector<std::string> folder_lists;  // --folders-from: files, "-" for standard input
  int null_separated = 0;                 // -0: the lists' names end with NUL bytes
  // Windows along the genome, from a VCF/BCF or a long table, in place of
  // folders: L sites each (window), a new one every step-th site.
  std::string vcf, table, pool_sizes, windows;
  std::string sync;  // --sync: a sync file of read counts
  std::vector<std::string> regions;       // -r lists, then the lines of -R files
  std::vector<std::string> region_files;  // -R
  std::vector<std::string> samples;
  int exclude_samples = 0;                // -s ^LIST: every sample but these
  std::vector<std::string> filters;       // -f: records whose FILTER is one of these
  site_filter filter;                     // --min-depth, --max-depth, --min-maf
  int window = 0, step = 0;
  // --ld-distance: every pair of SNPs at most this many bp apart, each from
  // its own two-SNP fit, in place of windows; 0: windows.
  long long ld_distance = 0;
};

// Parses the command line. Returns 0 to go on, 1 when --help or --version
// has been answered, 2 after a usage message on the error stream.
int parse_batch_options(int argc, char **argv, batch_options &options);

// Where an option may be given: with any input, only with windows (--vcf,
// --sync or --table; the filters of their sites are checked after the
// others), only with --vcf or --sync, only with --vcf.
enum option_scope { scope_any, scope_windows, scope_site_filter, scope_vcf_sync, scope_vcf };

// One option of the command line, as the parser, the checks and --help
// take it.
struct batch_option {
  char short_name;         // the letter of -X, or '\0' when it has none
  const char *long_name;   // "--name"
  const char *value_name;  // what --help calls its value; nullptr for a flag
  const char *help;        // its lines of --help, each after the first indented
  const char *heading;     // a heading --help shows before it, or nullptr
  option_scope scope;
  // For the scope check: whether the command line gave it (nullptr: never
  // refused by scope).
  int (*given)(const batch_options &o);
  // Stores the value (nullptr for a flag): 0 to go on, 1 once --help or
  // --version is answered, 2 after a usage message.
  int (*set)(const batch_option &option, const char *value, batch_options &o);
};

// The options in the order of --help.
const batch_option *batch_option_table(int &count);

enum data_set_status { data_set_ok, data_set_refused, data_set_error };

// Everything a data set gives for the two tables.
struct data_set_result {
  data_set_status status = data_set_error;
  int parameters_read = 0;  // n, N and L hold what the run used (all within range)
  int n = 0, N = 0, L = 0;
  std::vector<double> frequency, first_stage;
  refinement_outcome outcome{};  // maxent
  ml_stop ml_stopped = ml_converged;  // ml; iterations in outcome.iterations
  int method_ml = 0;
  std::vector<double> se;  // ml: one per haplotype
  std::vector<double> lower, upper;  // ml with --bootstrap: the haplotypes' intervals
  double log_likelihood = 0.0;
  // Fitted allele and pair frequencies (L, L x L) and, for ml, the
  // covariance of the moments in the features' order, for the pair table.
  std::vector<double> f, P, cov;
  std::vector<double> pool_mean;  // per locus, over its observed values
  std::vector<double> allele_lower, allele_upper;  // ml: per locus, the 95 % intervals
  double max_allele_gap = 0.0;
  // A long window's candidates (bit j: SNP j), each with its frequency and
  // se; empty for the full family, whose haplotype k is the index.
  std::vector<std::uint64_t> haplotypes;
  std::vector<double> candidate_cov;  // K x K, Cov(p) of the candidates
  double listed_mass = 1.0;           // the full family lists every haplotype
  int unexplained = 0;                // max_allele_gap above the flag's
  double seconds = 0.0;
  // --ld-distance: D, D', r2 and se_D of the first SNP with each other SNP
  // of the job, in order, and their rows of the pair table.
  std::vector<double> pair_ld;
  std::string pair_rows;
  int out_of_memory = 0;  // the system refused storage
  std::string message;    // why it failed, or a warning; one line
};

// Live state of the data set a thread is running, for the progress line.
// The line is drawn on events, never by a clock: when a folder ends and
// each time a refinement has run another progress_step iterations, when
// `changed` (if set) is called on the thread that runs the refinement.
struct data_set_progress {
  std::atomic<long long> iterations{0};
  std::atomic<int> folder{-1};
  void (*changed)(void *context) = nullptr;
  void *context = nullptr;
};
const long long progress_step = 10000;

// The parameters a folder's run will use, read ahead for its schedule; 0
// when para.txt is not a regular file or holds what the run refuses.
int scan_parameters(const std::string &folder, int &n, int &N, int &L);

void run_data_set(const std::string &folder, const batch_options &options,
                  data_set_progress *progress, data_set_result &result);

// The pools' sizes: every one n, or those of the folder's pool_sizes.txt when
// there is one (then 1 is returned).
int read_pool_sizes(const char *folder, int N, int n, std::vector<int> &sizes);
// real_data.txt with missing values (NA, or an empty field of a row split
// at tabs) as NaN counts.
void read_folder_pool_data(const char *folder, int N, int L, const std::vector<int> &sizes,
                           int counts, pool_data &data);

// The same for one window; `pools` names the pools in messages.
void run_window(const pool_data &window, const std::vector<std::string> &pools,
                const batch_options &options, data_set_progress *progress,
                data_set_result &result);

// Why --method maxent cannot take a study of windows: its pools differ in
// size, or a site lacks a value in some pool. Empty when it can.
struct pool_set;
struct genome_site;
std::string maxent_study_refusal(const pool_set &pools);
std::string maxent_site_refusal(const genome_site &site, const pool_set &pools);

// Largest |sum of p_hat over the haplotypes with allele 1 at j - mu[j]/(2n)|.
double max_allele_gap(const double *p_hat, const double *mu, int L, int n);

// The tables. Numbers read back to the same double.
void write_haplotype_header(std::FILE *out, const batch_options &options);
void write_haplotype_rows(std::FILE *out, const std::string &folder, const data_set_result &r,
                          const batch_options &options);
void write_summary_header(std::FILE *out);
void write_summary_row(std::FILE *out, const std::string &folder, const data_set_result &r);
void write_ld_header(std::FILE *out);
void write_ld_rows(std::FILE *out, const std::string &folder, const data_set_result &r);
void write_allele_header(std::FILE *out);
void write_window_allele_header(std::FILE *out);
void write_allele_rows(std::FILE *out, const std::string &folder, const data_set_result &r);
// The window tables: the window's name, chromosome, first and last
// position first (tabix -S1 -s2 -b3 -e4 indexes them), haplotypes spelled
// "h0101" as in the folders' tables and in REF/ALT letters.
void write_window_haplotype_header(std::FILE *out, const batch_options &options);
void write_window_haplotype_rows(std::FILE *out, const pool_data &window,
                                 const data_set_result &r, const batch_options &options);
void write_window_summary_header(std::FILE *out);
void write_window_summary_row(std::FILE *out, const pool_data &window, const data_set_result &r,
                              long long skipped);
void write_window_ld_header(std::FILE *out);
void write_window_ld_rows(std::FILE *out, const pool_data &window, const data_set_result &r);
void write_window_allele_rows(std::FILE *out, const pool_data &window, const data_set_result &r);
void write_window_table_header(std::FILE *out);
void write_window_table_rows(std::FILE *out, const pool_data &window);
// The pair table of --ld-distance: a row per pair of the first SNP of a
// job with each other one, D and D' of the ALT alleles, |D'| beside them
// (which REF/ALT does not change).
// The rows are made as text on the thread that fitted them, so that the
// one writer only copies them out.
void write_pair_distance_header(std::FILE *out);
std::string pair_distance_rows(const pool_data &window, const data_set_result &r);
// %.17g, or NA for a value that is not a finite number.
void format_number(char *text, std::size_t size, double x);

// Linkage disequilibrium of two loci from the estimate's allele
// frequencies fa, fb and pair frequency pab. A locus within
// fixed_allele_margin of 0 or 1 counts as fixed: D is 0, D' and r2 NaN,
// whichever allele is fixed. The fit leaves a locus that the pools show
// fixed a little off the bound (up to 3e-9 measured), and one allele copy
// among a million is still 1e-6 away.
const double fixed_allele_margin = 1e-6;
struct ld_values {
  double D, d_prime, r2;
  int fixed;  // a locus of the pair is fixed
};
ld_values ld_from_frequencies(double pab, double fa, double fb);

// Output tables that are complete or absent: written to a temporary file
// beside the final name (a signal removes it) and renamed over that name
// only when every byte reached the disk. "-" or "" is standard output,
// written directly.
struct output_file {
  std::string path;        // as given
  std::string final_path;  // where the rename goes (a symbolic link followed)
  std::string temporary;   // empty once renamed, and for streams written directly
  std::FILE *stream = nullptr;
  int fd = -1;    // the file under a compressed stream, kept for fsync
  int compressed = 0;  // written in BGZF blocks (a name ending in .gz)
  int slot = -1;  // in the signal handler's list
};
int is_standard_output(const std::string &path);
// Why a write to a temporary failed, when its stream no longer says (a
// short write sets no errno; a stream's error flag keeps no reason): one
// byte more is written at the end of the temporary, which is discarded
// anyway, and the system's error returned; 0 when that write succeeds or f
// is written directly.
int output_write_error(const output_file &f);
// Why the outputs cannot be written as asked: two of them (standard output
// included) the same file, one of them a folder or one of the inputs, all
// compared by the file they lead to. Empty when they can.
std::string output_conflict(const std::vector<std::string> &outputs,
                            const std::vector<std::string> &inputs);
// Returns 0, or 1 with message set.
int open_output_file(output_file &f, const std::string &path, std::string &message);
int commit_output_file(output_file &f, std::string &message);
// Every file flushed, synced and closed first; only when all are whole is
// any renamed. Returns 0, or 1 with message set and every one discarded.
int commit_output_files(output_file *files, int count, std::string &message);
void discard_output_file(output_file &f);
// A table whose name ends in .gz is written in BGZF blocks (htslib), which
// zcat reads and tabix indexes; a build without htslib refuses the name.
int is_compressed_name(const std::string &path);
int compressed_tables_available();
// A stream whose bytes go to fd in BGZF blocks; closing it writes the last
// block and the end-of-file marker, and leaves fd open. Null with message.
std::FILE *open_compressed_stream(int fd, std::string &message);
// An existing table for reading, decompressed when its name ends in .gz.
std::FILE *open_table_for_reading(const std::string &path);
// 1 when path is a regular file holding a tabix or CSI index (BGZF whose
// text starts with "TBI\1" or "CSI\1").
int is_table_index(const std::string &path);
// A text input, plain or compressed whatever its name ("-": standard
// input, through a descriptor of its own); plain only without htslib.
std::FILE *open_text_for_reading(const std::string &path);
// SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ and SIGXCPU remove the
// temporaries before the process ends as the signal would end it.
void remove_temporaries_on_signals();

// A progress line cut to one column less than the terminal's width (that of
// the error stream; 80 when it does not tell), so that it never wraps.
std::string fit_progress_line(const std::string &line);

// The job sources, each run through the shared pipeline (batch_pipeline.h).
// The folders of options (sharded here); returns the exit status.
int run_batch(const batch_options &options);
// The windows of options.vcf, options.sync or options.table; returns the
// exit status.
int run_windows(const batch_options &options);
// Every pair of SNPs within options.ld_distance; returns the exit status.
int run_distance_pairs(const batch_options &options);

#endif
