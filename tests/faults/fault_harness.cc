// Scratch directories, child runs and batched independent readers for the
// fault tests.
#include "fault_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace faults {

namespace {

std::string temp_base() {
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && *base != '\0' ? base : "/tmp";
}

// Runs `argv` with its output going to `out_path`; returns its output.
std::string run_reader(const std::vector<std::string>& argv) {
  ScratchDir scratch("reader");
  const std::string out_path = scratch.sub("out");
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) ::_exit(127);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return read_file(out_path);
}

std::map<std::string, std::string> split_blocks(const std::string& text) {
  std::map<std::string, std::string> blocks;
  std::istringstream in(text);
  std::string line;
  std::string* current = nullptr;
  std::string stray;
  while (std::getline(in, line)) {
    if (line.rfind("=== ", 0) == 0) {
      current = &blocks[line.substr(4)];
      continue;
    }
    (current != nullptr ? *current : stray) += line + "\n";
  }
  // A reader that died before its first block shows under the empty name.
  if (!stray.empty()) blocks[""] = stray;
  return blocks;
}

}  // namespace

ScratchDir::ScratchDir(const std::string& tag) {
  std::string tmpl = temp_base() + "/trellis_" + tag + "_XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

ScratchDir::~ScratchDir() {
  if (keep_) {
    std::fprintf(stderr, "kept %s\n", path_.c_str());
    return;
  }
  remove_tree(path_);
}

void make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot make " + path);
}

void remove_tree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") remove_tree(path + "/" + name);
      }
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

void copy_tree(const std::string& from, const std::string& to) {
  make_dir(to);
  DIR* d = ::opendir(from.c_str());
  if (d == nullptr) throw std::runtime_error("cannot list " + from);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    std::string src = from + "/" + name;
    if (::stat(src.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      copy_tree(src, to + "/" + name);
    } else if (S_ISREG(st.st_mode)) {
      write_file(to + "/" + name, read_file(src));
    }
  }
  ::closedir(d);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_files(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      struct stat st {};
      std::string path = dir + "/" + e->d_name;
      if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string faults_binary() { return TRELLIS_FAULTS_BIN; }
std::string source_dir() { return TRELLIS_FAULTS_SOURCE_DIR; }
std::string examples_dir() { return TRELLIS_EXAMPLES_DIR; }

RunResult run_trellis(const std::string& dir, const std::vector<std::string>& args,
                      const Environment& env) {
  const std::string out_path = dir + "/.stdout";
  const std::string err_path = dir + "/.stderr";
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(out);
    ::close(err);
    for (const char* name : {"TRELLIS_ALLOC_FAIL_AT", "TRELLIS_ALLOC_FAIL_PERSIST",
                             "TRELLIS_ALLOC_FAIL_REPORT", "TRELLIS_KILL_AT_WRITE",
                             "TRELLIS_WRITE_REPORT"})
      ::unsetenv(name);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<std::string> all = {faults_binary()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (const std::string& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  RunResult result;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  ::unlink(out_path.c_str());
  ::unlink(err_path.c_str());
  return result;
}

bool sanitizer_report(const std::string& err) {
  return err.find("ERROR: AddressSanitizer") != std::string::npos ||
         err.find("ERROR: LeakSanitizer") != std::string::npos ||
         err.find("runtime error:") != std::string::npos ||
         err.find("UndefinedBehaviorSanitizer") != std::string::npos;
}

std::map<std::string, std::string> read_tables(const std::vector<std::string>& dirs) {
  std::vector<std::string> argv = {"/usr/bin/python3", source_dir() + "/read_tables.py"};
  argv.insert(argv.end(), dirs.begin(), dirs.end());
  return split_blocks(run_reader(argv));
}

std::map<std::string, std::string> read_indexes(const std::vector<std::string>& dirs) {
  std::vector<std::string> argv = {"/usr/bin/perl", source_dir() + "/read_indexes.pl"};
  argv.insert(argv.end(), dirs.begin(), dirs.end());
  return split_blocks(run_reader(argv));
}

std::map<std::string, std::string> sections(const std::string& block) {
  std::map<std::string, std::string> result;
  std::istringstream in(block);
  std::string line;
  std::string* current = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("--- ", 0) == 0) {
      current = &result[line.substr(4)];
      continue;
    }
    if (current != nullptr) *current += line + "\n";
  }
  return result;
}

std::string first_difference(const std::map<std::string, std::string>& want,
                             const std::map<std::string, std::string>& got) {
  for (const auto& [name, text] : want) {
    auto it = got.find(name);
    if (it == got.end()) return name + " is missing";
    if (it->second != text) return name + " differs:\n  want: " + text + "  got:  " + it->second;
  }
  for (const auto& [name, text] : got)
    if (want.count(name) == 0) return name + " is unexpected";
  return "";
}

}  // namespace faults
