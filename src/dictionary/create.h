// Creation of the databases that the dictionary describes.
#ifndef TRELLIS_DICTIONARY_CREATE_H_
#define TRELLIS_DICTIONARY_CREATE_H_

#include <cstdint>

#include "dictionary/dictionary.h"

std::int16_t create_database(const char* path);
std::int16_t fetch_fields(DBASE_BLOCK* dbp);
std::int16_t fetch_indexes(DBASE_BLOCK* dbp);
void free_dbp_items(DBASE_BLOCK* dbp);

#endif  // TRELLIS_DICTIONARY_CREATE_H_
