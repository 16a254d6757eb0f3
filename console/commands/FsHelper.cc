/*
 * Turns one line of text into the fs part of the protobuf request that the base class later
 * encodes and sends. ParseCommand splits the line into words, takes off the sub-command word and
 * hands the rest to the matching parser, which fills its own sub-message of mReq. The parsers
 * select that sub-message before they check the words, so a false result can leave a partly filled
 * request behind. Two results travel outside the request, in base class members: mIsSilent, which
 * suppresses the printed result, and mNeedsConfirmation.
 */
#include "console/commands/FsHelper.hh"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iostream>

namespace {

using kiv::console::DumpMdProto;
using kiv::console::FsProto;

//! Unsigned 64-bit decimal number at the start of text: leading blanks
//! allowed, trailing text ignored; no sign, no overflow
bool ParseNumber(const std::string& text, uint64_t& out)
{
  size_t i = 0;

  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
    ++i;
  }

  // strtoull would take a sign (and negate): a file-system id never has one
  if (i >= text.size() || !isdigit(static_cast<unsigned char>(text[i]))) {
    return false;
  }

  // strtoull reports overflow through errno alone and does not reset it on success, so an old
  // ERANGE would make a good number fail. The returned maximum is no sign of overflow either,
  // because 18446744073709551615 is a valid value.
  errno = 0;
  char* end = nullptr;
  const unsigned long long val = strtoull(text.c_str() + i, &end, 10);

  if (errno == ERANGE) {
    return false;
  }

  out = val;
  return true;
}

//! Whole text as an unsigned 64-bit hexadecimal number, "0x" prefix allowed
bool ParseHex(const std::string& text, uint64_t& out)
{
  size_t i = 0;

  // The size test keeps a bare "0x" from counting as a prefix: the scan then starts at the '0' and
  // fails on the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    i = 2;
  }

  if (i >= text.size()) {
    return false;
  }

  uint64_t val = 0;

  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);

    if (!isxdigit(c)) {
      return false;
    }

    // A bit among the top four means the next shift would push it out. Sixteen significant digits
    // therefore fit, while leading zeros may be of any length.
    if (val >> 60) {
      return false; // one more digit would overflow
    }

    // Letters are folded to lower case first, so both 'F' and 'f' give 'f' - 'a' + 10 = 15.
    const int d = isdigit(c) ? c - '0' : tolower(c) - 'a' + 10;
    val = (val << 4) | static_cast<uint64_t>(d);
  }

  out = val;
  return true;
}

// Stricter companion of ParseNumber, which would read "12abc" as 12. Callers test with this first
// where such a word has to be refused or taken for something else; an empty text does not count as
// a number.
bool OnlyDigits(const std::string& text)
{
  if (text.empty()) {
    return false;
  }

  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }

  return true;
}

bool HasLetter(const std::string& text)
{
  for (char c : text) {
    if (isalpha(static_cast<unsigned char>(c))) {
      return true;
    }
  }

  return false;
}

// The size comparison comes first because the subtraction is unsigned and would wrap for a text
// shorter than the tail.
bool EndsWith(const std::string& text, const std::string& tail)
{
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

//! Blank-separated words of the first line of text
std::vector<std::string> Tokenize(const char* arg)
{
  std::string line(arg);
  const size_t nl = line.find('\n');

  if (nl != std::string::npos) {
    line.resize(nl);
  }

  std::vector<std::string> out;
  size_t pos = 0;

  while (pos < line.size()) {
    // A carriage return counts as a blank, so a line ending in CR LF leaves no stray character on
    // its last word. The words produced are never empty, which is what lets the parsers look at
    // the first character of a word without a length check.
    const size_t start = line.find_first_not_of(" \t\r", pos);

    if (start == std::string::npos) {
      break;
    }

    size_t end = line.find_first_of(" \t\r", start);

    if (end == std::string::npos) {
      end = line.size();
    }

    out.push_back(line.substr(start, end - start));
    pos = end;
  }

  return out;
}

//! This machine's host name; false when it cannot be read
bool LocalHostName(std::string& host)
{
  char buf[255];

  if (gethostname(buf, sizeof(buf)) != 0) {
    return false;
  }

  // A name that was cut to fit may come back without a terminator, so one is forced before the
  // buffer is read as a string.
  buf[sizeof(buf) - 1] = 0;
  host = buf;
  return true;
}

// Returns false so that a parser can print its message and give up in a single return statement.
bool Fail(const std::string& msg)
{
  std::cerr << msg << std::endl;
  return false;
}

const char* kFsidNumeric = "error: fsid needs to be numeric";

}

