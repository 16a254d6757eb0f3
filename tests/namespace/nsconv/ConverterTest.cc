//------------------------------------------------------------------------------
// ns-to-kv-converter end to end: change logs made by the independent
// generators, converted into the scripted key-value peer (locality hashes,
// bulk-load end) or a real redis-server; usage, exit codes and messages.
//------------------------------------------------------------------------------
#include "namespace/ns_in_memory/ChangeLogConstants.hh"
#include "namespace/ns_telddb/persistency/RecordValue.hh"
#include "proto/ContainerMdProto.pb.h"
#include "proto/FileMdProto.pb.h"
#include "tclient/TClient.hh"
#include "tests/namespace/nsmd/NsmdTestUtils.hh"
#include "tests/tclient/TestServers.hh"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace kiv;

namespace {

// An exit code of -1 means that the program could not be started at all.
struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened gives an empty string, not an error.
std::string
slurp(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

//! Runs the converter with args and extra environment variables
RunResult
runConverter(const test::TempDir& dir, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {},
             bool unprivileged = false)
{
  // Output goes to files instead of pipes, so the child cannot block on a full pipe while the
  // parent merely waits for it.
  std::string outPath = dir.file("stdout"), errPath = dir.file("stderr");
  // spawned, never forked: see tests/peers/Spawn.hh
  std::vector<std::string> argv;

  // As root every file is writable: run as an ordinary user (bin)
  if (unprivileged && geteuid() == 0) {
    // The supplementary groups are cleared too, since one kept from root could still grant access
    // to the files.
    argv = {"setpriv", "--reuid=2", "--regid=2", "--clear-groups"};
  }

  argv.push_back(KIV_NSCONV_PROGRAM);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> environment;

  // CONVERSION_THREADS from the caller's environment is always dropped, so a test that does not
  // set it really sees the default. Names given in env are dropped as well, because a variable
  // listed twice would have no certain value.
  for (const auto& e : testpeers::CStringArray::Environment()) {
    const std::string name = e.substr(0, e.find('='));

    if (name != "CONVERSION_THREADS" && !env.count(name)) {
      environment.push_back(e);
    }
  }

  for (const auto& kv : env) {
    environment.push_back(kv.first + "=" + kv.second);
  }

  const pid_t pid = testpeers::Spawn({.args = argv, .env = environment,
                                      .stdoutFile = outPath, .stderrFile = errPath});

  if (pid < 0) {
    return RunResult{};
  }

  int status = 0;
  waitpid(pid, &status, 0);
  RunResult r;
  // A child ended by a signal is reported the way shells do it, as 128 plus the signal number: 11
  // gives 139. This cannot be mistaken for the small exit codes the tests expect.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  return r;
}

// Builds the parent part of the expected locality hints without using the tested code: be64(6) is
// seven zero bytes followed by 0x06.
std::string
be64(uint64_t v)
{
  std::string out(8, '\0');

  // Fills from the last byte to the first, so the lowest eight bits end up at the back.
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }

  return out;
}

std::string
replyText(const tclient::redisReplyPtr& r)
{
  return (r && r->str) ? std::string(r->str, r->len) : std::string("<none>");
}

// HGETALL answers with a flat array of field, value, field, value; the loop takes pairs, and its
// bound i + 1 keeps an odd last element from being read. A null reply gives an empty map.
std::map<std::string, std::string>
convHgetall(tclient::TClient& c, const std::string& key)
{
  auto r = c.exec("HGETALL", key).get();
  std::map<std::string, std::string> out;

  for (size_t i = 0; r && i + 1 < r->elements; i += 2) {
    out[std::string(r->element[i]->str, r->element[i]->len)] =
      std::string(r->element[i + 1]->str, r->element[i + 1]->len);
  }

  return out;
}

// Collects the members into a sorted set, as the server promises no order for SMEMBERS.
std::set<std::string>
convSmembers(tclient::TClient& c, const std::string& key)
{
  auto r = c.exec("SMEMBERS", key).get();
  std::set<std::string> out;

  for (size_t i = 0; r && i < r->elements; ++i) {
    out.emplace(r->element[i]->str, r->element[i]->len);
  }

  return out;
}

// Reads a record back from the locality hash and decodes it. A failed decode is noted with the
// file id but does not end the test, so later checks on the returned message may fail as a
// consequence.
ns::FileMdProto
fileRecord(tclient::TClient& c, uint64_t id)
{
  ns::FileMdProto p;
  std::string value = replyText(c.exec("LHGET", "kiv-file-md", std::to_string(id)).get());
  EXPECT_EQ(RecordValue::parse(value, p), "") << "file " << id;
  return p;
}

// The same for a directory record, from the other hash.
ns::ContainerMdProto
contRecord(tclient::TClient& c, uint64_t id)
{
  ns::ContainerMdProto p;
  std::string value =
    replyText(c.exec("LHGET", "kiv-container-md", std::to_string(id)).get());
  EXPECT_EQ(RecordValue::parse(value, p), "") << "container " << id;
  return p;
}

// Gives -1 for anything but an integer reply, so an error reply cannot pass for a count of 0.
int64_t
intReply(tclient::TClient& c, const std::vector<std::string>& cmd)
{
  auto r = c.execute(tclient::EncodedRequest(cmd)).get();
  return (r && r->type == REDIS_REPLY_INTEGER) ? r->integer : -1;
}

// Counts occurrences; the search goes on one character after the last match, so overlapping
// matches count too.
size_t
count(const std::string& text, const std::string& what)
{
  size_t n = 0;

  for (size_t pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + 1)) {
    ++n;
  }

