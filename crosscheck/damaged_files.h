// crosscheck --damaged-files (damaged_files.cpp).
#pragma once

// Prints one line for each file of a fixed corpus of damaged image files:
// accepted, with the digest of its pixels, or refused. Returns the exit status.
int RunDamagedFiles();