FsHelper::FsHelper(const GlobalOptions& opts) : ICmdHelper(opts)
{
  // Makes ExecuteWithoutPrint address the administrator entry instead of the user one.
  mIsAdmin = true;
}

bool FsHelper::ParseCommand(const char* arg)
{
  // From here on the request counts as populated, even if parsing fails below. The check for an
  // unset command in ExecuteWithoutPrint therefore does not catch a rejected line, and the caller
  // has to respect the false result.
  if (mReq.command_case() != RequestProto::kFs) {
    mReq.clear_command();
    mReq.mutable_fs();
  }

  // A null argument is read as an empty line. It yields no words, matches no sub-command and ends
  // in the silent false at the bottom.
  Tokens tokens = Tokenize(arg ? arg : "");
  const std::string subcmd = tokens.empty() ? "" : tokens.front();

  if (!tokens.empty()) {
    // With the sub-command word gone, index 0 is the first argument in each parser below.
    tokens.erase(tokens.begin());
  }

  if (subcmd == "add") {
    return ParseAdd(tokens);
  } else if (subcmd == "boot") {
    return ParseBoot(tokens);
  } else if (subcmd == "clone") {
    return ParseCloneLike(tokens, true);
  } else if (subcmd == "compare") {
    return ParseCloneLike(tokens, false);
  } else if (subcmd == "config") {
    return ParseConfig(tokens);
  } else if (subcmd == "dropdeletion") {
    return ParseDropDeletion(tokens);
  } else if (subcmd == "dropghosts") {
    return ParseDropGhosts(tokens);
  } else if (subcmd == "dropfiles") {
    return ParseDropFiles(tokens);
  } else if (subcmd == "dumpmd") {
    return ParseDumpMd(tokens);
  } else if (subcmd == "mv") {
    return ParseMv(tokens);
  } else if (subcmd == "ls") {
    return ParseLs(tokens);
  } else if (subcmd == "rm") {
    return ParseRm(tokens);
  } else if (subcmd == "status") {
    return ParseStatus(tokens);
  }

  return false;
}

// Reads the words by position: [-m fsid] uuid node-queue-or-host mountpoint [schedgroup [status
// [sharedfs]]]. The index i moves past each word used, so the same code serves both forms. For "-m
// 7 u1 h1:1095 /data" it starts at 2 and ends at 5, where the defaults for group and status apply.
bool FsHelper::ParseAdd(const Tokens& t)
{
  auto* add = mReq.mutable_fs()->mutable_add();
  size_t i = 0;

  if (t.empty()) {
    return false;
  }

  if (t[0] == "-m" || t[0] == "--manual") {
    add->set_manual(true);

    if (t.size() < 2) {
      return Fail("error: manual flag needs to be followed by fsid");
    }

    uint64_t fsid = 0;

    if (!ParseNumber(t[1], fsid)) {
      return Fail(kFsidNumeric);
    }

    add->set_fsid(fsid);
    i = 2;

    if (i >= t.size()) {
      return Fail("error: missing uuid");
    }
  }

  add->set_uuid(t[i++]);

  if (i >= t.size()) {
    return Fail("error: missing node-queue or host");
  }

  // A leading slash tells a node queue from a host with its port; the two go into different
  // fields.
  if (t[i][0] == '/') {
    add->set_nodequeue(t[i]);
  } else {
    add->set_hostport(t[i]);
  }

  ++i;

  if (i >= t.size()) {
    return Fail("error: missing mountpoint");
  }

  add->set_mountpoint(t[i++]);

  // The optional words can be left out from the right only: a status needs a group before it, and
  // a shared file system needs both.
  if (i >= t.size()) {
    add->set_schedgroup("default");
    add->set_status("off");
  } else {
    add->set_schedgroup(t[i++]);

    if (i < t.size()) {
      add->set_status(t[i++]);
    } else {
      add->set_status("off");
    }
  }

  if (i < t.size()) {
    add->set_sharedfs(t[i]);
  }

  return true;
}

