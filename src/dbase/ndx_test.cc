// Tests of the .NDX B-tree on raw key bytes: the tree against a sorted
// model through many splits, seeks, the unfinished-changes mark, damaged
// files, and an independent reader (Perl XBase::Index) walking our files.
#include "dbase/ndx.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "dbase/key_order.h"
#include "testing/dbase_test_util.h"

namespace dbase {
namespace {

using dbase_test::read_file;
using dbase_test::TempDir;
using dbase_test::write_file;

std::string numeric_key(double d) {
  std::string k(8, '\0');
  put_double(reinterpret_cast<unsigned char*>(&k[0]), d);
  return k;
}

double key_double(const std::string& k) {
  return get_double(reinterpret_cast<const unsigned char*>(k.data()));
}

// The model: entries in insertion (record) order, sorted stably by key, so
// equal keys stay in record order; a unique index drops later equal keys.
struct Model {
  bool numeric = false;
  bool unique = false;
  std::vector<std::pair<std::string, std::uint32_t>> entries;
  std::set<std::string> keys;

  void add(const std::string& key, std::uint32_t recno) {
    if (unique && !keys.insert(key).second) return;
    entries.emplace_back(key, recno);
  }
  bool less(const std::string& a, const std::string& b) const {
    return numeric ? key_double(a) < key_double(b) : a < b;
  }
  std::vector<std::pair<std::string, std::uint32_t>> sorted() const {
    auto s = entries;
    std::stable_sort(s.begin(), s.end(),
                     [this](const auto& x, const auto& y) { return less(x.first, y.first); });
    return s;
  }
  // The first entry in order whose key begins with `prefix` (or equals it,
  // numerically); 0 when none.
  std::uint32_t seek(const std::vector<std::pair<std::string, std::uint32_t>>& s,
                     const std::string& prefix) const {
    for (const auto& e : s) {
      if (numeric ? key_double(e.first) == key_double(prefix)
                  : e.first.compare(0, prefix.size(), prefix) == 0)
        return e.second;
    }
    return 0;
  }
};

std::vector<std::pair<std::string, std::uint32_t>> walk_all(NdxFile& ndx) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  std::string error;
  bool ok = ndx.walk(
      [&](const char* key, std::uint32_t recno) {
        out.emplace_back(std::string(key, static_cast<std::size_t>(ndx.layout().key_length)),
                         recno);
        return true;
      },
      &error);
  EXPECT_TRUE(ok) << error;
  return out;
}

int tree_depth(NdxFile& ndx, const std::string& path) {
  // Follows first children from the root to a leaf, reading the file.
  std::string bytes = read_file(path);
  auto u32 = [&](std::size_t off) {
    return get_u32(reinterpret_cast<const unsigned char*>(bytes.data() + off));
  };
  int depth = 1;
  std::uint32_t page = ndx.root();
  while (u32(page * ndx::kPageSize + 4) != 0) {
    page = u32(page * ndx::kPageSize + 4);
    ++depth;
  }
  return depth;
}

std::string random_char_key(std::mt19937& rng, int key_length, int used, const char* alphabet) {
  std::string k(static_cast<std::size_t>(key_length), ' ');
  std::size_t n = std::strlen(alphabet);
  std::uniform_int_distribution<int> len(1, used);
  int l = len(rng);
  for (int i = 0; i < l; ++i) k[static_cast<std::size_t>(i)] = alphabet[rng() % n];
  return k;
}

struct TreeCase {
  const char* name;
  int key_length;
  bool numeric;
  bool unique;
  int count;
  int used;  // characters of a key drawn at random, the rest blanks
  bool ascending;
  std::size_t cache_pages;
};

// The layout of an index on the field KEYFIELD.
NdxLayout keyfield_layout(int key_length, bool numeric, bool unique) {
  NdxLayout layout;
  layout.key_length = key_length;
  layout.numeric = numeric;
  layout.unique = unique;
  layout.expression = "KEYFIELD";
  return layout;
}

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

class NdxTreeTest : public ::testing::TestWithParam<TreeCase> {};

TEST_P(NdxTreeTest, AgreesWithModelThroughSplitsAndReopen) {
  const TreeCase& c = GetParam();
  TempDir dir;
  std::string path = dir.file("T.NDX");
  std::string error;
  auto ndx =
      NdxFile::create(path, keyfield_layout(c.key_length, c.numeric, c.unique), false, &error);
  ASSERT_TRUE(ndx) << error;
  ASSERT_TRUE(ndx->set_cache_pages(c.cache_pages, &error)) << error;

  Model model;
  model.numeric = c.numeric;
  model.unique = c.unique;
  std::mt19937 rng(1234u + static_cast<unsigned>(c.count));
  for (int i = 1; i <= c.count; ++i) {
    std::string key;
    if (c.numeric) {
      double d =
          c.ascending ? i / 4.0 : static_cast<double>(static_cast<int>(rng() % 2000) - 1000) / 4.0;
      key = numeric_key(d);
    } else if (c.ascending) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%08d", i);
      key = std::string(buf) + std::string(static_cast<std::size_t>(c.key_length) - 8, ' ');
    } else {
      key = random_char_key(rng, c.key_length, c.used, "ABab 0z");
    }
    ASSERT_TRUE(ndx->insert(key.data(), static_cast<std::uint32_t>(i), &error)) << error;
    model.add(key, static_cast<std::uint32_t>(i));
    ASSERT_LE(ndx->cached_pages(), std::max<std::size_t>(c.cache_pages, 8));
  }
  auto expected = model.sorted();
  EXPECT_EQ(walk_all(*ndx), expected);
  ASSERT_TRUE(ndx->flush(&error)) << error;
  std::uint32_t pages = ndx->page_count();
  EXPECT_GE(tree_depth(*ndx, path), 3) << "too few keys to reach several levels";
  ndx.reset();

  // The file on disk alone holds the tree: reopened, it is checked, walks
  // the same and has the size its header gives.
  ndx = NdxFile::open(path, &error);
  ASSERT_TRUE(ndx) << error;
  EXPECT_FALSE(ndx->opened_marked());
  EXPECT_EQ(ndx->page_count(), pages);
  EXPECT_EQ(read_file(path).size(), pages * ndx::kPageSize);
  EXPECT_EQ(walk_all(*ndx), expected);

  // Seeks: keys present, prefixes, keys absent.
  std::vector<std::string> probes;
  for (int i = 0; i < 300; ++i) {
    const std::string& k = expected[rng() % expected.size()].first;
    if (c.numeric) {
      probes.push_back(k);
      probes.push_back(numeric_key(key_double(k) + 0.1));
    } else {
      probes.push_back(k);
      probes.push_back(k.substr(0, 1 + rng() % k.size()));
      probes.push_back(random_char_key(rng, 1 + static_cast<int>(rng() % 3), 3, "ABZab!~"));
    }
  }
  for (const std::string& p : probes) {
    std::uint32_t recno = 0;
    int r = ndx->seek(p.data(), static_cast<int>(p.size()), &recno, &error);
    ASSERT_GE(r, 0) << error;
    std::uint32_t want = model.seek(expected, p);
    EXPECT_EQ(r == 1 ? recno : 0u, want) << "probe '" << p << "'";
  }

