// snmprec-responder ADDRESS PORT FILE...: serves each recording as community "public" on its own
// address (ADDRESS, ADDRESS+1, ...) and the same port, until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tools/snmp-responder/snmprec_responder.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: snmprec-responder ADDRESS PORT FILE...\n");
    return 2;
  }
  in_addr base{};
  char* end = nullptr;
  long port = strtol(argv[2], &end, 10);
  // "end == argv[2]" catches text without digits, "*end" catches a tail as in "161x". Port 0
  // passes, and each responder then gets a free port of its own.
  if (inet_pton(AF_INET, argv[1], &base) != 1 || end == argv[2] || *end != '\0' || port < 0 || port > 65535) {
    fprintf(stderr, "snmprec-responder: bad address or port\n");
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Done before the first Start, so a signal that comes while files are still loading stays
  // pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by the serving threads

  std::vector<std::unique_ptr<SnmprecResponder>> responders;
  for (int i = 3; i < argc; ++i) {
    SnmprecRecording recording;
    std::string error;
    if (!LoadSnmprecFile(argv[i], recording, error)) {
      fprintf(stderr, "snmprec-responder: %s\n", error.c_str());
      return 1;
    }
    if (recording.skippedLines) {
      fprintf(stderr, "snmprec-responder: %s: %zu lines skipped (%s)\n", argv[i], recording.skippedLines,
              recording.firstError.c_str());
    }
    in_addr a{};
    a.s_addr = htonl(ntohl(base.s_addr) + static_cast<uint32_t>(i - 3));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    auto r = std::make_unique<SnmprecResponder>(std::move(recording));
    if (!r->Start(text, static_cast<uint16_t>(port), &error)) {
      fprintf(stderr, "snmprec-responder: %s:%ld: %s\n", text, port, error.c_str());
      return 1;
    }
    printf("%s\t%u\t%s\t%zu\n", text, r->Port(), argv[i], r->Size());
    // Keeps the responder serving; its destructor stops it when main returns.
    responders.push_back(std::move(r));
  }
  // Output to a pipe is buffered, so a reader waiting for these lines would otherwise see nothing
  // while sigwait blocks.
  fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  return 0;
}
