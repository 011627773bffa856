// The program's whole life after main: the motion-analyzer program and the
// reference program are this over their own library.
#pragma once

int programMain(int argc, char** argv);