  // contains() finds every entry and misses record numbers not indexed.
  for (int i = 0; i < 100; ++i) {
    const auto& e = expected[rng() % expected.size()];
    EXPECT_EQ(ndx->contains(e.first.data(), e.second, &error), 1);
    if (!c.unique) {
      EXPECT_EQ(ndx->contains(e.first.data(), e.second + 1000000, &error), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, NdxTreeTest,
                         ::testing::Values(
                             // Short keys from a small alphabet: many equal keys across pages.
                             TreeCase{"ShortNonUnique", 4, false, false, 6000, 4, false, 8192},
                             TreeCase{"ShortUnique", 6, false, true, 6000, 6, false, 8192},
                             // The longest keys: 4 per page, so many levels.
                             TreeCase{"LongKeys", 100, false, false, 1500, 3, false, 8192},
                             TreeCase{"AscendingAppends", 18, false, false, 20000, 0, true, 8192},
                             TreeCase{"Numeric", 8, true, false, 5000, 0, false, 8192},
                             TreeCase{"NumericUniqueAscending", 8, true, true, 5000, 0, true, 8192},
                             // A cache far smaller than the tree: pages go to disk and back.
                             TreeCase{"TinyCache", 20, false, false, 8000, 6, false, 8}),
                         [](const ::testing::TestParamInfo<TreeCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(NdxFileTest, EmptyIndexIsHeaderAndEmptyRootLeaf) {
  TempDir dir;
  std::string path = dir.file("E.NDX");
  NdxLayout layout;
  layout.key_length = 18;
  layout.unique = true;
  layout.expression = "DNAME+FNAME";
  std::string error;
  ASSERT_TRUE(NdxFile::create(path, layout, false, &error)) << error;
  std::string b = read_file(path);
  ASSERT_EQ(b.size(), 1024u);
  auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  EXPECT_EQ(u8(0), 1);    // root
  EXPECT_EQ(u8(4), 2);    // pages
  EXPECT_EQ(u8(12), 18);  // key length
  EXPECT_EQ(u8(14), 504 / 28);
  EXPECT_EQ(u8(16), 0);   // character
  EXPECT_EQ(u8(18), 28);  // 8 + 20
  EXPECT_EQ(u8(23), 1);   // unique
  EXPECT_EQ(b.substr(24, 12), std::string("DNAME+FNAME\0", 12));
  for (std::size_t i : {8u, 9u, 10u, 11u, 13u, 15u, 17u, 19u, 20u, 21u, 22u})
    EXPECT_EQ(u8(i), 0) << i;
  EXPECT_EQ(b.substr(36), std::string(1024 - 36, '\0'));

  auto ndx = NdxFile::open(path, &error);
  ASSERT_TRUE(ndx) << error;
  EXPECT_TRUE(walk_all(*ndx).empty());
  std::uint32_t recno = 0;
  EXPECT_EQ(ndx->seek("A", 1, &recno, &error), 0);
  EXPECT_EQ(read_file(path), b);  // opening and seeking write nothing
}

TEST(NdxFileTest, CreateRefusesExistingFileAndBadLayouts) {
  TempDir dir;
  std::string path = dir.file("X.NDX");
  write_file(path, "keep");
  NdxLayout layout;
  layout.key_length = 10;
  layout.expression = "NAME";
  std::string error;
  EXPECT_FALSE(NdxFile::create(path, layout, false, &error));
  EXPECT_EQ(read_file(path), "keep");

  struct Bad {
    int key_length;
    bool numeric;
    std::string expression;
    const char* cause;
  } bad[] = {
      {0, false, "A", "key length 0"},
      {101, false, "A", "key length 101"},
      {10, true, "A", "numeric keys are 8 bytes"},
      {10, false, "", "does not fit"},
      {10, false, std::string(488, 'A'), "does not fit"},
  };
  for (const Bad& b : bad) {
    NdxLayout s;
    s.key_length = b.key_length;
    s.numeric = b.numeric;
    s.expression = b.expression;
    EXPECT_FALSE(NdxFile::create(dir.file("NEW.NDX"), s, false, &error));
    EXPECT_NE(error.find(b.cause), std::string::npos) << error;
    EXPECT_FALSE(file_exists(dir.file("NEW.NDX")));
  }
}

// Entries for records beyond a limit (a table cut short) are passed over,
// and an empty text matches the first key.
TEST(NdxFileTest, SeekSkipsRecordsAboveTheLimit) {
  TempDir dir;
  NdxLayout layout;
  layout.key_length = 3;
  layout.expression = "CODE";
  std::string error;
  auto ndx = NdxFile::create(dir.file("S.NDX"), layout, false, &error);
  ASSERT_TRUE(ndx) << error;
  for (auto [key, recno] :
       {std::pair<const char*, int>{"ABC", 9}, {"ABD", 2}, {"ABD", 7}, {"ZZZ", 1}})
    ASSERT_TRUE(ndx->insert(key, static_cast<std::uint32_t>(recno), &error)) << error;
  struct Case {
    const char* key;
    std::uint32_t limit;
    std::uint32_t recno;  // 0: not found
  } cases[] = {{"AB", 100, 9}, {"AB", 8, 2}, {"ABC", 8, 0},
               {"", 100, 9},   {"", 1, 1},   {"ABD", 1, 0}};
  for (const Case& c : cases) {
    std::uint32_t recno = 0;
    int r = ndx->seek(c.key, static_cast<int>(std::strlen(c.key)), &recno, &error, c.limit);
    EXPECT_EQ(r == 1 ? recno : 0u, c.recno) << c.key << " " << c.limit;
  }
  EXPECT_EQ(ndx->max_recno(), 9u);
}

// The mark is on disk from the first change until the flush; an index closed
// without a flush keeps it, and is opened without its tree being trusted.
TEST(NdxFileTest, UnfinishedChangesMark) {
  TempDir dir;
  std::string path = dir.file("M.NDX");
  NdxLayout layout;
  layout.key_length = 5;
  layout.expression = "STR(PRIOR,5,0)";
  std::string error;
  auto mark = [&] { return read_file(path).substr(8, 4); };
  {
    auto ndx = NdxFile::create(path, layout, false, &error);
    ASSERT_TRUE(ndx) << error;
    EXPECT_EQ(mark(), std::string(4, '\0'));
    const std::string one = "    1", two = "    2";
    ASSERT_TRUE(ndx->insert(one.data(), 1, &error)) << error;
    EXPECT_NE(mark(), std::string(4, '\0'));
    ASSERT_TRUE(ndx->flush(&error)) << error;
    EXPECT_EQ(mark(), std::string(4, '\0'));
    ASSERT_TRUE(ndx->insert(two.data(), 2, &error)) << error;
  }  // closed without a flush
  EXPECT_NE(mark(), std::string(4, '\0'));
  auto ndx = NdxFile::open(path, &error);
  ASSERT_TRUE(ndx) << error;
  EXPECT_TRUE(ndx->opened_marked());
}

TEST(NdxFileTest, FailedWriteLeavesTheMarkAndRefusesFurtherWork) {
  TempDir dir;
  std::string path = dir.file("F.NDX");
  NdxLayout layout;
  layout.key_length = 30;
  layout.expression = "NAME";
  std::string error;
  auto ndx = NdxFile::create(path, layout, false, &error);
  ASSERT_TRUE(ndx) << error;
  ASSERT_TRUE(ndx->set_cache_pages(8, &error));
  std::string key(30, 'K');
  // Enough keys that pages are evicted, then the flush's second write fails.
  for (int i = 1; i <= 400; ++i) ASSERT_TRUE(ndx->insert(key.data(), i, &error)) << error;
  set_write_fault(2, FaultKind::kFail);
  EXPECT_FALSE(ndx->flush(&error));
  set_write_fault(0, FaultKind::kFail);
  EXPECT_EQ(error, "write: injected fault");
  EXPECT_FALSE(ndx->insert(key.data(), 401, &error));
  EXPECT_FALSE(ndx->flush(&error));
  ndx.reset();
  ndx = NdxFile::open(path, &error);
  ASSERT_TRUE(ndx) << error;
  EXPECT_TRUE(ndx->opened_marked());
}

// Keys that ascend within many runs at once, as the dictionary's keys do
// per datafile (datafile name, then its positions in order, the datafiles
// in turn): the tree agrees with the model and its pages end up nearly
// full, where splitting each run's next page in half would leave them half
// empty (twice the pages, and a cache too small for the index sooner).
TEST(NdxFileTest, InterleavedAscendingRunsFillPages) {
  for (int runs : {1, 7, 50}) {
    SCOPED_TRACE("runs " + std::to_string(runs));
    TempDir dir;
    std::string path = dir.file("RUNS.NDX");
    NdxLayout layout;
    layout.key_length = 13;
    layout.expression = "DNAME+STR(PRIOR,5,0)";
    std::string error;
    auto ndx = NdxFile::create(path, layout, false, &error);
    ASSERT_TRUE(ndx) << error;
    Model model;
    const int count = 20000;
    for (int i = 1; i <= count; ++i) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "DF%-6d%5d", i % runs, i);
      ASSERT_TRUE(ndx->insert(buf, static_cast<std::uint32_t>(i), &error)) << error;
      model.add(buf, static_cast<std::uint32_t>(i));
    }
    auto expected = model.sorted();
    EXPECT_EQ(walk_all(*ndx), expected);
    ASSERT_TRUE(ndx->flush(&error)) << error;
    int per_page = ndx::keys_per_page_for(13);
    std::uint32_t full = static_cast<std::uint32_t>((count + per_page - 1) / per_page);
    // Leaves nearly full; interior pages, a twentieth of them, may be half full.
    EXPECT_LE(ndx->page_count(), full + full / 8 + static_cast<std::uint32_t>(2 * runs) + 2)
        << "leaves of at least " << per_page << " keys expected";
    ndx.reset();
    ndx = NdxFile::open(path, &error);  // checks order and interior keys
    ASSERT_TRUE(ndx) << error;
    EXPECT_EQ(walk_all(*ndx), expected);
    for (std::size_t i = 0; i < expected.size(); i += 97) {
      std::uint32_t recno = 0;
      ASSERT_EQ(ndx->seek(expected[i].first.data(), 13, &recno, &error), 1) << error;
      EXPECT_EQ(recno, expected[i].second);
    }
  }
}

// A key's copy in line takes exactly its bytes, at every length a key can
// have, whatever lies around them.
TEST(KeyOrderTest, KeyCopiesTakeExactlyTheirBytes) {
  for (std::size_t length = 1; length <= ndx::kMaxKeyLength; ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    unsigned char from[ndx::kMaxKeyLength + 16];
    unsigned char to[ndx::kMaxKeyLength + 16];
    for (std::size_t i = 0; i < sizeof from; ++i) from[i] = static_cast<unsigned char>(i * 7 + 1);
    std::memset(to, 0xEE, sizeof to);
    copy_key_bytes(to + 8, from + 8, length);
    for (std::size_t i = 0; i < sizeof to; ++i) {
      const bool inside = i >= 8 && i < 8 + length;
      ASSERT_EQ(to[i], inside ? from[i] : 0xEE) << "byte " << i;
    }
  }
}

// The comparison in line orders keys as memcmp does, at every length a key
// can have and wherever the first difference lies (or none), with bytes
// either side of the sign bit.
TEST(KeyOrderTest, ComparisonsAgreeWithMemcmp) {
  auto sign = [](int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); };
  unsigned char a[ndx::kMaxKeyLength], b[ndx::kMaxKeyLength];
  for (int length = 1; length <= ndx::kMaxKeyLength; ++length) {
    for (int at = 0; at <= length; ++at) {  // `length`: no difference
      for (const auto& [x, y] : {std::pair<int, int>{0x41, 0x42},
                                 {0x42, 0x41},
                                 {0x7F, 0x80},
                                 {0xFF, 0x00},
                                 {0x00, 0x01}}) {
        for (int i = 0; i < length; ++i) a[i] = b[i] = static_cast<unsigned char>(0x30 + i % 50);
        if (at < length) {
          a[at] = static_cast<unsigned char>(x);
          b[at] = static_cast<unsigned char>(y);
          // Bytes after the first difference that order the other way.
          for (int i = at + 1; i < length; ++i) {
            a[i] = static_cast<unsigned char>(y);
            b[i] = static_cast<unsigned char>(x);
          }
        }
        const auto len = static_cast<std::size_t>(length);
        ASSERT_EQ(compare_key_bytes(a, b, length), sign(std::memcmp(a, b, len)))
            << "length " << length << ", first difference at " << at;
        ASSERT_EQ(compare_key_bytes(b, a, length), sign(std::memcmp(b, a, len)))
            << "length " << length << ", first difference at " << at;
      }
    }
  }
}

// An append to a full leaf leaves the leaf's bytes as they were and puts
// the new entry alone in a new right leaf under a new root, whose key is
// the left leaf's last: the split that fills pages when keys ascend. The
// same with each key sought and prepared first, as the dictionary appends.
TEST(NdxFileTest, AnAppendToAFullLeafStartsARightLeafOfItsOwn) {
  for (int key_length : {1, 13, 18, 100}) {
    for (bool sought : {false, true}) {
      SCOPED_TRACE("key length " + std::to_string(key_length) + (sought ? ", sought" : ""));
      TempDir dir;
      const std::string path = dir.file("APPEND.NDX");
      std::string error;
      auto ndx = NdxFile::create(path, keyfield_layout(key_length, false, false), false, &error);
      ASSERT_TRUE(ndx) << error;
      const int per_page = ndx::keys_per_page_for(key_length);
      const std::size_t es = static_cast<std::size_t>(ndx::entry_size_for(key_length));
      auto key_of = [&](int i) {
        std::string k(static_cast<std::size_t>(key_length), ' ');
        for (int at = key_length - 1, v = i; at >= 0 && v > 0; --at, v /= 10)
          k[static_cast<std::size_t>(at)] = static_cast<char>('0' + v % 10);
        if (key_length == 1) k[0] = static_cast<char>('A' + i);
        return k;
      };
      auto add = [&](int i) {
        const std::string k = key_of(i);
        const auto recno = static_cast<std::uint32_t>(i);
        if (sought) {
          std::uint32_t found = 0;
          ASSERT_EQ(ndx->seek(k.data(), key_length, &found, &error), 0) << error;
          ASSERT_TRUE(ndx->prepare_insert(k.data(), recno, &error)) << error;
        }
        ASSERT_TRUE(ndx->insert(k.data(), recno, &error)) << error;
      };
      for (int i = 1; i <= per_page; ++i) add(i);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(ndx->flush(&error)) << error;
      const std::string full_leaf = read_file(path).substr(ndx::kPageSize, ndx::kPageSize);
      add(per_page + 1);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(ndx->flush(&error)) << error;
      const std::string b = read_file(path);
      ASSERT_EQ(b.size(), 4 * ndx::kPageSize);
      auto u32 = [&](std::size_t at) {
        return get_u32(reinterpret_cast<const unsigned char*>(b.data() + at));
      };
      EXPECT_EQ(u32(ndx::kHdrRoot), 3u);
      EXPECT_EQ(u32(ndx::kHdrPageCount), 4u);
      EXPECT_EQ(b.substr(ndx::kPageSize, ndx::kPageSize), full_leaf);
      // The right leaf: one entry (no child, the record, the key, zero
      // padding), then zeros.
      std::string right(ndx::kPageSize, '\0');
      put_u32(reinterpret_cast<unsigned char*>(&right[ndx::kNodeCount]), 1);
      put_u32(reinterpret_cast<unsigned char*>(&right[ndx::kNodeEntries + ndx::kEntryRecno]),
              static_cast<std::uint32_t>(per_page + 1));
      right.replace(ndx::kNodeEntries + ndx::kEntryKey, static_cast<std::size_t>(key_length),
                    key_of(per_page + 1));
      EXPECT_EQ(b.substr(2 * ndx::kPageSize, ndx::kPageSize), right);
      // The root: the left leaf under its last key, then the right leaf.
      std::string root(ndx::kPageSize, '\0');
      put_u32(reinterpret_cast<unsigned char*>(&root[ndx::kNodeCount]), 1);
      put_u32(reinterpret_cast<unsigned char*>(&root[ndx::kNodeEntries + ndx::kEntryChild]), 1);
      root.replace(ndx::kNodeEntries + ndx::kEntryKey, static_cast<std::size_t>(key_length),
                   key_of(per_page));
      put_u32(reinterpret_cast<unsigned char*>(&root[ndx::kNodeEntries + es + ndx::kEntryChild]),
              2);
      EXPECT_EQ(b.substr(3 * ndx::kPageSize, ndx::kPageSize), root);
    }
  }
}

// An insert follows the path of the last descent (a seek of its key, its
// prepare_insert) when nothing changed since. Whatever came before it, an
// insert must land where a plain one does: the files built with and
// without the searches before each insert are the same, byte for byte.
struct FollowCase {
  const char* name;
  int key_length;
  bool numeric;
  bool unique;
  int runs;  // interleaved ascending runs of keys; 0: random keys with repeats
  std::size_t cache_pages;
};

TEST(NdxFileTest, InsertsAfterSeeksAndPreparesLandAsPlainInserts) {
  const FollowCase cases[] = {
      {"RandomRepeats", 5, false, false, 0, 8192},
      {"RandomUnique", 5, false, true, 0, 8192},
      {"InterleavedRuns", 13, false, false, 9, 8192},
      {"OneAscendingRun", 18, false, false, 1, 8192},
      {"TinyCacheRuns", 13, false, false, 5, 8},
      {"TinyCacheRandom", 20, false, false, 0, 8},
      {"TinyCacheOneRun", 18, false, false, 1, 8},
      {"Numeric", 8, true, false, 0, 8192},
  };
  for (const FollowCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const NdxLayout layout = keyfield_layout(c.key_length, c.numeric, c.unique);
    std::string error;
    auto plain = NdxFile::create(dir.file("PLAIN.NDX"), layout, false, &error);
    auto searched = NdxFile::create(dir.file("SEARCHED.NDX"), layout, false, &error);
    ASSERT_TRUE(plain && searched) << error;
    ASSERT_TRUE(plain->set_cache_pages(c.cache_pages, &error)) << error;
    ASSERT_TRUE(searched->set_cache_pages(c.cache_pages, &error)) << error;
    std::mt19937 rng(99);
    std::vector<std::string> keys;
    // What `searched` holds, for the answers its seeks must give: the first
    // entry whose key begins with the probe (equals it, for numbers).
    std::multimap<std::string, std::uint32_t> held;
    std::multimap<double, std::uint32_t> held_numbers;
    auto expect_seek = [&](const std::string& key, int length) {
      std::uint32_t want = 0;
      if (c.numeric) {
        auto it = held_numbers.lower_bound(key_double(key));
        if (it != held_numbers.end() && it->first == key_double(key)) want = it->second;
      } else {
        const std::string prefix = key.substr(0, static_cast<std::size_t>(length));
        auto it = held.lower_bound(prefix);
        if (it != held.end() && it->first.compare(0, prefix.size(), prefix) == 0) want = it->second;
      }
      std::uint32_t found = 0;
      const int r = searched->seek(key.data(), length, &found, &error);
      ASSERT_GE(r, 0) << error;
      ASSERT_EQ(r == 1 ? found : 0u, want) << "seek of \"" << key.substr(0, length) << "\"";
    };
    for (int i = 1; i <= 6000; ++i) {
      std::string key;
      if (c.numeric) {
        key = numeric_key(static_cast<double>(static_cast<int>(rng() % 3000)) / 4.0);
      } else if (c.runs > 0) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "R%-7d%05d", i % c.runs, i);
        key = std::string(buf).substr(0, static_cast<std::size_t>(c.key_length));
        key.resize(static_cast<std::size_t>(c.key_length), ' ');
      } else {
        key = random_char_key(rng, c.key_length, 3, "ABCab z");
      }
      keys.push_back(key);
      const auto recno = static_cast<std::uint32_t>(i);
      ASSERT_TRUE(plain->insert(key.data(), recno, &error)) << error;

      const std::string& other = keys[rng() % keys.size()];
      switch (rng() % 8) {
        case 0:  // the dictionary's way: seek, prepare, insert
          expect_seek(key, c.key_length);
          ASSERT_TRUE(searched->prepare_insert(key.data(), recno, &error)) << error;
          break;
        case 1:  // seek of the key alone
          expect_seek(key, c.key_length);
          break;
        case 2:  // seek of its first bytes, then prepare
          expect_seek(key, 1 + static_cast<int>(rng() % 3));
          ASSERT_TRUE(searched->prepare_insert(key.data(), recno, &error)) << error;
          break;
        case 3:  // a seek of the key, then of another
          expect_seek(key, c.key_length);
          expect_seek(other, c.key_length);
          break;
        case 4:  // prepared for another record number, then for this one
          ASSERT_TRUE(searched->prepare_insert(key.data(), recno + 1, &error)) << error;
          ASSERT_TRUE(searched->prepare_insert(key.data(), recno, &error)) << error;
          break;
        case 5:  // prepared for another key
          ASSERT_TRUE(searched->prepare_insert(other.data(), recno, &error)) << error;
          break;
        case 6:  // prepared, then a seek of another key before the insert
          ASSERT_TRUE(searched->prepare_insert(key.data(), recno, &error)) << error;
          expect_seek(other, c.key_length);
          break;
        default: {  // another key prepared from the key's own buffer, then the key
          const std::string kept = key;
          key = other;  // the same length: the same buffer
          ASSERT_TRUE(searched->prepare_insert(key.data(), recno, &error)) << error;
          key = kept;
          ASSERT_TRUE(searched->prepare_insert(key.data(), recno, &error)) << error;
          break;
        }
      }
      if (HasFatalFailure()) return;
      ASSERT_TRUE(searched->insert(key.data(), recno, &error)) << error;
      if (c.numeric) {
        if (!c.unique || held_numbers.count(key_double(key)) == 0)
          held_numbers.emplace(key_double(key), recno);
      } else if (!c.unique || held.count(key) == 0) {
        held.emplace(key, recno);
      }
    }
    EXPECT_EQ(walk_all(*searched), walk_all(*plain));
    ASSERT_TRUE(plain->flush(&error) && searched->flush(&error)) << error;
    EXPECT_EQ(read_file(dir.file("SEARCHED.NDX")), read_file(dir.file("PLAIN.NDX")));
  }
}

