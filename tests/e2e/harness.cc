// Child processes, temporary directories and the independent readers for
// the end-to-end tests.
#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace e2e {

const std::string kUsage =
    "Usage:  trellis [commands] schema-file\ncommands are ...\n"
    "  -trace trace-value, from 0 to 9\n"
    "  -parse, parses the given schema file\n"
    "  -create, crates the database in TMP\n"
    "  -update, updates the database\n"
    "  -beautify, beautify schema file - generate .BEA file.\n"
    "  -generate, generate C code(s)\n\n"
    "* NOTE: for some detail information, look at TRELLIS.DOC.\n";

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/trellis-e2e-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

}  // namespace

RunResult run_program(const std::string& dir, const std::vector<std::string>& argv,
                      const RunOptions& options) {
  RunResult result;
  int out_pipe[2];
  int err_pipe[2] = {-1, -1};
  if (::pipe(out_pipe) != 0 || (!options.merged && ::pipe(err_pipe) != 0)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(options.merged ? out_pipe[1] : err_pipe[1], 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  if (!options.merged) ::close(err_pipe[1]);
  set_cloexec(out_pipe[0]);
  if (!options.merged) set_cloexec(err_pipe[0]);

  std::string pending;  // standard output not yet handed to the hook
  int line_index = 0;
  int open_fds = options.merged ? 1 : 2;
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  while (open_fds > 0) {
    int n = ::poll(fds, options.merged ? 1 : 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < (options.merged ? 1 : 2); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      if (i == 1) {
        result.err.append(buf, static_cast<std::size_t>(got));
        continue;
      }
      result.out.append(buf, static_cast<std::size_t>(got));
      if (!options.on_line) continue;
      pending.append(buf, static_cast<std::size_t>(got));
      std::string::size_type nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        options.on_line(pid, line_index++, pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
  return result;
}

RunResult run_trellis(const std::string& dir, const std::vector<std::string>& args,
                      const RunOptions& options) {
  std::vector<std::string> argv{TRELLIS_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(dir, argv, options);
}

namespace {

std::string run_reader(const std::string& dir, std::vector<std::string> argv,
                       const std::vector<std::string>& args) {
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run_program(dir, argv);
  EXPECT_EQ(r.status, 0) << argv[0] << " failed:\n" << r.err;
  return r.out;
}

}  // namespace

std::string run_python(const std::string& dir, const std::string& code,
                       const std::vector<std::string>& args) {
  return run_reader(dir, {"/usr/bin/python3", "-c", code}, args);
}

std::string run_perl(const std::string& dir, const std::string& code,
                     const std::vector<std::string>& args) {
  return run_reader(dir, {"/usr/bin/perl", "-e", code}, args);
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  ASSERT_TRUE(f.good()) << "cannot write " << path;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void copy_example(const std::string& name, const std::string& dir) {
  write_file(dir + "/" + name, read_file(std::string(TRELLIS_EXAMPLES_DIR) + "/" + name));
}

std::string dbf_dump(const std::string& dir, const std::string& table) {
  // raw=True: the dictionary's UNIQUE byte is 0 or 1, which dbfread would
  // refuse as a logical value.
  static const char* kCode =
      "import sys\n"
      "from dbfread import DBF\n"
      "t = DBF(sys.argv[1], raw=True, ignore_missing_memofile=False)\n"
      "for f in t.fields:\n"
      "    print(f.name, f.type, f.length, f.decimal_count)\n"
      "for r in t:\n"
      "    print(list(r.values()))\n";
  return run_python(dir, kCode, {table});
}

std::string ndx_dump(const std::string& dir, const std::string& index) {
  static const char* kCode =
      "use XBase::Index;\n"
      "my $i = XBase::Index->new($ARGV[0]) or die XBase::Index->errstr;\n"
      "print join(' ', $i->{key_string}, $i->{unique}, $i->{key_type}, $i->{key_length}), "
      "\"\\n\";\n"
      "$i->prepare_select;\n"
      "my $n = 0;\n"
      "while (my @r = $i->fetch) { $n++ }\n"
      "print \"$n\\n\";\n";
  return run_perl(dir, kCode, {index});
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    std::string::size_type nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace e2e
