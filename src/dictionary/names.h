// The name checks that the schema parser applies to the names it reads.
// Each returns 1 when the name passes, else 0; none prints a message.
#ifndef TRELLIS_DICTIONARY_NAMES_H_
#define TRELLIS_DICTIONARY_NAMES_H_

#include <cstdint>

// Non-empty; only ASCII letters, digits and "_".
std::int16_t verify_identifier(const char* name);
// As verify_identifier, with at most one "." anywhere.
std::int16_t verify_file_name(const char* name);
// A valid identifier that names a field defined in the dictionary.
std::int16_t verify_field(const char* name);

#endif  // TRELLIS_DICTIONARY_NAMES_H_
