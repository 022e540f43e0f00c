// para.txt as arbitrary bytes: the three fields are read as the run reads
// them, then checked against the limits. Whatever the bytes, the reader
// must stay in bounds, keep each field's text terminated, give a value that
// agrees with its digits, and either accept parameters the run can compute
// or refuse them with one line.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "capture.h"
#include "driver.h"
#include "model.h"

static void check_field(const parameter_field &f) {
  if (std::memchr(f.text, '\0', sizeof f.text) == nullptr) std::abort();
  if (!f.read) return;
  // the kept text is the whole number unless the number is longer than it
  long long kept = static_cast<long long>(std::strlen(f.text));
  if (kept > f.length || (kept < f.length && kept + 1 != sizeof f.text)) std::abort();
  if (f.out_of_range) return;
  std::size_t length = std::strlen(f.text);
  if (length + 1 < sizeof f.text && std::strtoll(f.text, nullptr, 10) != f.value) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::FILE *file = memory_file(data, size);
  parameter_field fields[3];
  std::string read_out = captured_stdout([&] { read_parameter_fields(file, fields); });
  std::fclose(file);
  if (!read_out.empty()) std::abort();  // reading prints nothing
  for (const parameter_field &f : fields) check_field(f);

  int n = fields[0].read ? fields[0].value : 210;
  int N = fields[1].read ? fields[1].value : 16;
  int L = fields[2].read ? fields[2].value : 4;
  std::string refusal;
  std::string out = captured_stdout([&] { refusal = parameter_refusal(fields, n, N, L); });
  if (!out.empty()) std::abort();  // checking prints nothing either
  if (refusal.empty()) {
    bool in_range = !fields[0].out_of_range && !fields[1].out_of_range &&
                    !fields[2].out_of_range && n >= 1 && N >= 2 && L >= 1 && L <= max_loci;
    if (!in_range) std::abort();
  } else if (!is_one_message(refusal, "para.txt: ")) {
    std::abort();
  }
  return 0;
}