  return n;
}

// Compared byte for byte, including the blanks that pad the lines.
const char* kUsage =
  "Usage:                                            \n"
  "  ./ns-to-kv-converter <file_chlog> <dir_chlog> <bknd_host> <bknd_port>\n"
  "    file_chlog - file changelog                   \n"
  "    dir_chlog  - directory changelog              \n"
  "    bknd_host  - Backend host destination         \n"
  "    bknd_port  - Backend port destination         \n"
  "\n";

} // namespace

TEST(Converter, UsageAndThreadLine)
{
  test::TempDir dir;

  // Four arguments are required; none and five are both refused.
  for (const auto& args : std::vector<std::vector<std::string>> {
         {}, {"a", "b", "c", "1", "extra"}
       }) {
    RunResult r = runConverter(dir, args, {{"CONVERSION_THREADS", "3"}});
    EXPECT_EQ(r.exitCode, 1);
    // The thread line comes before the usage text, so the thread count is settled before the
    // arguments are checked.
    EXPECT_EQ(r.err, std::string("Using 3 parallel threads for conversion\n") + kUsage);
    EXPECT_EQ(r.out, "");
  }

  // Without the variable: the hardware thread count
  RunResult r = runConverter(dir, {});
  // hardware_concurrency may return 0 when the number is unknown, in which case one thread is
  // expected.
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "Using " + std::to_string(std::max(1u, std::thread::hardware_concurrency())) +
            " parallel threads for conversion");
  // Nonsense and negative counts still give at least one chunk
  r = runConverter(dir, {}, {{"CONVERSION_THREADS", "-4"}});
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Using 1 parallel threads for conversion");
}