// A preparation makes its insert ready to append to the kept leaf, to be
// done without tests of its own. What may come between the two is met: a
// flush (the insert sets the mark again), a flush whose write fails (the
// insert, and every seek and preparation after it, refuse), a change of
// the cache's size (the insert lands as a plain one).
TEST(NdxFileTest, WhatComesBetweenAPreparationAndItsInsertIsMet) {
  enum class Between { kFlush, kFailedFlush, kSmallerCache, kLargerCache };
  const struct {
    const char* name;
    Between between;
  } cases[] = {{"Flush", Between::kFlush},
               {"FailedFlush", Between::kFailedFlush},
               {"SmallerCache", Between::kSmallerCache},
               {"LargerCache", Between::kLargerCache}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("SEARCHED.NDX");
    const NdxLayout layout = keyfield_layout(13, false, false);
    std::string error;
    auto plain = NdxFile::create(dir.file("PLAIN.NDX"), layout, false, &error);
    auto searched = NdxFile::create(path, layout, false, &error);
    ASSERT_TRUE(plain && searched) << error;
    ASSERT_TRUE(searched->set_cache_pages(c.between == Between::kLargerCache ? 8 : 8192, &error));
    auto mark = [&] { return read_file(path).substr(8, 4); };
    bool refused = false;
    for (int i = 1; i <= 600 && !refused; ++i) {
      char key[32];
      std::snprintf(key, sizeof key, "K%08d    ", i);
      const auto recno = static_cast<std::uint32_t>(i);
      ASSERT_TRUE(plain->insert(key, recno, &error)) << error;
      std::uint32_t found = 0;
      ASSERT_EQ(searched->seek(key, 13, &found, &error), 0) << error;
      ASSERT_TRUE(searched->prepare_insert(key, recno, &error)) << error;
      // Every hundred keys, the leaf taken has room (a leaf splits every
      // 21 keys), and from the second on it lies below the root.
      if (i % 100 != 10) {
        ASSERT_TRUE(searched->insert(key, recno, &error)) << error;
        continue;
      }
      switch (c.between) {
        case Between::kFlush:
          ASSERT_TRUE(searched->flush(&error)) << error;
          ASSERT_EQ(mark(), std::string(4, '\0'));
          ASSERT_TRUE(searched->insert(key, recno, &error)) << error;
          EXPECT_NE(mark(), std::string(4, '\0')) << "an insert after a flush left no mark";
          break;
        case Between::kFailedFlush:
          set_write_fault(1, FaultKind::kFail);
          EXPECT_FALSE(searched->flush(&error));
          set_write_fault(0, FaultKind::kFail);
          EXPECT_FALSE(searched->insert(key, recno, &error));
          EXPECT_EQ(error, "an earlier write to the index failed");
          error.clear();
          EXPECT_EQ(searched->seek(key, 13, &found, &error), -1);
          EXPECT_EQ(error, "an earlier write to the index failed");
          error.clear();
          EXPECT_FALSE(searched->prepare_insert(key, recno + 1, &error));
          EXPECT_EQ(error, "an earlier write to the index failed");
          refused = true;
          break;
        case Between::kSmallerCache:
        case Between::kLargerCache:
          ASSERT_TRUE(
              searched->set_cache_pages(c.between == Between::kSmallerCache ? 8 : 8192, &error))
              << error;
          ASSERT_TRUE(searched->insert(key, recno, &error)) << error;
          break;
      }
    }
    if (refused) continue;
    EXPECT_EQ(walk_all(*searched), walk_all(*plain));
    ASSERT_TRUE(plain->flush(&error) && searched->flush(&error)) << error;
    EXPECT_EQ(read_file(path), read_file(dir.file("PLAIN.NDX")));
  }
}

