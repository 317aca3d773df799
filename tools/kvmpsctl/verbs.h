#pragma once
// The verbs of the technician tool. A verb is one source file verb_<name>.cpp defining its run function;
// it joins the tool with one line in KV_VERB_LIST below (the build picks up every verb_*.cpp).
#include <string>
#include <vector>

// Options that apply to every verb.
struct ToolOptions {
  std::string configPath;  // --config FILE; empty: the settings file beside KvMpsSrv
};

// The settings file the verbs read: --config FILE, with its folder as the agent's folder, else the
// settings file beside KvMpsSrv.
struct SettingsSource;
SettingsSource ToolSettingsSource(const ToolOptions& options);

// Exit codes of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitNoAnswer = 1;  // the printer or server did not answer as needed
inline constexpr int kExitUsage = 2;

// A verb's entry: arguments after the verb name (global options removed). Results go to standard
// output, progress and messages to standard error.
using VerbRun = int (*)(const std::vector<std::string>& args, const ToolOptions& options);

// X(name, run function, one-line summary, usage text shown by --help)
#define KV_VERB_LIST(X)                                                                                      \
  X(identify, RunIdentifyVerb, "identification and model/serial of one printer",                            \
    "usage: kvmpsctl identify [--timeout MS] ADDRESS\n"                                                     \
    "Identifies the vendor at ADDRESS (SNMP, community public, port 161) and reads model and serial.\n"     \
    "  --timeout MS  wait for one answer (default 3000, as the local search)\n")                            \
  X(collect, RunCollectVerb, "one full collection, the record shown readably",                              \
    "usage: kvmpsctl collect [--timeout MS] [--model-id N] ADDRESS\n"                                       \
    "Identifies the printer at ADDRESS, then runs the status collection of its vendor and prints the\n"     \
    "record.\n"                                                                                             \
    "  --timeout MS   wait for the identification answer (default 5000; the collection uses 5000)\n"        \
    "  --model-id N   the server's model id, which selects model-specific steps (default 0)\n")             \
  X(walk, RunWalkVerb, "the walk text exactly as the agent would upload it",                                \
    "usage: kvmpsctl walk ADDRESS\n"                                                                        \
    "Walks the printer's whole MIB view from the system group on (10 s per answer) and prints the text\n"   \
    "that the walk-dump command uploads.\n") \
  X(document, RunDocumentVerb, "the status document as it would be uploaded, before encryption",         \
    "usage: kvmpsctl [--config FILE] document [--model-id N] ADDRESS\n"                                   \
    "Collects the printer at ADDRESS as a status pass does and prints the JSON status document that\n"     \
    "the upload would encrypt, with the agent identity of the settings file.\n"                            \
    "  --model-id N   the server's model id, which selects model-specific steps (default 0)\n")            \
  X(printers, RunPrintersVerb, "the registered printers of the settings file",                            \
    "usage: kvmpsctl [--config FILE] printers\n"                                                           \
    "Lists the printers of section PRINTERS as the agent loads them, one line each.\n")                    \
  X(ledm, RunLedmVerb, "parse a saved LEDM document; JSON of what the agent takes from it",               \
    "usage: kvmpsctl ledm FILE\nParses FILE as the LEDM document its content names and prints JSON.\n")  \
  X(login, RunLoginVerb, "a login test against the configured server",                                    \
    "usage: kvmpsctl [--config FILE] login\n"                                                              \
    "Logs in to the server of the settings file with its CPID, ID and PASS, as the status pass does,\n"    \
    "and shows the serial and site the server answered. The settings file is not changed.\n")             \
  X(search, RunSearchVerb, "one /24, with a progress bar and a table of what answered",                    \
    "usage: kvmpsctl search [--timeout MS] [--parallel N] [--verbose] PREFIX\n"                              \
    "Probes host numbers 2 to 254 of the network PREFIX (192.168.1, 192.168.1.0/24 or any address in\n"   \
    "it) as the agent's search does, and prints a table of the printers that answered.\n"                 \
    "  --timeout MS   wait for one answer (default 3000, as the agent)\n"                                  \
    "  --parallel N   addresses probed at a time, 1 to 64 (default 16)\n"                                 \
    "  --verbose      keep the probes' debug log lines on standard error\n")                                  \
  X(pass, RunPassVerb, "one status pass now, the same code as the service's",                              \
    "usage: kvmpsctl [--config FILE] pass\n"                                                               \
    "Runs the work of one status pass of the agent now: settings reload, login, model list, every\n"      \
    "registered printer collected and uploaded, queued commands. The debug log goes to standard error,\n" \
    "a summary to standard output. It writes the settings file as the agent does (serial, site).\n")

#define KV_DECLARE_VERB(name, run, summary, usage) int run(const std::vector<std::string>& args, const ToolOptions& options);
KV_VERB_LIST(KV_DECLARE_VERB)
#undef KV_DECLARE_VERB

struct Verb {
  const char* name;
  VerbRun run;
  const char* summary;
  const char* usage;
};

// All verbs, in table order.
const std::vector<Verb>& Verbs();
// The verb of that name, or nullptr.
const Verb* FindVerb(const std::string& name);

// The whole tool: parses global options and the verb, handles --help, catches SNMP exceptions.
int RunTool(const std::vector<std::string>& argv);

// Shared by the verbs: takes "--name VALUE" out of args; false with a message when the value is missing
// or not a number.
bool TakeNumberOption(std::vector<std::string>& args, const char* name, long long& value);
