/*
 * Passes the command line on unchanged and does nothing else itself.
 */
#include "gtk/run.hpp"

int main(int argc, char** argv) { vesk::desktop::run(argc, argv); }
