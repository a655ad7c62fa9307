// orvel-service: the EEPROM service tool.
#include "panel/main_window.h"

int main(int argc, char** argv) { return AppMain(argc, argv); }
