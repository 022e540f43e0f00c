// The record loop: records read one at a time, grouped by position, and
// given back in file order as sites or notes.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <htslib/hts_log.h>
#include <htslib/kseq.h>

#include "reader_state.h"

using namespace vcf_parts;

namespace vcf_parts {

std::string record_place(const vcf_reader &r) {
  std::string place = r.shown + ": record " + std::to_string(r.tally.records);
  if (r.itr == nullptr && r.fp->format.format == vcf && r.fp->lineno > 0)
    place += " (line " + std::to_string(r.fp->lineno) + ")";
  return place;
}

std::string site_place(const vcf_reader &r) { return record_place(r) + " at " + r.last_site; }

std::string after_place(const vcf_reader &r) {
  return record_place(r) + " (after " + (r.last_site.empty() ? "the header" : r.last_site) + ")";
}

std::string sample_name(const vcf_reader &r, int column) {
  return visible_name(r.hdr->samples[column]);
}

}  // namespace vcf_parts

namespace {

int is_base(const char *allele) {
  if (allele[0] == '\0' || allele[1] != '\0') return 0;
  char c = static_cast<char>(std::toupper(static_cast<unsigned char>(allele[0])));
  return c == 'A' || c == 'C' || c == 'G' || c == 'T';
}

// The next bytes of a text file: one, then those the stream already holds
// after it, so that a pipe is read as far as it has been written and no
// further; 0 at its end, negative when the stream fails.
ssize_t read_text_block(vcf_reader &r) {
  if (r.text.empty()) r.text.resize(1 << 16);
  r.text_at = r.text_end = 0;
  int plain = r.fp->format.compression == no_compression;
  hFILE *h = r.fp->fp.hfile;
  BGZF *z = r.fp->fp.bgzf;
  ssize_t got = plain ? hread(h, r.text.data(), 1) : bgzf_read(z, r.text.data(), 1);
  if (got <= 0) return got;
  std::size_t held = plain ? static_cast<std::size_t>(h->end - h->begin)
                           : static_cast<std::size_t>(z->block_length - z->block_offset);
  std::size_t more = std::min(held, r.text.size() - 1);
  ssize_t rest = more == 0 ? 0 : plain ? hread(h, r.text.data() + 1, more)
                                       : bgzf_read(z, r.text.data() + 1, more);
  if (rest < 0) return rest;
  r.text_end = 1 + static_cast<std::size_t>(rest);
  return static_cast<ssize_t>(r.text_end);
}

// The next line of a text file into r.line, without its line end: 0, or -1
// at the end of the file, -2 when it cannot be read. A last line without a
// line end is a record cut short, and a NUL byte would end its text early
// for htslib: both are named in r.line_fault.
int read_text_line(vcf_reader &r) {
  r.line.l = 0;
  r.line_fault.clear();
  int ended = 0;
  while (!ended) {
    if (r.text_at == r.text_end) {
      ssize_t got = read_text_block(r);
      if (got < 0) return r.fp->lineno++, -2;  // the line it was reading is named
      if (got == 0) {
        if (r.line.l == 0) return -1;
        r.line_fault = "the file ends inside it (no line end): it was cut short, and its last "
                       "value may be cut";
        break;
      }
    }
    const char *from = r.text.data() + r.text_at;
    std::size_t left = r.text_end - r.text_at;
    const char *end = static_cast<const char *>(std::memchr(from, '\n', left));
    std::size_t take = end != nullptr ? static_cast<std::size_t>(end - from) : left;
    if (kputsn(from, take, &r.line) < 0) return errno = ENOMEM, -2;
    r.text_at += take + (end != nullptr);
    ended = end != nullptr;
  }
  if (r.line.l > 0 && r.line.s[r.line.l - 1] == '\r') r.line.s[--r.line.l] = '\0';
  r.fp->lineno++;
  return 0;
}

// htslib declares a FILTER, INFO or FORMAT tag that the header does not
// (INFO and FORMAT as one String) at its first record and reads every
// later one with it; the record is taken, and a warning names the tag once.
void note_undeclared_tags(vcf_reader &r) {
  for (; r.hrecs < r.hdr->nhrec; r.hrecs++) {
    const bcf_hrec_t *h = r.hdr->hrec[r.hrecs];
    const char *kind = h->type == BCF_HL_FLT ? "FILTER" : h->type == BCF_HL_INFO ? "INFO"
                       : h->type == BCF_HL_FMT ? "FORMAT" : nullptr;
    int id = bcf_hrec_find_key(const_cast<bcf_hrec_t *>(h), "ID");
    if (kind == nullptr || id < 0) continue;
    r.warnings.push_back(record_place(r) + ": " + kind + " " + visible_name(h->vals[id]) +
                         " is not declared in the header; it is taken" +
                         (h->type == BCF_HL_FLT ? "" : " as one String") +
                         ", here and in every later record");
  }
}

// htslib reads the samples of the header and passes over any column past
// them; one tab too many in a sample's field would shift every later
// sample's values, so such a record is not read.
std::string extra_columns(const vcf_reader &r) {
  std::size_t due = 9 + static_cast<std::size_t>(bcf_hdr_nsamples(r.hdr));
  if (due == 9) return "";
  const unsigned char *text = reinterpret_cast<const unsigned char *>(r.line.s);
  std::size_t columns = 1;
  for (std::size_t from = 0; from < r.line.l; from += 1 << 16) {
    std::size_t to = std::min(r.line.l, from + (1 << 16));
    unsigned tabs = 0;  // a narrow sum, which the compiler vectorizes
    for (std::size_t k = from; k < to; k++) tabs += text[k] == '\t';
    columns += tabs;
  }
  if (columns <= due) return "";
  return "it has " + std::to_string(columns) + " columns where the header gives " +
         std::to_string(due);
}

// The next record: from the file, or from the region's iterator. A text
// record is kept as read, so that its values can be checked as written.
int read_record(vcf_reader &r) {
  int status;
  r.line_fault.clear();
  if (r.itr == nullptr && r.fp->format.format != vcf) return bcf_read(r.fp, r.hdr, r.rec);
  if (r.itr != nullptr && r.tbx == nullptr) return bcf_itr_next(r.fp, r.itr, r.rec);
  status = r.itr == nullptr ? read_text_line(r) : tbx_itr_next(r.fp, r.tbx, r.itr, &r.line);
  if (status < 0) return status;
  r.raw.assign(r.line.s, r.line.l);
  if (r.line_fault.empty() && std::strlen(r.line.s) != r.line.l)
    r.line_fault = "it holds a NUL byte";
  if (r.line_fault.empty()) r.line_fault = extra_columns(r);
  if (!r.line_fault.empty()) return -2;
  errno = 0;
  return vcf_parse1(&r.line, r.hdr, r.rec) < 0 ? -2 : 0;
}

// Why htslib could not read a text record: the reader's own finding, the
// error htslib noted, or what the text shows.
std::string parse_failure(const vcf_reader &r) {
  if (!r.line_fault.empty()) return r.line_fault;
  int e = r.rec->errcode;
  if (errno == ENOMEM) return "out of memory";
  if (e & BCF_ERR_CTG_INVALID) return "its CHROM is not a chromosome name htslib takes";
  if (e & BCF_ERR_TAG_INVALID) return "a FILTER, INFO or FORMAT tag in it is not valid";
  if (e & BCF_ERR_CHAR) return "it holds a character a VCF does not allow there";
  if (e & BCF_ERR_LIMITS) return "a value in it is beyond what htslib can hold";
  std::vector<std::string> columns = split_at(r.raw, '\t');
  if (columns.size() < 8) return "it has " + std::to_string(columns.size()) +
                                 " columns, fewer than the 8 of a record";
  std::size_t samples = static_cast<std::size_t>(bcf_hdr_nsamples(r.hdr));
  if ((e & BCF_ERR_NCOLS) || (samples > 0 && columns.size() != 9 + samples))
    return "it has " + std::to_string(columns.size()) + " columns where the header gives " +
           std::to_string(samples > 0 ? 9 + samples : 8);
  if (columns[1].empty() || columns[1].find_first_not_of("0123456789") != std::string::npos)
    return "its POS '" + visible_name(columns[1]) + "' is not a position";
  return "htslib cannot parse its values (a number that is not one, or a malformed field)";
}

// A failed read of a text record leaves the stream at the next line; in a
// binary or damaged compressed stream nothing after it can be trusted.
int can_go_on(const vcf_reader &r) {
  if (r.fp->format.format != vcf) return 0;
  if (r.fp->format.compression != no_compression && r.fp->fp.bgzf->errcode != 0) return 0;
  return 1;
}

// Every FILTER of --apply-filters is one the header declares ("." aside).
int check_filters(vcf_reader &r, std::string &message) {
  for (const std::string &f : r.filters)
    if (f != "." && bcf_hdr_id2int(r.hdr, BCF_DT_ID, f.c_str()) < 0)
      return message = "--apply-filters: " + visible_name(f) + " is not a FILTER of the header of " +
                       r.shown, 0;
  return 1;
}

int passes_filters(vcf_reader &r) {
  if (r.filters.empty()) return 1;
  for (const std::string &f : r.filters)
    if (bcf_has_filter(r.hdr, r.rec, const_cast<char *>(f.c_str())) == 1) return 1;
  return 0;
}

int choose_pools(vcf_reader &r, const std::vector<std::string> &samples, int exclude,
                 const std::map<std::string, int> &sizes, const std::string &sizes_path,
                 pool_set &pools, std::string &message) {
  int total = bcf_hdr_nsamples(r.hdr);
  pools = pool_set();
  std::vector<std::string> names = exclude ? std::vector<std::string>() : samples;
  std::set<std::string> left_out;
  for (const std::string &name : exclude ? samples : std::vector<std::string>()) {
    if (bcf_hdr_id2int(r.hdr, BCF_DT_SAMPLE, name.c_str()) < 0)
      return message = "sample " + visible_name(name) + " is not in " + r.shown, 0;
    left_out.insert(name);
  }
  if (names.empty())
    for (int s = 0; s < total; s++)
      if (!left_out.count(r.hdr->samples[s])) names.push_back(r.hdr->samples[s]);
  std::set<int> taken;
  for (const std::string &name : names) {
    int s = bcf_hdr_id2int(r.hdr, BCF_DT_SAMPLE, name.c_str());
    if (s < 0) return message = "sample " + visible_name(name) + " is not in " + r.shown, 0;
    if (!taken.insert(s).second)
      return message = "sample " + visible_name(name) + " is named twice", 0;
    auto known = sizes.find(name);
    if (known == sizes.end())
      return message = "sample " + visible_name(name) + " of " + r.shown + " is not in " +
                       visible_name(sizes_path), 0;
    r.column.push_back(s);
    r.size.push_back(known->second);
    pools.names.push_back(name);
    pools.size.push_back(known->second);
  }
  return 1;
}

void push_event(vcf_reader &r, int status, const std::string &message) {
  vcf_event e;
  e.status = status;
  e.message = message;
  r.ready.push_back(std::move(e));
}

// The records at one position are done: a lone SNP becomes a site; records
// that share their position are all passed over.
void close_group(vcf_reader &r) {
  vcf_event e;
  if (!close_site_group(r.group, r.size, r.filter, r.tally, r.skipped_since_site, e.site)) return;
  e.status = 1;
  e.site.new_run = r.new_run;
  r.new_run = 0;
  r.ready.push_back(std::move(e));
}

// A record that ends the reading: what came before it is given first.
void stop_reading(vcf_reader &r, const std::string &message) {
  close_group(r);
  push_event(r, -2, message);
  r.ended = 1;
}

// A record that cannot be used: no window spans it.
void refuse_record(vcf_reader &r, const std::string &message) {
  r.tally.bad++;
  close_group(r);
  push_event(r, -1, message);
}

// The chromosome and position a text record gives, read from its text;
// 0 when they are not a declared chromosome and a position.
int written_position(const vcf_reader &r, int &rid, hts_pos_t &pos) {
  std::vector<std::string> columns = split_at(r.raw, '\t');
  if (columns.size() < 2 || columns[1].empty() || columns[1].size() > 18 ||
      columns[1].find_first_not_of("0123456789") != std::string::npos)
    return 0;
  rid = bcf_hdr_name2id(r.hdr, columns[0].c_str());
  pos = std::strtoll(columns[1].c_str(), nullptr, 10) - 1;
  return rid >= 0 && pos >= 0;
}

// A text record that cannot be read: named, and at a position of its own
// in the order, so that a readable record at the same position (before or
// after it) is passed over as any record that shares its position.
void unreadable_in_group(vcf_reader &r, const std::string &message) {
  int rid = -1;
  hts_pos_t pos = -1;
  int known = written_position(r, rid, pos);
  int same = known && rid == r.last_rid && pos == r.last_pos;
  int later = known && !same &&
              (rid == r.last_rid ? pos > r.last_pos : !r.finished.count(rid));
  if (!same) close_group(r);
  push_event(r, -1, message);
  if (!same && !later) return;
  if (later) {
    if (r.last_rid >= 0 && rid != r.last_rid) r.finished.insert(r.last_rid);
    r.last_rid = rid;
    r.last_pos = pos;
    r.last_site = visible_name(bcf_hdr_id2name(r.hdr, rid)) + ":" + std::to_string(pos + 1);
  }
  r.group.records++;
  r.group.bad++;
}

// Reads one record and files what it gives.
void read_one(vcf_reader &r) {
  errno = 0;
  int status = read_record(r);
  if (status == -1) {
    close_group(r);  // no window spans two regions
    std::string message;
    int more = r.at + 1 < r.regions.size();
    if (!region_count_matches(r, message) || (more && !start_region(r, r.at + 1, message))) {
      push_event(r, -2, message);
      r.ended = 1;
    } else if (more) {
      r.new_run = 1;
      r.skipped_since_site = 0;
    } else {
      r.ended = 1;
    }
    return;
  }
  // A record that starts before the region (an indel reaching into it)
  // belongs to no region read.
  if (r.itr != nullptr && status == 0 && r.rec->errcode == 0 && r.rec->pos < r.region.from) return;
  r.tally.records++;
  r.region_records++;
  if (status == 0 && (r.rec->errcode & BCF_ERR_TAG_UNDEF)) note_undeclared_tags(r);
  // A contig or tag the header does not declare is taken from the record.
  int errors = r.rec->errcode & ~(BCF_ERR_CTG_UNDEF | BCF_ERR_TAG_UNDEF);
  if (status < -1 || errors != 0) {
    r.tally.bad++;
    if (can_go_on(r) && status >= -2) {
      unreadable_in_group(r, after_place(r) + ": cannot be read: " + parse_failure(r));
    } else {
      stop_reading(r, after_place(r) + (errno == ENOMEM
                                            ? ": cannot be read: out of memory; nothing after it "
                                              "is read"
                                            : ": cannot be read; the file is damaged or cut "
                                              "short, nothing after it is read"));
    }
    return;
  }
  bcf_unpack(r.rec, BCF_UN_STR);
  if (r.rec->pos < 0) return refuse_record(r, after_place(r) + ": POS is not a position");
  std::string chrom = bcf_hdr_id2name(r.hdr, r.rec->rid);
  if (r.rec->rid != r.last_rid && r.finished.count(r.rec->rid)) {
    r.tally.bad++;
    return stop_reading(r, after_place(r) + ": chromosome " + visible_name(chrom) +
                               " comes again after another; windows need each chromosome in "
                               "one block (a sorted file), nothing after it is read");
  }
  if (r.rec->rid == r.last_rid && r.rec->pos < r.last_pos)
    return refuse_record(r, after_place(r) + ": position " + std::to_string(r.rec->pos + 1) +
                                " is out of order; windows need a sorted file");
  if (r.rec->rid != r.last_rid || r.rec->pos != r.last_pos) {
    close_group(r);
    if (r.last_rid >= 0 && r.rec->rid != r.last_rid) r.finished.insert(r.last_rid);
  }
  r.last_rid = r.rec->rid;
  r.last_pos = r.rec->pos;
  r.last_site = visible_name(chrom) + ":" + std::to_string(r.rec->pos + 1);
  bcf_unpack(r.rec, BCF_UN_FLT);
  if (!passes_filters(r)) {  // as if it were not in the file
    r.tally.filtered++;
    r.skipped_since_site++;
    return;
  }
  r.group.records++;
  if (r.rec->n_allele > 2) {
    r.group.multiallelic++;
    return;
  }
  if (r.rec->n_allele < 2 || !is_base(r.rec->d.allele[0]) || !is_base(r.rec->d.allele[1])) {
    r.group.not_snp++;
    return;
  }
  if (r.group.records > 1) return;  // shared: its values are never used
  genome_site &site = r.group.site;
  site = genome_site();
  site.marker.chrom = chrom;
  site.marker.pos = r.rec->pos + 1;
  site.marker.id = std::strcmp(r.rec->d.id, ".") == 0 ? chrom + ":" + std::to_string(r.rec->pos + 1)
                                                      : r.rec->d.id;
  site.marker.ref = r.rec->d.allele[0];
  site.marker.alt = r.rec->d.allele[1];
  site.count.assign(r.column.size(), missing_value);
  std::string message;
  int ok = r.source == from_ad || r.source == from_rd_ad ? fill_from_ad(r, site, message)
                                                         : fill_from_frequency(r, site, message);
  if (!ok) {  // the records that share its position are passed over with it
    r.group.bad++;
    r.tally.bad++;
    return push_event(r, -1, message);
  }
  r.group.has_site = 1;
}

// Why htslib could not read the header of a text VCF, from the file read
// again (not a pipe, which cannot be): ": " and the reason, or nothing.
std::string header_failure(const vcf_reader &r) {
  struct stat file;
  if (r.fp->format.format != vcf || r.path == "-" || stat(r.path.c_str(), &file) != 0 ||
      !S_ISREG(file.st_mode))
    return "";
  htsFile *fp = hts_open(r.path.c_str(), "r");
  if (fp == nullptr) return "";
  kstring_t text = {0, 0, nullptr};
  std::string why = ": it ends before the #CHROM line of column names";
  int found = 0;  // a line past the ## lines
  errno = 0;
  while (hts_getline(fp, '\n', &text) >= 0) {
    std::string line(text.s, text.l);
    if (line.compare(0, 2, "##") == 0) continue;
    found = 1;
    if (line.compare(0, 6, "#CHROM") != 0) {
      why = ": a line that is no ## line comes before the #CHROM line of column names";
      break;
    }
    std::vector<std::string> columns = split_at(line, '\t');
    std::set<std::string> samples;
    why = ": htslib cannot parse one of its lines";
    if (columns.size() < 8) why = ": its #CHROM line has fewer than the 8 columns of a VCF";
    for (std::size_t k = 9; k < columns.size(); k++)
      if (!samples.insert(columns[k]).second) {
        why = ": sample " + visible_name(columns[k]) + " is named twice in its #CHROM line";
        break;
      }
    break;
  }
  // A line too long for the memory ends htslib's reading as if the file did.
  int short_read = fp->format.compression == no_compression &&
                   htell(fp->fp.hfile) < static_cast<off_t>(file.st_size);
  if (errno == ENOMEM || (short_read && !found)) why = ": out of memory";
  std::free(text.s);
  hts_close(fp);
  return why;
}

// htslib finds an xz, bzip2 or zstd stream to be a VCF, but its line reader
// ends the process on one: only these are read.
int readable_compression(htsCompression c) {
  return c == no_compression || c == gzip || c == bgzf;
}

const char *compression_name(htsCompression c) {
  return c == xz_compression      ? "xz"
         : c == bzip2_compression ? "bzip2"
         : c == zstd_compression  ? "zstd"
         : c == razf_compression  ? "RAZF"
                                  : "a method htslib does not name";
}

// A text VCF saved with a byte-order mark is not recognised as one, and
// the mark does not show on a terminal: the refusal says it is there.
std::string byte_order_mark_note(const std::string &path) {
  if (path == "-") return "";  // standard input cannot be read twice
  char start[3] = {0, 0, 0};
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  std::size_t got = std::fread(start, 1, 3, f);
  std::fclose(f);
  if (got != 3 || std::memcmp(start, "\xef\xbb\xbf", 3) != 0) return "";
  return ": it starts with a byte-order mark (\\xef\\xbb\\xbf); save it as UTF-8 without one";
}

vcf_reader *open_reader(const std::string &path, const vcf_selection &selection,
                        const std::map<std::string, int> &sizes, const std::string &sizes_path,
                        pool_set &pools, std::string &message, error_kind &kind) {
  hts_set_log_level(HTS_LOG_OFF);  // the reader's own messages name file and record
  vcf_reader *r = new vcf_reader;
  r->path = path;
  r->shown = path == "-" ? "standard input" : visible_name(path);
  errno = 0;
  r->fp = hts_open(path.c_str(), "r");
  int ok = 1;
  kind = error_kind::malformed;
  if (r->fp == nullptr) {
    message = "cannot open " + r->shown + ": " + std::strerror(errno != 0 ? errno : EIO);
    kind = error_kind::cannot_open;
    ok = 0;
  } else if (r->fp->format.category != variant_data) {
    message = r->shown + " is not a VCF or BCF file" + byte_order_mark_note(path);
    ok = 0;
  } else if (!readable_compression(r->fp->format.compression)) {
    message = r->shown + " is compressed with " + compression_name(r->fp->format.compression) +
              ", which htslib cannot read records from; decompress it, or compress it with "
              "bgzip";
    ok = 0;
  } else if (errno = 0, (r->hdr = bcf_hdr_read(r->fp)) == nullptr) {
    int no_memory = errno == ENOMEM;
    message = r->shown + (no_memory ? ": out of memory reading the header"
                                    : ": the header cannot be read" + header_failure(*r));
    if (no_memory) kind = error_kind::out_of_memory;
    ok = 0;
  }
  if (ok) kind = error_kind::refused;
  if (ok) r->hrecs = r->hdr->nhrec;
  // bgzip ends a file with an empty block; without it the file was cut,
  // perhaps at a line end, where no record shows it.
  if (ok && r->fp->format.compression == bgzf && bgzf_check_EOF(r->fp->fp.bgzf) == 0)
    r->warnings.push_back(r->shown + " has no end-of-file block: it may have been cut short, and "
                                     "its last records may be missing");
  r->filters = selection.filters;
  r->filter = selection.filter;
  r->reads_from_frequency = selection.reads_from_frequency;
  ok = ok && choose_field(*r, message) && check_filters(*r, message) &&
       choose_pools(*r, selection.samples, selection.exclude_samples, sizes, sizes_path, pools,
                    message) &&
       (selection.regions.empty() || open_regions(*r, selection.regions, message));
  if (ok) r->rec = bcf_init();
  if (!ok) {
    close_vcf(r);
    return nullptr;
  }
  return r;
}

}  // namespace

