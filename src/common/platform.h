#ifndef ZENDREL_PLATFORM_H
#define ZENDREL_PLATFORM_H

// Which of Linux's own facilities this build uses. Each is used only where
// it makes a promise hold better than POSIX alone can, and every use has a
// POSIX road beside it. A build with ZENDREL_PORTABLE defined takes the
// POSIX roads even on Linux, as macOS and the BSDs do, so that those roads
// are built and tested here too.

#if defined(__linux__) && !defined(ZENDREL_PORTABLE)
#define ZENDREL_LINUX 1
#else
#define ZENDREL_LINUX 0
#endif

#endif
