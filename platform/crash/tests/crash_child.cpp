// A program that fails on purpose: argv[1] names how ("segv" on a worker thread, "abort", "fpe").
#include <sys/mman.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/crash/crash_dump.h"

namespace {
// A page without access: a store to it faults the same way under every sanitizer build.
volatile int* InaccessiblePage() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return static_cast<volatile int*>(page);
}
}  // namespace

int main(int argc, char** argv) {
  if (!InstallUnhandledFailureFilter()) return 3;
  const char* how = argc > 1 ? argv[1] : "segv";
  if (std::strcmp(how, "segv") == 0) {
    volatile int* target = InaccessiblePage();
    std::thread worker([target] {
      PrepareCrashThread();
      *target = 1;
    });
    worker.join();
  } else if (std::strcmp(how, "abort") == 0) {
    std::abort();
  } else if (std::strcmp(how, "fpe") == 0) {
    std::raise(SIGFPE);
  }
  return 2;  // not reached when the failure was caught
}