// Seeks in runs, as the dictionary makes them (a datafile's entries one
// after another, by whole keys and by the datafile's name alone), forward
// and backward, with absent keys between and with limits on the record
// number, land where the model says.
TEST(NdxFileTest, SeeksInRunsAgreeWithTheModel) {
  struct SeekCase {
    const char* name;
    std::size_t cache_pages;
  };
  const SeekCase cases[] = {{"FullCache", 8192}, {"TinyCache", 8}};
  for (const SeekCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string error;
    auto ndx =
        NdxFile::create(dir.file("RUNS.NDX"), keyfield_layout(13, false, false), false, &error);
    ASSERT_TRUE(ndx) << error;
    ASSERT_TRUE(ndx->set_cache_pages(c.cache_pages, &error)) << error;
    // 150 names of 8 bytes with 1 to 24 entries each, appended name by name
    // in an order that is not the keys' own; every seventh entry twice.
    Model model;
    std::uint32_t recno = 0;
    for (int d = 0; d < 150; ++d) {
      char name[16];
      std::snprintf(name, sizeof name, "D%07d", (d * 61) % 150);
      for (int i = 1; i <= 1 + (d * 7) % 24; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "%s%5d", name, i);
        for (int copy = 0; copy < (i % 7 == 0 ? 2 : 1); ++copy) {
          ASSERT_TRUE(ndx->insert(key, ++recno, &error)) << error;
          model.add(key, recno);
        }
      }
    }
    const auto sorted = model.sorted();
    // The first entry in order that begins with the probe and whose
    // record is not above the limit.
    using Probe = std::pair<std::string, std::uint32_t>;
    auto expect = [&](const Probe& probe) {
      const std::string& key = probe.first;
      auto it = std::lower_bound(sorted.begin(), sorted.end(), key,
                                 [](const std::pair<std::string, std::uint32_t>& e,
                                    const std::string& p) { return e.first < p; });
      std::uint32_t want = 0;
      for (; it != sorted.end() && it->first.compare(0, key.size(), key) == 0; ++it) {
        if (it->second <= probe.second) {
          want = it->second;
          break;
        }
      }
      std::uint32_t found = 0;
      const int r =
          ndx->seek(key.data(), static_cast<int>(key.size()), &found, &error, probe.second);
      ASSERT_GE(r, 0) << error;
      ASSERT_EQ(r == 1 ? found : 0u, want)
          << "seek of \"" << key << "\" up to record " << probe.second;
    };
    std::vector<Probe> probes;
    for (const auto& e : sorted) {
      probes.emplace_back(e.first, UINT32_MAX);                      // present
      probes.emplace_back(e.first.substr(0, 8), UINT32_MAX);         // the name alone
      probes.emplace_back(e.first.substr(0, 12) + "~", UINT32_MAX);  // absent, after it
      probes.emplace_back(e.first.substr(0, 8) + "    ",
                          UINT32_MAX);  // absent, before the name's first
      // Up to a record: a whole key's earlier copy or none, and the names
      // that share seven bytes, whose records are not in key order, so that
      // the seek passes over entries (and leaves) above the limit.
      probes.emplace_back(e.first, e.second - 1);
      probes.emplace_back(e.first.substr(0, 7), e.second);
    }
    for (const Probe& p : probes) {
      expect(p);
      if (HasFatalFailure()) return;
    }
    for (auto it = probes.rbegin(); it != probes.rend(); ++it) {
      expect(*it);
      if (HasFatalFailure()) return;
    }
  }
}

