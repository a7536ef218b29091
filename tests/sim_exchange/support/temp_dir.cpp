// The util tests' temporary folder, built into this area's binary as well.
#include "util/support/temp_dir.cpp"
