// The one program-wide GLOBALS record. Static storage makes it start
// zero-filled: no tasks, empty names, no token reader.
#include "parser/globals.h"

GLOBALS globals;
