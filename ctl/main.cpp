#include "ctl/ControlClient.h"

int main(int argc, char** argv) { return runControlClient(argc, argv); }