TEST(Converter, UnreadableLogsAndBadPort)
{
  test::TempDir dir;
  std::string fileLog = dir.file("files.log"), dirLog = dir.file("dirs.log");
  // Nothing listens on port 1: nothing may be sent anyway
  RunResult r = runConverter(dir, {fileLog, dirLog, "127.0.0.1", "1"});
  // Both logs are missing, but the message names just the file log: the run ends at the first log
  // it cannot access.
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_NE(r.err.find("Unable to access file: " + fileLog + "\n"), std::string::npos);
  EXPECT_EQ(r.err.find(dirLog), std::string::npos);

  // A log with a valid header and no records lets the run get past the file log and fail at the
  // directory log.
  test::writeLog(fileLog, FILE_LOG_MAGIC, {});
  r = runConverter(dir, {fileLog, dirLog, "127.0.0.1", "1"});
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_NE(r.err.find("Unable to access file: " + dirLog + "\n"), std::string::npos);

  // The directory log is still missing, yet the exit code is 1 and not 5: the port is checked
  // before the logs. 65536 is the first value beyond 16 bits, and 4294967297 is 2^32 + 1, which
  // would become port 1 if it were cut to 32 bits.
  for (const char* port : {"x12", "12x", "", "-5", "99999999999999999999999", "0",
                           "65536", "70000", "abc", "4294967297"}) {
    r = runConverter(dir, {fileLog, dirLog, "127.0.0.1", port});
    EXPECT_EQ(r.exitCode, 1) << port;
    EXPECT_NE(r.err.find("ERROR: invalid backend port: "), std::string::npos) << port;
  }
}

