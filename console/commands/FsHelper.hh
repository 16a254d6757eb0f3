#pragma once
//------------------------------------------------------------------------------
// The "fs" command object: file-system registration and maintenance commands
// of the manager (add, boot, clone, compare, config, dropdeletion,
// dropghosts, dropfiles, dumpmd, mv, ls, rm, status). Always an
// administrator command.
//------------------------------------------------------------------------------
#include "console/commands/ICmdHelper.hh"

#include <string>
#include <vector>

class FsHelper : public ICmdHelper {
public:
  using FsProto = kiv::console::FsProto;

  //! Administrator command (sent to the manager's "/proc/admin/" entry)
  explicit FsHelper(const GlobalOptions& opts);
  ~FsHelper() override = default;

  //! Parse one line that starts with the sub-command word (not with "fs")
  //! into the request's FsProto. False when the line is not well formed,
  //! after one "error: ..." line on standard error for the malformed forms
  //! that have a message (silently otherwise, e.g. for an unknown
  //! sub-command). A request after a false result must not be sent.
  bool ParseCommand(const char* arg) override;

private:
  using Tokens = std::vector<std::string>;

  bool ParseAdd(const Tokens& t);
  bool ParseBoot(const Tokens& t);
  bool ParseCloneLike(const Tokens& t, bool clone);
  bool ParseConfig(const Tokens& t);
  bool ParseDropDeletion(const Tokens& t);
  bool ParseDropGhosts(const Tokens& t);
  bool ParseDropFiles(const Tokens& t);
  bool ParseDumpMd(const Tokens& t);
  bool ParseMv(const Tokens& t);
  bool ParseLs(const Tokens& t);
  bool ParseRm(const Tokens& t);
  bool ParseStatus(const Tokens& t);
};