// Keys appended in order, each sought and prepared first (the dictionary's
// way), split leaf after leaf; after each append one probe is sought at
// once along the path the append left (or carried over to a new leaf), and
// must land where the model says: the key just appended, those before it
// (in the leaf left of a new one), absent keys between them, prefixes that
// begin in earlier leaves, a limit on the record number, the first key.
// Then a last key appended after the probe goes where a plain insert puts
// it (the files are the same).
TEST(NdxFileTest, SeeksRightAfterAppendsLandWhereTheModelSays) {
  struct Probe {
    const char* name;
    int back;    // the key this many appends back (keys ascend by two)
    int offset;  // added to its number: odd, an absent key
    int length;  // bytes sought, 0: the whole key
    bool limit;  // up to the record before the key's own
  };
  const Probe probes[] = {
      {"Newest", 0, 0, 0, false},        {"OneBack", 1, 0, 0, false},
      {"TwoBack", 2, 0, 0, false},       {"AbsentBetween", 1, 1, 0, false},
      {"AbsentBefore", 2, -1, 0, false}, {"AbsentAfter", 0, 1, 0, false},
      {"Prefix", 0, 0, 5, false},        {"NewestLimited", 0, 0, 0, true},
      {"First", 100000, 0, 0, false},
  };
  for (std::size_t cache_pages : {std::size_t{8192}, std::size_t{8}}) {
    for (const Probe& probe : probes) {
      SCOPED_TRACE(std::string(probe.name) + " cache " + std::to_string(cache_pages));
      TempDir dir;
      const NdxLayout layout = keyfield_layout(8, false, false);
      std::string error;
      auto ndx = NdxFile::create(dir.file("SOUGHT.NDX"), layout, false, &error);
      auto plain = NdxFile::create(dir.file("PLAIN.NDX"), layout, false, &error);
      ASSERT_TRUE(ndx && plain) << error;
      ASSERT_TRUE(ndx->set_cache_pages(cache_pages, &error)) << error;
      ASSERT_TRUE(plain->set_cache_pages(cache_pages, &error)) << error;
      auto key_of = [](int number) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "K%07d", number);
        return std::string(buf);
      };
      std::map<std::string, std::uint32_t> held;
      for (int i = 1; i <= 700; ++i) {
        const std::string key = key_of(2 * i);
        const auto recno = static_cast<std::uint32_t>(i);
        std::uint32_t found = 0;
        ASSERT_EQ(ndx->seek(key.data(), 8, &found, &error), 0) << error;
        ASSERT_TRUE(ndx->prepare_insert(key.data(), recno, &error)) << error;
        ASSERT_TRUE(ndx->insert(key.data(), recno, &error)) << error;
        ASSERT_TRUE(plain->insert(key.data(), recno, &error)) << error;
        held.emplace(key, recno);

        const int number = 2 * std::max(1, i - probe.back) + probe.offset;
        const std::string sought = key_of(number);
        const int length = probe.length > 0 ? probe.length : 8;
        const std::string prefix = sought.substr(0, static_cast<std::size_t>(length));
        const std::uint32_t limit = probe.limit ? recno - 1 : UINT32_MAX;
        std::uint32_t want = 0;
        auto it = held.lower_bound(prefix);
        if (it != held.end() && it->first.compare(0, prefix.size(), prefix) == 0 &&
            it->second <= limit)
          want = it->second;
        found = 0;
        const int r = ndx->seek(sought.data(), length, &found, &error, limit);
        ASSERT_GE(r, 0) << error;
        ASSERT_EQ(r == 1 ? found : 0u, want) << "seek of \"" << prefix << "\" after " << key;
      }
      ASSERT_GT(ndx->page_count(), 20u);
      // One more key, placed by the path the last probe left.
      const std::string last = key_of(2 * 700 + 2);
      ASSERT_TRUE(ndx->prepare_insert(last.data(), 701, &error)) << error;
      ASSERT_TRUE(ndx->insert(last.data(), 701, &error)) << error;
      ASSERT_TRUE(plain->insert(last.data(), 701, &error)) << error;
      ASSERT_TRUE(ndx->flush(&error) && plain->flush(&error)) << error;
      EXPECT_EQ(read_file(dir.file("SOUGHT.NDX")), read_file(dir.file("PLAIN.NDX")));
    }
  }
}

