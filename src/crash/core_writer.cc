/*
 * Builds a core file in a fixed order, because each step needs the sizes from the one before. The
 * notes are collected in memory first, then every load segment is given its size and file offset,
 * then headers and notes go out in one block, and last the memory is copied from the stopped
 * process. All writes carry their own offset, so pages can be skipped and the descriptor's
 * position plays no part. The process must stay stopped throughout, since its mappings, registers
 * and memory have to agree.
 */
#include "crash/core_writer.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/procfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace portlyn::crash {
namespace {

#if defined(__x86_64__)
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
#else
#error "the core writer knows x86-64 and arm64"
#endif

// A multiple of the usual page sizes, so every chunk starts on a page boundary and the test for
// zero pages in WriteCore stays aligned.
constexpr std::uint64_t kChunk = 1 << 20;
constexpr std::uint64_t kMaxMapping = std::uint64_t{4} << 30;

// Collects ELF notes back to back as header, name and descriptor, the last two each padded to 4
// bytes. Readers step from note to note by the sizes in the headers, so a missed pad would make
// everything after it unreadable.
class Notes {
 public:
  void Add(const char* name, std::uint32_t type, const void* desc, std::size_t size) {
    Elf64_Nhdr header{};
    // The size counts the closing NUL but not the padding: "CORE" is recorded as 5 and takes up 8
    // bytes.
    header.n_namesz = static_cast<Elf64_Word>(std::strlen(name) + 1);
    header.n_descsz = static_cast<Elf64_Word>(size);
    header.n_type = type;
    Append(&header, sizeof header);
    Append(name, header.n_namesz);
    Pad();
    Append(desc, size);
    Pad();
  }
  const std::string& bytes() const { return bytes_; }

 private:
  void Append(const void* p, std::size_t n) { bytes_.append(static_cast<const char*>(p), n); }
  // Rounds the length up to a multiple of 4: 17 becomes 20, and 20 stays 20. The length is counted
  // from the buffer's start, which suits the file too, as the headers before the notes are a
  // multiple of 8 bytes long.
  void Pad() { bytes_.resize((bytes_.size() + 3) & ~std::size_t{3}, '\0'); }
  std::string bytes_;
};

// Reads until the stream ends instead of asking for a size, because files in /proc report a size
// of 0. A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Special(const Mapping& m) {
  return m.path == "[vvar]" || m.path == "[vvar_vclock]" || m.path == "[vsyscall]";
}

// How much of a mapping goes into the file: all of an anonymous mapping or of a
// private file mapping the process wrote to, the ELF header page of a mapped file,
// nothing of the rest (it is in the file).
// A mapping with no page present holds only zeros and costs nothing; one larger than
// kMaxMapping (a sanitizer's shadow, a huge reservation) is left out rather than
// read for minutes.
std::uint64_t DumpSize(const Mapping& m, const StoppedProcess& process, std::uint64_t page) {
  if (!m.read || Special(m)) return 0;
  const std::uint64_t size = m.end - m.start;
  // Written pages of a private file mapping exist only in memory. One such page is enough to have
  // the whole mapping dumped, as the counters do not tell which page it is.
  const bool whole = m.inode == 0 || (!m.shared && m.anonymous_kb != 0);
  if (whole && m.present_kb != 0 && size <= kMaxMapping) return size;
  // Only a mapping from the start of a file can begin with the ELF header. A failed or short read
  // counts as no header, so a 2 MiB library mapping gives one page and a mapped data file gives 0.
  if (m.offset == 0) {
    char magic[SELFMAG];
    if (process.Read(m.start, magic, SELFMAG) == SELFMAG &&
        std::memcmp(magic, ELFMAG, SELFMAG) == 0) {
      return std::min(page, m.end - m.start);
    }
  }
  return 0;
}

