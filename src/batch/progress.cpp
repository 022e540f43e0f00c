// The progress line of the shared pipeline and its messages on the error
// stream: a line that each message first clears, the running count, the
// longest-running job and the time left, and the tally said at the end.
#include <chrono>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "batch_pipeline_state.h"

void clear_progress(pipeline_state &s) {
  if (s.progress_shown) std::fputs("\r\033[K", stderr);
  s.progress_shown = 0;
}

namespace {

void say_now(pipeline_state &s, const std::string &line) {
  clear_progress(s);
  std::fprintf(stderr, "pooledhap-batch: %s\n", line.c_str());
}

// One line of the error stream, or a count in the tally when the source
// says only a few.
void say(pipeline_state &s, const std::string &line) {
  if (s.source->max_examples >= 0 && s.said >= s.source->max_examples) {
    s.unsaid++;
    return;
  }
  s.said++;
  say_now(s, line);
}

std::string duration_text(double seconds) {
  if (seconds < 90) return std::to_string(static_cast<long long>(seconds + 0.5)) + " s";
  if (seconds < 5400) return std::to_string(static_cast<long long>(seconds / 60 + 0.5)) + " min";
  return std::to_string(static_cast<long long>(seconds / 3600 + 0.5)) + " h";
}

// The time left, from the share done so far; shown once the run has gone
// on long enough for the share to mean something.
std::string time_left(pipeline_state &s) {
  double share = -1;
  if (s.source->total > 0)
    share = static_cast<double>(s.finished) / static_cast<double>(s.source->total);
  else if (s.source->fraction_read)
    share = s.source->fraction_read();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - s.started_at;
  double left = took.count() * (1 - share) / share;
  if (!(share > 0 && share < 1) || took.count() < 2 || left < 0.5) return "";
  return ", about " + duration_text(left) + " left";
}

}  // namespace

void report_job(pipeline_state &s, pipeline_job &j) {
  if (!j.note.empty()) {
    // A fault of the input, not a job's outcome: always said, but for the
    // first one only under --quiet.
    if (!s.options->quiet || s.unreadable == 0) say_now(s, j.note);
    s.unreadable++;
    return;
  }
  const data_set_result &r = j.result;
  if (r.status == data_set_ok && r.method_ml && r.ml_stopped != ml_converged) s.unconverged++;
  if (r.status == data_set_ok && r.unexplained) s.unexplained++;
  if (r.status != data_set_ok) {
    s.failures++;
    (r.status == data_set_refused ? s.refused : s.errors)++;
    if (s.first_failure.empty()) s.first_failure = j.shown + ": " + escape_name(r.message);
  }
  if (r.message.empty()) return;
  const char *kind = r.status == data_set_refused ? "refused: " : "";
  say(s, j.shown + ": " + kind + escape_name(r.message));
}

// Jobs done out of all, the last one written (windows), the running job
// with the most iterations once it has run progress_step of them, and the
// time left; one column short of the terminal's width, so that it never
// wraps to a new line. Drawn on events, with the lock held.
void draw_progress(pipeline_state &s) {
  const job_source &src = *s.source;
  std::string line = std::to_string(s.finished);
  if (src.total >= 0) line += "/" + std::to_string(src.total);
  line += std::string(" ") + src.noun + "s done";
  if (src.names_known == 0 && !s.position.empty()) line += ", at " + s.position;
  long long most = 0;
  const pipeline_job *longest = nullptr;
  for (data_set_progress &p : s.slots) {
    // The number of the job it runs; a running job is never written.
    long long it = p.iterations.load(std::memory_order_relaxed);
    int i = p.folder.load(std::memory_order_relaxed);
    if (i >= 0 && static_cast<std::size_t>(i) >= s.first && it > most)
      most = it, longest = &job_at(s, static_cast<std::size_t>(i));
  }
  if (longest != nullptr && most >= progress_step) {
    const std::string &name = longest->shown;
    line += ", " + (name.size() > 40 ? "..." + name.substr(name.size() - 37) : name) + ": " +
            std::to_string(most) + " iterations";
  }
  // The time left goes whole or not at all: cut, it would read as a number.
  std::string left = time_left(s);
  if (!left.empty() && fit_progress_line(line + left) == line + left) line += left;
  std::fprintf(stderr, "\r%s\033[K", fit_progress_line(line).c_str());
  std::fflush(stderr);
  s.progress_shown = 1;
}

// A job has run another progress_step iterations.
void job_moved(void *context) {
  pipeline_state &s = *static_cast<pipeline_state *>(context);
  std::lock_guard<std::mutex> lock(s.mutex);
  draw_progress(s);
}

// The line that stands for the messages not said, and for the jobs without
// an estimate: "N windows not estimated: ...".
std::string tally_line(const pipeline_state &s) {
  std::string noun = s.source->noun, line;
  if (s.failures > 0) {
    line = std::to_string(s.failures) + " " + noun + (s.failures == 1 ? "" : "s") +
           " not estimated: ";
    if (s.refused > 0) line += std::to_string(s.refused) + " refused";
    if (s.refused > 0 && s.errors > 0) line += ", ";
    if (s.errors > 0) line += std::to_string(s.errors) + " failed";
    line += " (first " + s.first_failure + ")";
  }
  if (s.unconverged > 0)
    line += std::string(line.empty() ? "" : "; ") + std::to_string(s.unconverged) + " " + noun +
            (s.unconverged == 1 ? "" : "s") + " fitted without converging";
  if (s.unexplained > 0)
    line += std::string(line.empty() ? "" : "; ") + std::to_string(s.unexplained) + " " + noun +
            (s.unexplained == 1 ? "" : "s") +
            " whose candidate list cannot explain the pools' allele frequencies";
  if (s.unsaid > 0 && !s.options->quiet)
    line += std::string(line.empty() ? "" : "; ") + std::to_string(s.unsaid) + " more message" +
            (s.unsaid == 1 ? "" : "s") + " not shown (the summary's message column has them)";
  return line;
}

// The columns the terminal shows, 80 when it does not say.
static int terminal_width() {
  winsize size;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// Cuts text to `columns` characters (UTF-8 continuation bytes take none).
static std::string cut_to_columns(const std::string &text, int columns) {
  int used = 0;
  for (std::size_t i = 0; i < text.size(); i++) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (used == columns) return text.substr(0, i);
    used++;
  }
  return text;
}

std::string fit_progress_line(const std::string &line) {
  return cut_to_columns(line, terminal_width() - 1);
}
