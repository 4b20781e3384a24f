// Temporary directories, whole files, captured output and child programs
// for the tests of every layer (see test_support.h).
#include "testing/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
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

namespace test_support {

namespace {

// The text is taken from errno when this runs, so throw right after the failing call, before
// another library call can change errno.
std::runtime_error failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Entries of a directory other than "." and "..", in the order readdir
// gives them.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list rather than an error; list_dir and
  // remove_tree both inherit this.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

// stat follows symbolic links, so a link to a regular file counts as one and list_files and
// snapshot include it.
bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string temp_root() {
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && *base != '\0' ? base : "/tmp";
}

TempDir::TempDir(const std::string& tag) {
  std::string templ = temp_root() + "/trellis_" + tag + "_XXXXXX";
  // mkdtemp replaces the X's in place, so it gets a writable, NUL-terminated copy; templ stays
  // intact for the error message.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw failure("mkdtemp " + templ);
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (keep_) {
    std::fprintf(stderr, "kept %s\n", path_.c_str());
    return;
  }
  remove_tree(path_);
}

std::vector<std::string> TempDir::list() const { return list_dir(path_); }

std::string TempDir::write(const std::string& name, const std::string& contents) const {
  const std::string full = file(name);
  if (!write_file(full, contents)) throw std::runtime_error("cannot write " + full);
  return full;
}

WorkingDir::WorkingDir(const std::string& dir) {
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) throw failure("getcwd");
  // Stored before chdir: if chdir throws, the destructor never runs, and the working directory has
  // not changed either.
  old_cwd_ = cwd;
  if (::chdir(dir.c_str()) != 0) throw failure("chdir " + dir);
}

WorkingDir::~WorkingDir() {
  // A destructor must not throw, so a failed return is only reported.
  if (::chdir(old_cwd_.c_str()) != 0)
    std::fprintf(stderr, "cannot go back to %s\n", old_cwd_.c_str());
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the stream is tested, because buffered bytes may reach the file only here; a
  // write error at that point still makes the result false.
  out.close();
  return static_cast<bool>(out);
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) throw failure("mkdir " + path);
}

void remove_tree(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a directory is itself unlinked and the tree
  // it points to is left alone.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // rmdir removes only empty directories, so the children go first. entries() has collected all
    // names before the first one is deleted.
    for (const std::string& name : entries(path)) remove_tree(path + "/" + name);
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names = entries(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> list_files(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& name : list_dir(dir))
    if (is_regular(dir + "/" + name)) names.push_back(name);
  return names;
}

std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : list_files(dir)) files[name] = read_file(dir + "/" + name);
  return files;
}

Capture::Capture(Streams streams) {
  // Text buffered before the capture must go to the old target now; otherwise a later flush would
  // put it into the temporary file.
  std::fflush(stdout);
  std::fflush(stderr);
  if (streams & kStdout) start(&out_stream_, 1);
  if (streams & kStderr) start(&err_stream_, 2);
}

Capture::~Capture() { stop(); }

void Capture::start(Stream* s, int fd) {
  std::string templ = temp_root() + "/trellis_capture_XXXXXX";
  // mkstemp writes the chosen name back into templ, which finish() later needs to read and unlink
  // the file.
  int file = ::mkstemp(&templ[0]);
  if (file < 0) throw failure("mkstemp " + templ);
  s->fd = fd;
  s->path = templ;
  // Keeps the original target open under another descriptor, so that finish() can put it back on
  // fd.
  s->saved = ::dup(fd);
  ::dup2(file, fd);
  ::close(file);
}

std::string Capture::finish(Stream* s) {
  // A stream that was not selected was never started and still has saved at -1; it yields an empty
  // text.
  if (s->saved < 0) return "";
  ::dup2(s->saved, s->fd);
  ::close(s->saved);
  s->saved = -1;
  std::string text = read_file(s->path);
  ::unlink(s->path.c_str());
  return text;
}

void Capture::stop() {
  // out(), err() and the destructor all come through here. Without this check a second call would
  // overwrite the kept texts with the empty strings finish() then returns.
  if (stopped_) return;
  stopped_ = true;
  // Flushed while descriptors 1 and 2 still lead to the temporary files; after finish() the
  // buffered text would go to the original output.
  std::fflush(stdout);
  std::fflush(stderr);
  out_ = finish(&out_stream_);
  err_ = finish(&err_stream_);
}

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  int out_pipe[2];
  int err_pipe[2] = {-1, -1};
  if (::pipe(out_pipe) != 0) throw failure("pipe");
  if (!options.merged && ::pipe(err_pipe) != 0) throw failure("pipe");
  // The pointers refer to the strings in argv, which outlive the call; execv needs the closing
  // null pointer.
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw failure("fork");
  if (pid == 0) {
    int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(options.merged ? out_pipe[1] : err_pipe[1], 2);
    // A failed chdir ends the child with 126 and a failed execv with 127; the caller sees either
    // as result.status. _exit skips the exit handlers and stdio buffers copied from the parent.
    if (!options.dir.empty() && ::chdir(options.dir.c_str()) != 0) ::_exit(126);
    // Removal comes first, so a name in both lists ends up set.
    for (const std::string& name : options.unset) ::unsetenv(name.c_str());
    for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  // The parent must give up its write ends, or the reads below would never see end of file.
  if (!options.merged) ::close(err_pipe[1]);
  ::fcntl(out_pipe[0], F_SETFD, FD_CLOEXEC);
  if (!options.merged) ::fcntl(err_pipe[0], F_SETFD, FD_CLOEXEC);

  std::string pending;  // standard output not yet handed to the hook
  int line_index = 0;
  const int streams = options.merged ? 1 : 2;
  int open_fds = streams;
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  while (open_fds > 0) {
    // Waits on both pipes at once: draining one to its end first could block forever against a
    // child stuck writing to the other, full one.
    int n = ::poll(fds, streams, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < streams; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, and so does the cleanup after the loop.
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
      // A read may end in mid-line, so the rest waits in pending: chunks "ab\ncd" and "e\n" give
      // the hook "ab" as 0 and "cde" as 1. A last line without a break reaches only result.out.
      while ((nl = pending.find('\n')) != std::string::npos) {
        options.on_line(pid, line_index++, pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
  }
  // Finds something to close only when a poll error ended the loop early.
  for (const pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  // For example, a child killed by signal 9 gives signal 9 and status 137.
  if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
    result.status = 128 + result.signal;
  }
  return result;
}

std::string run_shell(const std::string& command, int* status) {
  std::fflush(stdout);
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  // "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a", and an empty text gives no lines.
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

}  // namespace test_support