void AddProcessNotes(Notes& notes, const CoreInput& input) {
  const pid_t pid = input.process->pid();
  elf_prpsinfo info{};
  info.pr_sname = 'R';
  info.pr_pid = pid;
  info.pr_ppid = ::getppid();
  info.pr_pgrp = ::getpgid(pid);
  info.pr_sid = ::getsid(pid);
  // Without a slash, find_last_of returns npos, and adding 1 wraps it to 0, so the whole name is
  // kept.
  const std::string base = input.program.substr(input.program.find_last_of('/') + 1);
  // The structure was zeroed and the copy stops one byte short, so a longer name is cut but still
  // ends in a NUL.
  std::strncpy(info.pr_fname, base.c_str(), sizeof info.pr_fname - 1);
  std::strncpy(info.pr_psargs, input.command_line.c_str(), sizeof info.pr_psargs - 1);
  notes.Add("CORE", NT_PRPSINFO, &info, sizeof info);
  notes.Add("CORE", NT_SIGINFO, &input.fault, sizeof input.fault);
  // A debugger uses the auxiliary vector to work out where a position-independent program was
  // loaded. The note is left out when the vector cannot be read.
  const std::string auxv = ReadFile("/proc/" + std::to_string(pid) + "/auxv");
  if (!auxv.empty()) notes.Add("CORE", NT_AUXV, auxv.data(), auxv.size());

  // NT_FILE: count, page size, then start, end and page offset of each file
  // mapping, then their names.
  std::vector<std::uint64_t> words = {0, 1};
  std::string names;
  for (const Mapping& m : input.maps) {
    // Skips anonymous memory and names such as "[heap]", which no file stands behind.
    if (m.path.empty() || m.path[0] != '/') continue;
    words.push_back(m.start);
    words.push_back(m.end);
    // The page size in words[1] is 1, so this offset is recorded in bytes, undivided.
    words.push_back(m.offset);
    names += m.path;
    names += '\0';
    ++words[0];
  }
  // The names follow in the same order as the triples, which is how a reader pairs them. Two
  // mappings give 2 + 2 * 3 = 8 words, so the names start at byte 64.
  std::string desc(reinterpret_cast<const char*>(words.data()), words.size() * sizeof words[0]);
  desc += names;
  notes.Add("CORE", NT_FILE, desc.data(), desc.size());
}

// NT_PRSTATUS opens a new thread for the reader, and the floating point note after it belongs to
// that thread, so the two must stay in this order. Only the faulting thread carries a signal.
void AddThreadNotes(Notes& notes, const CoreInput& input, const CoreThread& t, bool faulting) {
  elf_prstatus status{};
  if (faulting) {
    status.pr_info.si_signo = input.fault.si_signo;
    status.pr_info.si_code = input.fault.si_code;
    status.pr_info.si_errno = input.fault.si_errno;
    status.pr_cursig = static_cast<short>(input.fault.si_signo);
  }
  status.pr_pid = t.state->tid;
  status.pr_ppid = ::getppid();
  status.pr_pgrp = ::getpgid(input.process->pid());
  status.pr_sid = ::getsid(input.process->pid());
  static_assert(sizeof status.pr_reg == sizeof t.regs);
  std::memcpy(&status.pr_reg, &t.regs, sizeof t.regs);
  status.pr_fpvalid = t.state->has_fpregs ? 1 : 0;
  notes.Add("CORE", NT_PRSTATUS, &status, sizeof status);
  if (t.state->has_fpregs) {
    notes.Add("CORE", NT_PRFPREG, &t.state->fpregs, sizeof t.state->fpregs);
  }
}

bool AllZero(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Continues after a short write and retries an interrupted one. A result of 0 counts as failure,
// or the loop might never end.
bool PWriteAll(int fd, const char* p, std::size_t n, std::uint64_t offset) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += static_cast<std::uint64_t>(w);
  }
  return true;
}

}  // namespace

