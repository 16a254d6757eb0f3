/*
 * Builds binary record payloads and change logs by running python generators, and turns listener
 * callbacks into text a test can compare. Specs go to the encoder in one batch and return as hex
 * lines that become bytes; the log writers put those bytes, as hex again, into record specs for
 * the log generator. A non-zero exit code becomes a std::runtime_error carrying r.err. The
 * recorders append under a mutex, and take() hands over what has gathered.
 */
#include "tests/namespace/nsmd/NsmdTestUtils.hh"
#include "namespace/interface/IContainerMD.hh"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>

namespace kiv::test {

std::vector<std::string>
encodePayloads(const std::vector<std::string>& specs)
{
  std::vector<std::string> argv = {"/usr/bin/python3", KIV_NSMD_GENERATOR};
  argv.insert(argv.end(), specs.begin(), specs.end());
  RunResult r = run(argv);

  if (r.exitCode != 0) {
    throw std::runtime_error("gen_nsmd.py failed: " + r.err);
  }

  std::vector<std::string> out;
  std::istringstream lines(r.out);
  std::string line;

  while (std::getline(lines, line)) {
    std::string bytes;

    // Two digits make one byte: "0aff" gives 10 at i = 0 and 255 at i = 2. An empty line still
    // yields an empty payload, which keeps later payloads at their spec's position.
    for (size_t i = 0; i + 1 < line.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    }

    out.push_back(bytes);
  }

  // Callers match payloads to specs by position, so a differing count must not get through.
  if (out.size() != specs.size()) {
    throw std::runtime_error("gen_nsmd.py: wrong number of payloads");
  }

  return out;
}

std::string
encodePayload(const std::string& spec)
{
  return encodePayloads({spec}).at(0);
}

std::string
toHex(const std::string& bytes)
{
  static const char* digits = "0123456789abcdef";
  std::string out;

  // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index before the table.
  // Byte 0xA7 gives digits[10] and digits[7], "a7".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }

  return out;
}

std::string
toHex(const Buffer& buffer)
{
  // Passing the length keeps zero bytes inside the record.
  return toHex(std::string(buffer.getDataPtr(), buffer.getSize()));
}

LogEntry
upd(const std::string& spec)
{
  return LogEntry{LogEntry::Update, spec, 0};
}

LogEntry
del(uint64_t id)
{
  return LogEntry{LogEntry::Delete, "", id};
}

LogEntry
stamp()
{
  return LogEntry{LogEntry::Stamp, "", 0};
}

namespace {

// Works in two passes so that the encoder runs once for all updates. For upd(A), del(7), upd(B)
// the result is "x:1:" with A's hex, "d:7", "x:1:" with B's hex.
std::vector<std::string>
recordSpecs(const std::vector<LogEntry>& entries)
{
  std::vector<std::string> specs;

  for (const auto& e : entries) {
    if (e.kind == LogEntry::Update) {
      specs.push_back(e.payload);
    }
  }

  std::vector<std::string> payloads =
    specs.empty() ? std::vector<std::string>() : encodePayloads(specs);
  std::vector<std::string> records;
  size_t next = 0;

  for (const auto& e : entries) {
    switch (e.kind) {
    case LogEntry::Update:
      // next moves on for updates alone, in the order the first pass collected them.
      records.push_back("x:1:" + toHex(payloads[next++]));
      break;

    case LogEntry::Delete:
      records.push_back("d:" + std::to_string(e.id));
      break;

    case LogEntry::Stamp:
      records.push_back("s");
      break;
    }
  }

  return records;
}

} // namespace

std::vector<uint64_t>
writeLog(const std::string& path, uint16_t content,
         const std::vector<LogEntry>& entries, uint8_t userFlags)
{
  std::vector<uint64_t> offsets;
  RunResult r = generate("write", path, recordSpecs(entries),
  {"--content", std::to_string(content), "--user-flags",
   std::to_string(userFlags)}, &offsets);

  if (r.exitCode != 0) {
    throw std::runtime_error("gen_changelog.py failed: " + r.err);
  }

  return offsets;
}

void
appendLog(const std::string& path, const std::vector<LogEntry>& entries)
{
  RunResult r = generate("append", path, recordSpecs(entries),
  {"--delay", "0"});

  if (r.exitCode != 0) {
    throw std::runtime_error("gen_changelog.py failed: " + r.err);
  }
}

void
FileEventRecorder::fileMDChanged(Event* e)
{
  // Indexed by the action's numeric value, so the order here must follow the enum.
  static const char* names[] = {"Updated", "Deleted", "Created",
                                "LocationAdded", "LocationUnlinked",
                                "LocationRemoved", "SizeChange"
                               };
  std::string text = names[e->action];
  text += " " + std::to_string(e->file ? e->file->getId() : 0);

  // Must come before the range test below: SizeChange is 6 in the table and LocationAdded 3, so it
  // would otherwise print a location.
  if (e->action == SizeChange) {
    text += " " + std::to_string(e->sizeChange);
  } else if (e->action >= LocationAdded) {
    text += " " + std::to_string(e->location);
  }

  std::lock_guard<std::mutex> lock(mtx);
  events.push_back(text);
}

void
FileEventRecorder::fileMDRead(IFileMD* file)
{
  std::lock_guard<std::mutex> lock(mtx);
  events.push_back("Read " + std::to_string(file->getId()));
}

void
FileEventRecorder::AddTree(IContainerMD* c, int64_t dsize)
{
  std::lock_guard<std::mutex> lock(mtx);
  events.push_back("AddTree " + std::to_string(c->getId()) + " " +
                   std::to_string(dsize));
}

void
FileEventRecorder::RemoveTree(IContainerMD* c, int64_t dsize)
{
  std::lock_guard<std::mutex> lock(mtx);
  events.push_back("RemoveTree " + std::to_string(c->getId()) + " " +
                   std::to_string(dsize));
}

std::vector<std::string>
FileEventRecorder::take()
{
  std::lock_guard<std::mutex> lock(mtx);
  std::vector<std::string> out;
  // Swapping under the lock means an event lands either in this result or in the next one, never
  // in both.
  out.swap(events);
  return out;
}

void
ContainerEventRecorder::containerMDChanged(IContainerMD* obj, Action a)
{
  static const char* names[] = {"Updated", "Deleted", "Created", "MTimeChange"};
  std::lock_guard<std::mutex> lock(mtx);
  events.push_back(std::string(names[a]) + " " + std::to_string(obj->getId()));
}

std::vector<std::string>
ContainerEventRecorder::take()
{
  std::lock_guard<std::mutex> lock(mtx);
  std::vector<std::string> out;
  out.swap(events);
  return out;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : mName(name)
{
  const char* old = getenv(name);

  if (old) {
    mHad = true;
    // Copied before the environment changes, because setenv or unsetenv may invalidate the pointer
    // from getenv.
    mOld = old;
  }

  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv()
{
  if (mHad) {
    setenv(mName.c_str(), mOld.c_str(), 1);
  } else {
    unsetenv(mName.c_str());
  }
}

} // namespace kiv::test

#include "namespace/ns_in_memory/FileMD.hh"

namespace kiv::test {

IFileMDPtr
FakeFileSvc::createFile(uint64_t id)
{
  // The map and the caller share one object. An id already present has its map entry replaced, and
  // the default id 0 is stored under key 0 as it is.
  auto f = std::make_shared<FileMD>(id, this);
  files[id] = f;
  return f;
}

} // namespace kiv::test
