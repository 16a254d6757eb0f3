#include "console/commands/FsHelper.hh"

#include <charconv>
#include <iostream>
#include <sstream>
#include <vector>

namespace {

//! Whole text as an unsigned number in the given base; false otherwise
bool ParseUnsigned(const std::string& text, int base, uint64_t& out)
{
  std::string_view sv(text);

  if (base == 16 && sv.size() > 2 && sv[0] == '0' && (sv[1] == 'x' || sv[1] == 'X')) {
    sv.remove_prefix(2);
  }

  if (sv.empty()) {
    return false;
  }

  auto [ptr, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), out, base);
  return ec == std::errc() && ptr == sv.data() + sv.size();
}

}

FsHelper::FsHelper(const GlobalOptions& opts) : ICmdHelper(opts)
{
  mIsAdmin = true;
}

bool FsHelper::ParseCommand(const char* arg)
{
  if (!arg) {
    return false;
  }

  std::istringstream in(arg);
  std::vector<std::string> tokens;
  std::string tok;

  while (in >> tok) {
    tokens.push_back(tok);
  }

  size_t pos = 0;

  if (pos < tokens.size() && tokens[pos] == "fs") {
    ++pos;
  }

  if (pos >= tokens.size()) {
    std::cerr << "error: no sub-command given" << std::endl;
    return false;
  }

  const std::string subcmd = tokens[pos++];

  if (subcmd != "dropghosts") {
    std::cerr << "error: sub-command \"" << subcmd
              << "\" is not supported here" << std::endl;
    return false;
  }

  uint64_t fsid = 0;

  if (pos >= tokens.size() || !ParseUnsigned(tokens[pos], 10, fsid) ||
      fsid > 0xFFFFFFFFull) {
    std::cerr << "error: dropghosts needs a file-system id" << std::endl;
    return false;
  }

  ++pos;
  std::vector<uint64_t> fids;

  while (pos < tokens.size()) {
    if (tokens[pos] != "--fxid") {
      std::cerr << "error: unknown option \"" << tokens[pos] << "\"" << std::endl;
      return false;
    }

    uint64_t fid = 0;

    if (pos + 1 >= tokens.size() || !ParseUnsigned(tokens[pos + 1], 16, fid)) {
      std::cerr << "error: --fxid needs a hexadecimal file id" << std::endl;
      return false;
    }

    fids.push_back(fid);
    pos += 2;
  }

  mReq.mCommand = "fs";
  mReq.mSubCommand = subcmd;
  mReq.mFsId = fsid;
  mReq.mFids = std::move(fids);
  return true;
}
