/*
 * Hands argc and argv to kd::run; main then returns 0 implicitly.
 */
#include "run.hpp"

int main(int argc, char** argv) { kd::run(argc, argv); }
