// kvmpsctl walk ADDRESS: the walk-dump text, only the text on standard output.
#include <cstdio>

#include "common/network_printer/snmp_retrieval.h"
#include "tools/kvmpsctl/verbs.h"

int RunWalkVerb(const std::vector<std::string>& args, const ToolOptions&) {
  // RunTool has already taken the global options out of args, so a leading dash here can only be
  // an option this verb lacks, and it gets the usage text.
  if (args.size() != 1 || args[0].empty() || args[0][0] == '-') {
    std::fprintf(stderr, "usage: kvmpsctl walk ADDRESS\n");
    return kExitUsage;
  }
  std::fprintf(stderr, "walking %s ...\n", args[0].c_str());
  std::string text;
  const std::size_t length = DumpSnmpWalk(args[0], text);
  // Written by size, so zero bytes inside the text would not cut the output short.
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (length == 0) {
    std::fprintf(stderr, "%s returned nothing\n", args[0].c_str());
    return kExitNoAnswer;
  }
  return kExitOk;
}
