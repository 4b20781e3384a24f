// Tests of the .NDX page cache: what it hands back is what was last put in
// a page, whether the page stayed in memory, was given up and read again,
// or was written at write_dirty(); pages above the direct table's reach are
// found through the hashed map; and a failed check or write is reported.
#include "dbase/page_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testing/dbase_test_util.h"

namespace {

using dbase::File;
using dbase::OpenMode;
using dbase::PageCache;
using dbase_test::read_file;
using dbase_test::TempDir;

constexpr std::size_t kPage = dbase::ndx::kPageSize;

// The bytes page `number` holds after `round` rounds of writing.
void fill(unsigned char* bytes, std::uint32_t number, int round) {
  for (std::size_t i = 0; i < kPage; ++i)
    bytes[i] = static_cast<unsigned char>((number * 131 + i * 7 + round * 29) & 0xFF);
}

bool holds(const unsigned char* bytes, std::uint32_t number, int round) {
  unsigned char want[kPage];
  fill(want, number, round);
  return std::memcmp(bytes, want, kPage) == 0;
}

class PageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    file_ = File::open(dir_ / "I.NDX", OpenMode::kCreateTrunc, &error);
    ASSERT_TRUE(file_) << error;
  }

  // Writes `round` into every page of `pages` through `cache`.
  static void write_pages(PageCache& cache, const std::vector<std::uint32_t>& pages, int round) {
    std::string error;
    for (std::uint32_t n : pages) {
      PageCache::Page* page = cache.get(n, false, &error);
      ASSERT_NE(page, nullptr) << error;
      fill(page->bytes, n, round);
      page->dirty = true;
    }
  }

  // Every page of `pages` through `cache` holds `round`.
  static void expect_pages(PageCache& cache, const std::vector<std::uint32_t>& pages, int round) {
    std::string error;
    for (std::uint32_t n : pages) {
      PageCache::Page* page = cache.get(n, true, &error);
      ASSERT_NE(page, nullptr) << "page " << n << ": " << error;
      EXPECT_EQ(page->number, n);
      EXPECT_TRUE(holds(page->bytes, n, round)) << "page " << n;
    }
  }

  // Every page of `pages` in the file holds `round`.
  void expect_file(const std::vector<std::uint32_t>& pages, int round) {
    const std::string bytes = read_file(dir_ / "I.NDX");
    for (std::uint32_t n : pages) {
      ASSERT_GE(bytes.size(), (n + 1) * kPage) << "page " << n;
      EXPECT_TRUE(holds(reinterpret_cast<const unsigned char*>(bytes.data()) + n * kPage, n, round))
          << "page " << n;
    }
  }

  TempDir dir_;
  std::unique_ptr<File> file_;
};

PageCache::LoadCheck accept_all() {
  return [](std::uint32_t, unsigned char*, std::string*) { return true; };
}

// Page sets that stay within the cache, outgrow it many times over, reach
// beyond the direct table, and collide in the hashed map; and pages that
// the direct table covers (`cover`) giving their slots to hashed ones.
TEST_F(PageCacheTest, PagesHoldWhatWasLastWrittenInMemoryEvictedOrFlushed) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<std::uint32_t> pages;
    std::size_t cover;
  };
  std::vector<Case> cases;
  std::vector<std::uint32_t> small, many, far, spread, wide;
  for (std::uint32_t n = 1; n <= 6; ++n) small.push_back(n);
  for (std::uint32_t n = 1; n <= 300; ++n) many.push_back(n * 37 % 301);  // 1..300, shuffled
  // Above the pages that the direct table ever covers.
  const std::uint32_t beyond = 4 * PageCache::kDefaultPages;
  for (std::uint32_t n = 0; n < 40; ++n) far.push_back(beyond + 1 + n * 8);
  for (std::uint32_t n = 1; n <= 40; ++n) spread.push_back(n % 2 ? n : beyond + n * 16);
  // The near pages first (the cache fills with them), then near and far.
  for (std::uint32_t n = 1; n <= 100; ++n) wide.push_back(n);
  for (std::uint32_t n = 1; n <= 200; ++n) wide.push_back(n % 2 ? n : beyond + n * 16);
  cases.push_back({"within the cache", 8, small, 0});
  cases.push_back({"many times the cache", 8, many, 0});
  cases.push_back({"beyond the direct table", 16, far, 0});
  cases.push_back({"near and far mixed", 8, spread, 0});
  cases.push_back({"near ones covered, far ones not", 8, spread, 64});
  cases.push_back({"a full cache of covered pages, then far ones", 60, wide, 256});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    PageCache cache(file_.get(), accept_all());
    std::string error;
    ASSERT_TRUE(cache.set_limit(c.limit, &error)) << error;
    cache.cover(c.cover);
    write_pages(cache, c.pages, 1);
    EXPECT_LE(cache.used(), c.limit);
    expect_pages(cache, c.pages, 1);
    write_pages(cache, c.pages, 2);  // pages read back, changed again
    ASSERT_TRUE(cache.write_dirty(&error)) << error;
    expect_file(c.pages, 2);
    expect_pages(cache, c.pages, 2);
    EXPECT_FALSE(cache.write_failed());
  }
}

// A cache grown over many blocks of slots, shrunk to a few and grown again,
// in turn: the slots given back and made again hold their pages, and every
// page reads back as last written, from memory or from the file.
TEST_F(PageCacheTest, ACacheShrunkAndGrownAgainKeepsItsPages) {
  std::vector<std::uint32_t> pages;
  for (std::uint32_t n = 1; n <= 700; ++n) pages.push_back(n * 263 % 701);  // 1..700, shuffled
  PageCache cache(file_.get(), accept_all());
  std::string error;
  const std::size_t limits[] = {1000, 20, 1000, 8, 300, 1000};
  int round = 0;
  for (std::size_t limit : limits) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    ASSERT_TRUE(cache.set_limit(limit, &error)) << error;
    if (round > 0) expect_pages(cache, pages, round);  // as the last limit left them
    ++round;
    write_pages(cache, pages, round);
    EXPECT_EQ(cache.used(), std::min(limit, pages.size()));
    expect_pages(cache, pages, round);
  }
  ASSERT_TRUE(cache.write_dirty(&error)) << error;
  expect_file(pages, round);
  EXPECT_FALSE(cache.write_failed());
}

// A page that its check refuses is reported, and the cache goes on.
TEST_F(PageCacheTest, ARefusedPageIsReported) {
  {
    PageCache cache(file_.get(), accept_all());
    write_pages(cache, {1, 2, 3}, 1);
    std::string error;
    ASSERT_TRUE(cache.write_dirty(&error)) << error;
  }
  PageCache cache(file_.get(), [](std::uint32_t n, unsigned char*, std::string* error) {
    if (n != 2) return true;
    *error = "page 2 is bad";
    return false;
  });
  std::string error;
  EXPECT_EQ(cache.get(2, true, &error), nullptr);
  EXPECT_EQ(error, "page 2 is bad");
  expect_pages(cache, {1, 3}, 1);
}

}  // namespace
