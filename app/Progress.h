// The run's progress counter. Each change prints one line on standard
// output for the host: the counter divided by 120, with six decimals.
#pragma once

extern int CurretProgressValue;

// Adds delta to the counter and prints the new progress line.
void advanceProgress(int delta);
