// Helpers for the dictionary's tests (see test_util.h).
#include "dictionary/test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testutil {

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void write_script(const std::string& path, const std::string& text) { write_file(path, text); }

}  // namespace

ScratchDir::ScratchDir() {
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) throw std::runtime_error("getcwd");
  old_cwd_ = cwd;
  const char* tmp = std::getenv("TMPDIR");
  std::string templ =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/trellis_dict_XXXXXX";
  if (::mkdtemp(&templ[0]) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = templ;
  if (::chdir(path_.c_str()) != 0) throw std::runtime_error("chdir");
}

ScratchDir::~ScratchDir() {
  if (::chdir(old_cwd_.c_str()) != 0) return;
  ::nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

Capture::Capture() {
  char out_templ[] = "/tmp/trellis_out_XXXXXX";
  char err_templ[] = "/tmp/trellis_err_XXXXXX";
  int out_fd = ::mkstemp(out_templ);
  int err_fd = ::mkstemp(err_templ);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("mkstemp");
  out_path_ = out_templ;
  err_path_ = err_templ;
  std::fflush(stdout);
  std::fflush(stderr);
  saved_out_ = ::dup(1);
  saved_err_ = ::dup(2);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  ::close(out_fd);
  ::close(err_fd);
}

Capture::~Capture() { stop(); }

void Capture::stop() {
  if (saved_out_ < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out_, 1);
  ::dup2(saved_err_, 2);
  ::close(saved_out_);
  ::close(saved_err_);
  saved_out_ = saved_err_ = -1;
  out_ = read_file(out_path_);
  err_ = read_file(err_path_);
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return files;
  while (struct dirent* e = ::readdir(d)) {
    std::string path = dir + "/" + e->d_name;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files[e->d_name] = read_file(path);
  }
  ::closedir(d);
  return files;
}

std::string run(const std::string& command, int* status) {
  std::fflush(stdout);
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "ERROR popen";
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int rc = ::pclose(p);
  if (status != nullptr) *status = rc;
  return text;
}

std::string dbfread_dump(const std::string& table) {
  write_script("dump_dbf.py",
               "import sys, dbfread\n"
               "try:\n"
               "    t = dbfread.DBF(sys.argv[1], raw=True)\n"
               "    for f in t.fields:\n"
               "        print(f.name, f.type, f.length, f.decimal_count)\n"
               "    print('--')\n"
               "    for r in t:\n"
               "        print('|'.join(repr(v) for v in r.values()))\n"
               "except Exception as e:\n"
               "    print('ERROR', type(e).__name__, e)\n");
  return run("/usr/bin/python3 dump_dbf.py '" + table + "' 2>&1");
}

std::string ndx_dump(const std::string& index) {
  write_script("dump_ndx.pl",
               "use strict; use XBase::Index;\n"
               "my $i = XBase::Index->new($ARGV[0]) or do { print 'ERROR ', XBase::Index->errstr,"
               " \"\\n\"; exit 0 };\n"
               "$i->prepare_select;\n"
               "while (my ($k, $n) = $i->fetch) { print \"$k|$n\\n\" }\n");
  // The reader knows an index by its extension: the dictionary's .N1 and
  // .N2 files are read from a copy named .ndx.
  write_file("dump.ndx", read_file(index));
  return run("perl dump_ndx.pl dump.ndx 2>&1");
}

}  // namespace testutil
