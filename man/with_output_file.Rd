\name{with_output_file}
\alias{with_output_file}
\alias{local_output_file}
\title{Send what R, compiled code and child programs print to a file}
\description{
\code{with_output_file()} sends standard output, standard error or both
to a file while \code{code} runs; \code{local_output_file()} does so until
the function that calls it returns. Unlike \code{\link{sink}}, they also
send there what compiled code and programs started with
\code{\link{system}} write: a build log with the compiler's warnings in
it, say. With \code{echo = TRUE} the output is shown as well, as it is
written.
}
\usage{
with_output_file(to, code, stream = c("stdout", "stderr", "both"),
                 append = FALSE, echo = FALSE, path)
local_output_file(to, stream = c("stdout", "stderr", "both"),
                  append = FALSE, echo = FALSE, .local_envir = parent.frame(),
                  path)
}
\arguments{
  \item{to}{the file to write to: a single string. A leading \code{~} is
    expanded (see \code{\link{set_stdout_file}} for names made of raw
    bytes). A new file is created with mode 0644 less the umask.}
  \item{code}{the expression to run.}
  \item{stream}{what to send to the file: \code{"stdout"} (standard
    output, the default), \code{"stderr"} (standard error, where messages,
    warnings and compilers' diagnostics go) or \code{"both"} (the two in
    one file, in the order they were written, as a terminal shows them:
    what a log of a build or a tool's run wants).}
  \item{append}{\code{FALSE} (the default) empties the file first;
    \code{TRUE} adds to it, as \code{sink(append = TRUE)} does.}
  \item{echo}{\code{TRUE} also shows the output while it is written, where
    it would have gone without the file (the console, a pipe), so that a
    long step can be watched while its log is kept.}
  \item{.local_envir}{the frame whose end puts the streams back (the
    caller's by default): the frame of a running function. At the top
    level (a line of a script, the console) or in an environment made
    with \code{new.env()} nothing would put them back, so
    \code{local_output_file} refuses them with an error; use
    \code{with_output_file} there.}
  \item{path}{the old name of \code{to}, still accepted.}
}
\value{
\code{with_output_file}: the value of \code{code} (invisible if it was).
\code{local_output_file}: the file's name, invisibly.
}
\details{
\strong{The streams always come back}, when \code{code} finishes, fails or
is interrupted: as they were, or closed again if they were closed.
Nested calls each take what is written inside them; two nested calls that
name the same file share it, and neither overwrites the other.

The order of the output, what happens to R's messages, how the echo
behaves and what a program started in the background writes after the
call returns are as described for \code{\link{capture_fd_output}}. With
\code{stream = "both"} and \code{echo = TRUE}, where both streams were
shown in one place (a terminal, one pipe or file), the log and the echo
keep the order of writing; where they were shown in two places, each
stream is shown in its own, and the log takes them as they arrive.

The file gets the output as \command{cmd | cat >> log} would give it: a
program that opens its output anew (\code{echo b > /dev/stderr},
\code{tee /dev/stdout}) adds to the file instead of emptying it, and with
\code{append = TRUE} what the file held before is never lost. What a
program started in the background writes after the call returns goes on
into the file (and the echo), however R ends.

An error in \code{code} goes on after the streams are put back, so that
its message reaches the console; the file keeps what was written up to
then.
}
\seealso{
\code{\link{capture_fd_output}} to get the output as a value,
\code{\link{set_stdout_file}} to redirect by hand, and
\code{vignette("zendrel")} for everyday tasks.
}
\examples{
# A log of a build step, with its errors and warnings, shown while it runs.
log <- tempfile(fileext = ".log")
with_output_file(log, {
  system("echo compiling; echo 'warning: unused variable' >&2")
  message("step done")
}, stream = "both", echo = TRUE)
readLines(log)

# More of it, at the end of the same log; the value of the code comes back.
value <- with_output_file(log, {
  system("echo linking")
  42
}, stream = "both", append = TRUE)
value
readLines(log)
unlink(log)

# Until the calling function returns.
step <- function(log) {
  local_output_file(log, stream = "both")
  system("echo into the log")
  "done"
}
log <- tempfile(fileext = ".log")
step(log)
readLines(log)
unlink(log)
}
