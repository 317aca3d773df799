// mgmt-server: the local management server as a program. Serves until SIGINT or SIGTERM and prints one
// line per request on standard output.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "config/settings/payload_key_setting.h"
#include "tools/mgmt-server/mgmt_server.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: mgmt-server [--port N] [--host 127.x.y.z] [--serial TEXT]\n"
               "                   [--command CMD_ID,CMD,PRINTER_SERIAL[,DATA]]...\n"
               "Serves the management endpoints on a loopback address; one line per request.\n"
               "Uploads are decrypted with this build's payload key (the test key unless the build sets one).\n");
}

}  // namespace

// Runs in a fixed order: read the options, block the signals, start the server, queue the
// commands, then sleep until a signal asks for the end. Exit code 2 means bad arguments, 1 that
// the server could not listen.
int main(int argc, char** argv) {
  MgmtServer::Options options;
  options.summary = &std::cout;
  options.payloadKey = BuildPayloadKey();
  std::vector<MgmtCommand> commands;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given last without its value fails its branch below and ends in the usage text.
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else if (arg == "--port" && hasValue) {
      const long port = std::strtol(argv[++i], nullptr, 10);
      if (port < 0 || port > 65535) {
        Usage();
        return 2;
      }
      options.port = static_cast<uint16_t>(port);
    } else if (arg == "--host" && hasValue) {
      options.host = argv[++i];
    } else if (arg == "--serial" && hasValue) {
      options.deviceSerial = argv[++i];
    } else if (arg == "--command" && hasValue) {
      MgmtCommand command;
      std::string spec = argv[++i];
      std::string parts[4];
      int n = 0;
      // Splits at the first three commas only, so the data part may hold commas itself:
      // "7,3,ABC,x,y" gives 7, 3, ABC and "x,y". Without a third comma data stays empty, and fewer
      // than three parts are refused.
      for (size_t at = 0; n < 4;) {
        const size_t comma = n < 3 ? spec.find(',', at) : std::string::npos;
        parts[n++] = spec.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      if (n < 3) {
        Usage();
        return 2;
      }
      command.cmdId = std::atoi(parts[0].c_str());
      command.cmd = std::atoi(parts[1].c_str());
      command.prtSerial = parts[2];
      command.data = parts[3];
      commands.push_back(command);
    } else {
      Usage();
      return 2;
    }
  }

  // sigwait below needs both signals blocked; otherwise their default action would end the process
  // before Stop runs. This has to come before Start, because threads take over the mask at their
  // creation.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server's threads inherit the mask

  MgmtServer server(options);
  if (!server.Start()) {
    std::fprintf(stderr, "mgmt-server: cannot listen on %s:%u (loopback addresses only)\n",
                 options.host.c_str(), static_cast<unsigned>(options.port));
    return 1;
  }
  // The commands are queued before the listening line is printed, so a client that waits for that
  // line finds them there.
  for (MgmtCommand& command : commands) server.QueueCommand(command);
  // Prints the port really bound, which matters with --port 0, where the system picks a free one.
  std::cout << "mgmt-server listening on " << server.BaseUrl() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  server.Stop();
  return 0;
}
