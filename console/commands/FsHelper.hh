#pragma once
//------------------------------------------------------------------------------
// The "fs" command object (minimal form): parses the "dropghosts"
// sub-command, the only one the storage node sends.
//------------------------------------------------------------------------------
#include "console/commands/ICmdHelper.hh"

class FsHelper : public ICmdHelper {
public:
  //! Administrator command (sent to the manager's admin entry)
  explicit FsHelper(const GlobalOptions& opts);
  ~FsHelper() override = default;

  //! "dropghosts <fsid> [--fxid <hex>]...": sets the file-system id and the
  //! file ids. The line may start with "fs". An unknown option prints
  //! "error: unknown option \"...\"" on standard error; any other
  //! malformed line also answers false.
  bool ParseCommand(const char* arg) override;
};
