// teambridge-sandbox: local stand-ins of every service the bot uses, and a page to play them.
#include "sandbox/program.hpp"

int main(int argc, char** argv) { return teambridge::sandbox::RunProgram(argc, argv); }