// A seek of a key's first bytes, along the path the seek before it kept,
// that meets an equal entry for a record above the limit moves on to the
// entries after it in the same leaf.
TEST(NdxFileTest, PrefixSeekAlongTheKeptPathPassesRecordsAboveTheLimit) {
  TempDir dir;
  NdxLayout layout;
  layout.key_length = 2;
  layout.expression = "CODE";
  std::string error;
  auto ndx = NdxFile::create(dir.file("P.NDX"), layout, false, &error);
  ASSERT_TRUE(ndx) << error;
  // Many keys below "B" (several leaves), then "B2" for record 3 and "B1"
  // for a later record: in index order "B1" (150) comes before "B2" (3).
  for (std::uint32_t recno = 1; recno <= 151; ++recno) {
    std::string key = {'A', static_cast<char>('0' + recno % 40)};
    if (recno == 3) key = "B2";
    if (recno == 150) key = "B1";
    if (recno == 151) key = "C9";
    ASSERT_TRUE(ndx->insert(key.data(), recno, &error)) << error;
  }
  ASSERT_GT(ndx->page_count(), 3u);
  struct Case {
    const char* before;  // the whole key sought first
    const char* key;
    std::uint32_t limit;
    std::uint32_t recno;  // 0: not found
  } cases[] = {{"B1", "B", 100, 3}, {"B1", "B", 200, 150}, {"B1", "B", 2, 0},
               {"C9", "B", 100, 3}, {"B2", "B1", 100, 0},  {"A5", "B", 10, 3}};
  for (const Case& c : cases) {
    std::uint32_t recno = 0;
    ASSERT_GE(ndx->seek(c.before, 2, &recno, &error), 0) << error;
    recno = 0;
    const int r = ndx->seek(c.key, static_cast<int>(std::strlen(c.key)), &recno, &error, c.limit);
    ASSERT_GE(r, 0) << error;
    EXPECT_EQ(r == 1 ? recno : 0u, c.recno) << c.before << " then " << c.key << " " << c.limit;
  }
}

