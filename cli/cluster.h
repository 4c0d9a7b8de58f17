// qorvane cluster: one trained palette over a collection of rasters, the
// same classes for the same colours in every map, labelled by as many
// processes (or machines) as the user gives it.
#pragma once

namespace qorvane {

// True when the command line's command is "cluster" (its options are its own).
bool IsClusterCommand(int argc, char** argv);
// The whole command: its exit status (0 done, 1 a map or the run failed, 2 usage).
int RunClusterCommand(int argc, char** argv);

}  // namespace qorvane
