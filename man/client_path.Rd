\name{client_path}
\alias{client_path}
\title{Path of the package's native library}
\description{
The full path of the installed shared library \code{client}, so that any R
process can load it with \code{\link{dyn.load}} without attaching the
package, and call its registered routines.
}
\usage{
client_path()
}
\value{A single string.}
\details{
The library registers its routines and accepts calls only through the
registered symbols, not by name strings: in a process that has loaded it with
\code{dll <- dyn.load(client_path())}, use
\code{getDLLRegisteredRoutines(dll)$.Call$zendrel_base64_encode} (for
example) as the first argument of \code{\link{.Call}}. In a process where the
package is already loaded, take \code{getLoadedDLLs()[["client"]]} instead of
loading the file a second time.
}
\examples{
file.exists(client_path())
dll <- getLoadedDLLs()[["client"]]
routines <- getDLLRegisteredRoutines(dll)$.Call
rawToChar(.Call(routines$zendrel_base64_encode, charToRaw("hi")))
}
