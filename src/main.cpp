// The vekplane executable: `vekplane <command> [options]`.
#include "entry/entry.h"

int main(int argc, char** argv) { return vekplane::entry::Main(argc, argv); }