// A seek whose key is past the kept path's leaf starts from the deepest
// page of the path that holds keys on both sides of it. One of a prefix
// whose entries' records descend in key order, with a limit on the record,
// passes over many leaves from there, past that page's own: in a tree of
// four levels, after a seek of each key before, it lands where the model
// says.
TEST(NdxFileTest, PrefixSeeksPastTheKeptLeafPassOverManyLeaves) {
  TempDir dir;
  std::string error;
  auto ndx =
      NdxFile::create(dir.file("DEEP.NDX"), keyfield_layout(40, false, false), false, &error);
  ASSERT_TRUE(ndx) << error;
  // "A" keys ascending, then "B" keys descending (their records ascend),
  // then "C" keys ascending: ten entries a page.
  std::vector<std::pair<std::string, std::uint32_t>> entries;
  std::uint32_t recno = 0;
  auto add = [&](char letter, int number) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%c%05d", letter, number);
    std::string key(buf);
    key.resize(40, ' ');
    ASSERT_TRUE(ndx->insert(key.data(), ++recno, &error)) << error;
    entries.emplace_back(key, recno);
  };
  for (int i = 0; i < 400; ++i) add('A', i);
  for (int i = 599; i >= 0; --i) add('B', i);
  for (int i = 0; i < 400; ++i) add('C', i);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ndx->flush(&error)) << error;
  ASSERT_EQ(tree_depth(*ndx, dir.file("DEEP.NDX")), 4);
  std::sort(entries.begin(), entries.end());
  auto expect = [&](const std::string& prefix, std::uint32_t limit) {
    std::uint32_t want = 0;
    for (const auto& e : entries) {
      if (e.first.compare(0, prefix.size(), prefix) == 0 && e.second <= limit) {
        want = e.second;
        break;
      }
    }
    std::uint32_t found = 0;
    const int r = ndx->seek(prefix.data(), static_cast<int>(prefix.size()), &found, &error, limit);
    ASSERT_GE(r, 0) << error;
    ASSERT_EQ(r == 1 ? found : 0u, want) << "seek of \"" << prefix << "\" up to " << limit;
  };
  for (int i = 0; i < 400; i += 7) {
    for (std::uint32_t limit : {400u, 405u, 700u, 1000u, 1100u}) {
      char before[48];
      std::snprintf(before, sizeof before, "A%05d", i);
      std::uint32_t found = 0;
      ASSERT_EQ(ndx->seek(before, 6, &found, &error), 1) << error;
      expect("B", limit);
      expect("B0", limit);
      if (HasFatalFailure()) return;
    }
  }
}

// A good three-level index, for the damage tests.
std::string make_good_index(const TempDir& dir,
                            std::vector<std::pair<std::string, std::uint32_t>>* walk) {
  std::string path = dir.file("GOOD.NDX");
  NdxLayout layout;
  layout.key_length = 40;
  layout.expression = "NAME+CITY";
  std::string error;
  auto ndx = NdxFile::create(path, layout, false, &error);
  std::mt19937 rng(7);
  for (int i = 1; i <= 300; ++i) {
    std::string k = random_char_key(rng, 40, 5, "ABCDE");
    if (!ndx->insert(k.data(), static_cast<std::uint32_t>(i), &error)) std::abort();
  }
  if (!ndx->flush(&error)) std::abort();
  if (walk) *walk = walk_all(*ndx);
  return read_file(path);
}

void put32(std::string* b, std::size_t off, std::uint32_t v) {
  put_u32(reinterpret_cast<unsigned char*>(&(*b)[off]), v);
}
void put16(std::string* b, std::size_t off, std::uint16_t v) {
  put_u16(reinterpret_cast<unsigned char*>(&(*b)[off]), v);
}

