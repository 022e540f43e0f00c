// Tables named *.gz, written in htslib's BGZF blocks, so that zcat reads
// them and tabix indexes them. A stream of the C library carries the rows,
// so every table writer stays the same; in a build without htslib the name
// is refused before anything is opened.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#ifdef POOLEDHAP_HAVE_HTSLIB
#include <htslib/bgzf.h>
#include <htslib/hts.h>
#endif

#include "batch.h"

int is_compressed_name(const std::string &path) {
  return path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
}

#ifdef POOLEDHAP_HAVE_HTSLIB

namespace {

ssize_t write_blocks(void *cookie, const char *data, std::size_t size) {
  ssize_t written = bgzf_write(static_cast<BGZF *>(cookie), data, size);
  if (written < 0 || static_cast<std::size_t>(written) != size) {
    if (errno == 0) errno = EIO;
    return -1;
  }
  return written;
}

ssize_t read_blocks(void *cookie, char *data, std::size_t size) {
  ssize_t got = bgzf_read(static_cast<BGZF *>(cookie), data, size);
  return got < 0 ? -1 : got;
}

// Writes the last block and the end-of-file marker.
int close_blocks(void *cookie) { return bgzf_close(static_cast<BGZF *>(cookie)) == 0 ? 0 : -1; }

}  // namespace

int compressed_tables_available() { return 1; }

std::FILE *open_compressed_stream(int fd, std::string &message) {
  int own = dup(fd);  // closed with the stream; fd stays for fsync
  BGZF *blocks = own >= 0 ? bgzf_dopen(own, "w") : nullptr;
  if (blocks == nullptr) {
    int error = errno != 0 ? errno : ENOMEM;
    if (own >= 0) close(own);
    message = std::string("cannot start a compressed table: ") + std::strerror(error);
    return nullptr;
  }
  cookie_io_functions_t io = {nullptr, write_blocks, nullptr, close_blocks};
  std::FILE *stream = fopencookie(blocks, "w", io);
  if (stream == nullptr) {
    message = "cannot start a compressed table: out of memory";
    bgzf_close(blocks);
  }
  return stream;
}

std::FILE *open_table_for_reading(const std::string &path) {
  if (!is_compressed_name(path)) return std::fopen(path.c_str(), "r");
  BGZF *blocks = bgzf_open(path.c_str(), "r");  // plain text is read as it is
  if (blocks == nullptr) return nullptr;
  cookie_io_functions_t io = {read_blocks, nullptr, nullptr, close_blocks};
  std::FILE *stream = fopencookie(blocks, "r", io);
  if (stream == nullptr) bgzf_close(blocks);
  return stream;
}

int is_table_index(const std::string &path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;  // never wait on a pipe
  BGZF *blocks = bgzf_open(path.c_str(), "r");
  if (blocks == nullptr) return 0;
  char magic[4] = {0, 0, 0, 0};
  int is_index = bgzf_compression(blocks) == bgzf && bgzf_read(blocks, magic, 4) == 4 &&
                 (std::memcmp(magic, "TBI\1", 4) == 0 || std::memcmp(magic, "CSI\1", 4) == 0);
  bgzf_close(blocks);
  return is_index;
}

std::FILE *open_text_for_reading(const std::string &path) {
  BGZF *blocks = path == "-" ? bgzf_dopen(dup(0), "r") : bgzf_open(path.c_str(), "r");
  if (blocks == nullptr) return nullptr;
  cookie_io_functions_t io = {read_blocks, nullptr, nullptr, close_blocks};
  std::FILE *stream = fopencookie(blocks, "r", io);
  if (stream == nullptr) bgzf_close(blocks);
  return stream;
}

#else

int compressed_tables_available() { return 0; }

int is_table_index(const std::string &) { return 0; }

std::FILE *open_text_for_reading(const std::string &path) {
  return path == "-" ? fdopen(dup(0), "r") : std::fopen(path.c_str(), "r");
}

std::FILE *open_compressed_stream(int, std::string &message) {
  message = "compressed tables need htslib";
  return nullptr;
}

std::FILE *open_table_for_reading(const std::string &path) { return std::fopen(path.c_str(), "r"); }

#endif
