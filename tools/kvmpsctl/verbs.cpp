/*
 * Turns a command line into one verb call. RunTool splits the global options from the rest, looks
 * the verb up in the table that Verbs builds from KV_VERB_LIST, starts the SNMP manager and hands
 * the remaining arguments to the verb's run function. The verb's return value becomes the tool's
 * exit code. TakeNumberOption and ToolSettingsSource are helpers that verbs call from inside their
 * run functions.
 */
#include "tools/kvmpsctl/verbs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/include/snmp/SNMPException.h"
#include "common/include/snmp/SNMPManager.h"
#include "config/settings/agent_settings.h"

// The table is built on the first call and lives until the program ends, so the pointers FindVerb
// hands out stay valid. #name turns the list's bare word into the text typed on the command line,
// such as walk.
const std::vector<Verb>& Verbs() {
#define KV_VERB_ROW(name, run, summary, usage) Verb{#name, run, summary, usage},
  static const std::vector<Verb> verbs = {KV_VERB_LIST(KV_VERB_ROW)};
#undef KV_VERB_ROW
  return verbs;
}

const Verb* FindVerb(const std::string& name) {
  for (const Verb& verb : Verbs()) {
    if (name == verb.name) return &verb;
  }
  return nullptr;
}

bool TakeNumberOption(std::vector<std::string>& args, const char* name, long long& value) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != name) continue;
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "kvmpsctl: %s needs a value\n", name);
      return false;
    }
    const std::string& text = args[i + 1];
    // strtoll reports overflow only through errno and never clears it, so an old error would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long number = std::strtoll(text.c_str(), &end, 10);
    // end must have reached the closing zero, so "12x" is refused although strtoll reads 12 from
    // it.
    if (text.empty() || *end != '\0' || errno != 0 || number < 0) {
      std::fprintf(stderr, "kvmpsctl: %s needs a non-negative number, not \"%s\"\n", name, text.c_str());
      return false;
    }
    value = number;
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    return true;
  }
  return true;
}

namespace {

void PrintToolUsage(FILE* out) {
  std::fprintf(out, "usage: kvmpsctl [--config FILE] VERB [ARGS] (kvmpsctl VERB --help for a verb)\n\nverbs:\n");
  for (const Verb& verb : Verbs()) std::fprintf(out, "  %-10s %s\n", verb.name, verb.summary);
}

}  // namespace

int RunTool(const std::vector<std::string>& argv) {
  ToolOptions options;
  std::vector<std::string> args;
  bool help = false;
  // Global options count before and after the verb alike, so a verb never sees --config, --help or
  // -h among its arguments. A repeated --config overrides the earlier one.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--config") {
      if (i + 1 >= argv.size()) {
        std::fprintf(stderr, "kvmpsctl: --config needs a file\n");
        return kExitUsage;
      }
      options.configPath = argv[++i];
    } else if (argv[i] == "--help" || argv[i] == "-h") {
      help = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (args.empty()) {
    // Help that was asked for is a result and goes to standard output with exit 0; a bare call is
    // a usage error.
    PrintToolUsage(help ? stdout : stderr);
    return help ? kExitOk : kExitUsage;
  }
  const Verb* verb = FindVerb(args.front());
  if (verb == nullptr) {
    std::fprintf(stderr, "kvmpsctl: unknown verb \"%s\"\n", args.front().c_str());
    PrintToolUsage(stderr);
    return kExitUsage;
  }
  if (help) {
    std::fputs(verb->usage, stdout);
    return kExitOk;
  }
  args.erase(args.begin());
  // Startup sits inside the try, so an SNMPException from it ends in the same message and exit
  // code as one from the verb.
  try {
    SNMPManager::Instance().Startup();
    return verb->run(args, options);
  } catch (const SNMPException& error) {
    std::fprintf(stderr, "kvmpsctl %s: %s\n", verb->name, error.FullText().c_str());
    return kExitNoAnswer;
  }
}

SettingsSource ToolSettingsSource(const ToolOptions& options) {
  SettingsSource source = DefaultSettingsSource(nullptr);
  if (options.configPath.empty()) return source;
  source.iniPath = options.configPath;
  const std::size_t slash = options.configPath.find_last_of('/');
  // "conf/agent.ini" gives the folder "conf"; a bare file name gives the current folder.
  source.agentFolder = slash == std::string::npos ? "." : options.configPath.substr(0, slash);
  return source;
}
