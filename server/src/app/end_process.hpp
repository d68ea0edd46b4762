#pragma once

namespace corvane::server {

// Ends the process with `code` once every log line and everything written to the standard
// streams is out, without running static destructors or atexit handlers. The stop does not wait
// for a queue of password checks, so work may still run on the blocking lanes; a normal exit would
// free what that work reads (the dummy password hash, the loggers) while it reads it.
[[noreturn]] void end_process(int code);

}  // namespace corvane::server
