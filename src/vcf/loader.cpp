// The batch program's side of the VCF reader: the module is loaded when a
// VCF is first opened, and a build or system without it says how to get it.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "vcf.h"

namespace {

// Forwards the VCF calls to a table of functions from a shared library, loaded at the first
// open_vcf and then kept in this pointer. Reading sites, the field name and the counts use it
// untested, so they need a reader from a successful open_vcf.
const vcf_module_functions *module = nullptr;

#ifdef POOLEDHAP_VCF_MODULE_DIR
std::string program_folder() {
  char path[PATH_MAX];
  ssize_t used = readlink("/proc/self/exe", path, sizeof path - 1);
  if (used <= 0) return "";
  // readlink writes no terminating zero, so its byte count sets the length.
  std::string text(path, static_cast<std::size_t>(used));
  return text.substr(0, text.rfind('/') + 1);
}
#endif

// Beside the program (the build tree), then where it is installed.
const vcf_module_functions *load_module(std::string &why) {
  if (module != nullptr) return module;
#ifdef POOLEDHAP_VCF_MODULE_DIR
  const std::string places[] = {program_folder(), POOLEDHAP_VCF_MODULE_DIR "/"};
  for (const std::string &place : places) {
    // RTLD_NOW makes an unresolved function fail the load here, not in the middle of a read.
    void *handle = dlopen((place + "pooledhap-vcf.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // The first place's reason is kept, unless a missing entry symbol replaces it below.
      if (why.empty()) why = dlerror();
      continue;
    }
    typedef const vcf_module_functions *(*entry)();
    entry get = reinterpret_cast<entry>(dlsym(handle, "pooledhap_vcf_module"));
    // The handle stays open, because closing it could unmap the code the table points to.
    if (get != nullptr) return module = get();
    why = dlerror();
  }
#else
  why = "this pooledhap-batch was built without htslib";
#endif
  return nullptr;
}

}  // namespace

vcf_reader *open_vcf(const std::string &path, const vcf_selection &selection,
                     const std::map<std::string, int> &sizes, const std::string &sizes_path,
                     pool_set &pools) {
  std::string why;
  if (load_module(why) == nullptr)
    throw run_error(error_kind::cannot_open,
                    "--vcf needs htslib (" + why +
                        "): install it (Debian: apt-get install libhts-dev pkg-config) and build again");
  std::string message;
  error_kind kind = error_kind::refused;
  // The module reports failure as a null reader with message and kind filled in, which become the
  // exception here.
  vcf_reader *reader = module->open(path, selection, sizes, sizes_path, pools, message, kind);
  if (reader == nullptr) throw run_error(kind, message);
  return reader;
}

int next_vcf_site(vcf_reader *reader, genome_site &site, std::string &message) {
  return module->next(reader, site, message);
}

const char *vcf_field(const vcf_reader *reader) { return module->field(reader); }

const vcf_tally &vcf_counts(const vcf_reader *reader) { return module->counts(reader); }

void close_vcf(vcf_reader *reader) {
  // The test also covers a close before any module was loaded.
  if (reader != nullptr) module->close(reader);
}
