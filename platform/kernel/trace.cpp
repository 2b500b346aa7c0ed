// DbgPrint output: each thread builds its own line; finished lines go to the trace sink.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>

#include "km_host.h"
#include "km_internal.h"

namespace {

struct TraceState {
  std::mutex lock;
  std::deque<std::string> lines;
  size_t capacity = 100000;
  bool echo = false;
  TraceState() {
    const char* env = getenv("KM_TRACE");
    // The environment is read once, at first use; SetTraceEcho can change the setting later.
    echo = env != nullptr && strcmp(env, "1") == 0;
  }
};

TraceState& State() {
  static TraceState* state = new TraceState;
  return *state;
}

// Text without a newline stays here until the same thread prints one, so lines of different
// threads do not mix; it is not yet visible to the trace queries.
thread_local std::string tPartial;

KM_PRINTF(1, 0) void Emit(const char* format, va_list args) {
  va_list copy;
  // Formatting uses up an argument list, so the first try works on a copy and leaves args for the
  // second.
  va_copy(copy, args);
  char small[512];
  int n = vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (n < 0) return;
  // The result excludes the terminator: 511 characters fit, 512 take the path through the heap.
  if (static_cast<size_t>(n) < sizeof(small)) {
    tPartial.append(small, static_cast<size_t>(n));
  } else {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), format, args);
    big.resize(static_cast<size_t>(n));
    tPartial += big;
  }
  size_t newline;
  // One call may finish several lines or none: "ab\ncd" stores "ab" and keeps "cd" for the next
  // call.
  while ((newline = tPartial.find('\n')) != std::string::npos) {
    std::string line = tPartial.substr(0, newline);
    tPartial.erase(0, newline + 1);
    TraceState& s = State();
    // Held while echoing as well, so the echo shows lines in the order they are stored.
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.echo) fprintf(stderr, "%s\n", line.c_str());
    s.lines.push_back(std::move(line));
    while (s.lines.size() > s.capacity) s.lines.pop_front();
  }
}

}  // namespace

ULONG DbgPrint(PCSTR Format, ...) {
  va_list args;
  va_start(args, Format);
  Emit(Format, args);
  va_end(args);
  return STATUS_SUCCESS;
}

// The first two arguments are ignored; nothing is filtered by them.
ULONG DbgPrintEx(ULONG, ULONG, PCSTR Format, ...) {
  va_list args;
  va_start(args, Format);
  Emit(Format, args);
  va_end(args);
  return STATUS_SUCCESS;
}

namespace km {

std::vector<std::string> TraceLines() {
  TraceState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return {s.lines.begin(), s.lines.end()};
}

std::vector<std::string> TakeTraceLines() {
  TraceState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // Moves the strings out, which leaves unspecified contents behind; the clear under the same lock
  // removes them.
  std::vector<std::string> lines(std::make_move_iterator(s.lines.begin()), std::make_move_iterator(s.lines.end()));
  s.lines.clear();
  return lines;
}

void ClearTrace() {
  TraceState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.lines.clear();
}

// Counts lines, not occurrences: a line holding the text twice counts once, and an empty text
// matches every line.
size_t TraceCount(std::string_view text) {
  TraceState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  size_t count = 0;
  for (const std::string& line : s.lines) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

bool TraceContains(std::string_view text) { return TraceCount(text) > 0; }

void SetTraceEcho(bool echo) {
  TraceState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.echo = echo;
}

void SetTraceCapacity(size_t lines) {
  TraceState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // At least one line is kept, so the newest stays readable even when 0 is asked for.
  s.capacity = lines == 0 ? 1 : lines;
  while (s.lines.size() > s.capacity) s.lines.pop_front();
}

}  // namespace km