bool FsHelper::ParseBoot(const Tokens& t)
{
  auto* boot = mReq.mutable_fs()->mutable_boot();

  if (t.empty()) {
    return false;
  }

  const std::string& id = t[0];

  // The order of the tests decides the meaning: "*" or a path is a node queue, digits alone are an
  // fsid, and what remains is a uuid. A uuid that merely starts with digits, such as "12ab-3",
  // fails OnlyDigits and so is not cut down to 12.
  if (id == "*" || id[0] == '/') {
    boot->set_nodequeue(id);
  } else if (OnlyDigits(id)) {
    uint64_t fsid = 0;

    // Digits alone can still be too large: 18446744073709551616 is one above the limit and is
    // refused here.
    if (!ParseNumber(id, fsid)) {
      return Fail(kFsidNumeric);
    }

    boot->set_fsid(fsid);
  } else {
    boot->set_uuid(id);
  }

  if (t.size() > 1) {
    if (t[1] != "--syncmgm") {
      return Fail("error: unknown option: " + t[1]);
    }

    boot->set_syncmgm(true);
  }

  return true;
}

// Shared by clone and compare, which take the same two ids and differ in the sub-message filled.
// Both ids are parsed before the sub-message is selected, so "3 x" sets neither. A missing id
// fails silently, a non-numeric one with a message.
bool FsHelper::ParseCloneLike(const Tokens& t, bool clone)
{
  uint64_t ids[2] = {0, 0};

  for (size_t i = 0; i < 2; ++i) {
    if (i >= t.size()) {
      return false;
    }

    if (!ParseNumber(t[i], ids[i])) {
      return Fail(kFsidNumeric);
    }
  }

  if (clone) {
    auto* c = mReq.mutable_fs()->mutable_clone();
    c->set_sourceid(ids[0]);
    c->set_targetid(ids[1]);
  } else {
    auto* c = mReq.mutable_fs()->mutable_compare();
    c->set_sourceid(ids[0]);
    c->set_targetid(ids[1]);
  }

  return true;
}

bool FsHelper::ParseConfig(const Tokens& t)
{
  auto* config = mReq.mutable_fs()->mutable_config();

  if (t.empty()) {
    return false;
  }

  uint64_t fsid = 0;

  // The digit test has to come before ParseNumber, which would accept "12x" as file system 12 and
  // configure the wrong one.
  if (!OnlyDigits(t[0]) || !ParseNumber(t[0], fsid)) {
    return Fail(kFsidNumeric);
  }

  config->set_fsid(fsid);
  // A missing second word is treated like one without '=', so both cases end in the same message.
  const size_t eq = t.size() > 1 ? t[1].find('=') : std::string::npos;

  if (eq == std::string::npos) {
    return Fail("error: configuration must be specified in <key>=<value> "
                "format");
  }

  // The split is at the first '=', so the value may hold more of them: "a=b=c" gives key "a" and
  // value "b=c".
  config->set_key(t[1].substr(0, eq));
  config->set_value(t[1].substr(eq + 1));
  return true;
}

bool FsHelper::ParseDropDeletion(const Tokens& t)
{
  auto* dropdel = mReq.mutable_fs()->mutable_dropdel();

  if (t.empty()) {
    return false;
  }

  uint64_t fsid = 0;

  if (!ParseNumber(t[0], fsid)) {
    return Fail(kFsidNumeric);
  }

  dropdel->set_fsid(fsid);
  return true;
}

bool FsHelper::ParseDropGhosts(const Tokens& t)
{
  auto* dropghosts = mReq.mutable_fs()->mutable_dropghosts();

  if (t.empty()) {
    return false;
  }

  uint64_t fsid = 0;

  if (!ParseNumber(t[0], fsid)) {
    return Fail(kFsidNumeric);
  }

  // Stored before the options are looked at, since the fsid is needed with and without a list of
  // ids.
  dropghosts->set_fsid(fsid);

  if (t.size() == 1) {
    return true; // all ghost entries of the file system
  }

  if (t[1] != "--fxid") {
    return Fail("error: unknown option \"" + t[1] + "\"");
  }

  for (size_t i = 2; i < t.size(); ++i) {
    uint64_t fid = 0;

    // These ids are hexadecimal with or without a prefix, unlike the decimal fsid: "10" and "0x10"
    // both add 16. One bad id rejects the whole line, although the ids before it are already in
    // the request.
    if (!ParseHex(t[i], fid)) {
      return Fail("error: fxid needs to be (hex) numeric");
    }

    dropghosts->add_fids(fid);
  }

  return true;
}