vcf_reader *open_vcf(const std::string &path, const vcf_selection &selection,
                     const std::map<std::string, int> &sizes, const std::string &sizes_path,
                     pool_set &pools) {
  std::string message;
  error_kind kind = error_kind::refused;
  vcf_reader *reader = open_reader(path, selection, sizes, sizes_path, pools, message, kind);
  if (reader == nullptr) throw run_error(kind, message);
  return reader;
}

int next_vcf_site(vcf_reader *r, genome_site &site, std::string &message) {
  while (r->ready.empty() && !r->ended) read_one(*r);
  if (r->ready.empty()) return 0;
  vcf_event &e = r->ready.front();
  int status = e.status;
  if (status == 1) site = std::move(e.site);
  else message = e.message;
  r->ready.pop_front();
  return status;
}

const char *vcf_field(const vcf_reader *r) {
  return r->source == from_ad      ? "AD"
         : r->source == from_rd_ad ? "RD and FORMAT/AD"
         : r->source == from_af    ? "AF"
                                   : "FREQ";
}

const input_tally &vcf_counts(const vcf_reader *r) { return r->tally; }

std::vector<std::string> vcf_take_warnings(vcf_reader *r) {
  std::vector<std::string> taken;
  taken.swap(r->warnings);
  return taken;
}

void close_vcf(vcf_reader *r) {
  if (r == nullptr) return;
  if (r->itr != nullptr) hts_itr_destroy(r->itr);
  if (r->idx != nullptr) hts_idx_destroy(r->idx);
  if (r->tbx != nullptr) tbx_destroy(r->tbx);
  if (r->rec != nullptr) bcf_destroy(r->rec);
  if (r->hdr != nullptr) bcf_hdr_destroy(r->hdr);
  if (r->fp != nullptr) hts_close(r->fp);
  std::free(r->line.s);
  std::free(r->ints);
  std::free(r->floats);
  std::free(r->dp);
  if (r->texts != nullptr) std::free(r->texts[0]);
  std::free(r->texts);
  delete r;
}
