// The parser over the real dictionary in "TMP": the example schema read
// back from the dictionary tables, and a rerun that only warns.
#include <gtest/gtest.h>

#include "dictionary/dictionary.h"
#include "parser/parser.h"
#include "parser/parser_test_util.h"
