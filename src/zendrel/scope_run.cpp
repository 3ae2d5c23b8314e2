// The scope's driver (R/scope.R): scope_run opens a scope's descriptors
// (scope_open.cpp), runs the caller's code, and puts them back
// (scope_close.cpp), calling the R code of the scope's road between (R's
// part of each step, by name); it passes errors and interrupts on after
// the streams are back. scope_begin and scope_end are its two halves, for
// a scope that ends in a later call.

#include <string.h>

#include <initializer_list>

#include "zendrel/routines.h"
#include "zendrel/scope_record.h"
#include "zendrel/seam.h"

// For R_interrupts_suspended, which the graphics device API exposes.
#include <R_ext/GraphicsEngine.h>

namespace {

namespace field = zendrel::seam::field;
namespace target = zendrel::seam::target;
using zendrel::scope::slot;

// R's sink levels, c(output =, message =), from sink.number(); the
// message sink's only where it is asked for (NA otherwise), since each
// call costs a small capture about a tenth of its time.
SEXP sink_levels(bool message) {
  const char *names[] = {"output", "message", ""};
  SEXP result = PROTECT(Rf_mkNamed(INTSXP, names));
  SEXP output = PROTECT(Rf_lang1(Rf_install("sink.number")));
  INTEGER(result)[0] = Rf_asInteger(Rf_eval(output, R_BaseEnv));
  INTEGER(result)[1] = NA_INTEGER;
  if (message) {
    SEXP call = PROTECT(Rf_lang2(Rf_install("sink.number"), Rf_mkString("message")));
    INTEGER(result)[1] = Rf_asInteger(Rf_eval(call, R_BaseEnv));
    UNPROTECT(1);
  }
  UNPROTECT(2);
  return result;
}


// The R functions a run calls, by their names in the `steps` list (a
// step left out, or NULL, is not called; R/scope.R's scope_steps() lists
// them).
using Step = const char *;
constexpr Step step_open = "open", step_unopened = "unopened", step_opened = "opened",
               step_closing = "closing", step_close = "close", step_failed = "failed",
               step_abandon = "abandon", step_release = "release", step_message = "message",
               step_interrupted = "interrupted", step_condition = "condition";

// NULL where the list has no such element: a step left out.
SEXP named(SEXP list, const char *name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (names == R_NilValue) return R_NilValue;
  for (R_xlen_t i = 0; i < XLENGTH(list); ++i) {
    if (strcmp(R_CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  }
  return R_NilValue;
}

// A field of the scope's environment (see R/scope.R's new_scope()).
SEXP scope_field(SEXP scope, const char *name) {
  return Rf_findVarInFrame(scope, Rf_install(name));
}

struct Run {
  SEXP scope;
  SEXP env;
  SEXP steps;
  bool print;
  Rboolean interruptible; // as the caller had it
  SEXP record;
  SEXP result; // list(value, visible, output), filled as they come
  SEXP kept;   // list(failure, status), kept here for the collector
  bool opened; // the descriptors were opened (C_scope_open called)
  bool back;   // put_back() has run
};

enum Kept { kept_failure = 0, kept_status = 1 };

// Calls a step with the arguments given (values the caller protects).
SEXP call_step(const Run *run, Step step, std::initializer_list<SEXP> args) {
  SEXP fn = named(run->steps, step);
  if (fn == R_NilValue) return R_NilValue;
  SEXP call = PROTECT(Rf_lcons(fn, R_NilValue));
  SEXP tail = call;
  for (SEXP arg : args) {
    SETCDR(tail, Rf_cons(arg, R_NilValue));
    tail = CDR(tail);
  }
  SEXP result = Rf_eval(call, R_BaseEnv);
  UNPROTECT(1);
  return result;
}

SEXP status_of(const Run *run) { return VECTOR_ELT(run->kept, kept_status); }

SEXP ignore_error(SEXP, void *) { return R_NilValue; }

// Raises condition with stop(condition), the condition bound to that name
// in a frame of its own: the one frame this adds to those a handler or a
// debugger sees has a call of two words, not the condition with all of
// its output written into every frame listing.
void raise(SEXP condition) {
  SEXP frame = PROTECT(R_NewEnv(R_BaseEnv, FALSE, 1));
  Rf_defineVar(Rf_install("condition"), condition, frame);
  SEXP stop = PROTECT(Rf_lang2(Rf_install("stop"), Rf_install("condition")));
  Rf_eval(stop, frame);
  UNPROTECT(2);
}

// A piece of a run, fn(run), as a body for R's C entry points.
struct RunPart {
  void (*fn)(Run *);
  Run *run;
};

SEXP run_part(void *data) {
  const RunPart *part = static_cast<const RunPart *>(data);
  part->fn(part->run);
  return R_NilValue;
}

// Runs fn(run) with R errors dropped.
void quietly(void (*fn)(Run *), Run *run) {
  RunPart part{fn, run};
  R_tryCatchError(run_part, &part, ignore_error, nullptr);
}

void call_closing(Run *run) { call_step(run, step_closing, {run->scope}); }

void call_opened(Run *run) {
  if (named(run->steps, step_opened) == R_NilValue) return;
  // A scope that does not take standard error never reads the message
  // sink's level.
  SEXP targets = scope_field(run->scope, "targets");
  SEXP sinks = PROTECT(sink_levels(INTEGER(targets)[1] != target::none));
  call_step(run, step_opened, {run->scope, sinks});
  UNPROTECT(1);
}

// The descriptors back (once): the status kept in run->kept.
void put_back_descriptors(Run *run) {
  if (run->back) return;
  SEXP settle = PROTECT(scope_field(run->scope, "settle_ms"));
  SET_VECTOR_ELT(run->kept, kept_status, scope_close(run->record, settle));
  UNPROTECT(1);
  run->back = true;
}

// Runs step(run) so that an error it raises first puts this scope's
// descriptors back, before the handlers of scopes around this one (which
// put theirs back as the error passes) see it: a calling handler of our
// own, innermost, that lets the error go on.
void with_put_back_on_error(void (*step)(Run *), Run *run) {
  RunPart part{step, run};
  R_withCallingErrorHandler(
      run_part, &part,
      [](SEXP, void *data) -> SEXP {
        Run *r = static_cast<Run *>(data);
        quietly(call_closing, r);
        put_back_descriptors(r);
        return R_NilValue;
      },
      run);
}

// The scope's streams back: R's part (closing), then the descriptors
// (whatever the closing step does). Quiet (for the clean-up), the closing
// step's errors are dropped.
void put_back(Run *run, bool quiet) {
  if (quiet) {
    quietly(call_closing, run);
  } else {
    with_put_back_on_error(call_closing, run);
  }
  put_back_descriptors(run);
}

// Sets up handler as a calling handler for conditions of class cls, as
// withCallingHandlers() sets up its own (R's .addCondHands), in effect
// until the frame of handlers it joins ends.
void add_calling_handler(const char *cls, SEXP handler, SEXP env) {
  PROTECT(handler);
  SEXP handlers = PROTECT(Rf_allocVector(VECSXP, 1));
  SET_VECTOR_ELT(handlers, 0, handler);
  SEXP add = PROTECT(Rf_lang2(
      Rf_install(".Internal"),
      Rf_lang6(Rf_install(".addCondHands"), Rf_mkString(cls), handlers, env, R_NilValue,
               Rf_ScalarLogical(TRUE))));
  Rf_eval(add, env);
  UNPROTECT(3);
}

// The step `step` of the run, if it has one, as a calling handler for
// conditions of class cls: step(condition, scope).
void add_scope_handler(const char *cls, Step step, const Run *run) {
  SEXP fn = named(run->steps, step);
  if (fn == R_NilValue) return;
  SEXP frame = PROTECT(R_NewEnv(R_BaseEnv, FALSE, 2));
  Rf_defineVar(Rf_install("step"), fn, frame);
  Rf_defineVar(Rf_install("scope"), run->scope, frame);
  SEXP maker = PROTECT(Rf_lang3(
      Rf_install("function"), Rf_cons(R_MissingArg, R_NilValue),
      Rf_lang3(Rf_install("step"), Rf_install("condition"), Rf_install("scope"))));
  SET_TAG(CADR(maker), Rf_install("condition"));
  add_calling_handler(cls, Rf_eval(maker, frame), run->env);
  UNPROTECT(2);
}

// The code, forced in the caller's frame without a closure of ours in
// between, so that a condition raised by the code itself names the
// caller's call; and printed where it is visible.
SEXP run_code(void *data) {
  Run *run = static_cast<Run *>(data);
  // A capture's one handler of every condition (R/capture.R): what a
  // handler outside takes, leaving the capture, gets the output so far.
  add_scope_handler("condition", step_condition, run);
  // A scope that takes standard error takes the code's messages: a
  // calling handler of the scope's, before any outside it (knitr's, say),
  // set up as withCallingHandlers() sets its own, but without a closure
  // between the code and the caller's frame. It goes when the error
  // handler's frame of handlers ends, with the code.
  add_scope_handler("message", step_message, run);
  // A road's handler of interrupts, where it names one (a capture's
  // condition step handles them itself).
  add_scope_handler("interrupt", step_interrupted, run);
  SEXP code = PROTECT(Rf_install("code"));
  SEXP shown_call = PROTECT(Rf_lang2(Rf_install(".Internal"),
                                     Rf_lang2(Rf_install("withVisible"), code)));
  SEXP shown = PROTECT(Rf_eval(shown_call, run->env));
  if (run->print && Rf_asLogical(VECTOR_ELT(shown, 1)) == TRUE) {
    SEXP print_call = PROTECT(Rf_lang2(Rf_install("print"), VECTOR_ELT(shown, 0)));
    Rf_eval(print_call, run->env);
    UNPROTECT(1);
  }
  UNPROTECT(3);
  return shown;
}

// A calling handler: the error's own frames are still there. The streams
// are put back, and the failed step gives the condition with what was
// captured; it is raised again from here, interruptible as the caller
// was, so that handlers and debuggers outside see those frames.
SEXP on_error(SEXP condition, void *data) {
  Run *run = static_cast<Run *>(data);
  if (named(run->steps, step_failed) == R_NilValue) return R_NilValue;
  R_interrupts_suspended = TRUE;
  // The code's frames are still running: R's part leaves stand-ins for
  // their sinks (R/scope.R's scope_undivert()), taken off in let_go().
  Rf_defineVar(Rf_install("in_handler"), PROTECT(Rf_ScalarLogical(TRUE)), run->scope);
  UNPROTECT(1);
  put_back(run, false);
  SEXP augmented =
      PROTECT(call_step(run, step_failed, {condition, run->scope, status_of(run)}));
  R_interrupts_suspended = run->interruptible ? FALSE : TRUE;
  raise(augmented);
  UNPROTECT(1);
  return R_NilValue;
}

// The first half of every scope, for scope_run and scope_begin alike: R's
// part before (the open step), the descriptors, R's part after (the
// opened step). A failure to open the descriptors is kept in run->kept,
// for the unopened step once what was done is undone.
void set(Run *run) {
  call_step(run, step_open, {run->scope});
  run->opened = true;
  SEXP failure = scope_open(run->record, scope_field(run->scope, "targets"),
                            scope_field(run->scope, "echo"), scope_field(run->scope, "fallback"));
  if (failure != R_NilValue) {
    SET_VECTOR_ELT(run->kept, kept_failure, failure);
    return;
  }
  // A failure of R's part (a full sink stack, say) puts this scope's
  // streams back before it goes on: handlers of scopes around this one
  // put theirs back as it passes, and this scope's must come first.
  with_put_back_on_error(call_opened, run);
}

bool unopened(const Run *run) { return VECTOR_ELT(run->kept, kept_failure) != R_NilValue; }

// The end of a scope that ran its course, for scope_run and scope_end
// alike: the streams back, then the close step, told what that came to
// (its value).
SEXP reset(Run *run) {
  put_back(run, false);
  return call_step(run, step_close, {run->scope, status_of(run)});
}

// What every scope comes to, however it ends. Nothing here may jump:
// errors are dropped (the one on its way, if any, is what the caller
// gets). After a jump out of the scope (one that the failed step has not
// seen), or a failure to open it, the streams are put back here, and the
// abandon step says what it has to. (A stream that could not be put back
// is tried once more.) Then every descriptor of the scope's own is let go,
// and the release step runs.
void let_go(Run *run, bool jump) {
  if (run->back && *slot(run->record, field::state) == 1) run->back = false;
  if (run->opened && !run->back) {
    put_back(run, true);
    if (jump) {
      quietly([](Run *r) { call_step(r, step_abandon, {r->scope, status_of(r)}); },
              run);
    }
  }
  // Stand-ins that R's part left for sinks of frames that were running
  // when the streams were put back (an error's handler): those frames have
  // unwound, what is left of them goes.
  if (Rf_isFunction(scope_field(run->scope, "standins_off"))) {
    quietly([](Run *r) {
      SEXP off = PROTECT(Rf_lang1(scope_field(r->scope, "standins_off")));
      Rf_eval(off, R_BaseEnv);
      UNPROTECT(1);
    }, run);
  }
  scope_let_go(run->record);
  if (named(run->steps, step_release) != R_NilValue) {
    quietly([](Run *r) { call_step(r, step_release, {r->scope}); }, run);
  }
}

SEXP run_body(void *data) {
  Run *run = static_cast<Run *>(data);
  set(run);
  if (unopened(run)) return R_NilValue;
  R_interrupts_suspended = run->interruptible ? FALSE : TRUE;
  SEXP shown = R_withCallingErrorHandler(run_code, run, on_error, run);
  SET_VECTOR_ELT(run->result, 0, VECTOR_ELT(shown, 0));
  SET_VECTOR_ELT(run->result, 1, VECTOR_ELT(shown, 1));
  R_interrupts_suspended = TRUE;
  SET_VECTOR_ELT(run->result, 2, reset(run));
  return R_NilValue;
}

void run_cleanup(void *data, Rboolean jump) {
  Run *run = static_cast<Run *>(data);
  R_interrupts_suspended = TRUE;
  let_go(run, jump);
  R_interrupts_suspended = run->interruptible ? FALSE : TRUE;
}

// A scope that outlives the call that begins it keeps what set() made,
// unless it failed or was left by a jump.
SEXP begin_body(void *data) {
  set(static_cast<Run *>(data));
  return R_NilValue;
}

void begin_cleanup(void *data, Rboolean jump) {
  Run *run = static_cast<Run *>(data);
  R_interrupts_suspended = TRUE;
  if (jump || unopened(run)) let_go(run, jump);
  R_interrupts_suspended = run->interruptible ? FALSE : TRUE;
}

// Its end, in a later call.
SEXP end_body(void *data) {
  reset(static_cast<Run *>(data));
  return R_NilValue;
}

// body and cleanup around run, as R_UnwindProtect runs them, with
// interrupts held off (the body lets them in where it runs the caller's
// code); then the unopened step, where the descriptors could not be
// opened: said in R's words, now that what was done is undone.
void drive(Run *run, SEXP (*body)(void *), void (*cleanup)(void *, Rboolean)) {
  SEXP cont = PROTECT(R_MakeUnwindCont());
  R_interrupts_suspended = TRUE;
  R_UnwindProtect(body, run, cleanup, run, cont);
  UNPROTECT(1);
  if (unopened(run)) call_step(run, step_unopened, {VECTOR_ELT(run->kept, kept_failure)});
}

} // namespace

// Runs the promise `code` of frame env in a scope (an environment made by
// R/scope.R's new_scope(), whose fields are read by name), with interrupts
// held off everywhere but while the code itself runs, so that no interrupt
// can come between a change and what undoes it. The descriptors are opened
// and put back here; steps are the R functions of the scope's road, called
// by name (see R/scope.R's scope_steps()). Returns list(value, visible,
// output), kept here as they come, where the collector sees them whatever
// happens. It is scope_begin(), the code, and scope_end() in one call.
SEXP scope_run(SEXP scope, SEXP env, SEXP steps, SEXP print) {
  const char *names[] = {"value", "visible", "output", ""};
  SEXP result = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP kept = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP record = PROTECT(scope_field(scope, "record"));
  Run run{scope, env, steps, Rf_asLogical(print) == TRUE, R_interrupts_suspended ? FALSE : TRUE,
          record, result, kept, false, false};
  drive(&run, run_body, run_cleanup);
  // An interrupt that came while the streams were put back is delivered
  // here, inside the call (as suspendInterrupts() delivers one), so that
  // the caller's tryCatch(interrupt = ) sees it.
  if (run.interruptible) R_CheckUserInterrupt();
  UNPROTECT(3);
  return result;
}

// Begins a scope that ends in a later call, scope_end() (with a
// function's frame, local_output_file(); with a notebook's evaluation):
// the same first half as scope_run's, with interrupts held off. NULL.
SEXP scope_begin(SEXP scope, SEXP steps) {
  SEXP kept = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP record = PROTECT(scope_field(scope, "record"));
  Run run{scope, R_NilValue, steps, false, R_interrupts_suspended ? FALSE : TRUE,
          record, R_NilValue, kept, false, false};
  drive(&run, begin_body, begin_cleanup);
  if (run.interruptible) R_CheckUserInterrupt();
  UNPROTECT(2);
  return R_NilValue;
}

// Ends a scope that scope_begin() began: the same second half as
// scope_run's, with interrupts held off. The error it raised (a stream
// that could not be put back, say), for the caller to raise again once
// interrupts are let in, or NULL. Does nothing the second time.
SEXP scope_end(SEXP scope, SEXP steps) {
  SEXP kept = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP record = PROTECT(scope_field(scope, "record"));
  Run run{scope, R_NilValue, steps, false, R_interrupts_suspended ? FALSE : TRUE,
          record, R_NilValue, kept, true, false};
  SEXP failure = R_tryCatchError(
      [](void *data) -> SEXP {
        drive(static_cast<Run *>(data), end_body, run_cleanup);
        return R_NilValue;
      },
      &run, [](SEXP condition, void *) -> SEXP { return condition; }, nullptr);
  R_interrupts_suspended = run.interruptible ? FALSE : TRUE;
  UNPROTECT(2);
  if (run.interruptible && failure == R_NilValue) R_CheckUserInterrupt();
  return failure;
}

