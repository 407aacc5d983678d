/*
 * Process entry: `run` does the work and supplies the exit status.
 */
#include "src/app/startup.h"

int main(int argc, char** argv) { return hv::app::run(argc, argv); }
