# Capture: what R, compiled code and child programs write to descriptors 1
# and 2 while some code runs, as lines, text or bytes. Leans on the scope
# (scope.R) for the rerouting and on C_capture_read() for turning the
# capture file into R values: read once (large ones mapped, not copied),
# then scanned for a NUL, counted into lines with the longest one (R's
# limit on a string), and made into strings.
#
# The code is evaluated in this function's own frame, under a calling
# handler, so that an error keeps its origin: traceback(), recover() and
# handlers outside see the frames of the code that failed, and the error
# they get carries what was captured up to then ($fd_output). Before the
# error goes on, the streams are put back, so that its message, a
# debugger's prompt or a handler's output reach the real streams.

capture_fd_output <- function(code,
                              stream = c("stdout", "stderr", "both", "separate"),
                              output = c("lines", "string", "raw"),
                              encoding = "UTF-8", echo = FALSE) {
  # nargs() == 1: every option at its default, whose checks (a quarter of
  # a small capture) have nothing to check.
  scope <- if (nargs() == 1L) capture_default_scope() else capture_scope(stream, output, encoding, echo)
  .Call(C_scope_run, scope, environment(), scope$steps, TRUE)$output
}

capture_fd_result <- function(code,
                              stream = c("stdout", "stderr", "both", "separate"),
                              output = c("lines", "string", "raw"),
                              encoding = "UTF-8", echo = FALSE) {
  scope <- if (nargs() == 1L) capture_default_scope() else capture_scope(stream, output, encoding, echo)
  .Call(C_scope_run, scope, environment(), scope$steps, FALSE)
}

# The forms a user asks for, by the library's names for them (seam$form).
# "text" is the old name of "string", still accepted.
capture_forms <- c(lines = "lines", string = "text", raw = "raw")

# A capture's scope, its arguments checked; nothing is opened yet.
capture_scope <- function(stream, output, encoding, echo) {
  stream <- check_stream(stream, separate = TRUE)
  if (identical(output, "text")) output <- "string"
  output <- capture_forms[[check_choice(output, "output", names(capture_forms))]]
  make_capture_scope(stream, output, check_encoding(encoding), check_flag(echo, "echo"))
}

# The same for every option at its default, without the checks.
# The form is one of two made at the first capture (which of them: as
# check_encoding("UTF-8") decides, asked again each time, as the locale
# may change).
capture_default_scope <- function() {
  scope <- new_scope(default_capture$targets, FALSE)
  if (is.null(default_capture$utf8)) {
    default_capture$targets <- capture_targets("stdout")
    scope$targets <- default_capture$targets
    default_capture$utf8 <- list(stream = "stdout", output = "lines",
                                 encoding = marked("utf8_checked"))
    default_capture$latin1 <- list(stream = "stdout", output = "lines",
                                   encoding = marked("utf8_or_latin1"))
  }
  scope$form <- if (isTRUE(l10n_info()[["Latin-1"]])) default_capture$latin1 else default_capture$utf8
  scope$steps <- capture_steps
  scope
}
default_capture <- new.env(parent = emptyenv())

make_capture_scope <- function(stream, output, encoding, echo) {
  scope <- new_scope(capture_targets(stream), echo)
  scope$form <- list(stream = stream, output = output, encoding = encoding)
  scope$steps <- if (takes_stream(scope$targets, 2L)) capture_steps_stderr else capture_steps
  scope
}

# What C_scope_run calls for a capture (see scope_steps()).
capture_steps <- scope_steps(
  close = function(scope, status) {
    scope_said(status)
    captured(scope, scope$form)
  },
  failed = function(e, scope, status) {
    scope_said(status)
    with_output_so_far(e, scope)
  },
  # The capture's one calling handler, for every condition of the code
  # (one handler, not one per class: each costs a small capture time).
  condition = function(condition, scope) capture_condition(condition, scope))

# Errors are the failed step's. An interrupt: the streams back, then the
# interrupt signalled again with the output so far, for handlers outside.
# Any other condition (a warning, a message that the capture does not
# take, a condition of its own) that a handler outside will take, leaving
# the capture (tryCatch(warning = )), is signalled again with the output so
# far, as errors carry it; handlers outside see that one. Any other goes on
# as it is, without reading the capture (a loop of messages costs no
# reading).
capture_condition <- function(condition, scope) {
  if (inherits(condition, "error")) return(invisible())
  if (inherits(condition, c("message", "warning"))) keep_console_order(scope)
  if (inherits(condition, "interrupt")) {
    scope$in_handler <- TRUE
    scope_said(suspendInterrupts(scope_put_back(scope)))
    return(signalCondition(with_output_so_far(condition, scope)))
  }
  if (taken_by_exiting_handler(condition)) signalCondition(with_output_so_far(condition, scope))
  invisible()
}

