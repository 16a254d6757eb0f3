//------------------------------------------------------------------------------
// libmicrohttpd's socket reads, watched. See LibraryReads.hh.
//
// The library calls recv() through its own table of imported functions (its
// global offset table, filled by the dynamic loader). The entry for recv is
// pointed at WatchedRecv, which makes the same call and then hands the
// bytes to the sink of the socket. Only the library's entry changes: every
// other caller of recv in the process goes on calling the C library.
//------------------------------------------------------------------------------
#include "standin/libKivCommon/http/LibraryReads.hh"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kiv::common::library_reads {

namespace {

//! The sinks of the sockets the calling thread serves
std::unordered_map<int, Sink*>& Watched()
{
  thread_local std::unordered_map<int, Sink*> watched;
  return watched;
}

ssize_t WatchedRecv(int fd, void* buf, size_t len, int flags)
{
  const ssize_t n = ::recv(fd, buf, len, flags);

  if (n > 0 && !(flags & MSG_PEEK)) {
    auto& watched = Watched();

    if (const auto it = watched.find(fd); it != watched.end()) {
      it->second->Received(static_cast<const char*>(buf),
                           static_cast<size_t>(n));
    }
  }

  return n;
}

#if defined(__x86_64__)
constexpr uint32_t kJumpSlot = R_X86_64_JUMP_SLOT;
constexpr uint32_t kGlobDat = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT;
constexpr uint32_t kGlobDat = R_AARCH64_GLOB_DAT;
#endif

//! The loaded library: where it lies and its dynamic section
struct Library {
  ElfW(Addr) base = 0;
  const ElfW(Dyn) * dynamic = nullptr;
};

int FindLibrary(struct dl_phdr_info* info, size_t, void* data)
{
  const char* name = info->dlpi_name ? info->dlpi_name : "";
  const char* slash = strrchr(name, '/');
  const char* file = slash ? slash + 1 : name;

  if (strncmp(file, "libmicrohttpd.so", 16) != 0) {
    return 0;
  }

  auto* lib = static_cast<Library*>(data);
  lib->base = info->dlpi_addr;

  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
      lib->dynamic = reinterpret_cast<const ElfW(Dyn)*>(
        info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    }
  }

  return 1;
}

//! An address of the dynamic section: the loader has made some of them
//! absolute already, the others are still relative to the library's base
ElfW(Addr) Absolute(ElfW(Addr) base, ElfW(Addr) value)
{
  return value < base ? base + value : value;
}

//! The protection of the mapping that holds addr, from the process's own
//! map; -1 when it is not found
int ProtectionOf(uintptr_t addr)
{
  FILE* maps = fopen("/proc/self/maps", "re");

  if (!maps) {
    return -1;
  }

  int prot = -1;
  char line[512];

  while (fgets(line, sizeof(line), maps)) {
    uintptr_t from = 0;
    uintptr_t to = 0;
    char perms[5] = {0};

    if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s", &from, &to, perms) == 3 &&
        addr >= from && addr < to) {
      prot = (perms[0] == 'r' ? PROT_READ : 0) |
             (perms[1] == 'w' ? PROT_WRITE : 0) |
             (perms[2] == 'x' ? PROT_EXEC : 0);
      break;
    }
  }

  fclose(maps);
  return prot;
}

//! Points the library's table entries for recv at WatchedRecv; "" when
//! done, else the reason
const char* PointRecvAtWatcher()
{
#if !defined(__x86_64__) && !defined(__aarch64__)
  return "no relocation types known for this machine";
#else
  Library lib;
  dl_iterate_phdr(&FindLibrary, &lib);

  if (!lib.dynamic) {
    return "libmicrohttpd is not loaded as a shared library";
  }

  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  const ElfW(Rela) * tables[2] = {nullptr, nullptr};
  size_t sizes[2] = {0, 0};

  for (const ElfW(Dyn)* d = lib.dynamic; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB:
        symbols =
          reinterpret_cast<const ElfW(Sym)*>(Absolute(lib.base, d->d_un.d_ptr));
        break;
      case DT_STRTAB:
        names =
          reinterpret_cast<const char*>(Absolute(lib.base, d->d_un.d_ptr));
        break;
      case DT_JMPREL:
        tables[0] = reinterpret_cast<const ElfW(Rela)*>(
          Absolute(lib.base, d->d_un.d_ptr));
        break;
      case DT_PLTRELSZ:
        sizes[0] = d->d_un.d_val;
        break;
      case DT_RELA:
        tables[1] = reinterpret_cast<const ElfW(Rela)*>(
          Absolute(lib.base, d->d_un.d_ptr));
        break;
      case DT_RELASZ:
        sizes[1] = d->d_un.d_val;
        break;
      default:
        break;
    }
  }

  if (!symbols || !names) {
    return "libmicrohttpd has no symbol table";
  }

  std::vector<uintptr_t> entries;

  for (int t = 0; t < 2; ++t) {
    for (size_t i = 0; tables[t] && i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
      const ElfW(Rela)& r = tables[t][i];
      const auto type = static_cast<uint32_t>(ELF64_R_TYPE(r.r_info));
      const auto symbol = ELF64_R_SYM(r.r_info);

      if ((type == kJumpSlot || type == kGlobDat) && symbol != 0 &&
          strcmp(names + symbols[symbol].st_name, "recv") == 0) {
        entries.push_back(lib.base + r.r_offset);
      }
    }
  }

  if (entries.empty()) {
    return "libmicrohttpd imports no recv";
  }

  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));

  for (const uintptr_t entry : entries) {
    const int prot = ProtectionOf(entry);
    void* at = reinterpret_cast<void*>(entry & ~(page - 1));

    if (prot < 0 ||
        (!(prot & PROT_WRITE) && mprotect(at, page, prot | PROT_WRITE) != 0)) {
      return "the import table of libmicrohttpd cannot be written";
    }

    *reinterpret_cast<void**>(entry) = reinterpret_cast<void*>(&WatchedRecv);

    if (!(prot & PROT_WRITE)) {
      mprotect(at, page, prot);
    }
  }

  return "";
#endif
}

} // namespace

bool Install(const char** why)
{
  static std::once_flag once;
  static const char* reason = nullptr;
  std::call_once(once, [] { reason = PointRecvAtWatcher(); });

  if (why) {
    *why = reason;
  }

  return reason && !*reason;
}

void Watch(int fd, Sink* sink)
{
  Watched()[fd] = sink;
}

void Unwatch(int fd)
{
  Watched().erase(fd);
}

} // namespace kiv::common::library_reads