bool FsHelper::ParseDropFiles(const Tokens& t)
{
  auto* dropfiles = mReq.mutable_fs()->mutable_dropfiles();

  if (t.empty()) {
    return false;
  }

  uint64_t fsid = 0;

  if (!ParseNumber(t[0], fsid)) {
    return Fail(kFsidNumeric);
  }

  dropfiles->set_fsid(fsid);

  if (t.size() > 1) {
    if (t[1] != "-f") {
      return Fail("error: unknown option: " + t[1]);
    }

    dropfiles->set_force(true);
  }

  // Set as the last step, so a line refused above does not change the flag.
  mNeedsConfirmation = true;
  return true;
}

bool FsHelper::ParseDumpMd(const Tokens& t)
{
  auto* dumpmd = mReq.mutable_fs()->mutable_dumpmd();

  if (t.empty()) {
    return false;
  }

  uint64_t fsid = 0;

  if (!ParseNumber(t[0], fsid)) {
    return Fail(kFsidNumeric);
  }

  dumpmd->set_fsid(fsid);

  // The options may come in any order and add up. A word that matches none of them is skipped
  // without a message.
  for (size_t i = 1; i < t.size(); ++i) {
    if (t[i] == "--fid") {
      dumpmd->set_showfid(true);
    } else if (t[i] == "--path") {
      dumpmd->set_showpath(true);
    } else if (t[i] == "--size") {
      dumpmd->set_showsize(true);
    } else if (t[i] == "-s") {
      // Kept on this side rather than in the request: Execute then leaves out the result but can
      // still print errors.
      mIsSilent = true;
    } else if (t[i] == "-m") {
      dumpmd->set_display(DumpMdProto::MONITOR);
    }
  }

  return true;
}

bool FsHelper::ParseMv(const Tokens& t)
{
  auto* mv = mReq.mutable_fs()->mutable_mv();
  size_t i = 0;

  // The flag is recognised as the first word only; elsewhere it would be taken for the source or
  // the target.
  if (i < t.size() && t[i] == "--force") {
    mv->set_force(true);
    ++i;
  }

  // Two words must remain after the optional flag, so "--force 3" fails with i = 1 because 3 > 2.
  if (i + 2 > t.size()) {
    return false;
  }

  mv->set_src(t[i]);
  mv->set_dst(t[i + 1]);
  return true;
}

bool FsHelper::ParseLs(const Tokens& t)
{
  using Ls = FsProto::LsProto;
  // Selecting the sub-message here is what makes a plain "ls" without arguments a complete
  // request.
  auto* ls = mReq.mutable_fs()->mutable_ls();
  bool display_set = false;

  for (const auto& tok : t) {
    Ls::DisplayMode mode = Ls::DEFAULT;

    if (tok == "-m") {
      mode = Ls::MONITOR;
    } else if (tok == "-l") {
      mode = Ls::LONG;
    } else if (tok == "-e") {
      mode = Ls::ERROR;
    } else if (tok == "--io") {
      mode = Ls::IO;
    } else if (tok == "--fsck") {
      mode = Ls::FSCK;
    } else if (tok == "-d" || tok == "--drain") {
      mode = Ls::DRAIN;
    } else if (tok == "-F" || tok == "--failed_drain_jobs") {
      mode = Ls::FAILED_DRAIN_JOBS;
    } else if (tok == "-D" || tok == "--drain_jobs") {
      mode = Ls::RUNNING_DRAIN_JOBS;
    } else if (tok == "-s") {
      mIsSilent = true;
      continue;
    } else if (tok == "-b" || tok == "--brief") {
      ls->set_brief(true);
      continue;
    } else {
      // Each word that is no option overwrites the match list, so the last one counts.
      ls->set_matchlist(tok);
      continue;
    }

    // Reached by the display options alone, as the other branches continue with the next word.
    // Repeating the same option is refused as well: "-m -m" fails on the second.
    if (display_set) {
      return Fail("error: two exclusive options in the same command");
    }

    display_set = true;
    ls->set_display(mode);
  }

  return true;
}