# The same for a capture that takes standard error, which takes the code's
# messages (take_message() never returns).
capture_condition_stderr <- function(condition, scope) {
  if (inherits(condition, "message")) take_message(condition, scope)
  capture_condition(condition, scope)
}

# Whether a handler that unwinds is set up for condition's classes: R code
# sets one up only with tryCatch(), whose frames that hold a handler each
# call doTryCatch() with the class as `name`. (A handler of those set up
# inside the capture would have taken the condition before the capture's
# handler saw it.)
taken_by_exiting_handler <- function(condition) {
  classes <- class(condition)
  calls <- sys.calls()
  for (i in seq_along(calls)) {
    if (identical(calls[[i]][[1L]], quote(doTryCatch))) {
      name <- get0("name", envir = sys.frame(i), inherits = FALSE)
      if (is.character(name) && any(name %in% classes)) return(TRUE)
    }
  }
  FALSE
}

# A condition that leaves the capture, with what was captured up to then
# in its `fd_output` (after what an inner capture gave it). Where the
# capture cannot be read as asked, `fd_output` holds what could be kept
# (the bytes of text with a NUL; NULL if the file could not be read) and
# `capture_problem` says why.
with_output_so_far <- function(condition, scope) {
  # A condition leaving the capture is seen while the streams are still
  # rerouted: what R and C stdio hold belongs in the output so far, and
  # what the scope's pipes hold is taken into the capture first.
  flush_std()
  .Call(C_scope_sync, scope$record, scope$settle_ms)
  so_far <- tryCatch(list(output = captured(scope, scope$form), problem = NULL),
                     error = function(failure) {
                       list(output = failure$fd_output, problem = conditionMessage(failure))
                     })
  condition$fd_output <- with_inner_output(so_far$output, condition$fd_output, scope$form)
  # Said in the condition only: a warning signalled here would be taken,
  # in place of the condition, by the caller's tryCatch(warning = ).
  if (!is.null(so_far$problem)) condition$capture_problem <- so_far$problem
  condition
}

# What a condition raised across two captures carries: the outer one's
# output (written before the inner capture began), then the inner one's.
with_inner_output <- function(outer, inner, form) {
  if (is.null(inner) || typeof(inner) != typeof(outer) || is.list(inner) != is.list(outer)) {
    return(outer)
  }
  join <- if (form$output == "text") function(a, b) paste0(a, paste(b, collapse = "")) else c
  if (is.list(outer)) {
    if (length(inner) != 2L) return(outer)
    return(list(stdout = join(outer$stdout, inner$stdout), stderr = join(outer$stderr, inner$stderr)))
  }
  join(outer, inner)
}

# The calling handler (the `message` step) of a scope that takes standard
# error: the code's messages are written to standard error as R writes
# them, inside the scope, before any handler outside it (knitr's, a
# notebook's) takes them elsewhere. Echoed, a message goes where it went
# before the scope: handlers outside get it first, and one that takes it
# (muffles it: a front end showing it) shows it; else a message sink that
# was in place (sink(con, type = "message"), capture.output(type =
# "message")) gets it, as R would have written it there. Either way the
# drain's echo, which goes where the descriptor went, leaves it out (a copy
# goes first to the pipe for that).
take_message <- function(m, scope) {
  echo_message(m, scope)
  # An echoing scope inside this one asks whether a handler outside it
  # takes the message: this scope does (the inner scope brings it here,
  # through the descriptor or this scope's connection), and no handler
  # beyond it is asked; its echo is done.
  if (isTRUE(attr(m, "zendrel_probe"))) invokeRestart("zendrel_taken_inside")
  cat(conditionMessage(m), file = stderr(), sep = "")
  keep_console_order(scope)
  invokeRestart("muffleMessage")
}

# An echoing scope that takes one stream lets its echo catch up whenever R
# itself writes to the other one (a message while standard output is
# echoed: before it; a message echoed from standard error: after it), so
# that the console shows R's output and messages in the order they were
# written, as without the scope. Programs the code starts write to both
# streams without R knowing: their order can still differ. An echo that
# could not catch up in time (a reader that has stalled) is not waited for
# again in this scope.
keep_console_order <- function(scope) {
  if (isTRUE(scope$echo) && is.null(scope$echo_behind) &&
      !.Call(C_scope_sync_echo, scope$record, console_order_ms)) {
    scope$echo_behind <- TRUE
  }
  invisible()
}
console_order_ms <- 200L

