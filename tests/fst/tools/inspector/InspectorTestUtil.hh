#pragma once
// Helpers of the leveldb-inspector tests: temporary directories, running a
// program with captured output, directory snapshots and record databases
// written through the storage node's record store.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fst/filemd/FmdDbMapHandler.hh"
#include "tests/peers/Spawn.hh"

namespace kiv::test::inspector {

class TempDir {
public:
  TempDir()
  {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") +
                       "/kiv_inspector_test_XXXXXX";
    char* p = mkdtemp(tmpl.data());
    mPath = p ? p : "";
  }
  ~TempDir()
  {
    std::error_code ec;
    std::filesystem::remove_all(mPath, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return mPath; }

private:
  std::string mPath;
};

inline std::string ReadFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string LinkDir(pid_t pid)
{
  return "/tmp/.kiv_inspect_" + std::to_string(pid) + "/";
}

inline bool Exists(const std::string& path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

//! One started program whose standard output and error go to files.
struct Child {
  pid_t pid {-1};
  std::string outFile;
  std::string errFile;
  int gateFd {-1}; //!< write end of the start gate, -1 when none
  int outReadFd {-1}; //!< read end of a held standard output pipe
};

struct RunResult {
  pid_t pid {-1};
  int rc {-1};  //!< exit code, or 128 + signal
  std::string out;
  std::string err;
};

struct SpawnOptions {
  std::string cwd;        //!< working directory, empty: unchanged
  bool gate {false};      //!< the child waits for Open(child) before exec
  bool brokenStdout {false}; //!< standard output is a pipe without reader
  bool heldStdout {false}; //!< standard output is a pipe the test does not read
};

//! Start prog with args; output goes to files under scratch.
inline Child Spawn(const std::string& prog, const std::vector<std::string>& args,
                   const std::string& scratch, const SpawnOptions& o = {})
{
  static int seq = 0;
  Child c;
  const std::string tag = std::to_string(getpid()) + "_" + std::to_string(++seq);
  c.outFile = scratch + "/out_" + tag;
  c.errFile = scratch + "/err_" + tag;
  // spawned, never forked: see tests/peers/Spawn.hh
  testpeers::SpawnSpec spec;
  spec.args = {prog};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.dir = o.cwd;
  spec.stderrFile = c.errFile;
  spec.fileMode = 0600;
  int gate[2] = {-1, -1};
  int outPipe[2] = {-1, -1};

  if (o.gate) {
    // A shell waits for the gate and then becomes the program (same pid)
    if (pipe2(gate, O_CLOEXEC) != 0) {
      return c;
    }

    spec.args.insert(spec.args.begin(),
                     {"/bin/sh", "-c", "read -r g <&3 || exit 126; exec 3<&-; exec \"$0\" \"$@\""});
    spec.moreFds.emplace_back(gate[0], 3);
  }

  const bool piped = o.brokenStdout || o.heldStdout;

  if (piped) {
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
      return c;
    }

    spec.stdoutFd = outPipe[1];
  } else {
    spec.stdoutFile = c.outFile;
  }

  const pid_t pid = testpeers::Spawn(spec);

  if (o.gate) {
    close(gate[0]);
    c.gateFd = gate[1];
  }

  if (o.brokenStdout) {
    close(outPipe[0]); // nobody reads: writes fail with EPIPE
    close(outPipe[1]);
  }

  if (o.heldStdout) {
    close(outPipe[1]); // nobody reads yet: writes block once the pipe is full
    c.outReadFd = outPipe[0];
  }

  c.pid = pid;
  return c;
}

//! Let a gated child go on.
inline void Open(Child& c)
{
  if (c.gateFd >= 0) {
    (void) !write(c.gateFd, "g\n", 2);
    close(c.gateFd);
    c.gateFd = -1;
  }
}

inline RunResult Wait(Child& c)
{
  RunResult r;
  r.pid = c.pid;
  Open(c);
  int status = 0;

  if (c.pid > 0 && waitpid(c.pid, &status, 0) == c.pid) {
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  if (c.outReadFd >= 0) {
    close(c.outReadFd);
    c.outReadFd = -1;
  }

  r.out = ReadFile(c.outFile);
  r.err = ReadFile(c.errFile);
  unlink(c.outFile.c_str());
  unlink(c.errFile.c_str());
  return r;
}

inline RunResult Run(const std::string& prog, const std::vector<std::string>& args,
                     const std::string& scratch, const SpawnOptions& o = {})
{
  Child c = Spawn(prog, args, scratch, o);
  return Wait(c);
}

//! State of one directory entry
struct EntryState {
  bool isLink {false};
  mode_t mode {0};
  off_t size {0};
  int64_t mtimeNs {0};
  std::string content; //!< file bytes, or the link target
  bool operator==(const EntryState& o) const
  {
    return isLink == o.isLink && mode == o.mode && size == o.size &&
           mtimeNs == o.mtimeNs && content == o.content;
  }
};

//! Every entry of dir with its bytes, mode, size and modification time.
inline std::map<std::string, EntryState> Snapshot(const std::string& dir)
{
  std::map<std::string, EntryState> m;
  DIR* d = opendir(dir.c_str());

  if (!d) {
    return m;
  }

  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;

    if (name == "." || name == "..") {
      continue;
    }

    const std::string p = dir + "/" + name;
    struct stat st;

    if (lstat(p.c_str(), &st) != 0) {
      continue;
    }

    EntryState s;
    s.isLink = S_ISLNK(st.st_mode);
    s.mode = st.st_mode;
    s.size = st.st_size;
    s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;

    if (s.isLink) {
      char buf[4096];
      ssize_t n = readlink(p.c_str(), buf, sizeof(buf));
      s.content.assign(buf, n > 0 ? n : 0);
    } else if (S_ISREG(st.st_mode)) {
      s.content = ReadFile(p);
    }

    m[name] = s;
  }

  closedir(d);
  return m;
}

//! The stored form of an id list as the inspector iterates it: LevelDB
//! orders the 8-byte little-endian keys bytewise.
inline std::vector<uint64_t> KeyOrder(std::vector<uint64_t> ids)
{
  auto key = [](uint64_t v) {
    std::string k;

    for (int i = 0; i < 8; ++i) {
      k.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }

    return k;
  };
  std::sort(ids.begin(), ids.end(),
            [&](uint64_t a, uint64_t b) { return key(a) < key(b); });
  return ids;
}

} // namespace kiv::test::inspector
