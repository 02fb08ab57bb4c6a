/*
 * Hands the program's arguments to app::Entry and returns its result.
 */
#include "main/Entry.hpp"

int main(int argc, char** argv) { return app::Entry(argc, argv); }