# The echo of message m where it does not go through the descriptor: to a
# handler outside that takes it, else to the message sink in place before
# the scope; a copy to the pipe of what is shown elsewhere, for the drain's
# echo to leave out.
echo_message <- function(m, scope) {
  shown_fd <- scope_fd(scope, "shown_stderr")
  if (shown_fd < 0L) return(invisible())
  sunk <- message_sink_before(scope)
  taken <- taken_outside(m)
  if (taken || !is.null(sunk)) {
    text <- conditionMessage(m)
    # Uninterrupted: an interrupt taken inside this cat() (R takes them
    # every hundred writes) would end the scope, which closes this
    # connection, while cat() still holds it.
    suspendInterrupts({
      if (is.null(scope$msg_shown)) scope$msg_shown <- stream_connection(shown_fd)
      cat(text, file = scope$msg_shown, sep = "")
    })
    if (!taken) cat(text, file = sunk, sep = "")
  }
  invisible()
}

# Whether a handler outside this one takes message m (muffles it); an
# outer scope that takes standard error keeps it to itself, echoing it as
# it echoes its own (it is not taken outside: the inner scope brings it
# there).
taken_outside <- function(m) {
  taken <- FALSE
  attr(m, "zendrel_probe") <- TRUE
  withRestarts(signalCondition(m), muffleMessage = function() taken <<- TRUE,
               zendrel_taken_inside = function() NULL)
  taken
}

# The connection R wrote messages to before the scope diverted them, if
# that is not standard error (a message sink): NULL where there is none,
# or it has gone.
message_sink_before <- function(scope) {
  previous <- scope$msg$previous
  if (is.null(previous) || previous == 2L) return(NULL)
  con <- tryCatch(getConnection(previous), error = function(e) NULL)
  if (is.null(con) || !isOpen(con)) NULL else con
}

capture_steps_stderr <- scope_steps(
  close = capture_steps$close, failed = capture_steps$failed,
  condition = function(condition, scope) capture_condition_stderr(condition, scope))

captured <- function(scope, form) {
  if (form$stream == "separate") {
    return(list(stdout = read_capture(scope_fd(scope, "capture"), 0, form),
                stderr = read_capture(scope_fd(scope, "capture_apart"), 0, form)))
  }
  read_capture(scope_fd(scope), 0, form)
}

# What a capture file holds from byte `from` on, in the form asked for.
read_capture <- function(fd, from, form) {
  got <- .Call(C_capture_read, fd, from, seam$form[[form$output]], form$encoding$marking)
  if (failed(got)) {
    if (got$reason == "no_read") stop(failure_condition(got, "the captured output"))
    error <- failure_condition(got, subject = "the captured output", verbs = c("holds", "is"),
                               remedy = capture_remedy, class = "zendrel_capture_error")
    error$fd_output <- read_capture_raw(fd, from)
    stop(error)
  }
  if (form$output == "raw" || is.na(form$encoding$from)) return(got)
  converted <- iconv(got, from = form$encoding$from, to = "UTF-8")
  if (anyNA(converted)) {
    stop(structure(class = c("zendrel_capture_error", "error", "condition"), list(
      message = sprintf("the captured output is not valid text in the encoding \"%s\" (the bytes are in the condition's `fd_output`)",
                        form$encoding$from),
      call = NULL, fd_output = read_capture_raw(fd, from))))
  }
  converted
}

# Text that cannot be made of a capture: what to use instead.
capture_remedy <- c(
  nul_in_string = "output = \"raw\" (the bytes are in the condition's `fd_output`)",
  string_too_long = "output = \"raw\" or \"lines\"")

# A capture file's bytes from `from` on, or the failure to read them.
read_capture_raw <- function(fd, from) .Call(C_capture_read, fd, from, seam$form[["raw"]], 0L)

# How captured bytes become strings: list(marking = one of seam$marking,
# from = the encoding to convert from, or NA). Known before the code runs,
# so that a name the system does not know is reported before anything
# happens.
check_encoding <- function(encoding) {
  if (!is.character(encoding) || length(encoding) != 1L || is.na(encoding)) {
    stop_arg("encoding", "a single string", encoding)
  }
  switch(encoding,
    # In a latin1 session R's own output is latin1 text, as
    # capture.output() reads it: text that is not UTF-8 is read as latin1
    # there, and marked "bytes" in any other.
    "UTF-8" = , "utf8" = , "UTF8" = , "utf-8" =
      marked(if (isTRUE(l10n_info()[["Latin-1"]])) "utf8_or_latin1" else "utf8_checked"),
    "unknown" = marked("native"),
    "latin1" = marked("latin1"),
    "bytes" = marked("bytes"),
    {
      known <- tryCatch({
        iconv("", from = encoding, to = "UTF-8")
        TRUE
      }, error = function(e) FALSE)
      if (!known) {
        stop(sprintf("`encoding` must be an encoding this system knows (see iconvlist()), not %s",
                     describe(encoding)), call. = FALSE)
      }
      marked("bytes", encoding)
    })
}

marked <- function(how, from = NA_character_) list(marking = seam$marking[[how]], from = from)
