// The package's own library: its routine table and entry point. The
// library client holds the eight routines of the contract; this one holds
// what the package's R functions need besides.

#include <stdlib.h>
#include <unistd.h>

#include "zendrel/collect.h"
#include "zendrel/drain.h"
#include "common/registration.h"
#include "zendrel/routines.h"

static const R_CallMethodDef call_routines[] = {
    // base64 text
    CALLDEF(b64_encode, 6),
    CALLDEF(b64_decode, 4),
    CALLDEF(b64_decode_default, 1),
    CALLDEF(b64_decode_each, 4),
    CALLDEF(b64_stream, 7),
    CALLDEF(b64_stream_chunk, 5),
    CALLDEF(b64_stream_fd, 5),
    CALLDEF(b64_stream_slice, 7),
    CALLDEF(b64_stream_value_room, 4),
    CALLDEF(b64_stream_value_fill, 5),
    CALLDEF(b64_stream_value_end, 3),
    CALLDEF(raw_uninitialised, 1),
    CALLDEF(b64_is_raw_list, 1),
    // PEM
    CALLDEF(pem_decode_text, 1),
    CALLDEF(pem_encode_blocks, 3),
    // files replaced whole or not at all
    CALLDEF(replace_kind, 1),
    CALLDEF(replace_open, 3),
    CALLDEF(replace_commit, 4),
    CALLDEF(replace_discard, 3),
    CALLDEF(replace_rename, 2),
    CALLDEF(same_path, 2),
    // descriptors
    CALLDEF(fd_status, 1),
    CALLDEF(fd_dup, 2),
    CALLDEF(fd_read_chunk, 2),
    CALLDEF(fd_write_all, 2),
    CALLDEF(fd_close, 1),
    CALLDEF(fd_open_output, 2),
    CALLDEF(fd_open_file, 2),
    CALLDEF(fd_same_file, 2),
    CALLDEF(fd_temp_file, 1),
    CALLDEF(fd_file_size, 1),
    CALLDEF(fd_cloexec_all, 1),
    CALLDEF(sigpipe_hold, 0),
    CALLDEF(sigpipe_release, 1),
    CALLDEF(system_error_text, 1),
    CALLDEF(flush_stdio, 0),
    // drains
    CALLDEF(threads_running, 0),
    CALLDEF(threads_stop, 0),
    CALLDEF(build_facilities, 0),
    // the codes R and C share
    CALLDEF(seam_codes, 0),
    // scopes and captures
    CALLDEF(memory_files, 0),
    CALLDEF(scope_new, 0),
    CALLDEF(scope_open, 4),
    CALLDEF(scope_close, 2),
    CALLDEF(scope_sync, 2),
    CALLDEF(scope_sync_echo, 2),
    CALLDEF(scope_let_go, 1),
    CALLDEF(scope_run, 4),
    CALLDEF(scope_begin, 2),
    CALLDEF(scope_end, 2),
    CALLDEF(capture_read, 4),
    {nullptr, nullptr, 0}};

void R_init_zendrel(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}

// No thread of the library (drains, the collector) may outlive it: each is
// stopped (what it has not read is dropped) and joined before the library
// is unloaded. R looks for R_unload_zendrel only where a library leaves
// dynamic lookup on, which this one does not, so the namespace's
// .onUnload calls threads_stop; R_unload_zendrel stays for a loader that
// calls it all the same. NULL.
SEXP threads_stop(void) {
  zendrel::drain::stop_all();
  zendrel::collect::stop();
  return R_NilValue;
}

void R_unload_zendrel(DllInfo *) { threads_stop(); }
