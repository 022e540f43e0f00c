// VCF.gz and BCF files for the tests, written through htslib from a text VCF.
#ifndef POOLEDHAP_TEST_VCF_FILES_H
#define POOLEDHAP_TEST_VCF_FILES_H

#include <gtest/gtest.h>

// A test that reads a VCF is skipped, and says why, in a build without htslib.
#ifdef POOLEDHAP_HAVE_HTSLIB
#define SKIP_WITHOUT_HTSLIB() static_cast<void>(0)
#else
#define SKIP_WITHOUT_HTSLIB() GTEST_SKIP() << "this pooledhap-batch reads no VCF (built without htslib)"
#endif

#ifdef POOLEDHAP_HAVE_HTSLIB
#include <htslib/hts.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>

#include <string>

// Rewrites the text VCF `from` as `to` in the given htslib mode ("wz":
// bgzipped VCF, "wb": BCF), and indexes it when asked.
inline void convert_vcf(const std::string &from, const std::string &to, const char *mode,
                        int index) {
  htsFile *in = hts_open(from.c_str(), "r");
  ASSERT_NE(in, nullptr);
  bcf_hdr_t *hdr = bcf_hdr_read(in);
  htsFile *out = hts_open(to.c_str(), mode);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(bcf_hdr_write(out, hdr), 0);
  bcf1_t *rec = bcf_init();
  while (bcf_read(in, hdr, rec) == 0) ASSERT_EQ(bcf_write(out, hdr, rec), 0);
  bcf_destroy(rec);
  bcf_hdr_destroy(hdr);
  hts_close(in);
  ASSERT_EQ(hts_close(out), 0);
  if (!index) return;
  if (mode[1] == 'b') {
    ASSERT_EQ(bcf_index_build(to.c_str(), 14), 0);
  } else {
    ASSERT_EQ(tbx_index_build(to.c_str(), 0, &tbx_conf_vcf), 0);
  }
}
#endif

#endif
