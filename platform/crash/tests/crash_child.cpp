// A program that fails on purpose: argv[1] names how ("segv" on a worker thread, "abort", "fpe").
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/crash/crash_dump.h"

namespace {
volatile int* g_null = nullptr;
volatile int g_zero = 0;
}  // namespace

int main(int argc, char** argv) {
  if (!InstallUnhandledFailureFilter()) return 3;
  const char* how = argc > 1 ? argv[1] : "segv";
  if (std::strcmp(how, "segv") == 0) {
    std::thread worker([] {
      PrepareCrashThread();
      *g_null = 1;
    });
    worker.join();
  } else if (std::strcmp(how, "abort") == 0) {
    std::abort();
  } else if (std::strcmp(how, "fpe") == 0) {
    std::raise(SIGFPE);
  }
  return 2;  // not reached when the failure was caught
}
