//------------------------------------------------------------------------------
// fst-metadata-tool: "convert" copies every replica record of one storage-node
// file system from its LevelDB database into the extended attribute of each
// data file; "inspect" prints the record one data file carries. After the log
// set-up everything the tool reports goes into one log file.
//
// A "convert" that cannot work is refused before anything is converted, with
// exit code 1: no file-system id, no database of that id under the metadata
// directory (a wrong directory must not get an empty database that the
// conversion would then mark as done), or a database that cannot be attached
// (for instance held by a running storage node).
//------------------------------------------------------------------------------
#include "common/Logging.hh"
#include "fst/filemd/FmdAttrHandler.hh"
#include "fst/filemd/FmdConverter.hh"
#include "fst/filemd/FmdDbMapHandler.hh"
#include "fst/utils/FSPathHandler.hh"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

namespace {

//! Send standard output and standard error into fp.
bool configureLogger(FILE* fp)
{
  if (fp == nullptr) {
    return false;
  }

  const int fd = fileno(fp);
  std::fflush(stdout);
  std::fflush(stderr);

  if (dup2(fd, fileno(stdout)) == -1) {
    return false;
  }

  if (dup2(fd, fileno(stderr)) == -1) {
    return false;
  }

  return true;
}

//! Exit code of a refused conversion.
constexpr int kConvertRefused = 1;

//! Most conversion threads accepted: a mistyped huge count would otherwise
//! try to start billions of threads.
constexpr uint64_t kMaxThreads = 1024;

//! "--num-threads" above kMaxThreads is a command-line error. The validator
//! has no description, so the help text stays as it is.
CLI::Validator ThreadCountLimit()
{
  return CLI::Validator([](std::string& value) -> std::string {
    uint64_t n = 0;

    if (CLI::detail::lexical_cast(value, n) && n > kMaxThreads) {
      return "thread count must be between 0 and " + std::to_string(kMaxThreads);
    }

    return std::string(); // conversion errors are reported by the option
  }, "");
}

//! Attach the database of fsid under meta_dir for "convert"; false, with a
//! log line saying why, when the conversion must not run. The database is
//! never created here: it has to exist already.
bool AttachForConvert(kiv::fst::FmdDbMapHandler& db_handler,
                      const std::string& fst_path,
                      const std::string& meta_dir, uint32_t fsid)
{
  if (fsid == 0) {
    kiv_static_err("msg=\"refusing conversion: no file-system id\" "
                   "fspath=%s", fst_path.c_str());
    return false;
  }

  const std::string db_path =
    kiv::fst::FmdDbMapHandler::DbFileName(meta_dir.c_str(), fsid);
  std::error_code ec;

  if (db_path.empty() || !std::filesystem::exists(db_path, ec)) {
    kiv_static_err("msg=\"refusing conversion: no LevelDB database for the "
                   "file system\" dbpath=%s fsid=%u", db_path.c_str(), fsid);
    return false;
  }

  if (!db_handler.SetDBFile(meta_dir.c_str(), fsid)) {
    kiv_static_err("msg=\"refusing conversion: failed to attach the LevelDB "
                   "database\" dbpath=%s fsid=%u", db_path.c_str(), fsid);
    return false;
  }

  return true;
}

} // namespace

int main(int argc, char* argv[])
{
  std::string fst_path;
  std::string fst_metadir = "/var/kiv/md";
  uint64_t num_threads = 8;
  std::string log_file = "KIVFileMD.log";
  std::string executor_type = "folly";
  std::string inspect_path;

  CLI::App app("Tool to translate/inspect file fsck metadata");
  app.require_subcommand(1, 0);

  CLI::App* convert = app.add_subcommand("convert", "Convert from LevelDB -> Attrs");
  convert->add_option("--fst-path", fst_path, "Mount point of FST")->required();
  convert->add_option("--fst-metadir", fst_metadir, "Metadir directory of FST ")
    ->capture_default_str();
  convert->add_option("--num-threads", num_threads, "Num of threads for conversion")
    ->capture_default_str()
    ->check(ThreadCountLimit());
  convert->add_option("--log-file", log_file, "Log file for operations")
    ->capture_default_str();
  convert->add_option("--executor", executor_type, "Executor Type: folly or std")
    ->capture_default_str();

  CLI::App* inspect = app.add_subcommand("inspect", "inspect fsck filemd attributes");
  inspect->add_option("--path", inspect_path, "full path to file")->required();
  inspect->add_option("--log-file", log_file, "Log file for operations")
    ->capture_default_str();

  CLI11_PARSE(app, argc, argv);

  auto& logging = kiv::common::gLogging;
  logging.SetLogPriority(LOG_INFO);
  logging.SetUnit("KIVFileMD");

  FILE* log_fp = std::fopen(log_file.c_str(), "a+");

  if (log_fp == nullptr || !configureLogger(log_fp)) {
    std::fprintf(stderr, "FAILED to setup logging with log_file: %s\n",
                 log_file.c_str());
  }

  auto close_log = [&log_fp]() {
    std::fflush(stdout);
    std::fflush(stderr);

    if (log_fp != nullptr) {
      std::fclose(log_fp);
      log_fp = nullptr;
    }
  };

  auto db_handler = std::make_unique<kiv::fst::FmdDbMapHandler>();
  auto attr_handler = std::make_unique<kiv::fst::FmdAttrHandler>(
                        std::make_unique<kiv::fst::FixedFSPathHandler>(fst_path));
  const uint32_t fsid = kiv::fst::FSPathHandler::GetFsid(fst_path, false);
  kiv_static_info("msg=\"Got FSID from .kivfsid\"fsid=%u", fsid);

  if (fst_metadir.empty()) {
    std::fprintf(stderr, "Empty meta dir given!\n");
    attr_handler.reset();
    db_handler.reset();
    close_log();
    return 255;
  }

  if (convert->parsed()) {
    // A refused conversion ends the run: an "inspect" on the same line does
    // not run either.
    if (!AttachForConvert(*db_handler, fst_path, fst_metadir, fsid)) {
      attr_handler.reset();
      db_handler.reset();
      close_log();
      return kConvertRefused;
    }
  } else {
    db_handler->SetDBFile(fst_metadir.c_str(), fsid);
  }

  if (convert->parsed()) {
    kiv::fst::FmdConverter converter(db_handler.get(), attr_handler.get(),
                                     num_threads, executor_type);
    kiv_static_info("msg=\"Converting with total threads\"=%lul, executor=%s",
                    (unsigned long) num_threads, executor_type.c_str());
    converter.ConvertFS(fst_path);
  }

  if (inspect->parsed()) {
    auto [found, fmd] = attr_handler->LocalRetrieveFmd(inspect_path);

    if (!found) {
      std::fprintf(stderr, "Failed to retreive FSCK file md at path=%s\n",
                   inspect_path.c_str());
      std::fflush(stderr);
    }

    std::cout << fmd.mProtoFmd.DebugString() << std::endl;
  }

  kiv_static_info("%s", "msg=\"Finished Conversion!\"");
  attr_handler.reset();
  db_handler.reset();
  close_log();
  return 0;
}
