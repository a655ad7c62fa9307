// eep: orvel-eep, the command-line tool that backs up, restores and verifies
// the unit's EEPROM sections over the same core as the panel.
#pragma once

// The whole program; answers its exit code. Callable more than once (tests).
int EepMain(int argc, char** argv);
