/*
 * Hands the whole command line, program name included, to RunTool and exits with its result.
 */
#include <string>
#include <vector>

#include "tools/kvmpsctl/verbs.h"

int main(int argc, char** argv) { return RunTool(std::vector<std::string>(argv, argv + argc)); }
