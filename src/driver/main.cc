// The trellis executable: hands the command line to the driver.
#include "driver/driver.h"

int main(int argc, char** argv) { return trellis_main(argc, argv); }