bool FsHelper::ParseRm(const Tokens& t)
{
  auto* rm = mReq.mutable_fs()->mutable_rm();

  if (t.empty()) {
    return false;
  }

  const std::string& id = t[0];

  // Has to be tested before the plain mountpoint below, because a node queue starts with a slash
  // too. The prefix, a ':' and a '.' together mark it as a queue. With "/kiv/h.x:1095 /data/" the
  // result is "/kiv/h.x:1095/fst/data".
  if (id.rfind("/kiv/", 0) == 0 && id.find(':') != std::string::npos &&
      id.find('.') != std::string::npos) {
    // A node queue, completed with the mountpoint
    std::string queue = id;

    if (!EndsWith(queue, "/fst")) {
      queue += "/fst";
    }

    if (t.size() < 2) {
      return Fail("error: no mountpoint specified");
    }

    std::string mountpoint = t[1];

    if (!mountpoint.empty() && mountpoint.back() == '/') {
      mountpoint.pop_back();
    }

    rm->set_nodequeue(queue + mountpoint);
  } else if (id[0] == '/') {
    // A mountpoint on this host
    std::string host;

    if (!LocalHostName(host)) {
      return Fail("error: failed to get local hostname");
    }

    // A mountpoint alone is completed with this machine's name: "/data" on host h.x becomes
    // "/kiv/h.x:1095/fst/data".
    rm->set_nodequeue("/kiv/" + host + ":1095/fst" + id);
  } else if (!HasLetter(id)) {
    uint64_t fsid = 0;

    if (!ParseNumber(id, fsid)) {
      return false;
    }

    rm->set_fsid(fsid);
  } else {
    // A host name, with or without a port, then the mountpoint
    if (t.size() < 2) {
      return Fail("error: mountpoint missing");
    }

    std::string mountpoint = t[1];

    if (mountpoint.empty() || mountpoint[0] != '/') {
      return Fail("error: invalid mountpoint");
    }

    if (mountpoint.back() == '/') {
      mountpoint.pop_back();
    }

    std::string queue = "/kiv/" + id;

    // The port is filled in for a bare host name only, so "h.x" and "h.x:1095" lead to the same
    // queue.
    if (id.find(':') == std::string::npos) {
      queue += ":1095";
    }

    rm->set_nodequeue(queue + "/fst" + mountpoint);
  }

  return true;
}

bool FsHelper::ParseStatus(const Tokens& t)
{
  auto* status = mReq.mutable_fs()->mutable_status();

  if (t.empty()) {
    return false;
  }

  // Flags and the identifier may be mixed in any order. Fsid and node queue share one protobuf
  // oneof, so when several identifiers are given the last one replaces the others.
  for (size_t i = 0; i < t.size(); ++i) {
    const std::string& tok = t[i];

    if (tok == "-l") {
      status->set_longformat(true);
    } else if (tok == "-r") {
      status->set_riskassessment(true);
    } else if (tok.find('.') != std::string::npos &&
               tok.find('/') == std::string::npos) {
      // A host name: the mountpoint follows
      if (i + 1 >= t.size() || t[i + 1][0] != '/') {
        return Fail("error: no mountpoint specified");
      }

      // The increment uses up the mountpoint. Otherwise the next round would see its slash and
      // take it for a path on the local host.
      status->set_nodequeue("/kiv/" + tok + "/fst" + t[++i]);
    } else if (tok[0] == '/') {
      std::string host;

      if (!LocalHostName(host)) {
        return Fail("error: failed to get local hostname");
      }

      status->set_nodequeue("/kiv/" + host + ":1095/fst" + tok);
    } else if (!isalpha(static_cast<unsigned char>(tok[0]))) {
      uint64_t fsid = 0;

      if (!ParseNumber(tok, fsid)) {
        return false;
      }

      status->set_fsid(fsid);
    } else {
      // A host name without a domain: the next token is the mountpoint
      if (i + 1 >= t.size()) {
        return Fail("error: no mountpoint specified");
      }

      status->set_nodequeue("/kiv/" + tok + "/fst" + t[++i]);
    }
  }

  // Checked after the loop because flags alone, as in "status -l", parse well but name no file
  // system. An fsid of 0 counts as not given.
  const bool has_fsid = status->id_case() == FsProto::StatusProto::kFsid &&
                        status->fsid() != 0;
  const bool has_queue = status->id_case() ==
                         FsProto::StatusProto::kNodequeue &&
                         !status->nodequeue().empty();

  if (!has_fsid && !has_queue) {
    return Fail("error: fsid or host/mountpoint needs to be specified");
  }

  return true;
}
