// The kill-point runner of the Make lane's file tests, built into this area's binary as well.
#include "lane_b/support/kill_points.cpp"