TEST(NdxDamageTest, HeaderAndTreeFaultsAreRefusedWithTheirCause) {
  TempDir dir;
  std::string good = make_good_index(dir, nullptr);
  std::uint32_t root = get_u32(reinterpret_cast<const unsigned char*>(good.data()));
  std::uint32_t pages = get_u32(reinterpret_cast<const unsigned char*>(good.data() + 4));
  std::size_t root_off = root * ndx::kPageSize;
  std::uint32_t first_child =
      get_u32(reinterpret_cast<const unsigned char*>(good.data() + root_off + 4));
  ASSERT_NE(first_child, 0u) << "root must be interior";
  // The first two leaves, under the root's first child; entries of 48 bytes
  // (40-byte keys), the key 8 bytes in.
  auto child_off = [&](std::size_t page_off, int i) -> std::size_t {
    return get_u32(reinterpret_cast<const unsigned char*>(good.data() + page_off + 4 + 48 * i)) *
           ndx::kPageSize;
  };
  const std::size_t leaf0 = child_off(first_child * ndx::kPageSize, 0);
  const std::size_t leaf1 = child_off(first_child * ndx::kPageSize, 1);
  auto count_at = [&](std::size_t off) {
    return get_u32(reinterpret_cast<const unsigned char*>(good.data() + off));
  };
  ASSERT_EQ(child_off(leaf0, 0), 0u) << "three levels expected";
  ASSERT_GE(count_at(leaf0), 4u);
  ASSERT_GE(count_at(leaf1), 4u);
  auto key_at = [](std::size_t leaf, int i) { return leaf + 4 + 48 * i + 8; };
  auto recno_at = [](std::size_t leaf, int i) { return leaf + 4 + 48 * i + 4; };
  struct Case {
    const char* name;
    std::function<void(std::string*)> damage;
    const char* cause;
  } cases[] = {
      {"short", [](std::string* b) { b->resize(100); }, "shorter than its header"},
      {"key type", [](std::string* b) { put16(b, 16, 2); }, "unknown key type"},
      {"key length 0", [](std::string* b) { put16(b, 12, 0); }, "key length 0"},
      {"key length 101", [](std::string* b) { put16(b, 12, 101); }, "key length 101"},
      {"entry size", [](std::string* b) { put16(b, 18, 40); }, "entry size"},
      {"keys per page", [](std::string* b) { put16(b, 14, 11); }, "keys per page"},
      {"unique flag", [](std::string* b) { (*b)[23] = 7; }, "unique flag"},
      {"no expression", [](std::string* b) { (*b)[24] = 0; }, "no key expression"},
      {"root 0", [](std::string* b) { put32(b, 0, 0); }, "root page 0"},
      {"root beyond", [=](std::string* b) { put32(b, 0, pages); }, "beyond the file"},
      {"pages beyond the end", [=](std::string* b) { put32(b, 4, pages + 1); },
       "beyond the file's end"},
      {"cut short", [=](std::string* b) { b->resize((pages - 1) * ndx::kPageSize); },
       "beyond the file's end"},
      {"child beyond", [=](std::string* b) { put32(b, root_off + 4, pages + 5); },
       "beyond the file"},
      {"cycle", [=](std::string* b) { put32(b, first_child * ndx::kPageSize + 4, root); },
       "reached twice"},
      {"too many keys", [=](std::string* b) { put32(b, root_off, 12); }, "holds 12 keys"},
      {"order", [=](std::string* b) { (*b)[root_off + 4 + 8] = '\x7f'; }, "out of order"},
      // Leaf keys out of order: above the parent's key for the leaf, below
      // the key of the leaf before (first or later entry), and the first
      // fault of a leaf reported when it holds two.
      {"leaf key above its parent's", [=](std::string* b) { (*b)[key_at(leaf0, 1)] = '\x7f'; },
       "out of order"},
      {"leaf's first key below the leaf before",
       [=](std::string* b) { b->replace(key_at(leaf1, 0), 40, 40, '\0'); }, "out of order"},
      {"leaf key below the leaf before",
       [=](std::string* b) { b->replace(key_at(leaf1, 2), 40, 40, '\0'); }, "out of order"},
      {"record number 0 before a key out of order",
       [=](std::string* b) {
         put32(b, recno_at(leaf1, 1), 0);
         b->replace(key_at(leaf1, 3), 40, 40, '\0');
       },
       "record number 0"},
      {"key out of order before a record number 0",
       [=](std::string* b) {
         b->replace(key_at(leaf1, 1), 40, 40, '\0');
         put32(b, recno_at(leaf1, 3), 0);
       },
       "out of order"},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    c.damage(&bytes);
    std::string path = dir.file("BAD.NDX");
    write_file(path, bytes);
    std::string error;
    EXPECT_FALSE(NdxFile::open(path, &error)) << c.name;
    EXPECT_NE(error.find(c.cause), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(read_file(path), bytes) << c.name << ": a refused file was written";
  }
}

// Every truncation and a flip of every byte: open either refuses, or the
// tree it accepts walks to its end; nothing crashes, nothing is written.
TEST(NdxDamageTest, TruncatedOrFlippedFilesNeverCrash) {
  TempDir dir;
  std::vector<std::pair<std::string, std::uint32_t>> good_walk;
  std::string good = make_good_index(dir, &good_walk);
  std::string path = dir.file("BAD.NDX");
  for (std::size_t len = 0; len < good.size(); len += 37) {
    write_file(path, good.substr(0, len));
    std::string error;
    EXPECT_FALSE(NdxFile::open(path, &error)) << len;
  }
  int accepted = 0;
  // Every byte of the header and the root, a spread of the others.
  std::uint32_t root = get_u32(reinterpret_cast<const unsigned char*>(good.data()));
  for (std::size_t i = 0; i < good.size(); ++i) {
    bool header_or_root = i < ndx::kPageSize || i / ndx::kPageSize == root;
    if (!header_or_root && i % 7 != 0) continue;
    std::string bytes = good;
    bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    write_file(path, bytes);
    std::string error;
    auto ndx = NdxFile::open(path, &error);
    if (ndx && ndx->opened_marked()) {
      // Only the header is taken from a marked file; its tree is refused.
      EXPECT_FALSE(ndx->walk([](const char*, std::uint32_t) { return true; }, &error));
    } else if (ndx) {
      ++accepted;
      std::size_t n = 0;
      EXPECT_TRUE(ndx->walk([&](const char*, std::uint32_t) { return ++n < 100000; }, &error))
          << i << ": " << error;
      EXPECT_LE(n, good_walk.size() + 1);
      std::uint32_t recno;
      EXPECT_GE(ndx->seek("C", 1, &recno, &error), 0) << i;
    }
    EXPECT_EQ(read_file(path), bytes) << i;
  }
  // Key bytes and padding can change without breaking the tree.
  EXPECT_GT(accepted, 0);
}

// The independent reader walks our files and gets the same keys and record
// numbers in the same order.
std::vector<std::pair<std::string, std::string>> xbase_walk(const std::string& path) {
  return readers::xbase_index_entries(path);
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST(NdxInteropTest, XBaseIndexWalksCharacterAndNumericIndexes) {
  TempDir dir;
  std::string error;
  for (bool numeric : {false, true}) {
    std::string path = dir.file(numeric ? "NUM.NDX" : "CHR.NDX");
    NdxLayout layout;
    layout.key_length = numeric ? 8 : 12;
    layout.numeric = numeric;
    layout.expression = numeric ? "PRIOR" : "NAME";
    auto ndx = NdxFile::create(path, layout, false, &error);
    ASSERT_TRUE(ndx) << error;
    Model model;
    model.numeric = numeric;
    std::mt19937 rng(99);
    for (int i = 1; i <= 3000; ++i) {
      std::string k = numeric ? numeric_key(static_cast<int>(rng() % 500) - 250)
                              : random_char_key(rng, 12, 4, "ABCXYZ");
      ASSERT_TRUE(ndx->insert(k.data(), static_cast<std::uint32_t>(i), &error)) << error;
      model.add(k, static_cast<std::uint32_t>(i));
    }
    ASSERT_TRUE(ndx->flush(&error)) << error;
    ASSERT_GE(tree_depth(*ndx, path), 3);
    auto got = xbase_walk(path);
    auto want = model.sorted();
    ASSERT_EQ(got.size(), want.size()) << path;
    for (std::size_t i = 0; i < want.size(); ++i) {
      std::string key = numeric ? std::to_string(static_cast<int>(key_double(want[i].first)))
                                : rtrim(want[i].first);
      ASSERT_EQ(rtrim(got[i].first), key) << i;
      ASSERT_EQ(got[i].second, std::to_string(want[i].second)) << i;
    }
  }
}

}  // namespace
}  // namespace dbase
