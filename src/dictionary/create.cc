// Creation of the databases that the dictionary describes.
#include "dictionary/create.h"
