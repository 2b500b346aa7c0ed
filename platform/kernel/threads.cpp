// Threads as reports name them, routines as reports show them, and the stall bound.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "km_host.h"
#include "km_internal.h"

namespace km::detail {

namespace {

struct ThreadRegistry {
  std::mutex lock;  // taken after the dispatcher lock, never before it
  // Held by pointer, so a record keeps its address when the vector grows; tSelf and other holders
  // rely on that.
  std::vector<std::unique_ptr<ThreadInfo>> threads;
};

// Never destroyed; records stay too, so a semaphore held by a thread that ended still names it.
ThreadRegistry& Registry() {
  static ThreadRegistry* registry = new ThreadRegistry;
  return *registry;
}

thread_local ThreadInfo* tSelf = nullptr;

std::string ThisThreadId() {
#if defined(__linux__)
  return std::to_string(static_cast<long>(syscall(SYS_gettid)));
#else
  std::ostringstream out;
  out << std::this_thread::get_id();
  return out.str();
#endif
}

// In seconds. Atomic, since the watchdog and flushes read it while another thread may set it.
std::atomic<double> gStallBound{10.0};

}  // namespace

// Registers a thread on its first call and returns the cached record afterwards without locking.
// It takes the registry lock, so a caller must not hold that already.
ThreadInfo* CurrentThread() {
  if (tSelf != nullptr) return tSelf;
  auto info = std::make_unique<ThreadInfo>();
  info->id = ThisThreadId();
  ThreadRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  tSelf = info.get();
  r.threads.push_back(std::move(info));
  return tSelf;
}

std::string ThreadLabel(const ThreadInfo* thread) {
  ThreadRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // An unnamed thread is shown by its id, a named one in quotes.
  if (thread->name.empty()) return "thread " + thread->id;
  return "\"" + thread->name + "\"";
}

std::string DescribeRoutine(const void* routine) {
  char address[32];
  snprintf(address, sizeof(address), "%p", routine);
  std::string text = address;
#if defined(__linux__)
  Dl_info info{};
  // Only dynamic symbols can be found; without one the text stays a bare address.
  if (routine != nullptr && dladdr(routine, &info) != 0 && info.dli_sname != nullptr) {
    int status = -1;
    // Yields for example "kmtest::BlockedWorker(void*)". A name that is not a mangled C++ one
    // gives a nonzero status and is shown as it stands.
    char* readable = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    text += " (";
    text += status == 0 && readable != nullptr ? readable : info.dli_sname;
    text += ")";
    // The demangler allocates its result with malloc; freeing null does nothing.
    free(readable);
  }
#endif
  return text;
}

double StallBoundSeconds() { return gStallBound.load(); }

}  // namespace km::detail

namespace km {

void SetThreadName(std::string_view name) {
  // Fetched before the lock is taken: CurrentThread may lock the same mutex, which is not
  // recursive.
  detail::ThreadInfo* self = detail::CurrentThread();
  std::lock_guard<std::mutex> guard(detail::Registry().lock);
  self->name.assign(name);
}

void SetStallBound(double seconds) { detail::gStallBound.store(seconds); }

}  // namespace km
