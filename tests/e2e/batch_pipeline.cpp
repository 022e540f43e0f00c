// Folders, VCF windows and long-table windows go through one pipeline, so
// what protects the tables protects them for every kind of input: an output
// at an input (existing or not, a VCF's index), another run's rows, two
// tables on one pipe, a table that cannot be finished, an address-space
// cap, and the error stream's tally. Each case runs the program as a user
// would, on real files, and looks at every table it names.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "batch_run.h"
#include "vcf_files.h"

namespace {

std::set<std::string> entries(const std::string &dir) {
  std::set<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// A temporary table left beside a final one: ".NAME.XXXXXX".
std::string temporaries(const std::string &dir) {
  std::string found;
  for (const std::string &name : entries(dir))
    if (name.size() > 8 && name[0] == '.' && name.find(".tsv.") != std::string::npos)
      found += name + " ";
  return found;
}

ino_t inode_of(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

const char bases[] = "ACGT";

// One chromosome's records: n = 20 in each of 5 pools, AD with depth 2n;
// drawn in blocks of up to 8 sites, each block a data set of its own.
std::string vcf_records(const std::string &chrom, unsigned seed, int sites) {
  std::mt19937 rng(seed);
  std::string text;
  drawn_data_set d{};
  for (int s = 0; s < sites; s++) {
    if (s % 8 == 0) d = draw_data_set(rng, std::min(8, sites - s), 5, 20);
    int j = s % 8;
    text += chrom + "\t" + std::to_string(100 * (s + 1)) + "\t.\t" + bases[s % 4] + "\t" +
            bases[(s + 1) % 4] + "\t.\tPASS\t.\tAD";
    for (int i = 0; i < d.N; i++)
      text += "\t" + std::to_string(2 * d.n - d.counts[i][j]) + "," + std::to_string(d.counts[i][j]);
    text += "\n";
  }
  return text;
}

std::string vcf_text(const std::string &records) {
  return "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100000>\n"
         "##contig=<ID=chr2,length=100000>\n"
         "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allele depths\">\n"
         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tP1\tP2\tP3\tP4\tP5\n" +
         records;
}

// The same five pools as a long table: counts of 40 copies.
std::string long_table(unsigned seed, int sites) {
  std::mt19937 rng(seed);
  std::vector<drawn_data_set> blocks;  // of up to 8 sites, as for the VCF
  for (int s = 0; s < sites; s += 8) blocks.push_back(draw_data_set(rng, std::min(8, sites - s), 5, 20));
  std::string text = "pool\tmarker\tchrom\tpos\tcount\tsize\n";
  for (int i = 0; i < 5; i++)
    for (int s = 0; s < sites; s++)
      text += "P" + std::to_string(i + 1) + "\tm" + std::to_string(s + 1) + "\tchr1\t" +
              std::to_string(100 * (s + 1)) + "\t" + std::to_string(blocks[s / 8].counts[i][s % 8]) +
              "\t20\n";
  return text;
}

// Folders a and b, p.vcf (chr1 and chr2), c1.vcf and c2.vcf (one
// chromosome each), long.tsv and sizes.txt; with htslib p.vcf.gz and its
// index as well.
void make_study(const temp_dir &dir) {
  std::mt19937 rng(25);
  for (const char *name : {"a", "b"}) {
    drawn_data_set d = draw_data_set(rng, 3, 8, 40);
    dir.add(name, {{"para.txt", para_text(d.n, d.N, d.L)}, {"real_data.txt", frequency_text(d)}});
  }
  std::string chr1 = vcf_records("chr1", 1, 8), chr2 = vcf_records("chr2", 2, 8);
  write_file(dir / "p.vcf", vcf_text(chr1 + chr2));
  write_file(dir / "c1.vcf", vcf_text(chr1));
  write_file(dir / "c2.vcf", vcf_text(chr2));
  write_file(dir / "long.tsv", long_table(3, 8));
  write_file(dir / "sizes.txt", "P1\t20\nP2\t20\nP3\t20\nP4\t20\nP5\t20\n");
#ifdef POOLEDHAP_HAVE_HTSLIB
  convert_vcf(dir / "p.vcf", dir / "p.vcf.gz", "wz", 1);
#endif
}

// The three kinds of input, as a user names them.
struct input_kind {
  const char *name;
  std::vector<std::string> args;
  int windows;  // 1: --windows is one of its tables
};

std::vector<input_kind> input_kinds() {
  std::vector<input_kind> kinds = {
      {"folders", {"a", "b"}, 0},
      {"--table", {"--table", "long.tsv", "--window", "3", "--step", "2"}, 1}};
#ifdef POOLEDHAP_HAVE_HTSLIB
  kinds.push_back({"--vcf", {"--vcf", "p.vcf", "--pool-sizes", "sizes.txt", "--window", "3",
                             "--step", "2"},
                   1});
#endif
  return kinds;
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(BatchPipeline, AnOutputAtAnInputIsRefusedForEveryInputKindEvenBeforeItExists) {
  struct refusal {
    std::vector<std::string> args;
    const char *message;
  };
  std::vector<refusal> cases = {
      // No pool_sizes.txt in a yet: a table there would become one.
      {{"-o", "a/pool_sizes.txt", "a", "b"}, "output a/pool_sizes.txt is the input a/pool_sizes.txt"},
      {{"--table", "long.tsv", "--window", "2", "--ld", "long.tsv"},
       "output long.tsv is the input long.tsv"},
      {{"--table", "long.tsv", "--window", "2", "--pool-sizes", "sizes.txt", "--alleles",
        "./sizes.txt"},
       "output ./sizes.txt is the input sizes.txt"},
  };
#ifdef POOLEDHAP_HAVE_HTSLIB
  std::vector<std::string> vcf = {"--vcf", "p.vcf.gz", "--pool-sizes", "sizes.txt", "--window", "2"};
  cases.push_back({with(vcf, {"-o", "p.vcf.gz.tbi"}), "output p.vcf.gz.tbi is the input p.vcf.gz.tbi"});
  cases.push_back({with(vcf, {"--summary", "p.vcf.gz.csi"}),
                   "output p.vcf.gz.csi is the input p.vcf.gz.csi"});
  cases.push_back({with(vcf, {"--windows", "p.vcf.gz"}), "output p.vcf.gz is the input p.vcf.gz"});
#endif
  temp_dir dir;
  make_study(dir);
  std::set<std::string> before = entries(dir.path()), before_a = entries(dir / "a");
  std::string index = read_file(dir / "p.vcf.gz.tbi"), table = read_file(dir / "long.tsv");
  for (const refusal &c : cases) {
    SCOPED_TRACE(c.message);
    batch_run r = run_batch_in(dir.path(), c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("pooledhap-batch: ") + c.message + "\n");
    EXPECT_EQ(entries(dir.path()), before);
    EXPECT_EQ(entries(dir / "a"), before_a);
    EXPECT_EQ(read_file(dir / "p.vcf.gz.tbi"), index);
    EXPECT_EQ(read_file(dir / "long.tsv"), table);
  }
}

// A second run into the tables of a first that holds rows it does not have
// (another chromosome, other windows, other folders), or that holds a table
// of another kind (maxent's table under an ml run), is refused and leaves
// the first run's tables; the first run again replaces its own.
TEST(BatchPipeline, AnotherRunsRowsAreNeverDropped) {
  struct pair_of_runs {
    const char *name;
    std::vector<std::string> first, second;
    const char *message;  // the start of the refusal
  };
  std::vector<std::string> table = {"--table", "long.tsv", "--pool-sizes", "sizes.txt"};
  std::vector<pair_of_runs> cases = {
      {"other folders", {"a"}, {"b"}, "pooledhap-batch: h.tsv holds rows of folder a, which this run "
                                      "does not have; they would be lost"},
      {"other windows", with(table, {"--window", "2"}), with(table, {"--window", "3"}),
       "pooledhap-batch: h.tsv holds rows of window chr1:"},
      {"ml into a maxent table", with(table, {"--window", "2", "--method", "maxent"}), with(table, {"--window", "2"}),
       "pooledhap-batch: h.tsv exists and is not a table that this run writes"},
  };
#ifdef POOLEDHAP_HAVE_HTSLIB
  std::vector<std::string> vcf = {"--pool-sizes", "sizes.txt", "--window", "2", "--vcf"};
  cases.push_back({"chr2 after chr1", with(vcf, {"c1.vcf"}), with(vcf, {"c2.vcf"}),
                   "pooledhap-batch: h.tsv holds rows of window chr1:"});
  cases.push_back({"region after region", with(vcf, {"p.vcf.gz", "--region", "chr1"}),
                   with(vcf, {"p.vcf.gz", "--region", "chr2"}),
                   "pooledhap-batch: h.tsv holds rows of window chr1:"});
#endif
  for (const pair_of_runs &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    make_study(dir);
    std::vector<std::string> outputs = {"-q", "--max-iterations", "300", "-o", "h.tsv",
                                        "--summary", "s.tsv"};
    batch_run first = run_batch_in(dir.path(), with(outputs, c.first));
    ASSERT_LE(first.status, 1) << first.err;
    std::string h = read_file(dir / "h.tsv"), s = read_file(dir / "s.tsv");
    batch_run second = run_batch_in(dir.path(), with(outputs, c.second));
    EXPECT_EQ(second.status, 2);
    // The whole of the error stream: the refusal, and no tally of a run
    // whose tables are not kept.
    EXPECT_EQ(second.err.compare(0, std::string(c.message).size(), c.message), 0) << second.err;
    EXPECT_EQ(split(second.err, '\n').size(), 1u) << second.err;
    EXPECT_EQ(read_file(dir / "h.tsv"), h);
    EXPECT_EQ(read_file(dir / "s.tsv"), s);
    EXPECT_EQ(temporaries(dir.path()), "");
    batch_run again = run_batch_in(dir.path(), with(outputs, c.first));
    EXPECT_EQ(again.status, first.status) << again.err;
    EXPECT_EQ(read_file(dir / "h.tsv"), h);
  }
}

// The summary goes to a full disk: every other table keeps its old file
// (the same inode: nothing was renamed over it), and no temporary is left.
TEST(BatchPipeline, ATableThatCannotBeFinishedLeavesEveryOldTableInPlace) {
  for (const input_kind &kind : input_kinds()) {
    SCOPED_TRACE(kind.name);
    temp_dir dir;
    make_study(dir);
    std::vector<std::string> names = {"h.tsv", "ld.tsv", "alleles.tsv"};
    std::vector<std::string> args = {"-q", "--method", "ml", "-o", "h.tsv", "--ld", "ld.tsv",
                                     "--alleles", "alleles.tsv"};
    if (kind.windows) {
      names.push_back("w.tsv");
      args = with(args, {"--windows", "w.tsv"});
    }
    args = with(args, kind.args);
    ASSERT_EQ(run_batch_in(dir.path(), args).status, 0);
    std::vector<std::string> old;
    std::vector<ino_t> inodes;
    for (const std::string &name : names) {
      old.push_back(read_file(dir / name));
      inodes.push_back(inode_of(dir / name));
    }
    batch_run full = run_batch_in(dir.path(), with(args, {"--summary", "/dev/full"}));
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("cannot write /dev/full"), std::string::npos) << full.err;
    EXPECT_NE(full.err.find("no table was replaced"), std::string::npos) << full.err;
    for (std::size_t t = 0; t < names.size(); t++) {
      EXPECT_EQ(inode_of(dir / names[t]), inodes[t]) << names[t];
      EXPECT_EQ(read_file(dir / names[t]), old[t]) << names[t];
    }
    EXPECT_EQ(temporaries(dir.path()), "");
  }
}

// A disk that fills up mid-run (a 64 kB tmpfs in a mount namespace of the
// test's own): the message gives the system's reason, for plain and BGZF
// tables alike, and nothing is left on the disk.
TEST(BatchPipeline, AFullDiskIsReportedWithTheSystemsReason) {
  temp_dir dir;
  make_study(dir);
  write_file(dir / "long.tsv", long_table(4, 2000));
  std::vector<std::string> names = {"h.tsv"};
  // htslib's bgzf_close keeps its storage when its last flush fails, which
  // the leak checker reports as the program's own.
#if defined(POOLEDHAP_HAVE_HTSLIB) && !defined(UNDER_SANITIZER)
  names.push_back("h.tsv.gz");
#endif
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    process_setup setup;
    setup.dir = dir.path();
    setup.in = stream::null;
    setup.argv = {"unshare", "-rm", "sh", "-c",
                  "mkdir -p disk && mount -t tmpfs -o size=64k tmpfs disk || exit 77; "
                  "\"$0\" -q --table long.tsv --window 3 --step 1 --method ml "
                  "--max-iterations 20 -o disk/" + name + " --ld disk/ld.tsv; echo \"status $?\"; "
                  "ls -A disk",
                  POOLEDHAP_BATCH_BIN};
    process_result r = run_process(setup);
    if (r.status == 77 || r.err.find("unshare") != std::string::npos)
      GTEST_SKIP() << "no tmpfs can be mounted here: " << r.err;
    EXPECT_NE(r.err.find(": No space left on device; no table was replaced\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "status 1\n");  // and no table, no temporary left on the disk
  }
}

// Standard output is a pipe, as in `pooledhap-batch ... | gzip`: another
// table named /dev/stdout would be interleaved with the haplotype table.
TEST(BatchPipeline, TwoTablesOnOnePipeAreRefused) {
  for (const input_kind &kind : input_kinds()) {
    SCOPED_TRACE(kind.name);
    temp_dir dir;
    make_study(dir);
    std::string command = std::string("{ '") + POOLEDHAP_BATCH_BIN + "' -q";
    for (const std::string &a : kind.args) command += " '" + a + "'";
    command += std::string(kind.windows ? " --windows" : " --summary") +
               " /dev/stdout 2>err.txt; echo $? > status.txt; } | cat > piped.txt";
    process_setup setup;
    setup.argv = {"/bin/sh", "-c", command};
    setup.dir = dir.path();
    setup.in = stream::null;
    ASSERT_EQ(run_process(setup).status, 0);
    EXPECT_EQ(read_file(dir / "status.txt"), "2\n");
    EXPECT_EQ(read_file(dir / "err.txt"),
              "pooledhap-batch: two tables cannot be written to the same file (/dev/stdout)\n");
    EXPECT_EQ(read_file(dir / "piped.txt"), "");
  }
}

#ifdef POOLEDHAP_HAVE_HTSLIB
// A VCF that arrives through a pipe, as from another program: the run has
// written the first chromosome's rows to its temporary tables when it is
// ended by a signal, and the tables of the run before stay as they were.
TEST(BatchPipeline, AWindowRunEndedBySignalLeavesThePreviousTables) {
  temp_dir dir;
  make_study(dir);
  std::vector<std::string> args = {"-q", "--vcf", "pipe.vcf", "--pool-sizes", "sizes.txt",
                                   "--window", "2", "-o", "h.tsv", "--summary", "s.tsv"};
  // More than the reader's first look at a file (4 KB) before the stall.
  std::string text = vcf_text(vcf_records("chr1", 1, 200) + vcf_records("chr2", 2, 8));
  write_file(dir / "pipe.vcf", text);
  ASSERT_LE(run_batch_in(dir.path(), args).status, 1);
  std::string h = read_file(dir / "h.tsv"), s = read_file(dir / "s.tsv");
  std::remove((dir / "pipe.vcf").c_str());
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    ASSERT_EQ(mkfifo((dir / "pipe.vcf").c_str(), 0644), 0);
    started_process run(batch_setup(dir.path(), args));
    int fd = open((dir / "pipe.vcf").c_str(), O_WRONLY);  // waits for the program
    ASSERT_GE(fd, 0);
    std::string first = text.substr(0, text.find("chr2\t"));
    ASSERT_EQ(write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    // The first chromosome's windows are written once the reader has seen
    // past them; the temporary haplotype table then holds rows.
    auto deadline = seconds_from_now(settle_seconds);
    bool rows_written = false;
    while (!rows_written && std::chrono::steady_clock::now() < deadline) {
      std::string found = temporaries(dir.path());
      rows_written =
          !found.empty() && read_file(dir / found.substr(0, found.find(' '))).size() > 1000;
      if (!rows_written) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(rows_written) << "the windows read were not run while the pipe held the rest";
    run.kill(sig);
    process_result r = run.wait();
    close(fd);
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(read_file(dir / "h.tsv"), h);
    EXPECT_EQ(read_file(dir / "s.tsv"), s);
    EXPECT_EQ(temporaries(dir.path()), "");
    std::remove((dir / "pipe.vcf").c_str());
  }
}
#endif

// Every output option of every input kind: the named file is there, whole
// (a header line and rows, a line end at the end), and nothing is left
// beside it; then all of them at once.
TEST(BatchPipeline, EveryOutputOptionWritesItsWholeTable) {
  struct option {
    const char *flag, *file;
    int windows_only;
  };
  const option options[] = {{"-o", "h.tsv", 0},          {"--summary", "s.tsv", 0},
                            {"--ld", "ld.tsv", 0},       {"--alleles", "alleles.tsv", 0},
                            {"--windows", "w.tsv", 1}};
  for (const input_kind &kind : input_kinds()) {
    std::vector<std::string> all;
    std::vector<std::string> files;
    for (const option &o : options) {
      if (o.windows_only && !kind.windows) continue;
      SCOPED_TRACE(std::string(kind.name) + " " + o.flag);
      temp_dir dir;
      make_study(dir);
      std::set<std::string> before = entries(dir.path());
      batch_run r = run_batch_in(dir.path(), with({"-q", "--method", "ml", o.flag, o.file}, kind.args));
      EXPECT_EQ(r.status, 0) << r.err;
      std::string text = read_file(dir / o.file);
      std::vector<std::vector<std::string>> rows = table_rows(text);
      ASSERT_GE(rows.size(), 3u) << text;
      EXPECT_EQ(rows[0][0], kind.windows ? "window" : "folder");
      EXPECT_EQ(text.back(), '\n');
      for (std::size_t k = 1; k < rows.size(); k++) EXPECT_EQ(rows[k].size(), rows[0].size()) << k;
      before.insert(o.file);
      EXPECT_EQ(entries(dir.path()), before);
      if (std::string(o.flag) != "-o") {
        EXPECT_NE(r.out, "");  // the haplotype table is there
      }
      all = with(all, {o.flag, o.file});
      files.push_back(o.file);
    }
    SCOPED_TRACE(std::string(kind.name) + " every option");
    temp_dir dir;
    make_study(dir);
    std::set<std::string> before = entries(dir.path());
    batch_run r = run_batch_in(dir.path(), with(with({"-q", "--method", "ml"}, all), kind.args));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    for (const std::string &f : files) {
      EXPECT_GE(table_rows(read_file(dir / f)).size(), 3u) << f;
      before.insert(f);
    }
    EXPECT_EQ(entries(dir.path()), before);
  }
}

// Under an address-space limit from 40 MB to 1 GB and from 1 to 1000
// threads, a window run gives the tables of a run without a limit, or is
// refused before it writes anything; storage refused never escapes.
TEST(BatchPipeline, WindowsUnderAnAddressSpaceCapGiveTheSameTables) {
#if defined(UNDER_SANITIZER)
  GTEST_SKIP() << "the sanitizer's runtime does not start under an address-space cap";
#endif
  temp_dir dir;
  make_study(dir);
  // Long enough that more windows are read ahead than a small cap holds.
  write_file(dir / "long.tsv", long_table(4, 600));
  std::vector<std::string> tables = {"h.tsv", "s.tsv", "ld.tsv", "alleles.tsv", "w.tsv"};
  for (const input_kind &kind : input_kinds()) {
    if (!kind.windows) continue;
    for (const char *method : {"maxent", "ml"}) {
      auto run = [&](int threads, rlim_t megabytes) {
        process_setup setup = batch_setup(
            dir.path(), with({"-q", "--threads", std::to_string(threads), "--method", method,
                              "--max-iterations", "200", "-o", "h.tsv", "--summary", "s.tsv",
                              "--ld", "ld.tsv", "--alleles", "alleles.tsv", "--windows", "w.tsv",
                              "--step", "1"},
                             kind.args));
        if (megabytes > 0) setup.address_space = megabytes << 20;
        for (const std::string &t : tables) std::remove((dir / t).c_str());
        process_result r = run_process(setup);
        std::vector<std::string> seen = {std::to_string(r.status), r.err};
        for (const std::string &t : tables)
          seen.push_back(t == "s.tsv" ? without_seconds(read_file(dir / t)) : read_file(dir / t));
        return seen;
      };
      std::vector<std::string> free_run = run(1, 0);
      ASSERT_GT(free_run[2].size(), 1000u);
      for (rlim_t megabytes : {40, 60, 100, 250, 1000})
        for (int threads : {1, 3, 1000}) {
          SCOPED_TRACE(std::string(kind.name) + " " + method + " " + std::to_string(megabytes) +
                       " MB, " + std::to_string(threads) + " threads");
          std::vector<std::string> capped = run(threads, megabytes);
          EXPECT_EQ(capped[1].find("bad_alloc"), std::string::npos) << capped[1];
          EXPECT_EQ(temporaries(dir.path()), "");
          if (capped[0] == "2") {  // refused up front: no table at all
            EXPECT_NE(capped[1], "");
            for (std::size_t t = 2; t < capped.size(); t++) EXPECT_EQ(capped[t], "");
            continue;
          }
          EXPECT_TRUE(capped == free_run) << capped[0] << " " << capped[1];
        }
    }
  }
}

// An input too large for a 40 MB address space, in each reader that holds
// a whole file: a refusal that names it, exit 2, the old table untouched.
TEST(BatchPipeline, AnInputTooLargeForTheMemoryIsRefusedByItsReader) {
#if defined(UNDER_SANITIZER)
  GTEST_SKIP() << "the sanitizer's runtime does not start under an address-space cap";
#endif
  temp_dir dir;
  make_study(dir);
  std::string regions, sizes, big = "pool\tmarker\tchrom\tpos\tcount\tsize\n";
  for (int i = 0; i < 600000; i++)
    regions += "chr1:" + std::to_string(10 * i + 1) + "-" + std::to_string(10 * i + 5) + "\n";
  for (int i = 0; i < 1000000; i++) sizes += "S" + std::to_string(i) + "\t20\n";
  for (int s = 0; s < 100000; s++)
    for (int i = 1; i <= 5; i++)
      big += "P" + std::to_string(i) + "\tm" + std::to_string(s) + "\tchr1\t" +
               std::to_string(s + 1) + "\t3\t20\n";
  write_file(dir / "regions.txt", regions);
  write_file(dir / "many_sizes.txt", sizes);
  write_file(dir / "big.tsv", big);
  struct refusal {
    std::vector<std::string> args;
    const char *message;
  };
  std::vector<refusal> cases = {
      {{"--table", "long.tsv", "--pool-sizes", "many_sizes.txt"},
       "out of memory while reading --pool-sizes many_sizes.txt; no table was replaced"},
      {{"--table", "big.tsv"}, "out of memory while reading --table big.tsv; no table was replaced"},
  };
#ifdef POOLEDHAP_HAVE_HTSLIB
  cases.push_back({{"--vcf", "p.vcf.gz", "--pool-sizes", "sizes.txt", "-R", "regions.txt"},
                   "out of memory while reading --regions-file regions.txt"});
#endif
  std::vector<std::string> table = {"-q", "--window", "2", "-o", "h.tsv"};
  ASSERT_EQ(run_batch_in(dir.path(), with(table, {"--table", "long.tsv"})).status, 0);
  std::string older = read_file(dir / "h.tsv");
  for (const refusal &c : cases) {
    SCOPED_TRACE(c.message);
    process_setup setup = batch_setup(dir.path(), with(table, c.args));
    setup.address_space = rlim_t(40) << 20;
    process_result r = run_process(setup);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("pooledhap-batch: ") + c.message + "\n");
    EXPECT_EQ(read_file(dir / "h.tsv"), older);
    EXPECT_EQ(temporaries(dir.path()), "");
  }
}

// Windows that maxent refuses: two SNPs of the table are fixed in every
// pool, so each window holding one has an infinite first-stage weight.
// Under --quiet one tally line; without it three examples and the tally.
// The exit status says whether every window was estimated (0), some not
// (1), or the input could not be read or the command not used (2).
TEST(BatchPipeline, TheErrorStreamTalliesWhatWasNotEstimated) {
  temp_dir dir;
  make_study(dir);
  std::string fixed;
  for (const std::string &line : split(read_file(dir / "long.tsv"), '\n')) {
    std::vector<std::string> cells = split(line, '\t');
    if (cells.size() == 6 && (cells[1] == "m3" || cells[1] == "m6")) cells[4] = "0";
    for (std::size_t k = 0; k < cells.size(); k++) fixed += (k ? "\t" : "") + cells[k];
    fixed += "\n";
  }
  write_file(dir / "fixed.tsv", fixed);
  std::vector<std::string> args = {"--method", "maxent", "--table", "fixed.tsv", "--window", "2",
                                   "--step", "1"};
  const std::string tally =
      "pooledhap-batch: 4 windows not estimated: 4 refused (first chr1:200-300: a first-stage "
      "weight is below 1e-6, so the refinement cannot start)";
  batch_run quiet = run_batch_in(dir.path(), with({"-q"}, args));
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.err.compare(0, tally.size(), tally), 0) << quiet.err;
  EXPECT_EQ(split(quiet.err, '\n').size(), 1u) << quiet.err;
  batch_run loud = run_batch_in(dir.path(), args);
  EXPECT_EQ(loud.status, 1);
  std::vector<std::string> lines = split(loud.err, '\n');
  ASSERT_EQ(lines.size(), 5u) << loud.err;
  EXPECT_EQ(lines[0].compare(0, 48, "pooledhap-batch: chr1:200-300: refused: a first-"), 0) << lines[0];
  EXPECT_EQ(lines[3], "pooledhap-batch: fixed.tsv: 5 pools used, 8 sites used, 7 windows");
  EXPECT_EQ(lines[4].compare(0, tally.size(), tally), 0) << lines[4];
  EXPECT_NE(lines[4].find("; 1 more message not shown (the summary's message column has them)"),
            std::string::npos)
      << lines[4];
  EXPECT_EQ(run_batch_in(dir.path(), with({"-q", "--method", "ml"}, {"--table", "long.tsv", "--window", "2"})).status, 0);
  EXPECT_EQ(run_batch_in(dir.path(), {"-q", "--table", "missing.tsv", "--window", "2"}).status, 2);
  EXPECT_EQ(run_batch_in(dir.path(), {"-q", "--table", "long.tsv", "--window", "0"}).status, 2);
}

}  // namespace
