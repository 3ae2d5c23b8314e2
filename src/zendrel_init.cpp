// The package's own library: its routine table and entry point. The
// library client holds the eight routines of the contract; this one holds
// what the package's R functions need besides.

#include "drain.h"
#include "zendrel.h"

#define CALLDEF(name, n)                                                      \
  {                                                                            \
    #name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&name)), \
        n                                                                      \
  }

static const R_CallMethodDef call_routines[] = {
    // base64 text
    CALLDEF(zendrel_b64_encode, 6),
    CALLDEF(zendrel_b64_decode, 4),
    CALLDEF(zendrel_b64_decode_each, 4),
    CALLDEF(zendrel_b64_scan, 1),
    // descriptors
    CALLDEF(zendrel_fd_status, 1),
    CALLDEF(zendrel_fd_dup, 2),
    CALLDEF(zendrel_fd_close, 1),
    CALLDEF(zendrel_fd_open_output, 2),
    CALLDEF(zendrel_fd_same_file, 2),
    CALLDEF(zendrel_fd_cloexec_all, 1),
    CALLDEF(zendrel_sigpipe_hold, 0),
    CALLDEF(zendrel_sigpipe_release, 1),
    CALLDEF(zendrel_system_error_text, 1),
    CALLDEF(zendrel_flush_stdio, 0),
    // live echo
    CALLDEF(zendrel_echo_running, 0),
    // scopes and captures
    CALLDEF(zendrel_sink_numbers, 0),
    CALLDEF(zendrel_scope_new, 0),
    CALLDEF(zendrel_scope_open, 4),
    CALLDEF(zendrel_scope_close, 2),
    CALLDEF(zendrel_scope_release, 1),
    CALLDEF(zendrel_scope_run, 4),
    CALLDEF(zendrel_scope_end, 2),
    CALLDEF(zendrel_fd_size, 1),
    CALLDEF(zendrel_capture_read, 4),
    {nullptr, nullptr, 0}};

void R_init_zendrel(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}

// No drain thread may outlive the code it runs.
void R_unload_zendrel(DllInfo *) { zendrel::drain::stop_all(); }
