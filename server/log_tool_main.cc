// ots-vesk-log: the decision log folder of a stopped service, for its
// operator (server/LogTool.h).
#include <iostream>

#include "server/LogTool.h"

int main(int argc, char** argv) { return ZV_OTS_Vesk_LogTool::run(argc, argv, std::cout, std::cerr); }
