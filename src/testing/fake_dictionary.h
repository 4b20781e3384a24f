// A recording fake of the dictionary calls that the parser makes: the four
// record writers and the three name checks. Each write is recorded as one
// line of text, so that a test can compare everything a pass recorded
// whole. A write can be told to fail.
#ifndef TRELLIS_TESTING_FAKE_DICTIONARY_H_
#define TRELLIS_TESTING_FAKE_DICTIONARY_H_

#include <string>
#include <vector>

namespace fake_dictionary {

// The writes since the last reset, in order, as
//   "def NAME T width decimals memo=null line=L"
//   "dfile NAME line=L prior=P"
//   "df DBNAME FNAME line=L prior=P"
//   "ifile DBNAME INAME unique=U key=KEY line=L prior=P"
const std::vector<std::string>& calls();

// Forgets every recorded write and every planned failure.
void reset();

// The n-th write from now on (1 for the next one) returns 0 and records
// nothing.
void fail_write(int n);

}  // namespace fake_dictionary

#endif  // TRELLIS_TESTING_FAKE_DICTIONARY_H_
