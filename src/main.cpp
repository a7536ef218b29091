/*
 * Hands the whole process to `lib::run`, which never returns.
 */
#include "lib/run.hpp"

int main() { lib::run(); }