bool WriteCore(int fd, const CoreInput& input, std::string* error) {
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  Notes notes;
  for (std::size_t i = 0; i < input.threads.size(); ++i) {
    AddThreadNotes(notes, input, input.threads[i], i == 0);
    // The process notes are written once, between the first thread's notes and those of the
    // others.
    if (i == 0) AddProcessNotes(notes, input);
  }

  std::vector<const Mapping*> loads;
  for (const Mapping& m : input.maps) {
    if (!Special(m)) loads.push_back(&m);
  }
  const std::uint64_t headers = sizeof(Elf64_Ehdr) + (1 + loads.size()) * sizeof(Elf64_Phdr);
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_ident[EI_OSABI] = ELFOSABI_NONE;
  eh.e_type = ET_CORE;
  eh.e_machine = kMachine;
  eh.e_version = EV_CURRENT;
  eh.e_phoff = sizeof(Elf64_Ehdr);
  eh.e_ehsize = sizeof(Elf64_Ehdr);
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = static_cast<Elf64_Half>(1 + loads.size());

  // Entry 0 is the note segment and entry 1 + i belongs to loads[i]. The copy loop below depends
  // on the same pairing.
  std::vector<Elf64_Phdr> ph(1 + loads.size());
  ph[0].p_type = PT_NOTE;
  ph[0].p_offset = headers;
  ph[0].p_filesz = notes.bytes().size();
  ph[0].p_align = 4;
  // Rounds up to the next page: 288 bytes of headers and 5000 of notes end at 5288, so with
  // 4096-byte pages the memory starts at 8192.
  std::uint64_t offset = (headers + notes.bytes().size() + page - 1) / page * page;
  for (std::size_t i = 0; i < loads.size(); ++i) {
    const Mapping& m = *loads[i];
    Elf64_Phdr& p = ph[1 + i];
    p.p_type = PT_LOAD;
    p.p_vaddr = m.start;
    p.p_memsz = m.end - m.start;
    // May be smaller than p_memsz, even 0. The address range is then still listed, and the
    // debugger takes the contents from the mapped file.
    p.p_filesz = DumpSize(m, *input.process, page);
    p.p_offset = offset;
    p.p_flags = (m.read ? PF_R : 0) | (m.write ? PF_W : 0) | (m.exec ? PF_X : 0);
    p.p_align = page;
    offset += p.p_filesz;
  }

  std::string head(reinterpret_cast<const char*>(&eh), sizeof eh);
  head.append(reinterpret_cast<const char*>(ph.data()), ph.size() * sizeof ph[0]);
  head += notes.bytes();
  // Emptying the file first matters because zero pages are never written: older bytes would show
  // through where holes are expected.
  if (::ftruncate(fd, 0) != 0 || !PWriteAll(fd, head.data(), head.size(), 0)) {
    *error = std::string("cannot write the dump: ") + std::strerror(errno);
    return false;
  }
  std::string chunk(kChunk, '\0');
  for (std::size_t i = 0; i < loads.size(); ++i) {
    const Elf64_Phdr& p = ph[1 + i];
    for (std::uint64_t done = 0; done < p.p_filesz; done += kChunk) {
      const std::size_t want = static_cast<std::size_t>(std::min(kChunk, p.p_filesz - done));
      // The buffer is reused, so without this a short or failed read would leave the previous
      // chunk's bytes to be written as this memory.
      std::fill(chunk.begin(), chunk.begin() + static_cast<long>(want), '\0');
      input.process->Read(p.p_vaddr + done, chunk.data(), want);  // unreadable: zeros
      for (std::size_t at = 0; at < want; at += page) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(page, want - at));
        if (AllZero(chunk.data() + at, n)) continue;  // a hole reads as zeros
        if (!PWriteAll(fd, chunk.data() + at, n, p.p_offset + done + at)) {
          *error = std::string("cannot write the dump: ") + std::strerror(errno);
          return false;
        }
      }
    }
  }
  // Sets the final length. If the last pages were zeros and skipped, the file would otherwise end
  // before its last segment does.
  if (::ftruncate(fd, static_cast<off_t>(offset)) != 0) {
    *error = std::string("cannot write the dump: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace portlyn::crash
