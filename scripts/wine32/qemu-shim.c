// Preloaded into 32-bit Wine running under qemu-i386 (7.2), for two of that QEMU's gaps:
// - It takes MAP_FIXED_NOREPLACE as a mere hint and maps elsewhere. Wine's reservation of the
//   upper address space then retries in ever smaller pieces (minutes per process start):
//   refusing such requests above 2 GB at once lets Wine give up on them at once.
// - Its signal frames carry trap number -1, which Wine reads as an illegal instruction, so a
//   page fault Wine should resolve itself (a guard page, a write watch) kills the process.
//   The handlers Wine installs get the trap number the kernel would have given.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/ucontext.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

// Wine's child processes are started through the launcher, which preloads us again; the host
// programs Wine starts (the server, a shell) must not see a 32-bit library to preload.
__attribute__((constructor)) static void forget_preload(void) { unsetenv("LD_PRELOAD"); }

void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off)
{
    static void *(*real)(void *, size_t, int, int, int, off64_t);
    if ((flags & MAP_FIXED_NOREPLACE) && (uintptr_t)addr >= 0x80000000u) {
        errno = EEXIST;
        return MAP_FAILED;
    }
    if (!real) real = (void *(*)(void *, size_t, int, int, int, off64_t))dlsym(RTLD_NEXT, "mmap64");
    return real(addr, len, prot, flags, fd, off);
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    return mmap64(addr, len, prot, flags, fd, off);
}

typedef void (*handler_fn)(int, siginfo_t *, void *);
static handler_fn wine_handlers[NSIG];

// The x86 exception vector behind a signal, as the kernel reports it.
static int trap_of(int sig, const siginfo_t *si)
{
    switch (sig) {
    case SIGSEGV: return (si->si_code == SEGV_MAPERR || si->si_code == SEGV_ACCERR) ? 14 : 13;
    case SIGILL: return 6;
    case SIGFPE: return si->si_code == FPE_INTDIV ? 0 : si->si_code == FPE_INTOVF ? 4 : 16;
    case SIGTRAP: return si->si_code == TRAP_TRACE ? 1 : 3;
    default: return -1;
    }
}

static void with_trap(int sig, siginfo_t *si, void *context)
{
    ucontext_t *uc = context;
    if ((int)uc->uc_mcontext.gregs[REG_TRAPNO] == -1) uc->uc_mcontext.gregs[REG_TRAPNO] = trap_of(sig, si);
    wine_handlers[sig](sig, si, context);
}

int sigaction(int sig, const struct sigaction *act, struct sigaction *old)
{
    static int (*real)(int, const struct sigaction *, struct sigaction *);
    if (!real) real = (int (*)(int, const struct sigaction *, struct sigaction *))dlsym(RTLD_NEXT, "sigaction");
    if (act && (act->sa_flags & SA_SIGINFO) &&
        (sig == SIGSEGV || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP)) {
        struct sigaction ours = *act;
        wine_handlers[sig] = act->sa_sigaction;
        ours.sa_sigaction = with_trap;
        return real(sig, &ours, old);
    }
    return real(sig, act, old);
}
