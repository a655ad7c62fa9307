#include "eep/eep.h"

int main(int argc, char** argv) { return EepMain(argc, argv); }