TEST(Converter, FullNamespaceIntoScriptedPeer)
{
  test::TempDir dir;
  std::string fileLog = dir.file("files.log"), dirLog = dir.file("dirs.log");
  // Directory 5 ("a") lies below the root and 6 ("b") below 5. Directory 7 names a parent 99 that
  // does not exist and becomes an orphan.
  test::writeLog(dirLog, CONTAINER_LOG_MAGIC, {
    test::upd(R"(c:{"id":1,"parent":1,"name":"","ctime":[100,5]})"),
    test::upd(R"(c:{"id":5,"parent":1,"name":"a","flags":1,"mode":16877,"ctime":[200,7],)"
              R"("uid":3,"gid":4,"xattrs":{"sys.acl":"u:root:rwx,g:7:r,z:q:w","user.x":"y"}})"),
    test::upd(R"(c:{"id":6,"parent":5,"name":"b","mode":17901})"),
    test::upd(R"(c:{"id":7,"parent":99,"name":"lost"})"),
  });
  // Files 10 and 15 are plain, 11 and 16 compete for one name, 13 names an unknown directory, and
  // 14 is deleted again by a later record.
  test::writeLog(fileLog, FILE_LOG_MAGIC, {
    test::upd(R"(f:{"id":10,"cid":6,"name":"x","size":1000,"lid":272,"uid":100,"gid":200,)"
              R"("loc":[17],"unlinked":[3],"ctime":[11,12],"mtime":[13,14],"checksum":"a1b2c3d4",)"
              R"("xattrs":{"user.k":"v"}})"),
    // Two files of one name: the first attached keeps it (which one depends
    // on the chunks' timing), the other becomes a name conflict
    test::upd(R"(f:{"id":11,"cid":5,"name":"dup","uid":300,"gid":300})"),
    test::upd(R"(f:{"id":16,"cid":5,"name":"dup","uid":300,"gid":300})"),
    test::upd(R"(f:{"id":12,"cid":5,"name":"y","size":5,"uid":100,"gid":201})"),
    test::upd(R"(f:{"id":13,"cid":4242,"name":"o","size":9,"loc":[17]})"),
    test::upd(R"(f:{"id":14,"cid":5,"name":"gone"})"),
    test::del(14),
    test::upd(R"(f:{"id":15,"cid":1,"name":"z","link":"target"})"),
  });

  testpeers::ScriptedPeer peer;
  ASSERT_TRUE(peer.start());
  RunResult r = runConverter(dir, {fileLog, dirLog, "127.0.0.1", std::to_string(peer.port)},
                             {{"CONVERSION_THREADS", "2"}});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Initialize the container meta-data service\n"), std::string::npos);
  EXPECT_NE(r.out.find("Quota view successfully committed\n"), std::string::npos);
  EXPECT_NE(r.out.find("Commit container info to backend: \n"), std::string::npos);
  // Four directories come from the log and six are made in memory: the three of the lost+found
  // tree, one for each missing parent (99 and 4242) and one for the name conflict.
  EXPECT_NE(r.out.find("Container init: 10 containers in "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("TeldDB bulkload finalization: "), std::string::npos);
  EXPECT_NE(r.out.find("\nConversion duration: "), std::string::npos);
  // The lost+found directories created in memory are plain records
  EXPECT_EQ(count(r.err, "Skipping null container id: "), 6u) << r.err;

  tclient::TClient c("127.0.0.1", peer.port, tclient::Options());
  EXPECT_EQ(intReply(c, {"PEER-FINALIZED"}), 1);
  // Seven file ids from 10 to 16, less the deleted 14, leave six records. Of the ten directories,
  // the four logged ones have records.
  EXPECT_EQ(intReply(c, {"LHLEN", "kiv-file-md"}), 6);
  EXPECT_EQ(intReply(c, {"LHLEN", "kiv-container-md"}), 4);

  // A file attached to its directory
  ns::FileMdProto f10 = fileRecord(c, 10);
  EXPECT_EQ(f10.id(), 10u);
  EXPECT_EQ(f10.cont_id(), 6u);
  EXPECT_EQ(f10.name(), "x");
  EXPECT_EQ(f10.size(), 1000u);
  EXPECT_EQ(f10.layout_id(), 272u);
  EXPECT_EQ(f10.uid(), 100u);
  EXPECT_EQ(f10.gid(), 200u);
  // The seconds 11 and nanoseconds 12 appear as 0x0b and 0x0c, each at the start of eight
  // little-endian bytes.
  EXPECT_EQ(f10.ctime(), std::string("\x0b\0\0\0\0\0\0\0\x0c\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(f10.mtime(), std::string("\x0d\0\0\0\0\0\0\0\x0e\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(f10.checksum(), std::string("\xa1\xb2\xc3\xd4", 4));
  ASSERT_EQ(f10.locations_size(), 1);
  EXPECT_EQ(f10.locations(0), 17u);
  ASSERT_EQ(f10.unlink_locations_size(), 1);
  EXPECT_EQ(f10.unlink_locations(0), 3u);
  EXPECT_EQ(f10.xattrs().at("user.k"), "v");
  // The peer gives back the hint the record was stored with: the parent id, a colon and the name,
  // so that a directory's records lie together.
  EXPECT_EQ(replyText(c.exec("PEER-LHHINT", "kiv-file-md", "10").get()), be64(6) + ":x");
  EXPECT_EQ(fileRecord(c, 15).link_name(), "target");

  // A name conflict and an orphan keep their records under new names
  ns::FileMdProto f11 = fileRecord(c, 11), f16 = fileRecord(c, 16);
  // Either file may have won, so the winner is read from the records and the checks below are
  // phrased for both outcomes.
  std::string winner = (f11.name() == "dup") ? "11" : "16";
  std::string loser = (winner == "11") ? "16" : "11";
  const ns::FileMdProto& w = (winner == "11") ? f11 : f16;
  const ns::FileMdProto& l = (winner == "11") ? f16 : f11;
  EXPECT_EQ(w.name(), "dup");
  EXPECT_EQ(w.cont_id(), 5u);
  EXPECT_EQ(l.name(), "dup." + loser);
  EXPECT_NE(l.cont_id(), 5u);
  ns::FileMdProto f13 = fileRecord(c, 13);
  // An orphan gets its id appended to its name, and the hint must be built from the new name and
  // the new directory, not from the logged ones.
  EXPECT_EQ(f13.name(), "o.13");
  EXPECT_EQ(replyText(c.exec("PEER-LHHINT", "kiv-file-md", "13").get()),
            be64(f13.cont_id()) + ":o.13");
  // The deleted file is gone
  EXPECT_EQ(c.exec("LHGET", "kiv-file-md", "14").get()->type, REDIS_REPLY_NIL);

  // Directories: mode bit 0x400 toggled, times from ctime, ACL numeric,
  // tree sizes accounted
  ns::ContainerMdProto c5 = contRecord(c, 5);
  EXPECT_EQ(c5.parent_id(), 1u);
  EXPECT_EQ(c5.name(), "a");
  EXPECT_EQ(c5.flags(), 1u);
  EXPECT_EQ(c5.uid(), 3u);
  // The bit is toggled, not set: 16877 becomes 17901 here, while directory 6 starts with 17901 and
  // ends with 16877.
  EXPECT_EQ(c5.mode(), 16877u ^ 0x400u);
  std::string ct5("\xc8\0\0\0\0\0\0\0\x07\0\0\0\0\0\0\0", 16);
  EXPECT_EQ(c5.ctime(), ct5);
  EXPECT_EQ(c5.mtime(), ct5);
  EXPECT_EQ(c5.stime(), ct5);
  // Only the name "root" is replaced by 0; the numeric group rule and the rule of unknown kind
  // stay as they were.
  EXPECT_EQ(c5.xattrs().at("sys.acl"), "u:0:rwx,g:7:r,z:q:w");
  EXPECT_EQ(c5.xattrs().at("user.x"), "y");
  // 1000 bytes of file 10, passed up from directory 6, plus 5 of file 12 in directory 5 itself;
  // the file called "dup" has size 0.
  EXPECT_EQ(c5.tree_size(), 1005u);
  ns::ContainerMdProto c6 = contRecord(c, 6);
  EXPECT_EQ(c6.mode(), 17901u ^ 0x400u);
  EXPECT_EQ(c6.tree_size(), 1000u);
  EXPECT_EQ(replyText(c.exec("PEER-LHHINT", "kiv-container-md", "6").get()), be64(5) + ":b");
  ns::ContainerMdProto c7 = contRecord(c, 7);
  // Orphaned directories are renamed in the same way as orphaned files.
  EXPECT_EQ(c7.name(), "lost.7");
  EXPECT_EQ(contRecord(c, 1).parent_id(), 1u);

  // Listings
  EXPECT_EQ(convHgetall(c, "6:map_files"), (std::map<std::string, std::string>{{"x", "10"}}));
  EXPECT_EQ(convHgetall(c, "5:map_files"),
            (std::map<std::string, std::string>{{"y", "12"}, {"dup", winner}}));
  EXPECT_EQ(convHgetall(c, "5:map_conts"), (std::map<std::string, std::string>{{"b", "6"}}));
  auto root = convHgetall(c, "1:map_conts");
  EXPECT_EQ(root.at("a"), "5");
  EXPECT_EQ(root.count("lost+found"), 1u);
  EXPECT_EQ(convHgetall(c, "1:map_files"), (std::map<std::string, std::string>{{"z", "15"}}));

  // Quota below /a (flag 1): file 10 (replica, 2 stripes) and file 12
  EXPECT_EQ(convHgetall(c, "quota:5:map_uid"),
            (std::map<std::string, std::string>{{"100:physical_size", "2005"},
              {"100:logical_size", "1005"}, {"100:files", "2"}, {"300:physical_size", "0"},
              {"300:logical_size", "0"}, {"300:files", "1"}}));
  EXPECT_EQ(convHgetall(c, "quota:5:map_gid"),
            (std::map<std::string, std::string>{{"200:physical_size", "2000"},
              {"200:logical_size", "1000"}, {"200:files", "1"}, {"201:physical_size", "5"},
              {"201:logical_size", "5"}, {"201:files", "1"}, {"300:physical_size", "0"},
              {"300:logical_size", "0"}, {"300:files", "1"}}));
  // File systems: broken files are not counted
  EXPECT_EQ(convSmembers(c, "fsview:17:files"), (std::set<std::string>{"10"}));
  EXPECT_EQ(convSmembers(c, "fsview:3:unlinked"), (std::set<std::string>{"10"}));
  // File 10 has a location, and 13 and the loser of the conflict count as broken, which leaves 12,
  // 15 and the winner.
  EXPECT_EQ(convSmembers(c, "fsview_noreplicas"), (std::set<std::string>{"12", "15", winner}));
  // Counters
  auto meta = convHgetall(c, "meta_map");
  // The highest logged file id is 16. The highest logged directory id is 7, and the six
  // directories made in memory take 8 to 13.
  EXPECT_EQ(meta["last_used_fid"], "16");
  EXPECT_EQ(meta["last_used_cid"], "13");
}

TEST(Converter, EmptyLogs)
{
  test::TempDir dir;
  std::string fileLog = dir.file("files.log"), dirLog = dir.file("dirs.log");
  test::writeLog(dirLog, CONTAINER_LOG_MAGIC, {});
  test::writeLog(fileLog, FILE_LOG_MAGIC, {});
  testpeers::ScriptedPeer peer;
  ASSERT_TRUE(peer.start());
  RunResult r = runConverter(dir, {fileLog, dirLog, "127.0.0.1", std::to_string(peer.port)},
                             {{"CONVERSION_THREADS", "4"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Even without records there are four directories, the root and its three lost+found
  // directories, which take the ids 1 to 4.
  EXPECT_EQ(count(r.err, "Skipping null container id: "), 4u) << r.err;
  tclient::TClient c("127.0.0.1", peer.port, tclient::Options());
  auto meta = convHgetall(c, "meta_map");
  EXPECT_EQ(meta["last_used_fid"], "0");
  EXPECT_EQ(meta["last_used_cid"], "4");
  EXPECT_EQ(intReply(c, {"PEER-FINALIZED"}), 1);
  EXPECT_EQ(intReply(c, {"LHLEN", "kiv-file-md"}), 0);
}

TEST(Converter, ErrorRepliesEndTheConversion)
{
  // A plain redis-server knows no locality hashes: the first batch of file
  // records fails, the process ends and nothing further is sent
  test::TempDir dir;
  std::string fileLog = dir.file("files.log"), dirLog = dir.file("dirs.log");
  test::writeLog(dirLog, CONTAINER_LOG_MAGIC, {
    test::upd(R"(c:{"id":1,"parent":1,"name":""})")});
  test::writeLog(fileLog, FILE_LOG_MAGIC, {
    test::upd(R"(f:{"id":2,"cid":1,"name":"f","loc":[1]})")});
  testpeers::RedisServer redis;
  ASSERT_TRUE(redis.start());
  RunResult r = runConverter(dir, {fileLog, dirLog, "127.0.0.1", std::to_string(redis.port)},
                             {{"CONVERSION_THREADS", "1"}});
  EXPECT_EQ(r.exitCode, 1);
  // 6 is the value of REDIS_REPLY_ERROR in hiredis.
  EXPECT_NE(r.err.find("ERROR: reply_type: 6\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ERROR: Failed to commit to backend\n"), std::string::npos) << r.err;
  tclient::TClient c("127.0.0.1", redis.port, tclient::Options());
  // EXISTS with several keys returns how many of them exist, so 0 rules out all three kinds of
  // later writes.
  EXPECT_EQ(intReply(c, {"EXISTS", "meta_map", "fsview:1:files", "quota:1:map_uid"}), 0);
}

TEST(Converter, ProgressOfLargeChunks)
{
  // One chunk: 2500 files wait and report after items 1023 and 2047, 1030
  // directories after the 1024th
  test::TempDir dir;
  std::string fileLog = dir.file("files.log"), dirLog = dir.file("dirs.log");
  std::vector<test::LogEntry> dirs = {test::upd(R"(c:{"id":1,"parent":1,"name":""})")};

  // 1029 directories plus the root make 1030.
  for (int id = 2; id <= 1030; ++id) {
    dirs.push_back(test::upd("c:{\"id\":" + std::to_string(id) +
                             ",\"parent\":1,\"name\":\"d" + std::to_string(id) + "\"}"));
  }

  std::vector<test::LogEntry> files;

  // The ids spread over the locations 0, 1 and 2 by their remainder: 2500 = 3 * 833 + 1, so
  // location 1 gets 834 files and the others 833.
  for (int id = 1; id <= 2500; ++id) {
    files.push_back(test::upd("f:{\"id\":" + std::to_string(id) +
                              ",\"cid\":1,\"name\":\"f" + std::to_string(id) +
                              "\",\"loc\":[" + std::to_string(id % 3) + "]}"));
  }

  test::writeLog(dirLog, CONTAINER_LOG_MAGIC, dirs);
  test::writeLog(fileLog, FILE_LOG_MAGIC, files);
  testpeers::ScriptedPeer peer;
  ASSERT_TRUE(peer.start());
  RunResult r = runConverter(dir, {fileLog, dirLog, "127.0.0.1", std::to_string(peer.port)},
                             {{"CONVERSION_THREADS", "1"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(count(r.out, " processed 1024/2500 files \n"), 1u) << r.out;
  EXPECT_EQ(count(r.out, " processed 2048/2500 files \n"), 1u) << r.out;
  // Two reports in all: the last 452 files do not fill another step of 1024, so they produce no
  // line.
  EXPECT_EQ(count(r.out, "Tid: "), 2u);
  // The total of 1033 is the 1030 logged directories plus the three of the lost+found tree, which
  // are walked but, as the count of 1030 records below shows, not stored.
  EXPECT_EQ(count(r.out, "Processed 1024/1033 directories \n"), 1u) << r.out;
  EXPECT_EQ(count(r.out, " directories \n"), 1u);

  tclient::TClient c("127.0.0.1", peer.port, tclient::Options());
  EXPECT_EQ(intReply(c, {"LHLEN", "kiv-file-md"}), 2500);
  EXPECT_EQ(intReply(c, {"LHLEN", "kiv-container-md"}), 1030);
  EXPECT_EQ(intReply(c, {"HLEN", "1:map_files"}), 2500);
  EXPECT_EQ(intReply(c, {"HLEN", "1:map_conts"}), 1030);  // 1029 + lost+found
  EXPECT_EQ(convSmembers(c, "fsview:0:files").size(), 833u);
  EXPECT_EQ(convSmembers(c, "fsview:1:files").size(), 834u);
}

TEST(Converter, FailedBulkLoadEndIsAnError)
{
  // A plain redis-server takes the whole conversion of two empty logs but
  // refuses the bulk-load end with an error reply
  test::TempDir dir;
  std::string fileLog = dir.file("files.log"), dirLog = dir.file("dirs.log");
  test::writeLog(dirLog, CONTAINER_LOG_MAGIC, {});
  test::writeLog(fileLog, FILE_LOG_MAGIC, {});
  testpeers::RedisServer redis;
  ASSERT_TRUE(redis.start());
  RunResult r = runConverter(dir, {fileLog, dirLog, "127.0.0.1", std::to_string(redis.port)},
                             {{"CONVERSION_THREADS", "1"}});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("ERROR: TeldDB bulkload finalization failed: ERR unknown command"),
            std::string::npos) << r.err;
  // The duration line is the sign of a finished conversion and must be missing after a failure, so
  // that a log of the output cannot be misread.
  EXPECT_EQ(r.out.find("Conversion duration: "), std::string::npos) << r.out;
  // Everything before the end was written
  tclient::TClient c("127.0.0.1", redis.port, tclient::Options());
  EXPECT_EQ(convHgetall(c, "meta_map")["last_used_cid"], "4");
}

TEST(Converter, InputLogsAreOnlyRead)
{
  // Both logs readable but not writable by the user running the converter:
  // the conversion succeeds and leaves them as they were
  test::TempDir dir;
  std::string fileLog = dir.file("files.log"), dirLog = dir.file("dirs.log");
  test::writeLog(dirLog, CONTAINER_LOG_MAGIC, {
    test::upd(R"(c:{"id":1,"parent":1,"name":""})"),
    test::upd(R"(c:{"id":5,"parent":1,"name":"a"})")});
  test::writeLog(fileLog, FILE_LOG_MAGIC, {
    test::upd(R"(f:{"id":7,"cid":5,"name":"x","size":3})")});
  // The ordinary user the converter runs as must be able to enter the directory to reach the logs.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(fileLog.c_str(), 0444), 0);
  ASSERT_EQ(chmod(dirLog.c_str(), 0444), 0);
  std::string filesBefore = test::readFile(fileLog), dirsBefore = test::readFile(dirLog);
  testpeers::ScriptedPeer peer;
  ASSERT_TRUE(peer.start());
  // The last argument gives up root, for whom the 0444 modes would be no obstacle and the test
  // would prove nothing.
  RunResult r = runConverter(dir, {fileLog, dirLog, "127.0.0.1", std::to_string(peer.port)},
                             {{"CONVERSION_THREADS", "1"}}, true);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(test::readFile(fileLog), filesBefore);
  EXPECT_EQ(test::readFile(dirLog), dirsBefore);
  tclient::TClient c("127.0.0.1", peer.port, tclient::Options());
  // The data must really have been read: file 7 arrives with its directory.
  EXPECT_EQ(fileRecord(c, 7).cont_id(), 5u);
}

TEST(Converter, FileOfADirectoryCreatedDuringTheConversionIsAnOrphan)
{
  // Directory ids 1 to 4 are the root and its lost+found tree, so the
  // directories that filing orphans creates (lost+found/orphans/<old id>)
  // take the ids 5, 6, 7. Files naming directories 5 and 6, unknown when
  // the files were attached, are orphans as well, whatever the order of
  // the attach: none of them becomes a plain file of such a directory.
  test::TempDir dir;
  std::string fileLog = dir.file("files.log"), dirLog = dir.file("dirs.log");
  test::writeLog(dirLog, CONTAINER_LOG_MAGIC, {
    test::upd(R"(c:{"id":1,"parent":1,"name":""})")});
  test::writeLog(fileLog, FILE_LOG_MAGIC, {
    test::upd(R"(f:{"id":10,"cid":6,"name":"a"})"),
    test::upd(R"(f:{"id":11,"cid":999,"name":"b"})"),
    test::upd(R"(f:{"id":12,"cid":5,"name":"c"})")});
  testpeers::ScriptedPeer peer;
  ASSERT_TRUE(peer.start());
  RunResult r = runConverter(dir, {fileLog, dirLog, "127.0.0.1", std::to_string(peer.port)},
                             {{"CONVERSION_THREADS", "1"}});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  tclient::TClient c("127.0.0.1", peer.port, tclient::Options());
  // The appended id marks a file as an orphan; a file attached by mistake to the new directory 5
  // or 6 would still carry its plain name.
  EXPECT_EQ(fileRecord(c, 10).name(), "a.10");
  EXPECT_EQ(fileRecord(c, 11).name(), "b.11");
  EXPECT_EQ(fileRecord(c, 12).name(), "c.12");
  // The three files named three different missing directories, so they must end up in three
  // separate ones.
  std::set<uint64_t> dirs = {fileRecord(c, 10).cont_id(), fileRecord(c, 11).cont_id(),
                             fileRecord(c, 12).cont_id()};
  EXPECT_EQ(dirs.size(), 3u);
}
