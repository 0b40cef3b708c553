// Dravel: the tray program.
#include "Dravel/UnitProgram.h"

int main(int argc, char** argv) { return Dravel::RunDravel(argc, argv); }
